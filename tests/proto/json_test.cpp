// JSON helper tests: escaping bounds and dropped bytes, flat look-ups, integers and the ok rule.
#include "json.h"

#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <string>

#include "record_text.h"

namespace {

// Checks the JSON helpers as plain text functions, mostly by running a table of cases through one
// loop per test. A row holds the input and the expected result, so a further rule can usually be
// pinned by adding a row. Expected text in the records' encoding is built by record_text at run
// time, which lets the same rows hold for UTF-8 and for a single-byte code page.
std::string repeat(const std::string &piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// null_text asks for a null pointer, which a std::string cannot hold. capacity is what json_escape
// is told; the real buffer is larger.
struct escape_case {
    const char *name;
    std::string text;
    bool null_text;
    int capacity;
    std::string expected;
};

// The rows fit one stopping rule: a character starts only while the output is shorter than
// capacity minus 6, and is then written whole. At capacity 8 that limit is 2, so a quote after one
// letter starts at length 1 and ends at 3, while a quote after two letters is left out. At
// capacity 9 a two-byte letter goes in after two letters but not after three.
TEST(json_escape, table) {
    const escape_case cases[] = {
        {"two-character escapes", "a\"b\\c\td\re\nf", false, 128, "a\\\"b\\\\c\\td\\re\\nf"},
        {"control bytes and DEL dropped", "x\x01y\x7Fz!\x1F", false, 128, "xyz!"},
        {"accented letters go out in UTF-8", record_text("Passwört café"), false, 128,
         "Passwört café"},
        {"a character is never split at the cut", "abc" + record_text("é"), false, 9, "abc"},
        {"a character that fits whole", "ab" + record_text("é"), false, 9, "abé"},
        {"300 letters", repeat("a", 300), false, 128, repeat("a", 122)},
        {"300 quotes", repeat("\"", 300), false, 128, repeat("\\\"", 61)},
        {"letter then 300 quotes", "a" + repeat("\"", 300), false, 128, "a" + repeat("\\\"", 61)},
        {"capacity 6 is always empty", repeat("a", 300), false, 6, ""},
        {"capacity 7 holds one character", "abc", false, 7, "a"},
        {"pair never split", "a\"", false, 8, "a\\\""},
        {"pair stopped whole", "ab\"", false, 8, "ab"},
        {"null", "", true, 128, ""},
        {"empty", "", false, 128, ""},
        {"dropped bytes take no room", repeat("\x01", 300) + "ok", false, 16, "ok"},
    };
    for (const auto &c : cases) {
        char out[512];
        // With no zero bytes in the buffer beforehand, an empty result must come from a terminator
        // that json_escape wrote.
        memset(out, '#', sizeof out);
        json_escape(c.null_text ? nullptr : c.text.c_str(), out, c.capacity);
        EXPECT_EQ(std::string(out), c.expected) << c.name;
        // The last character may start at length capacity minus 7 and add two bytes here, hence
        // the bound of capacity minus 5.
        EXPECT_LE(strlen(out), static_cast<size_t>(c.capacity > 5 ? c.capacity - 5 : 0)) << c.name;
    }
    // The bounds stated for capacity 128: 122 letters, 61 escaped quotes, 123 characters at most.
    char out[128];
    // The leading letter shifts the pairs by one, so 61 of them end at 1 + 122 = 123, one more
    // than quotes alone reach. The other 239 quotes are left out, hence the result 0.
    EXPECT_EQ(json_escape(("a" + repeat("\"", 300)).c_str(), out, sizeof out), 0);
    EXPECT_EQ(strlen(out), 123u);
}

// The result is 0 only when room ran out, so null, empty and wholly dropped texts count as
// complete. At capacity 16 the limit is 16 - 6 = 10 letters.
TEST(json_escape, tells_whether_the_whole_text_went_in) {
    char out[16];
    EXPECT_EQ(json_escape("", out, sizeof out), 1);
    EXPECT_EQ(json_escape(nullptr, out, sizeof out), 1);
    EXPECT_EQ(json_escape(repeat("a", 10).c_str(), out, sizeof out), 1);  // the most that fits
    EXPECT_EQ(json_escape(repeat("a", 11).c_str(), out, sizeof out), 0);
    EXPECT_EQ(json_escape("\x01\x02\x03", out, sizeof out), 1);  // dropped, not cut
    EXPECT_EQ(json_escape("a", out, 6), 0);
}

struct string_case {
    const char *name;
    const char *text;
    const char *key;
    int capacity;
    int result;
    const char *expected;
};

// The look-up is a flat search for the quoted name with a colon after it, and the first such
// member wins. A string value equal to the name has no colon after it and is passed over. Blanks
// and repeated colons may stand before the value, but a line break makes the look-up fail. Being
// cut is not a failure: at capacity 4, abcdef arrives as abc with result 1.
TEST(json_get_string, table) {
    const string_case cases[] = {
        {"plain", "{\"token\":\"abc\"}", "token", 64, 1, "abc"},
        {"a value equal to the name does not hide the member",
         "{\"status\":\"error\",\"error\":\"bad\"}", "error", 64, 1, "bad"},
        {"member ID equal to a later name", "{\"member_id\":\"email\",\"email\":\"e@x\"}", "email",
         64, 1, "e@x"},
        {"a value followed by spaces then a comma", "{\"a\":\"plan\" ,\"plan\":\"Gold\"}", "plan",
         64, 1, "Gold"},
        {"name without a colon is not found", "{\"a\" \"v\"}", "a", 64, 0, ""},
        {"first member wins", "{\"a\":\"one\",\"a\":\"two\"}", "a", 64, 1, "one"},
        {"number", "{\"a\":12}", "a", 64, 0, ""},
        {"true", "{\"a\":true}", "a", 64, 0, ""},
        {"false", "{\"a\":false}", "a", 64, 0, ""},
        {"null", "{\"a\":null}", "a", 64, 0, ""},
        {"empty string", "{\"a\":\"\"}", "a", 64, 1, ""},
        {"capacity 1", "{\"a\":\"abc\"}", "a", 1, 1, ""},
        {"cut at capacity minus one", "{\"a\":\"abcdef\"}", "a", 4, 1, "abc"},
        {"escaped quote kept", "{\"a\":\"x\\\"y\",\"b\":1}", "a", 64, 1, "x\"y"},
        {"escapes", "{\"a\":\"1\\n2\\r3\\t4\\\\5\\/6\"}", "a", 64, 1, "1\n2\r3\t4\\5/6"},
        {"\\u of an ASCII letter", "{\"a\":\"Re: \\u007bdraft\\u007D\"}", "a", 64, 1,
         "Re: {draft}"},
        {"\\u that is not four hex digits stays text", "{\"a\":\"x\\u12G4\"}", "a", 64, 1,
         "xu12G4"},
        {"\\u at the end of the text", "{\"a\":\"x\\u00", "a", 64, 1, "xu00"},
        {"\\u0000 is not a terminator", "{\"a\":\"x\\u0000y\"}", "a", 64, 1, "x?y"},
        {"lone high surrogate", "{\"a\":\"x\\ud83dy\"}", "a", 64, 1, "x?y"},
        {"lone low surrogate", "{\"a\":\"x\\ude00y\"}", "a", 64, 1, "x?y"},
        {"invalid UTF-8 bytes", "{\"a\":\"x\xC3(\xFFy\"}", "a", 64, 1, "x?(?y"},
        {"overlong UTF-8", "{\"a\":\"x\xC0\xAFy\"}", "a", 64, 1, "x??y"},
        {"trailing backslash", "{\"a\":\"abc\\", "a", 64, 1, "abc\\"},
        {"no closing quote", "{\"a\":\"abc", "a", 64, 1, "abc"},
        {"spaces, tabs and colons", "{\"a\" \t: :\t \"v\"}", "a", 64, 1, "v"},
        {"value on the next line", "{\"a\":\n\"v\"}", "a", 64, 0, ""},
        {"carriage return before value", "{\"a\":\r\"v\"}", "a", 64, 0, ""},
        {"shorter name does not match a longer", "{\"inbox_unread\":\"3\",\"inbox\":\"x\"}",
         "inbox", 64, 1, "x"},
        {"case-sensitive", "{\"Token\":\"x\"}", "token", 64, 0, ""},
        {"absent", "{\"b\":\"x\"}", "a", 64, 0, ""},
        {"null text", nullptr, "a", 64, 0, ""},
        {"null key", "{\"a\":\"x\"}", nullptr, 64, 0, ""},
        {"nesting plays no part", "{\"user\":{\"name\":\"n\"}}", "name", 64, 1, "n"},
    };
    for (const auto &c : cases) {
        char out[128];
        // Old text in the buffer shows that a failed look-up still leaves an empty string behind.
        strcpy(out, "stale");
        EXPECT_EQ(json_get_string(c.text, c.key, out, c.capacity), c.result) << c.name;
        EXPECT_STREQ(out, c.expected) << c.name;
    }
}

// Characters beyond ASCII, escaped or in UTF-8, arrive in the records' encoding.
TEST(json_get_string, unicode_in_the_records_encoding) {
    // The escaped and the raw UTF-8 form of a character must give the same bytes, so both are
    // compared with record_text of that character.
    const struct {
        const char *name;
        const char *text;
        int capacity;
        std::string expected;
    } cases[] = {
        {"\\u escape", "{\"a\":\"caf\\u00e9\"}", 64, record_text("café")},
        {"UTF-8", "{\"a\":\"Passw\xC3\xB6rt caf\xC3\xA9\"}", 64, record_text("Passwört café")},
        {"euro sign", "{\"a\":\"5 \\u20ac / 5 \xE2\x82\xAC\"}", 64, record_text("5 € / 5 €")},
        {"surrogate pair", "{\"a\":\"\\ud83d\\ude00!\"}", 64, record_text("\xF0\x9F\x98\x80!")},
        {"four-byte UTF-8", "{\"a\":\"\xF0\x9F\x98\x80!\"}", 64, record_text("\xF0\x9F\x98\x80!")},
        {"a letter the encoding may lack", "{\"a\":\"\\u0142\"}", 64, record_text("ł")},
        {"no room for the next character", "{\"a\":\"ab\\u00e9\"}", 3, "ab"},
    };
    for (const auto &c : cases) {
        char out[64];
        EXPECT_EQ(json_get_string(c.text, "a", out, c.capacity), 1) << c.name;
        EXPECT_EQ(std::string(out), c.expected) << c.name;
    }
    // Room for one byte more: a letter of two bytes (UTF-8) ends the value before it, a letter of
    // one (a single-byte code page) still goes in.
    const std::string e_acute = record_text("é");
    char out[3];
    json_get_string("{\"a\":\"a\\u00e9\"}", "a", out, sizeof out);
    EXPECT_EQ(std::string(out), e_acute.size() == 1 ? "a" + e_acute : std::string("a"));
}

TEST(json_get_string, names_of_77_characters_are_searched_whole) {
    // The pattern buffer holds a 77-character name with both quotes, so a longer name that
    // begins with it does not match.
    std::string k77(77, 'k');
    // The longer name comes first because the first match wins: a pattern cut before its closing
    // quote would return its value instead.
    std::string text = "{\"" + k77 + "x\":\"longer\",\"" + k77 + "\":\"exact\"}";
    char out[32];
    EXPECT_EQ(json_get_string(text.c_str(), k77.c_str(), out, sizeof out), 1);
    EXPECT_STREQ(out, "exact");
}

struct int_case {
    const char *name;
    const char *text;
    const char *key;
    int expected;
};

// A number is read from its leading digits, so 12.5 gives 12, and values out of range stop at the
// int limits. The fallback is for a value that starts with neither a digit nor a minus; a minus
// without digits gives 0.
TEST(json_get_int, table) {
    const int fallback = -77;
    const int_case cases[] = {
        {"plain", "{\"n\":42}", "n", 42},
        {"negative with blanks", "{\"n\" :\t -7}", "n", -7},
        {"quoted", "{\"n\":\"5\"}", "n", fallback},
        {"plus sign", "{\"n\":+5}", "n", fallback},
        {"fraction", "{\"n\":12.5}", "n", 12},
        {"minus without digit", "{\"n\":-x}", "n", 0},
        {"next line", "{\"n\":\n5}", "n", fallback},
        {"absent", "{\"m\":5}", "n", fallback},
        {"a string value equal to the name is passed over", "{\"x\":\"n\",\"n\":5}", "n", 5},
        {"int32 max", "{\"n\":2147483647}", "n", INT_MAX},
        {"int32 min", "{\"n\":-2147483648}", "n", INT_MIN},
        {"beyond max saturates", "{\"n\":2147483648}", "n", INT_MAX},
        {"beyond min saturates", "{\"n\":-2147483649}", "n", INT_MIN},
        {"far beyond saturates", "{\"n\":99999999999999999999999}", "n", INT_MAX},
        {"far below saturates", "{\"n\":-99999999999999999999999}", "n", INT_MIN},
        {"null text", nullptr, "n", fallback},
        {"null key", "{\"n\":1}", nullptr, fallback},
    };
    for (const auto &c : cases)
        EXPECT_EQ(json_get_int(c.text, c.key, fallback), c.expected) << c.name;
}

// Only an unquoted lower-case true counts, after blanks and colons but not after a line break. A
// missing member, empty text and null give the same 0 as an explicit false.
TEST(json_is_ok, table) {
    const struct {
        const char *text;
        int expected;
    } cases[] = {
        {"{\"ok\":true}", 1},
        {"{\"ok\" \t:: \ttrue,\"x\":1}", 1},
        {"{\"ok\":truely}", 1},  // only the four letters are compared
        {"{\"ok\":\"true\"}", 0},
        {"{\"ok\":false}", 0},
        {"{\"ok\":tru}", 0},
        {"{\"ok\":True}", 0},
        {"{\"ok\":\ntrue}", 0},
        {"{\"status\":\"ok\",\"ok\":true}", 1},
        {"{\"status\":\"ok\"}", 0},
        {"{\"ok\" true}", 0},
        {"{\"okay\":true}", 0},
        {"", 0},
        {nullptr, 0},
    };
    // Null is printed as a word, because streaming a null character pointer is undefined.
    for (const auto &c : cases)
        EXPECT_EQ(json_is_ok(c.text), c.expected) << (c.text ? c.text : "(null)");
}

}  // namespace
