// Inbox list scan tests: which objects become entries, and what each entry reads.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "mail.h"

namespace {

// Feeds reply text straight to mail_list_scan, with no service involved, and compares the count
// and the filled slots with the expected entries. The caller's array is filled with a marker byte
// first, so the tests can tell a slot that was cleared from one that was never touched. One table
// covers which objects count and how their texts are cut; a separate test looks at the slot left
// behind by an object that does not count.
struct entry {
    int id;
    int is_read;
    std::string sender;
    std::string subject;
};

// The size of expected is also the count that the scan must return.
struct scan_case {
    const char *name;
    std::string reply;
    int max_items;
    std::vector<entry> expected;
};

// is_read alternates from 1, so object 1 is read and object 2 is not, which shows flags landing in
// the wrong slot.
std::string numbered_objects(int count) {
    std::string s;
    for (int i = 1; i <= count; ++i) {
        if (i > 1) s += ",";
        s += "{\"id\":" + std::to_string(i) + ",\"is_read\":" + std::to_string(i % 2) +
             ",\"sender\":\"s" + std::to_string(i) + "\",\"subject\":\"m" + std::to_string(i) +
             "\"}";
    }
    return s;
}

// An object ends at the first closing brace, even one inside a string: the subject a}b is read as
// a} and the sender after it is lost. An object without a positive, unquoted id does not advance
// the count, so the next object takes over its slot. Scanning starts at the messages key but does
// not stop at the end of its array.
TEST(mail_list_scan, table) {
    // This padding pushes an object past 1023 characters, so the sender behind it is not read, yet
    // the next object is still found.
    const std::string pad(2000, 'x');
    const scan_case cases[] = {
        {"ten objects, four slots",
         "{\"inbox_unread\":7,\"messages\":[" + numbered_objects(10) + "]}",
         4,
         {{1, 1, "s1", "m1"}, {2, 0, "s2", "m2"}, {3, 1, "s3", "m3"}, {4, 0, "s4", "m4"}}},
        {"first id 0 is overwritten",
         "{\"messages\":[{\"id\":0,\"subject\":\"zero\"},{\"id\":5,\"subject\":\"five\"}]}",
         4,
         {{5, 0, "", "five"}}},
        {"first id quoted is overwritten",
         "{\"messages\":[{\"id\":\"4\",\"subject\":\"q\"},{\"id\":6,\"subject\":\"six\"}]}",
         4,
         {{6, 0, "", "six"}}},
        {"negative id is overwritten",
         "{\"messages\":[{\"id\":-3},{\"id\":2}]}",
         4,
         {{2, 0, "", ""}}},
        {"blank after the brace is not an object",
         "{\"messages\":[{ \"id\":3,\"subject\":\"hidden\"},{\"id\":4,\"subject\":\"seen\"}]}",
         4,
         {{4, 0, "", "seen"}}},
        {"a } inside a subject ends the object",
         "{\"messages\":[{\"id\":7,\"subject\":\"a}b\",\"sender\":\"late\"},{\"id\":8,\"sender\":"
         "\"t\"}]}",
         4,
         {{7, 0, "", "a}"}, {8, 0, "t", ""}}},
        {"nested object ends it early",
         "{\"messages\":[{\"id\":9,\"meta\":{\"x\":1},\"subject\":\"after\"}]}",
         4,
         {{9, 0, "", ""}}},
        {"no messages key", "{\"inbox_unread\":2,\"items\":[{\"id\":1}]}", 4, {}},
        {"objects before the key are not taken",
         "{\"last\":{\"id\":1},\"messages\":[{\"id\":2}]}",
         4,
         {{2, 0, "", ""}}},
        {"objects after the array are taken",
         "{\"messages\":[],\"pinned\":{\"id\":8}}",
         4,
         {{8, 0, "", ""}}},
        {"no closing brace stops",
         "{\"messages\":[{\"id\":1},{\"id\":2,\"subject\":\"open",
         4,
         {{1, 0, "", ""}}},
        {"object over 1023 characters reads its start only",
         "{\"messages\":[{\"id\":3,\"subject\":\"s\",\"pad\":\"" + pad +
             "\",\"sender\":\"cut\"},{\"id\":4,\"sender\":\"next\"}]}",
         4,
         {{3, 0, "", "s"}, {4, 0, "next", ""}}},
        {"texts cut to their fields",
         "{\"messages\":[{\"id\":1,\"sender\":\"" + std::string(200, 'a') + "\",\"subject\":\"" +
             std::string(200, 'b') + "\"}]}",
         4,
         {{1, 0, std::string(95, 'a'), std::string(127, 'b')}}},
        {"escapes in texts",
         "{\"messages\":[{\"id\":1,\"subject\":\"say \\\"hi\\\"\\n\"}]}",
         4,
         {{1, 0, "", "say \"hi\"\n"}}},
        {"max_items 0", "{\"messages\":[{\"id\":1}]}", 0, {}},
    };
    for (const auto &c : cases) {
        // No row allows more than four items, so slot 5 lies beyond the limit in every row and
        // serves as a guard.
        bv_mail_item items[6];
        memset(items, 0x5A, sizeof items);
        int count = mail_list_scan(c.reply.c_str(), items, c.max_items);
        // This has to stop the test on a mismatch, since the loop below reads as many slots as are
        // expected.
        ASSERT_EQ(count, static_cast<int>(c.expected.size())) << c.name;
        for (size_t i = 0; i < c.expected.size(); ++i) {
            EXPECT_EQ(items[i].id, c.expected[i].id) << c.name << " slot " << i;
            EXPECT_EQ(items[i].is_read, c.expected[i].is_read) << c.name << " slot " << i;
            EXPECT_EQ(std::string(items[i].sender), c.expected[i].sender)
                << c.name << " slot " << i;
            EXPECT_EQ(std::string(items[i].subject), c.expected[i].subject)
                << c.name << " slot " << i;
        }
        // Slots past the last one written keep what the caller had there.
        EXPECT_EQ(items[5].id, 0x5A5A5A5A) << c.name;
    }
}

// The slot is cleared and filled before its id is judged, so a caller must go by the returned
// count and not by what a slot holds.
TEST(mail_list_scan, uncounted_entry_leaves_its_slot_cleared_and_filled) {
    bv_mail_item items[2];
    memset(items, 0x5A, sizeof items);
    EXPECT_EQ(mail_list_scan("{\"messages\":[{\"id\":0,\"subject\":\"z\"}]}", items, 2), 0);
    EXPECT_EQ(items[0].id, 0);
    EXPECT_EQ(items[0].is_read, 0);
    EXPECT_STREQ(items[0].sender, "");
    EXPECT_STREQ(items[0].subject, "z");
    EXPECT_EQ(items[1].id, 0x5A5A5A5A);
}

}  // namespace
