// The store on each database, through two handles on one database as two instances would hold
// them: members and tokens, lines, mail, quotas, sending rate, sign-in holds, schema steps.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <sqlite3.h>
#include <string>
#include <thread>
#include <vector>

#include "bv_deploy.h"
#include "store/sql/sql.h"
#include "store/store.h"
#include "base/clock.h"
#include "base/credentials.h"
#include "store_backends.h"

namespace {

// A fresh directory for SQLite files, empty on failure; remove_dir takes it away with them.
std::string make_dir() {
    char path[] = "/tmp/bvstore.XXXXXX";
    return mkdtemp(path) ? path : "";
}

void remove_dir(const std::string &dir) {
    std::error_code failed;
    std::filesystem::remove_all(dir, failed);
    EXPECT_FALSE(failed) << dir << ": " << failed.message();
}

class Store : public testing::TestWithParam<backend> {
protected:
    std::string dir;
    std::string where;
    store *a = nullptr;  // two handles on one database: two instances
    store *b = nullptr;

    void SetUp() override {
        dir = make_dir();
        ASSERT_FALSE(dir.empty());
        where = fresh_database(GetParam(), dir);
        ASSERT_FALSE(where.empty()) << "no database for this backend";
        a = open_store();
        b = open_store();
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }
    void TearDown() override {
        store_close(a);
        store_close(b);
        if (!dir.empty()) remove_dir(dir);
    }
    store *open_store(const store_limits &limits = store_limits()) {
        char err[256] = "";
        store *db = store_open(where.c_str(), 8, err, sizeof err);
        EXPECT_NE(db, nullptr) << err;
        if (db) store_set_limits(db, limits);
        return db;
    }
    void reopen(const store_limits &limits) {
        store_close(a);
        store_close(b);
        a = open_store(limits);
        b = open_store(limits);
    }
};

// Runs fn(i) on `threads` threads at once and waits for them.
template <typename Fn>
void at_once(int threads, Fn fn) {
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; ++i) pool.emplace_back(fn, i);
    for (std::thread &t : pool) t.join();
}

TEST_P(Store, MembersAndTokensAreSharedAndSeedingHappensOnce) {
    ASSERT_TRUE(store_put_member(a, "alice", "pw-alice-1"));
    member_row row;
    ASSERT_TRUE(store_find_member(b, "alice", &row));
    EXPECT_EQ(row.display_name, "alice");
    EXPECT_GT(row.remaining_seconds, 0);
    EXPECT_FALSE(store_find_member(b, "nobody", &row));
    EXPECT_FALSE(store_put_member(a, "bad id!", "x"));

    char token[128];
    ASSERT_TRUE(store_issue_token(a, "alice", token, sizeof token));
    std::string member;
    ASSERT_TRUE(store_token_member(b, token, &member));
    EXPECT_EQ(member, "alice");
    EXPECT_FALSE(store_token_member(b, "not-a-token", &member));
    // A new password ends the sign-ins made with the old one, on every instance.
    ASSERT_TRUE(store_put_member(b, "alice", "pw-alice-2"));
    EXPECT_FALSE(store_token_member(a, token, &member));

    // Both handles opened the same database; a third start finds it seeded already.
    store_close(a);
    a = open_store();
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(store_pop_count(a), 5);
    EXPECT_EQ(store_inbox_counts(a, BV_DEMO_MEMBER_ID).total, 2);
    EXPECT_FALSE(store_unreachable());
}

TEST_P(Store, ALineOpenedOnOneInstanceIsKeptAndClosedOnTheOther) {
    ASSERT_TRUE(store_put_member(a, "bob", "pw-bob-1"));
    dial_row line = line_request();
    ASSERT_EQ(store_dial(a, "bob", &line), store_result::ok);
    EXPECT_EQ(line.assigned_ip, "10.50.0.2");
    long long remaining = 0;
    EXPECT_EQ(store_heartbeat(b, "bob", line.session_id.c_str(), 1000, 200, 3, &remaining),
              store_result::ok);
    EXPECT_EQ(store_heartbeat(b, "alice", line.session_id.c_str(), 1, 1, 1, &remaining),
              store_result::not_found);
    EXPECT_EQ(store_active_lines(a), 1);
    EXPECT_EQ(store_hangup(b, "bob", line.session_id.c_str(), &remaining), store_result::ok);
    EXPECT_EQ(store_hangup(a, "bob", line.session_id.c_str(), &remaining), store_result::ok);
    EXPECT_EQ(store_heartbeat(a, "bob", line.session_id.c_str(), 1, 1, 1, &remaining),
              store_result::refused);
    session_totals totals;
    ASSERT_TRUE(store_session_totals(a, line.session_id.c_str(), &totals));
    EXPECT_EQ(totals.rx_bytes, 1000);
    EXPECT_EQ(totals.tx_bytes, 200);
    EXPECT_EQ(totals.ad_impressions, 3);
    EXPECT_FALSE(totals.active);
    EXPECT_EQ(store_active_lines(b), 0);

    // Dialling again on the other instance ends the line the member still holds.
    dial_row first = line_request(), second = line_request();
    ASSERT_EQ(store_dial(a, "bob", &first), store_result::ok);
    ASSERT_EQ(store_dial(b, "bob", &second), store_result::ok);
    EXPECT_EQ(store_heartbeat(a, "bob", first.session_id.c_str(), 1, 1, 1, &remaining),
              store_result::refused);
    EXPECT_EQ(store_active_lines(a), 1);
}

TEST_P(Store, HeartbeatsOnOneLineThroughBothInstancesAtOnceAllCount) {
    ASSERT_TRUE(store_put_member(a, "hal", "pw-hal-1"));
    dial_row line = line_request();
    ASSERT_EQ(store_dial(a, "hal", &line), store_result::ok);
    char token[128];
    ASSERT_TRUE(store_issue_token(a, "hal", token, sizeof token));
    const int threads = 4, beats = 25;
    std::vector<int> failed(threads, 0);
    // Half by member ID, half by token (on PostgreSQL the server function takes the member's
    // turn itself), so the two ways take turns with each other.
    at_once(threads, [&](int t) {
        long long remaining = 0;
        std::string member;
        for (int i = 0; i < beats; ++i) {
            store *db = t % 2 ? a : b;
            store_result result =
                t < 2 ? store_heartbeat(db, "hal", line.session_id.c_str(), 1000, 10, 1, &remaining)
                      : store_heartbeat_by_token(db, token, &member, line.session_id.c_str(), 1000,
                                                 10, 1, &remaining);
            if (result != store_result::ok) ++failed[t];
        }
    });
    for (int f : failed) EXPECT_EQ(f, 0);
    session_totals totals;
    ASSERT_TRUE(store_session_totals(b, line.session_id.c_str(), &totals));
    EXPECT_EQ(totals.heartbeats, threads * beats) << "an update was lost";
    EXPECT_EQ(totals.rx_bytes, 1000LL * threads * beats);
    EXPECT_EQ(totals.ad_impressions, threads * beats);
}

TEST_P(Store, AHeartbeatAndAMailListFindTheirMemberByTokenInTheSameWork) {
    ASSERT_TRUE(store_put_member(a, "hana", "pw-hana"));
    ASSERT_TRUE(store_put_member(a, "ivan", "pw-ivan"));
    char token[128], other[128];
    ASSERT_TRUE(store_issue_token(a, "hana", token, sizeof token));
    ASSERT_TRUE(store_issue_token(a, "ivan", other, sizeof other));
    dial_row line = line_request(), theirs = line_request();
    ASSERT_EQ(store_dial(a, "hana", &line), store_result::ok);
    ASSERT_EQ(store_dial(a, "ivan", &theirs), store_result::ok);
    ASSERT_EQ(store_deliver(a, "ivan", "hana", "hello", "text"), store_result::ok);

    const struct {
        const char *token;
        const std::string &session;
        store_result result;
        const char *member;
    } beats[] = {
        {token, line.session_id, store_result::ok, "hana"},
        {token, theirs.session_id, store_result::not_found, "hana"},  // another member's line
        {other, "no-such-line", store_result::not_found, "ivan"},
        {"not-a-token", line.session_id, store_result::not_found, ""},
        {"", line.session_id, store_result::not_found, ""},
    };
    for (const auto &beat : beats) {
        std::string member = "stale";
        long long remaining = -1;
        EXPECT_EQ(store_heartbeat_by_token(b, beat.token, &member, beat.session.c_str(), 100, 10, 1,
                                           &remaining),
                  beat.result)
            << beat.token << " " << beat.session;
        EXPECT_EQ(member, beat.member);
        if (beat.result == store_result::ok) {
            EXPECT_GT(remaining, 0);
        }
    }
    session_totals totals;
    ASSERT_TRUE(store_session_totals(a, line.session_id.c_str(), &totals));
    EXPECT_EQ(totals.heartbeats, 1);
    EXPECT_EQ(totals.rx_bytes, 100);
    ASSERT_TRUE(store_session_totals(a, theirs.session_id.c_str(), &totals));
    EXPECT_EQ(totals.heartbeats, 0);
    long long remaining = 0;
    std::string member;
    ASSERT_EQ(store_hangup(a, "hana", line.session_id.c_str(), &remaining), store_result::ok);
    EXPECT_EQ(
        store_heartbeat_by_token(b, token, &member, line.session_id.c_str(), 1, 1, 1, &remaining),
        store_result::refused);

    // The list: the folder's messages and the inbox's counts, whichever folder.
    std::vector<mail_row> rows;
    mail_counts counts;
    ASSERT_TRUE(store_mail_list_by_token(b, token, &member, "inbox", 10, &rows, &counts));
    EXPECT_EQ(member, "hana");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].subject, "hello");
    EXPECT_EQ(rows[0].sender, "ivan@" BV_MAIL_DOMAIN);
    EXPECT_EQ(rows[0].is_read, 0);
    EXPECT_EQ(counts.total, 1);
    EXPECT_EQ(counts.unread, 1);
    ASSERT_TRUE(store_mail_list_by_token(b, other, &member, "sent", 10, &rows, &counts));
    EXPECT_EQ(member, "ivan");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].recipient, "hana@" BV_MAIL_DOMAIN);
    EXPECT_EQ(counts.total, 0);
    ASSERT_TRUE(store_mail_list_by_token(b, "not-a-token", &member, "inbox", 10, &rows, &counts));
    EXPECT_EQ(member, "");
    EXPECT_TRUE(rows.empty());
    EXPECT_FALSE(store_unreachable());
}

TEST_P(Store, ConcurrentDialsOnTwoInstancesNeverShareALine) {
    const int members = 24, threads = 8, rounds = 3;
    for (int i = 0; i < members; ++i)
        ASSERT_TRUE(store_put_member(i % 2 ? a : b, ("m" + std::to_string(i)).c_str(), "pw-m"));
    std::vector<dial_row> lines(members);
    std::vector<int> failures(threads, 0);
    // Every member dials several times (each dial ends the member's previous line), from
    // threads split over both instances; the last line of each member stays open.
    at_once(threads, [&](int t) {
        for (int r = 0; r < rounds; ++r)
            for (int i = t; i < members; i += threads) {
                dial_row row = line_request();
                if (store_dial(t % 2 ? a : b, ("m" + std::to_string(i)).c_str(), &row) ==
                    store_result::ok)
                    lines[i] = row;
                else
                    ++failures[t];
            }
    });
    for (int f : failures) EXPECT_EQ(f, 0);
    std::set<std::string> addresses;
    for (const dial_row &line : lines) {
        session_totals totals;
        ASSERT_TRUE(store_session_totals(a, line.session_id.c_str(), &totals));
        EXPECT_TRUE(totals.active);
        addresses.insert(line.assigned_ip);
    }
    EXPECT_EQ(addresses.size(), static_cast<size_t>(members)) << "an address was given twice";
    EXPECT_EQ(store_active_lines(b), members);
}

TEST_P(Store, QuotaAndSendingRateHoldAgainstConcurrentInstances) {
    store_limits limits;
    limits.mailbox_messages = 10;
    limits.sends_per_minute = 5;
    reopen(limits);
    ASSERT_TRUE(store_put_member(a, "inbox1", "pw"));
    ASSERT_TRUE(store_put_member(a, "inbox2", "pw"));
    const int senders = 8;
    for (int i = 0; i < senders; ++i)
        ASSERT_TRUE(store_put_member(b, ("s" + std::to_string(i)).c_str(), "pw"));

    // Eight senders, three messages each, at once into one inbox with room for ten.
    std::vector<int> ok(senders, 0), quota(senders, 0);
    at_once(senders, [&](int t) {
        std::string sender = "s" + std::to_string(t);
        for (int m = 0; m < 3; ++m) {
            store_result r = store_deliver(t % 2 ? a : b, sender.c_str(), "inbox1", "hello",
                                           "text " + std::to_string(m));
            if (r == store_result::ok) ++ok[t];
            if (r == store_result::quota) ++quota[t];
        }
    });
    int delivered = 0, refused = 0;
    for (int t = 0; t < senders; ++t) delivered += ok[t], refused += quota[t];
    EXPECT_EQ(delivered, 10);
    EXPECT_EQ(refused, 14);
    EXPECT_EQ(store_inbox_counts(a, "inbox1").total, 10);
    EXPECT_EQ(store_inbox_counts(b, "inbox1").unread, 10);

    // One sender on both instances at once: five a minute, no more.
    std::vector<int> sent(4, 0), too_fast(4, 0);
    at_once(4, [&](int t) {
        for (int m = 0; m < 4; ++m) {
            store_result r = store_deliver(t % 2 ? a : b, "inbox1", "inbox2", "rate", "x");
            if (r == store_result::ok) ++sent[t];
            if (r == store_result::too_fast) ++too_fast[t];
        }
    });
    EXPECT_EQ(sent[0] + sent[1] + sent[2] + sent[3], 5);
    EXPECT_EQ(too_fast[0] + too_fast[1] + too_fast[2] + too_fast[3], 11);
    std::vector<mail_row> rows;
    ASSERT_TRUE(store_list_mail(b, "inbox1", "sent", 100, &rows));
    EXPECT_EQ(rows.size(), 5u);

    // Every attempt counts, and the rate is checked first: once it is spent, an unknown
    // recipient is answered as a known one is.
    EXPECT_EQ(store_deliver(a, "inbox1", "nobody", "s", "t"), store_result::too_fast);
    EXPECT_EQ(store_deliver(a, "s0", "nobody", "s", "t"), store_result::not_found);
    EXPECT_EQ(store_deliver(a, "s0", "nobody", "s", "t"), store_result::not_found);
    EXPECT_EQ(store_deliver(a, "s0", "nobody", "s", "t"), store_result::too_fast)
        << "three sends and two to nobody spend s0's five";
    EXPECT_EQ(store_deliver(b, "s0", "inbox2", "s", "t"), store_result::too_fast);
    mail_row message;
    ASSERT_TRUE(store_list_mail(a, "inbox2", "inbox", 1, &rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(store_view_mail(b, "inbox2", rows[0].id, &message), store_result::ok);
    EXPECT_EQ(message.body, "x");
    EXPECT_EQ(store_view_mail(b, "inbox1", rows[0].id, &message), store_result::not_found);
    EXPECT_EQ(store_inbox_counts(a, "inbox2").unread, 4);
}

TEST_P(Store, FailedSignInsOnOneInstanceHoldTheGuesserBackOnTheOther) {
    const long long now = wall_ms();
    for (int i = 0; i < 5; ++i) store_signin_failed(i % 2 ? a : b, "10.0.0.9", "carol", now);
    EXPECT_EQ(store_signin_wait(a, "10.0.0.9", "carol", now), 0) << "mistypes cost nothing";
    store_signin_failed(a, "10.0.0.9", "carol", now);
    EXPECT_EQ(store_signin_wait(b, "10.0.0.9", "carol", now), 2000);
    // The member is held back from a new address too, the address for any member.
    EXPECT_EQ(store_signin_wait(b, "10.0.0.10", "carol", now), 2000);
    EXPECT_EQ(store_signin_wait(b, "10.0.0.9", "dave", now), 2000);
    EXPECT_EQ(store_signin_wait(b, "10.0.0.9", "carol", now + 2000), 0);
    // An hour later the count starts afresh.
    store_signin_failed(b, "10.0.0.9", "carol", now + 2 * 60 * 60 * 1000);
    EXPECT_EQ(store_signin_wait(a, "10.0.0.9", "carol", now + 2 * 60 * 60 * 1000), 0);

    // After a sign-in from her usual address, guessing elsewhere does not lock her out there.
    store_signin_passed(a, "10.0.0.20", "erin", now);
    for (int i = 0; i < 8; ++i) store_signin_failed(b, "10.0.0.66", "erin", now);
    EXPECT_GT(store_signin_wait(a, "10.0.0.66", "erin", now), 0);
    EXPECT_EQ(store_signin_wait(a, "10.0.0.20", "erin", now), 0);
    EXPECT_GT(store_signin_wait(a, "10.0.0.21", "erin", now), 0);
}

TEST_P(Store, AnUnchangedMembersFileCostsNoHashAndKeepsTheSignIns) {
    bool hashed = false;
    ASSERT_TRUE(store_put_member(a, "frank", "pw-frank-1", &hashed));
    EXPECT_TRUE(hashed);
    member_row first, again;
    ASSERT_TRUE(store_find_member(a, "frank", &first));
    char token[TOKEN_TEXT_MAX], cookie[TOKEN_TEXT_MAX];
    ASSERT_TRUE(store_issue_token(a, "frank", token, sizeof token));
    std::string csrf;
    ASSERT_TRUE(store_portal_open(a, "frank", wall_ms(), cookie, sizeof cookie, &csrf));
    portal_session visit;

    // A restart of either instance with the same file: no hash, the same hash kept, the token
    // and the portal sign-in still good.
    ASSERT_TRUE(store_put_member(b, "frank", "pw-frank-1", &hashed));
    EXPECT_FALSE(hashed);
    ASSERT_TRUE(store_find_member(b, "frank", &again));
    EXPECT_EQ(again.hash, first.hash);
    std::string member;
    EXPECT_TRUE(store_token_member(b, token, &member));
    EXPECT_EQ(member, "frank");
    EXPECT_EQ(store_portal_find(b, cookie, wall_ms(), &visit), store_result::ok);

    // A new password in the file: hashed, and the old sign-ins end, the portal's as well.
    ASSERT_TRUE(store_put_member(b, "frank", "pw-frank-2", &hashed));
    EXPECT_TRUE(hashed);
    ASSERT_TRUE(store_find_member(a, "frank", &again));
    EXPECT_NE(again.hash, first.hash);
    EXPECT_FALSE(store_token_member(a, token, &member));
    EXPECT_EQ(store_portal_find(a, cookie, wall_ms(), &visit), store_result::not_found);
    store_unreachable_clear();
    // A failed look-up is told apart from a missing member.
    EXPECT_FALSE(store_find_member(a, "nobody-here", &again));
    EXPECT_FALSE(store_unreachable());
}

TEST_P(Store, HousekeepingClosesSilentLinesAndPrunesEndedOnesIntoTotals) {
    store_limits limits;
    limits.line_silence_seconds = 1;
    reopen(limits);
    ASSERT_TRUE(store_put_member(a, "gina", "pw"));
    dial_row silent = line_request(), ended = line_request(), demo = line_request();
    ASSERT_EQ(store_dial(a, "gina", &silent), store_result::ok);
    long long remaining = 0;
    ASSERT_EQ(store_heartbeat(b, "gina", silent.session_id.c_str(), 700, 70, 1, &remaining),
              store_result::ok);
    ASSERT_EQ(store_dial(a, BV_DEMO_MEMBER_ID, &demo), store_result::ok);
    ASSERT_EQ(store_hangup(a, BV_DEMO_MEMBER_ID, demo.session_id.c_str(), &remaining),
              store_result::ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    member_row before;
    ASSERT_TRUE(store_find_member(a, "gina", &before));

    // The silent line ends at its last beat, charged nothing more; the demo's ended line stays
    // until its hour is up.
    ASSERT_TRUE(store_housekeeping(a));
    session_totals totals;
    ASSERT_TRUE(store_session_totals(b, silent.session_id.c_str(), &totals));
    EXPECT_FALSE(totals.active);
    EXPECT_EQ(totals.rx_bytes, 700);
    member_row after;
    ASSERT_TRUE(store_find_member(a, "gina", &after));
    EXPECT_EQ(after.remaining_seconds, before.remaining_seconds);
    EXPECT_TRUE(store_session_totals(b, demo.session_id.c_str(), &totals));
    EXPECT_EQ(store_active_lines(a), 0);

    // Past their retention the rows go, and the member's totals keep what they added up to.
    limits.session_retention_seconds = 0;
    limits.demo_retention_seconds = 0;
    reopen(limits);
    ASSERT_EQ(store_dial(a, "gina", &ended), store_result::ok);
    ASSERT_EQ(store_heartbeat(a, "gina", ended.session_id.c_str(), 300, 30, 2, &remaining),
              store_result::ok);
    ASSERT_EQ(store_hangup(b, "gina", ended.session_id.c_str(), &remaining), store_result::ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(store_housekeeping(b));
    EXPECT_FALSE(store_session_totals(a, silent.session_id.c_str(), &totals));
    EXPECT_FALSE(store_session_totals(a, ended.session_id.c_str(), &totals));
    EXPECT_FALSE(store_session_totals(a, demo.session_id.c_str(), &totals));
    member_totals kept;
    ASSERT_TRUE(store_member_totals(a, "gina", &kept));
    EXPECT_EQ(kept.sessions, 2);
    EXPECT_EQ(kept.rx_bytes, 1000);
    EXPECT_EQ(kept.tx_bytes, 100);
    EXPECT_EQ(kept.ad_impressions, 3);
    EXPECT_EQ(kept.heartbeats, 2);
    // A second sweep finds nothing more to fold.
    ASSERT_TRUE(store_housekeeping(a));
    ASSERT_TRUE(store_member_totals(b, "gina", &kept));
    EXPECT_EQ(kept.sessions, 2);
}

TEST_P(Store, ADialLoopOnTheDemoAccountLeavesFewRowsAndNoTotals) {
    store_limits limits;
    limits.demo_lines_kept = 3;
    reopen(limits);
    ASSERT_TRUE(store_put_member(a, "hugo", "pw"));
    const int dials = 8;
    for (int i = 0; i < dials; ++i) {
        // Each dial ends the line before it, so every dial but the first leaves one ended.
        dial_row demo = line_request(), own = line_request();
        ASSERT_EQ(store_dial(i % 2 ? a : b, BV_DEMO_MEMBER_ID, &demo), store_result::ok);
        ASSERT_EQ(store_dial(i % 2 ? a : b, "hugo", &own), store_result::ok);
    }
    member_totals demo, member;
    ASSERT_TRUE(store_member_totals(a, BV_DEMO_MEMBER_ID, &demo));
    ASSERT_TRUE(store_member_totals(a, "hugo", &member));
    EXPECT_EQ(demo.sessions, 3);
    EXPECT_EQ(member.sessions, dials - 1) << "a member's lines are not the demo's to drop";
    EXPECT_EQ(store_active_lines(b), 2);

    // Past the demo's retention its lines go without adding to any totals.
    limits.demo_retention_seconds = 0;
    reopen(limits);  // on SQLite, the only instance's start ends the open lines
    member_totals before;
    ASSERT_TRUE(store_member_totals(a, "hugo", &before));
    dial_row last = line_request();
    ASSERT_EQ(store_dial(a, BV_DEMO_MEMBER_ID, &last), store_result::ok);
    long long remaining = 0;
    ASSERT_EQ(store_hangup(a, BV_DEMO_MEMBER_ID, last.session_id.c_str(), &remaining),
              store_result::ok);
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    ASSERT_TRUE(store_housekeeping(b));
    ASSERT_TRUE(store_member_totals(a, BV_DEMO_MEMBER_ID, &demo));
    EXPECT_EQ(demo.sessions, 0);
    ASSERT_TRUE(store_member_totals(a, "hugo", &member));
    EXPECT_EQ(member.sessions, before.sessions);
    EXPECT_GE(member.sessions, dials - 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, Store, testing::Values(backend::sqlite, backend::postgres),
                         backend_name);

// A database made before the schema had versions, with mail in it, is upgraded in place.
TEST(StoreSchema, AnUnversionedSqliteDatabaseIsUpgradedWithItsMail) {
    const std::string dir = make_dir();
    ASSERT_FALSE(dir.empty());
    std::string file = dir + "/old.db";
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    const char *old =
        "CREATE TABLE meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
        "INSERT INTO meta VALUES('seeded', '1');"
        "CREATE TABLE members(id TEXT PRIMARY KEY, pw_hash TEXT NOT NULL, display_name TEXT NOT"
        " NULL, plan TEXT NOT NULL, remaining_seconds INTEGER NOT NULL, created_at INTEGER NOT"
        " NULL);"
        "INSERT INTO members VALUES('old', 'x', 'old', 'p', 100, 0);"
        "CREATE TABLE messages(id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT NOT NULL,"
        " folder TEXT NOT NULL, sender TEXT NOT NULL, recipient TEXT NOT NULL, subject TEXT NOT"
        " NULL, body TEXT NOT NULL, is_read INTEGER NOT NULL DEFAULT 0, sent_at INTEGER NOT NULL);"
        "INSERT INTO messages(owner, folder, sender, recipient, subject, body, sent_at)"
        " VALUES('old', 'inbox', 'a', 'b', 'abc', '12345', 0), ('old', 'inbox', 'a', 'b', 'd',"
        " 'e', 0);";
    ASSERT_EQ(sqlite3_exec(raw, old, nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);

    char err[256] = "";
    store *db = store_open(file.c_str(), 1, err, sizeof err);
    ASSERT_NE(db, nullptr) << err;
    store_limits limits;
    limits.mailbox_messages = 3;
    store_set_limits(db, limits);
    ASSERT_TRUE(store_put_member(db, "new", "pw"));
    // The two old messages count against the quota: one more fits, then no more.
    EXPECT_EQ(store_deliver(db, "new", "old", "s", "t"), store_result::ok);
    EXPECT_EQ(store_deliver(db, "new", "old", "s", "t"), store_result::quota);
    store_close(db);

    ASSERT_EQ(sqlite3_open(file.c_str(), &raw), SQLITE_OK);
    sqlite3_stmt *st = nullptr;
    ASSERT_EQ(sqlite3_prepare_v2(raw,
                                 "SELECT (SELECT value FROM meta WHERE key = 'schema_version'),"
                                 " (SELECT bytes FROM inbox_usage WHERE owner = 'old')",
                                 -1, &st, nullptr),
              SQLITE_OK);
    ASSERT_EQ(sqlite3_step(st), SQLITE_ROW);
    EXPECT_EQ(std::atoi(reinterpret_cast<const char *>(sqlite3_column_text(st, 0))),
              store_schema_newest());
    EXPECT_EQ(sqlite3_column_int64(st, 1), 8 + 2 + 2);
    sqlite3_finalize(st);
    // A database a newer service has upgraded is left alone by this one.
    ASSERT_EQ(sqlite3_exec(raw, "UPDATE meta SET value = '99' WHERE key = 'schema_version'",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(raw);
    EXPECT_EQ(store_open(file.c_str(), 1, err, sizeof err), nullptr);
    EXPECT_NE(std::string(err).find("schema version 99"), std::string::npos) << err;
    remove_dir(dir);
}

// A heartbeat sent as one server function takes the member's turn by the key the service
// computes for a dial or a hang-up: were the two to differ, they would not take turns.
TEST(StoreSchema, TheServerComputesTheServicesMemberLockKey) {
    std::string where = fresh_database(backend::postgres, "");
    ASSERT_FALSE(where.empty());
    char err[256] = "";
    store *db = store_open(where.c_str(), 2, err, sizeof err);
    ASSERT_NE(db, nullptr) << err;
    sql_db *raw = sql_open(where.c_str(), 1, err, sizeof err);
    ASSERT_NE(raw, nullptr) << err;
    {
        lease l(raw);
        ASSERT_NE(l.c, nullptr);
        for (const char *id : {"a", "hal", "bench199", "M\xc3\xbcller-\xe2\x82\xac",
                               "a-member-id-of-thirty-two-chars0"}) {
            statement st;
            ASSERT_TRUE(prepare(l.c, "SELECT bv_member_key(?1)", &st));
            bind_text(&st, 1, id);
            ASSERT_EQ(step(&st), DB_ROW) << sql_error_text(l.c);
            EXPECT_EQ(column_integer(&st, 0), member_lock_key(id)) << id;
        }
    }
    sql_close(raw);
    store_close(db);
}

// A server that no longer has the statements named on a connection (as behind a transaction
// pooler, where the next server may be another) answers them unnamed on the next attempt, a
// write inside a transaction as well as a plain one, and each write takes once.
TEST(StoreSchema, StatementsTheServerForgotGoAgainUnnamedAndWriteOnce) {
    std::string where = fresh_database(backend::postgres, "");
    ASSERT_FALSE(where.empty());
    char err[256] = "";
    for (bool in_transaction : {false, true}) {
        SCOPED_TRACE(in_transaction ? "in a transaction" : "plain");
        sql_db *raw = sql_open(where.c_str(), 1, err, sizeof err);  // one connection, reused
        ASSERT_NE(raw, nullptr) << err;
        {
            lease l(raw);
            ASSERT_NE(l.c, nullptr);
            ASSERT_TRUE(exec_fixed(l.c,
                                   "DROP TABLE IF EXISTS bump; CREATE TABLE bump(n BIGINT);"
                                   " INSERT INTO bump VALUES(0)"))
                << sql_error_text(l.c);
        }
        for (long long round = 1; round <= 3; ++round) {
            if (round > 1) {  // named in the first round; the server forgets it
                lease l(raw);
                ASSERT_NE(l.c, nullptr);
                ASSERT_TRUE(exec_fixed(l.c, "DEALLOCATE ALL")) << sql_error_text(l.c);
            }
            long long seen = 0;
            auto body = [&](conn *c) {
                result r = one(c, "UPDATE bump SET n = n + ?1 RETURNING n", 1);
                if (!r.found()) return store_result::failed;
                seen = r.integer(0);
                return store_result::ok;
            };
            store_result got = in_transaction ? run_transaction(raw, store_result::failed, body)
                                              : run_plain(raw, store_result::failed, body);
            ASSERT_EQ(got, store_result::ok) << round;
            EXPECT_EQ(seen, round);
        }
        sql_close(raw);
    }
}

// A database that cannot be reached fails the start at once, and says so without the URI,
// which may carry a password.
TEST(StoreSchema, AnUnreachablePostgresFailsTheStartWithoutShowingThePassword) {
    char err[256] = "";
    store *db =
        store_open("postgresql://bv:Secret-Pw-9@/none?host=/nonexistent/dir", 2, err, sizeof err);
    EXPECT_EQ(db, nullptr);
    EXPECT_NE(std::string(err).find("cannot connect to PostgreSQL: "), std::string::npos) << err;
    EXPECT_EQ(std::string(err).find("Secret-Pw-9"), std::string::npos) << err;
    store_close(db);
}

}  // namespace

int main(int argc, char **argv) {
    return run_with_postgres(argc, argv);
}

// SQLite keeps its statements between uses: a text used twice at once gets two, and texts that
// come at one address in turn are told apart. A thread that must not wait reads through its own
// connection while another holds the one, and sees what was committed before its read; a write
// there is refused at once, to be made where waiting is allowed; a database in memory has no
// second connection, so a read there is refused while the one is held.
TEST(StoreSchema, SqliteKeepsStatementsAndReadsWithoutWaiting) {
    const std::string dir = make_dir();
    ASSERT_FALSE(dir.empty());
    const std::string file = dir + "/kept.db";
    char err[256] = "";
    sql_db *db = sql_open(file.c_str(), 1, err, sizeof err);
    ASSERT_NE(db, nullptr) << err;
    ASSERT_TRUE(run_plain(db, false, [](conn *c) {
        return exec(c, "CREATE TABLE t(v INTEGER)") && exec(c, "INSERT INTO t VALUES (1), (2)");
    }));
    const char *const ordered = "SELECT v FROM t ORDER BY v";
    ASSERT_TRUE(run_plain(db, false, [&](conn *c) {
        std::vector<long long> seen;
        for (int pass = 0; pass < 2; ++pass) {
            for (result outer = query(c, ordered); outer.next();) {
                result inner = one(c, ordered);
                EXPECT_EQ(inner.integer(0), 1);
                seen.push_back(outer.integer(0));
            }
        }
        EXPECT_EQ(seen, (std::vector<long long>{1, 2, 1, 2}));
        std::string text = "SELECT 7";
        EXPECT_EQ(one(c, text.c_str()).integer(0), 7);
        text = "SELECT 8";
        EXPECT_EQ(one(c, text.c_str()).integer(0), 8);
        return true;
    }));

    auto count_now = [](sql_db *on, long long *count) {
        return run_plain(on, false, [&](conn *c) {
            result r = one(c, "SELECT COUNT(*) FROM t");
            *count = r.integer(0);
            return r.found();
        });
    };
    auto hold_while = [](sql_db *on, const char *write, std::atomic<int> *stage) {
        return std::thread([on, write, stage] {
            run_plain(on, false, [&](conn *c) {
                if (write) exec(c, write);
                *stage = 1;
                while (stage->load() != 2)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                return true;
            });
        });
    };
    {
        std::atomic<int> stage{0};
        std::thread holder = hold_while(db, "INSERT INTO t VALUES (3)", &stage);
        while (stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        long long count = -1;
        ASSERT_TRUE(sql_try_now_begin(db));
        EXPECT_TRUE(count_now(db, &count));
        EXPECT_TRUE(sql_try_now_end());
        EXPECT_EQ(count, 3);
        ASSERT_TRUE(sql_try_now_begin(db));
        EXPECT_FALSE(
            run_plain(db, false, [](conn *c) { return exec(c, "INSERT INTO t VALUES (4)"); }));
        EXPECT_FALSE(sql_try_now_end());
        stage = 2;
        holder.join();
    }
    long long count = -1;
    EXPECT_TRUE(count_now(db, &count));
    EXPECT_EQ(count, 3);  // the refused write was never made
    sql_close(db);

    sql_db *memory = sql_open(":memory:", 1, err, sizeof err);
    ASSERT_NE(memory, nullptr) << err;
    ASSERT_TRUE(
        run_plain(memory, false, [](conn *c) { return exec(c, "CREATE TABLE t(v INTEGER)"); }));
    {
        std::atomic<int> stage{0};
        std::thread holder = hold_while(memory, nullptr, &stage);
        while (stage.load() != 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(sql_try_now_begin(memory));
        EXPECT_FALSE(count_now(memory, &count));
        EXPECT_FALSE(sql_try_now_end());
        stage = 2;
        holder.join();
    }
    ASSERT_TRUE(sql_try_now_begin(memory));
    EXPECT_TRUE(count_now(memory, &count));
    EXPECT_TRUE(sql_try_now_end());
    EXPECT_EQ(count, 0);
    sql_close(memory);
    remove_dir(dir);
}
