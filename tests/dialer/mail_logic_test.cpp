// Mail dialog logic: inbox lines, selection, CR LF conversion with its bound, failure text.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "mail_logic.h"

// Calls the mail dialog's helpers directly with fixed inputs and compares the exact text, lengths
// and flags they give back. Several tests walk a table of rows, and the conversion tests add
// bodies as long as the body buffer allows, to pin where the output is cut. List entries are built
// from a zeroed struct, with sender and subject cut to their fields and terminated. No state
// passes between the tests, so their order does not matter.
static bv_mail_item item(int id, int is_read, const char *sender, const char *subject) {
    bv_mail_item m = {};
    m.id = id;
    m.is_read = is_read;
    snprintf(m.sender, sizeof m.sender, "%s", sender);
    snprintf(m.subject, sizeof m.subject, "%s", subject);
    return m;
}

// The read marker is four blanks, as wide as "NEW ", so the # lines up in both kinds of row. The
// row with is_read 5 shows that a nonzero value other than 1 counts as read, and empty fields keep
// their separators.
TEST(MailLine, MarkerIdSenderSubject) {
    struct row {
        bv_mail_item m;
        const char *line;
    } rows[] = {
        {item(7, 0, "welcome@brevane.example", "Welcome aboard"),
         "NEW #7 | welcome@brevane.example | Welcome aboard"},
        {item(12, 1, "a@b", "Re: hi"), "    #12 | a@b | Re: hi"},
        {item(3, 5, "", ""), "    #3 |  | "},
        {item(-4, 0, "x", "y"), "NEW #-4 | x | y"},
    };
    for (const row &r : rows) {
        char line[BV_MAIL_LINE_CAP];
        format_mail_line(line, sizeof line, &r.m);
        EXPECT_STREQ(r.line, line);
    }
}

// The widest line is 5 + 10 + 3 + 95 + 3 + 127 = 243 characters: marker and #, ten id digits, and
// the two fields with their separators.
TEST(MailLine, FullFieldsStayBelowTheBound) {
    bv_mail_item m =
        item(2147483647, 0, std::string(95, 's').c_str(), std::string(127, 'j').c_str());
    char line[BV_MAIL_LINE_CAP];
    format_mail_line(line, sizeof line, &m);
    std::string expected =
        "NEW #2147483647 | " + std::string(95, 's') + " | " + std::string(127, 'j');
    EXPECT_EQ(expected, line);
    EXPECT_LT(expected.size(), 255u);
}

TEST(MailSelection, OnlyListedEntriesFetch) {
    struct row {
        int index, count;
        bool fetch;
    } rows[] = {{-1, 3, false}, {0, 0, false}, {0, 1, true},
                {2, 3, true},   {3, 3, false}, {31, 32, true}};
    for (const row &r : rows)
        EXPECT_EQ(r.fetch, mail_selection_valid(r.index, r.count)) << r.index << "/" << r.count;
}

// Only a listed message or a count proves an answer: 0 and 0 is also what every failure gives.
TEST(MailRefresh, AnsweredOnlyWithMessagesOrACount) {
    const struct {
        int count;
        int unread;
        bool answered;
    } cases[] = {{0, 0, false}, {1, 0, true}, {0, 3, true}, {32, 40, true}, {0, -1, false}};
    for (const auto &c : cases) {
        EXPECT_EQ(c.answered, list_answered(c.count, c.unread)) << c.count << " " << c.unread;
    }
}

// Only an LF without a CR before it gains one; lone CRs pass through. In "\r\r\n\n" the first LF
// already has its CR and the second follows an LF, so four characters become five.
TEST(MailView, LineEnds) {
    struct row {
        const char *body;
        const char *view;
    } rows[] = {
        {"line one\nline two\n", "line one\r\nline two\r\n"},
        {"kept\r\nas is\r\n", "kept\r\nas is\r\n"},
        {"\nstarts with LF", "\r\nstarts with LF"},
        {"lone\rcarriage\r", "lone\rcarriage\r"},
        {"\r\r\n\n", "\r\r\n\r\n"},
        {"a\n\nb", "a\r\n\r\nb"},
        {"", ""},
    };
    for (const row &r : rows) {
        char view[BV_MAIL_VIEW_CAP];
        int n = convert_line_ends(r.body, view, sizeof view);
        EXPECT_STREQ(r.view, view);
        EXPECT_EQ(static_cast<int>(strlen(r.view)), n);
    }
}

TEST(MailView, OnlyLineFeedsCutAt12286) {
    std::string body(BV_MAIL_BODY_CAP - 1, '\n');
    static char view[BV_MAIL_VIEW_CAP];
    // A static buffer starts out zeroed, so without this fill the terminator check would pass even
    // if nothing had been written there.
    memset(view, 'x', sizeof view);
    int n = convert_line_ends(body.c_str(), view, sizeof view);
    // 6143 pairs make 12286 characters. With the terminator one byte is left over, too little for
    // another pair, so that pair is dropped whole rather than split.
    EXPECT_EQ(12286, n);
    EXPECT_EQ('\0', view[12286]);
    std::string pairs;
    for (int i = 0; i < 6143; ++i) pairs += "\r\n";
    EXPECT_EQ(pairs, std::string(view));
}

TEST(MailView, OddStartFillsTheLastByte) {
    // One plain character first: the last pair starts at 12285 and ends at 12286.
    std::string body = "x" + std::string(BV_MAIL_BODY_CAP - 2, '\n');
    static char view[BV_MAIL_VIEW_CAP];
    int n = convert_line_ends(body.c_str(), view, sizeof view);
    // 1 + 2 * 6143 = 12287 characters, which puts the terminator on the buffer's last byte.
    EXPECT_EQ(12287, n);
    EXPECT_EQ('\0', view[BV_MAIL_VIEW_CAP - 1]);
    EXPECT_EQ('\n', view[12286]);
    EXPECT_EQ('\r', view[12285]);
}

TEST(MailView, NoLineFeedsNeverCut) {
    std::string body(BV_MAIL_BODY_CAP - 1, 'b');
    static char view[BV_MAIL_VIEW_CAP];
    EXPECT_EQ(BV_MAIL_BODY_CAP - 1, convert_line_ends(body.c_str(), view, sizeof view));
    EXPECT_EQ(body, view);
}

// Capacity 1 holds just the terminator. Capacity 3 holds one CR LF pair and the terminator, so
// "abc" is dropped.
TEST(MailView, TinyCapacitiesStayTerminated) {
    char view[3] = {'x', 'x', 'x'};
    EXPECT_EQ(0, convert_line_ends("abc", view, 1));
    EXPECT_EQ('\0', view[0]);
    EXPECT_EQ(2, convert_line_ends("\nabc", view, 3));
    EXPECT_STREQ("\r\n", view);
}

TEST(ComposeFailure, FallbackOnlyForEmptyText) {
    EXPECT_STREQ("Could not reach Brevane Mail server.",
                 send_failure_text("Could not reach Brevane Mail server."));
    EXPECT_STREQ("Failed to send message.", send_failure_text(""));
    EXPECT_STREQ("Failed to send message.", send_failure_text(nullptr));
    EXPECT_STREQ(" ", send_failure_text(" "));
}
