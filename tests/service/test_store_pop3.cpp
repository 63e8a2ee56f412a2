// What POP3 needs of the store, on SQLite and on PostgreSQL alike, through two handles on one
// database as two instances would hold it: one session's hold per mailbox that runs out, the
// inbox whole and oldest first with the same IDs from either, a deletion giving its room back.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bv_deploy.h"
#include "store/store.h"
#include "store_backends.h"

namespace {

class StorePop3 : public testing::TestWithParam<backend> {
protected:
    std::string dir;
    store *a = nullptr;  // two instances
    store *b = nullptr;

    void SetUp() override {
        char pattern[] = "/tmp/bvs-store-pop3-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        dir = pattern;
        std::string where = fresh_database(GetParam(), dir);
        ASSERT_FALSE(where.empty()) << "no database for this backend";
        char err[256] = "";
        a = store_open(where.c_str(), 4, err, sizeof err);
        ASSERT_NE(a, nullptr) << err;
        b = store_open(where.c_str(), 4, err, sizeof err);
        ASSERT_NE(b, nullptr) << err;
        ASSERT_TRUE(store_put_member(a, "alice", "alice-pw"));
        ASSERT_TRUE(store_put_member(a, "bob", "bob-pw"));
    }
    void TearDown() override {
        store_close(a);
        store_close(b);
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
    }
};

TEST_P(StorePop3, OneHoldPerMailboxOverInstancesThatRunsOut) {
    const struct {
        store *which;
        const char *member, *holder;
        long long hold_ms;
        store_result want;
    } steps[] = {
        {a, "alice", "one", 60000, store_result::ok},
        {b, "alice", "two", 60000, store_result::refused},  // the other instance
        {a, "alice", "one", 60000, store_result::refused},  // not twice, even by its holder
        {b, "bob", "two", 60000, store_result::ok},         // another mailbox is free
    };
    for (const auto &s : steps)
        EXPECT_EQ(store_pop3_lock(s.which, s.member, s.holder, s.hold_ms), s.want)
            << s.member << " " << s.holder;
    store_pop3_unlock(b, "alice", "two");  // not its hold: nothing changes
    EXPECT_EQ(store_pop3_lock(b, "alice", "two", 60000), store_result::refused);
    store_pop3_unlock(a, "alice", "one");
    EXPECT_EQ(store_pop3_lock(b, "alice", "two", 60000), store_result::ok);
    // A hold whose time has run out (its instance was killed) is taken over.
    EXPECT_EQ(store_pop3_lock(a, "bob", "three", 60000), store_result::refused);
    store_pop3_unlock(b, "bob", "two");
    EXPECT_EQ(store_pop3_lock(a, "bob", "killed", -1000), store_result::ok);
    EXPECT_EQ(store_pop3_lock(b, "bob", "four", 60000), store_result::ok);
}

TEST_P(StorePop3, TheInboxWholeOldestFirstAndADeletionGivesItsRoomBack) {
    const char *const subjects[] = {"first", "second", "third"};
    for (const char *subject : subjects)
        ASSERT_EQ(store_deliver(a, "bob", "alice", subject, std::string("text of ") + subject),
                  store_result::ok);
    std::vector<mail_row> seen_a, seen_b;
    ASSERT_TRUE(store_inbox_whole(a, "alice", &seen_a));
    ASSERT_TRUE(store_inbox_whole(b, "alice", &seen_b));
    ASSERT_EQ(seen_a.size(), 3u);
    ASSERT_EQ(seen_b.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(seen_a[i].subject, subjects[i]);
        EXPECT_EQ(seen_a[i].body, std::string("text of ") + subjects[i]);
        EXPECT_EQ(seen_a[i].sender, "bob@" BV_MAIL_DOMAIN);
        EXPECT_EQ(seen_a[i].recipient, "alice@" BV_MAIL_DOMAIN);
        EXPECT_EQ(seen_a[i].id, seen_b[i].id);  // the UIDs' part from the store
        EXPECT_EQ(seen_a[i].sent_at, seen_b[i].sent_at);
        if (i > 0) {
            EXPECT_LT(seen_a[i - 1].id, seen_a[i].id);
        }
    }
    std::vector<mail_row> bobs;
    ASSERT_TRUE(store_inbox_whole(b, "bob", &bobs));
    EXPECT_TRUE(bobs.empty());  // the sent copies are not in an inbox
    mailbox_use before = store_mailbox_use(a, "alice");
    EXPECT_EQ(before.messages, 3);
    EXPECT_EQ(store_delete_mail(b, "alice", seen_a[1].id), store_result::ok);
    mailbox_use after = store_mailbox_use(a, "alice");
    EXPECT_EQ(after.messages, 2);
    EXPECT_EQ(after.bytes, before.bytes - static_cast<long long>(seen_a[1].subject.size() +
                                                                 seen_a[1].body.size()));
    ASSERT_TRUE(store_inbox_whole(a, "alice", &seen_b));
    ASSERT_EQ(seen_b.size(), 2u);
    EXPECT_EQ(seen_b[0].id, seen_a[0].id);
    EXPECT_EQ(seen_b[1].id, seen_a[2].id);
}

INSTANTIATE_TEST_SUITE_P(Backends, StorePop3, testing::Values(backend::sqlite, backend::postgres),
                         backend_name);

}  // namespace

int main(int argc, char **argv) {
    return run_with_postgres(argc, argv);
}
