// The portal's store on SQLite and PostgreSQL, through two handles as two instances hold them:
// its sessions' expiry, password changes, deletion giving the quota back, pages of mail,
// failed sign-ins kept for the member, the member's page, applications decided.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/credentials.h"
#include "bv_deploy.h"
#include "store/store.h"
#include "store_backends.h"

namespace {

const long long MINUTE_MS = 60 * 1000;

// Both handles are opened on the same database. The tests write through one and read through the
// other, so anything kept only in a handle's own memory would show up as a failure.
class PortalStore : public testing::TestWithParam<backend> {
protected:
    std::string dir;
    std::string where;
    store *a = nullptr;
    store *b = nullptr;

    void SetUp() override {
        // An array and not a string constant, because mkdtemp writes the name it chose over the
        // X's.
        char path[] = "/tmp/bvportal.XXXXXX";
        ASSERT_NE(mkdtemp(path), nullptr);
        dir = path;
        where = fresh_database(GetParam(), dir);
        ASSERT_FALSE(where.empty()) << "no database for this backend";
        // Three messages make the inbox quota easy to reach, while the raised sending limits keep
        // other refusals from coming first.
        store_limits limits;
        limits.mailbox_messages = 3;
        limits.sends_per_minute = 1000;
        limits.sent_kept = 1000;
        a = open_store(limits);
        b = open_store(limits);
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
        ASSERT_TRUE(store_put_member(a, "alice", "alice-pass-1"));
        ASSERT_TRUE(store_put_member(a, "bob", "bob-pass-1"));
    }
    void TearDown() override {
        // Both handles are closed before the directory is removed, as the database may have its
        // files there.
        store_close(a);
        store_close(b);
        // With an error_code, a failed removal is ignored instead of throwing out of TearDown.
        std::error_code ignored;
        std::filesystem::remove_all(dir, ignored);
    }
    // Reports a failure and returns null, since ASSERT cannot be used in a function that returns a
    // value; SetUp then stops the test. Limits are set on each handle separately.
    store *open_store(const store_limits &limits) {
        char err[256] = "";
        store *db = store_open(where.c_str(), 8, err, sizeof err);
        EXPECT_NE(db, nullptr) << err;
        if (db) store_set_limits(db, limits);
        return db;
    }
};

TEST_P(PortalStore, SessionsEndWhenIdleOrOldOnEveryInstance) {
    // Time is passed in as an argument throughout, so hours go by without any waiting.
    const long long t0 = wall_ms();
    char cookie[TOKEN_TEXT_MAX];
    std::string csrf;
    ASSERT_TRUE(store_portal_open(a, "alice", t0, cookie, sizeof cookie, &csrf));
    EXPECT_EQ(std::string(cookie).size(), 64u);
    EXPECT_EQ(csrf.size(), 64u);
    portal_session found;
    ASSERT_EQ(store_portal_find(b, cookie, t0 + 1000, &found), store_result::ok);
    EXPECT_EQ(found.member_id, "alice");
    EXPECT_EQ(found.csrf, csrf);
    // Used every 29 minutes it lives, until twelve hours after it began.
    long long t = t0;
    int uses = 0;
    // Twelve hours are 720 minutes. The 24th use falls at 24 * 29 = 696 minutes, and a 25th would
    // fall at 725, so the loop ends after 24.
    while (t + 29 * MINUTE_MS < t0 + PORTAL_ABSOLUTE_MS) {
        t += 29 * MINUTE_MS;
        // The handles take turns, so each one sees the session only every 58 minutes. It survives
        // the 30-minute limit only if the time of last use is shared through the database.
        ASSERT_EQ(store_portal_find(uses % 2 ? a : b, cookie, t, &found), store_result::ok) << t;
        ++uses;
    }
    EXPECT_EQ(uses, 24);
    // Only 24 minutes after the last use, so it is the session's age that ends it here and not
    // idleness.
    EXPECT_EQ(store_portal_find(a, cookie, t0 + PORTAL_ABSOLUTE_MS, &found),
              store_result::not_found);

    // Left alone for 30 minutes it ends, and stays ended.
    ASSERT_TRUE(store_portal_open(a, "alice", t0, cookie, sizeof cookie, &csrf));
    // One millisecond before the limit the session is still good, and this use starts the idle
    // time anew. The next look-up, at twice the limit, therefore comes 30 minutes and 1 ms later,
    // just too late.
    EXPECT_EQ(store_portal_find(a, cookie, t0 + PORTAL_IDLE_MS - 1, &found), store_result::ok);
    EXPECT_EQ(store_portal_find(b, cookie, t0 + 2 * PORTAL_IDLE_MS, &found),
              store_result::not_found);
    // By its time alone this look-up would be within both limits. It fails because the session was
    // ended for good by the look-up before.
    EXPECT_EQ(store_portal_find(b, cookie, t0 + 1000, &found), store_result::not_found);

    // Signing out ends it at once; a made-up cookie finds nothing.
    ASSERT_TRUE(store_portal_open(a, "alice", t0, cookie, sizeof cookie, &csrf));
    store_portal_close(b, cookie);
    EXPECT_EQ(store_portal_find(a, cookie, t0 + 1000, &found), store_result::not_found);
    // Has the length of a real cookie, so it is not its size that gives it away.
    EXPECT_EQ(store_portal_find(a, std::string(64, 'a').c_str(), t0, &found),
              store_result::not_found);
}

TEST_P(PortalStore, APasswordChangeEndsTokensAndTheOtherSessions) {
    const long long now = wall_ms();
    char token[TOKEN_TEXT_MAX], mine[TOKEN_TEXT_MAX], other[TOKEN_TEXT_MAX], bobs[TOKEN_TEXT_MAX];
    std::string csrf;
    // The token and the three sessions must exist before the change. They are all looked up at the
    // same time they were opened, so expiry cannot account for one that is missing.
    ASSERT_TRUE(store_issue_token(a, "alice", token, sizeof token));
    ASSERT_TRUE(store_portal_open(a, "alice", now, mine, sizeof mine, &csrf));
    ASSERT_TRUE(store_portal_open(a, "alice", now, other, sizeof other, &csrf));
    ASSERT_TRUE(store_portal_open(a, "bob", now, bobs, sizeof bobs, &csrf));
    // The last argument names the session to keep, the one the member is using; alice's other
    // session and her token must end.
    ASSERT_TRUE(store_change_password(b, "alice", "alice-pass-2", mine));
    std::string member;
    EXPECT_FALSE(store_token_member(a, token, &member));
    portal_session found;
    EXPECT_EQ(store_portal_find(a, mine, now, &found), store_result::ok);
    EXPECT_EQ(store_portal_find(a, other, now, &found), store_result::not_found);
    EXPECT_EQ(store_portal_find(a, bobs, now, &found), store_result::ok) << "bob's is his own";
    member_row row;
    ASSERT_TRUE(store_find_member(a, "alice", &row));
    // The row holds a hash, so the passwords are checked through credential_verify and not
    // compared as text.
    EXPECT_TRUE(credential_verify(row.hash.c_str(), "alice-pass-2"));
    EXPECT_FALSE(credential_verify(row.hash.c_str(), "alice-pass-1"));
}

TEST_P(PortalStore, DeletingMailGivesTheInboxItsRoomBack) {
    // Three messages fill bob's inbox (the test's quota); a fourth is refused.
    for (int i = 0; i < 3; ++i)
        ASSERT_EQ(store_deliver(a, "alice", "bob", "s" + std::to_string(i), "text"),
                  store_result::ok);
    EXPECT_EQ(store_deliver(b, "alice", "bob", "s3", "text"), store_result::quota);
    mailbox_use use = store_mailbox_use(b, "bob");
    EXPECT_EQ(use.messages, 3);
    // Each message counts its subject and body: "s0" and "text" make 2 + 4 = 6 bytes.
    EXPECT_EQ(use.bytes, 3 * 6);
    EXPECT_EQ(use.max_messages, 3);

    std::vector<mail_row> rows;
    int total = 0;
    // These rows are used until the end of the read-mail step. Their IDs stay good for that, but
    // rows[0] is deleted first, so only rows[1] and rows[2] are left to view.
    ASSERT_TRUE(store_mail_page(a, "bob", "inbox", 0, 10, &rows, &total));
    ASSERT_EQ(rows.size(), 3u);
    // Alice sent this message, but the ID is that of bob's copy, which only he can delete.
    EXPECT_EQ(store_delete_mail(a, "alice", rows[0].id), store_result::not_found)
        << "not hers to delete";
    ASSERT_EQ(store_delete_mail(b, "bob", rows[0].id), store_result::ok);
    // A second delete finds nothing, so the room is given back once: the count below is 2, not 1.
    EXPECT_EQ(store_delete_mail(b, "bob", rows[0].id), store_result::not_found);
    use = store_mailbox_use(a, "bob");
    EXPECT_EQ(use.messages, 2);
    EXPECT_EQ(use.bytes, 2 * 6);
    ASSERT_EQ(store_deliver(a, "alice", "bob", "again", "text"), store_result::ok);

    // Two read, one not: "delete every read message" takes the two and their bytes.
    mail_row message;
    // Viewing is what marks a message as read; the content returned is not needed here. "again"
    // stays unread.
    ASSERT_EQ(store_view_mail(a, "bob", rows[1].id, &message), store_result::ok);
    ASSERT_EQ(store_view_mail(a, "bob", rows[2].id, &message), store_result::ok);
    int deleted = 0;
    ASSERT_EQ(store_delete_read_mail(b, "bob", &deleted), store_result::ok);
    EXPECT_EQ(deleted, 2);
    use = store_mailbox_use(a, "bob");
    EXPECT_EQ(use.messages, 1);
    EXPECT_EQ(use.bytes, 9);  // "again" and "text"
    EXPECT_EQ(store_inbox_counts(a, "bob").total, 1);

    // A sent copy deleted leaves the recipient's count alone.
    ASSERT_TRUE(store_mail_page(a, "alice", "sent", 0, 10, &rows, &total));
    // The three first messages and "again". The refused fourth left no sent copy, and bob's
    // deletions did not touch alice's copies.
    ASSERT_EQ(total, 4);
    ASSERT_EQ(store_delete_mail(a, "alice", rows[0].id), store_result::ok);
    EXPECT_EQ(store_mailbox_use(a, "bob").messages, 1);
}

TEST_P(PortalStore, FoldersComeInPagesNewestFirst) {
    // Replaces the fixture's limits, whose quota of three would refuse the fourth message. Setting
    // them on one handle is enough, since all the mail is delivered through it.
    store_limits roomy;
    roomy.sends_per_minute = 1000;
    roomy.sent_kept = 1000;
    store_set_limits(a, roomy);
    for (int i = 0; i < 45; ++i)
        ASSERT_EQ(store_deliver(a, "alice", "bob", "n" + std::to_string(i), "x"), store_result::ok);
    std::vector<mail_row> rows;
    int total = 0;
    // 45 messages give 20, 20 and 5. A page past the end is not an error: it has no rows but still
    // reports the full total.
    const int expected[] = {20, 20, 5, 0};
    for (int page = 0; page < 4; ++page) {
        ASSERT_TRUE(store_mail_page(b, "bob", "inbox", page * 20, 20, &rows, &total));
        EXPECT_EQ(total, 45);
        ASSERT_EQ(static_cast<int>(rows.size()), expected[page]) << page;
        if (!rows.empty()) {
            // The newest message is n44, so the pages begin with n44, n24 and n4.
            EXPECT_EQ(rows[0].subject, "n" + std::to_string(44 - page * 20));
        }
        EXPECT_TRUE(rows.empty() || rows[0].body.empty()) << "pages come without bodies";
    }
}

TEST_P(PortalStore, FailedSignInsWaitForTheMemberToSeeThem) {
    // One failure through each handle must add up to 2. The unknown ID is accepted without
    // complaint but leaves nothing to take.
    store_signin_unseen_add(a, "alice");
    store_signin_unseen_add(b, "alice");
    store_signin_unseen_add(a, "nobody-at-all");
    EXPECT_EQ(store_signin_unseen_take(b, "alice"), 2);
    EXPECT_EQ(store_signin_unseen_take(a, "alice"), 0) << "shown once, then reset";
    EXPECT_EQ(store_signin_unseen_take(a, "nobody-at-all"), 0) << "only members are counted";
}

TEST_P(PortalStore, TheMembersPageShowsTheOpenLineAndTheLastOnes) {
    // The caller sets the transport, and store_dial fills in the session ID and address that are
    // used below.
    dial_row first, second;
    first.transport = second.transport = "tcp";
    ASSERT_EQ(store_dial(a, "alice", &first), store_result::ok);
    long long remaining = 0;
    // Hanging up the first call and leaving the second open gives the overview one of each, newest
    // first.
    ASSERT_EQ(store_hangup(a, "alice", first.session_id.c_str(), &remaining), store_result::ok);
    ASSERT_EQ(store_dial(b, "alice", &second), store_result::ok);
    member_overview overview;
    ASSERT_TRUE(store_member_overview(a, "alice", 5, &overview));
    EXPECT_EQ(overview.member.plan, "Dovetrak Classic");
    ASSERT_TRUE(overview.line_open);
    EXPECT_EQ(overview.open_line.address, second.assigned_ip);
    ASSERT_EQ(overview.recent.size(), 2u);
    EXPECT_TRUE(overview.recent[0].active);
    EXPECT_FALSE(overview.recent[1].active);
    EXPECT_EQ(overview.recent[1].address, first.assigned_ip);
    // The same object is used again, so the call must clear the open line and the list left over
    // from alice.
    ASSERT_TRUE(store_member_overview(a, "bob", 5, &overview));
    EXPECT_FALSE(overview.line_open);
    EXPECT_TRUE(overview.recent.empty());
}

TEST_P(PortalStore, ApplicationsAreApprovedOrRefusedOnce) {
    const long long now = wall_ms();
    char hash[CREDENTIAL_HASH_MAX];
    ASSERT_TRUE(credential_hash("dana-pass-1", hash, sizeof hash));
    // This row is used for every application with only the ID changed, so all of them come from
    // the same address.
    application_row row;
    row.wished_id = "dana";
    row.full_name = "Dana Example";
    row.contact = "555-0100";
    row.address = "10.1.1.1";
    long long dana = 0, erin = 0, id = 0;
    ASSERT_EQ(store_apply(a, row, hash, now, &dana), store_result::ok);
    EXPECT_EQ(store_apply(b, row, hash, now, &id), store_result::refused) << "pending already";
    // A different case does not make a new ID: "ALICE" is taken because alice is a member.
    row.wished_id = "ALICE";
    EXPECT_EQ(store_apply(b, row, hash, now, &id), store_result::refused) << "a member's ID";
    row.wished_id = "bad id!";
    EXPECT_EQ(store_apply(b, row, hash, now, &id), store_result::refused);
    row.wished_id = "erin";
    ASSERT_EQ(store_apply(b, row, hash, now, &erin), store_result::ok);
    // Accepted although this address has already been refused three times, so refusals do not use
    // up its share. Dana, erin and fay do.
    row.wished_id = "fay";
    ASSERT_EQ(store_apply(b, row, hash, now, &id), store_result::ok);
    // The address has used its share; another address has not, and the window passes.
    EXPECT_FALSE(store_may_apply(a, "10.1.1.1", now));
    // A free and valid ID, so the answer can only be due to the address's share.
    row.wished_id = "gus";
    EXPECT_EQ(store_apply(a, row, hash, now, &id), store_result::too_fast);
    EXPECT_TRUE(store_may_apply(a, "10.1.1.2", now));
    EXPECT_TRUE(store_may_apply(a, "10.1.1.1", now + APPLICATION_WINDOW_MS + 1));

    std::vector<application_row> rows;
    // Oldest first: dana, erin, fay. The order matters further down, where fay's ID is read from
    // rows[2], as the variable id was passed to another call after hers.
    ASSERT_TRUE(store_list_applications(a, true, &rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].wished_id, "dana");
    EXPECT_EQ(rows[0].state, "pending");

    std::string member;
    ASSERT_EQ(store_decide_application(a, dana, true, now, &member), store_result::ok);
    EXPECT_EQ(member, "dana");
    // The opposite decision, through the other handle, finds nothing: an application can be
    // decided only once.
    EXPECT_EQ(store_decide_application(b, dana, false, now, &member), store_result::not_found);
    member_row made;
    ASSERT_TRUE(store_find_member(b, "dana", &made));
    EXPECT_EQ(made.display_name, "Dana Example");
    // The hash given with the application becomes the member's, so the password chosen then works
    // at once.
    EXPECT_TRUE(credential_verify(made.hash.c_str(), "dana-pass-1"));
    std::vector<mail_row> mail;
    int total = 0;
    // Approval itself delivers the welcome message, which takes up room in the new inbox like any
    // other.
    ASSERT_TRUE(store_mail_page(b, "dana", "inbox", 0, 10, &mail, &total));
    ASSERT_EQ(total, 1);
    EXPECT_EQ(mail[0].subject, "Welcome to Brevane Dovetrak 4.0");
    EXPECT_EQ(store_mailbox_use(b, "dana").messages, 1) << "the welcome mail counts";

    ASSERT_EQ(store_decide_application(b, erin, false, now, &member), store_result::ok);
    EXPECT_FALSE(store_find_member(a, "erin", &made));
    // An ID that became a member's meanwhile cannot be approved; the application waits.
    long long fay = rows[2].id;
    // Has to come after the application was accepted, since an ID that already belongs to a member
    // is refused when applying.
    ASSERT_TRUE(store_put_member(a, "fay", "someone-else"));
    EXPECT_EQ(store_decide_application(a, fay, true, now, &member), store_result::refused);
    // With false the list includes decided applications too. Fay's is still pending, so the failed
    // approval changed nothing.
    ASSERT_TRUE(store_list_applications(a, false, &rows));
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].state, "approved");
    EXPECT_EQ(rows[1].state, "refused");
    EXPECT_EQ(rows[2].state, "pending");
}

// Runs every PortalStore test once on each backend, so both must give the same results.
INSTANTIATE_TEST_SUITE_P(Backends, PortalStore, testing::Values(backend::sqlite, backend::postgres),
                         backend_name);

}  // namespace

int main(int argc, char **argv) {
    return run_with_postgres(argc, argv);
}
