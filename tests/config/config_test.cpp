// Settings store: defaults, the read rules, save and load, and the protected password.
#include "bv_deploy.h"
#include "bvproto.h"
#include "keystore.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

// Each text field must be terminated within its capacity, and equal.
void expect_same_config(const bv_config &want, const bv_config &got) {
    // memchr searches only the field's own array. A string comparison alone could miss a lost
    // terminator, because it would run on into the next member.
    EXPECT_NE(nullptr, memchr(got.host, 0, sizeof got.host));
    EXPECT_NE(nullptr, memchr(got.member_id, 0, sizeof got.member_id));
    EXPECT_NE(nullptr, memchr(got.password, 0, sizeof got.password));
    EXPECT_NE(nullptr, memchr(got.pop_number, 0, sizeof got.pop_number));
    EXPECT_NE(nullptr, memchr(got.modem_name, 0, sizeof got.modem_name));
    EXPECT_STREQ(want.host, got.host);
    EXPECT_STREQ(want.member_id, got.member_id);
    EXPECT_STREQ(want.password, got.password);
    EXPECT_STREQ(want.pop_number, got.pop_number);
    EXPECT_STREQ(want.modem_name, got.modem_name);
    EXPECT_EQ(want.dock_mode, got.dock_mode);
    EXPECT_EQ(want.mute_modem, got.mute_modem);
    EXPECT_EQ(want.remember_pw, got.remember_pw);
}

namespace {

// One stored value, byte for byte: the terminator is present in bytes only where the test put it
// there.
struct raw_value {
    const char *name;
    uint32_t type;
    std::string bytes;
};

// A text as the store writes it: with its terminator.
std::string sz(const std::string &text) {
    // Adding a NUL as a string literal would append nothing, so it is added as a one-character
    // string.
    return text + std::string(1, '\0');
}

// The int's own four bytes in native order; dword(-1) gives four 0xFF bytes.
std::string dword(int value) {
    std::string bytes(4, '\0');
    memcpy(&bytes[0], &value, 4);
    return bytes;
}

// Opens the key for writing even for an empty list, which is how the row without values gets its
// key. Only the named values are set, so a test can change one value on top of a full save. A
// failed assertion here leaves this function, not the calling test.
void put_raw(const std::vector<raw_value> &values) {
    ks_key key = nullptr;
    ASSERT_EQ(KS_OK, ks_create_write(&key));
    for (const raw_value &v : values) {
        // A byte other than NUL after the data: like NT, the registry counts a terminator that
        // directly follows a text, which would store a text meant to have none with one.
        std::string guarded = v.bytes + "G";
        EXPECT_EQ(KS_OK, ks_set(key, v.name, v.type,
                                reinterpret_cast<const unsigned char *>(guarded.data()),
                                static_cast<uint32_t>(v.bytes.size())))
            << v.name;
    }
    ks_close(key);
}

// The value's type and bytes as stored; false when it is absent.
bool get_raw(const char *name, uint32_t *type, std::string *bytes) {
    ks_key key = nullptr;
    if (ks_open_read(&key) != KS_OK) return false;
    unsigned char data[4096];
    uint32_t size = sizeof data;
    int status = ks_query(key, name, type, data, &size);
    // The key is closed before the status is looked at, so a failed query does not leave it open.
    ks_close(key);
    if (status != KS_OK) return false;
    bytes->assign(reinterpret_cast<const char *>(data), size);
    return true;
}

// The text must be shorter than the field, which leaves at least one zero byte behind it: 127
// characters fit a field of 128. Clearing the field first removes what an earlier, longer text
// left.
void fill(char *field, int capacity, const std::string &text) {
    ASSERT_LT(static_cast<int>(text.size()), capacity);
    memset(field, 0, static_cast<size_t>(capacity));
    memcpy(field, text.data(), text.size());
}

// What a first run gives, built from the shipped values rather than from the code under test.
bv_config shipped_defaults() {
    bv_config c;
    memset(&c, 0, sizeof c);
    fill(c.host, sizeof c.host, BV_DEFAULT_HOST);
    fill(c.member_id, sizeof c.member_id, BV_DEMO_MEMBER_ID);
    fill(c.password, sizeof c.password, BV_DEMO_PASSWORD);
    fill(c.pop_number, sizeof c.pop_number, "212-555-0199");
    fill(c.modem_name, sizeof c.modem_name, "USRobotics 56K V.90 Sportster");
    c.dock_mode = 0;
    c.mute_modem = 0;
    // Remembering is on by default, so a row that stores only SavedPass still has its password
    // loaded.
    c.remember_pw = 1;
    return c;
}

// The 0x5a fill has no zero byte, so a text field that load failed to write would be caught as
// unterminated, and a number would show as 0x5a5a5a5a.
bv_config load() {
    bv_config c;
    memset(&c, 0x5a, sizeof c);  // load must not depend on what the record held
    bv_config_load(&c);
    return c;
}

// Gives each test a store of its own. The table tests also end it and begin it again per row, so
// the calls must stay paired.
class ConfigStore : public ::testing::Test {
protected:
    void SetUp() override { store_fixture_begin(); }
    void TearDown() override { store_fixture_end(); }
};

const std::string h127(127, 'h');
const std::string h128(128, 'h');

// stored counts only when make_key is set; with it unset, the load meets a store without the key.
struct load_case {
    const char *title;
    bool make_key;
    std::vector<raw_value> stored;
    void (*expect)(bv_config *);  // changes from the shipped defaults
};

// Shared by both tables: in load_cases the defaults stand, in round_trips what was saved comes
// back unchanged.
void nothing(bv_config *) {}

// The text limits go by stored size, not length. For Host, 127 letters and a NUL are 128 bytes and
// load whole; 128 letters without a NUL are also 128 bytes and lose the last one; 128 letters with
// a NUL are 129 bytes, and the default stays. PopNumber is cut the same way at 32. An unusable
// text password falls back to the demo one, while binary data that does not open gives an empty
// password. DockMode is taken without a range check, but only from the DWORD type.
const load_case load_cases[] = {
    {"first run, no key", false, {}, nothing},
    {"key without values", true, {}, nothing},
    {"127-character Host taken whole",
     true,
     {{"Host", KS_SZ, sz(h127)}},
     [](bv_config *c) { fill(c->host, sizeof c->host, h127); }},
    {"128-character Host without terminator reads its first 127",
     true,
     {{"Host", KS_SZ, h128}},
     [](bv_config *c) { fill(c->host, sizeof c->host, h127); }},
    {"128-character Host with terminator is over-long: default",
     true,
     {{"Host", KS_SZ, sz(h128)}},
     nothing},
    {"Host stored as REG_DWORD: default", true, {{"Host", KS_DWORD, dword(0x41414141)}}, nothing},
    {"Host stored as REG_BINARY: default",
     true,
     {{"Host", KS_BINARY, "isp.other.example"}},
     nothing},
    {"empty Host gives the default host", true, {{"Host", KS_SZ, sz("")}}, nothing},
    {"a text ends at its first terminator",
     true,
     {{"Host", KS_SZ, sz(std::string("abc\0def", 7))}},
     [](bv_config *c) { fill(c->host, sizeof c->host, "abc"); }},
    {"value names match without regard to case",
     true,
     {{"hOST", KS_SZ, sz("case.example")}},
     [](bv_config *c) { fill(c->host, sizeof c->host, "case.example"); }},
    {"empty MemberID stays empty",
     true,
     {{"MemberID", KS_SZ, sz("")}},
     [](bv_config *c) { fill(c->member_id, sizeof c->member_id, ""); }},
    {"PopNumber of 31 taken whole",
     true,
     {{"PopNumber", KS_SZ, sz(std::string(31, '5'))}},
     [](bv_config *c) { fill(c->pop_number, sizeof c->pop_number, std::string(31, '5')); }},
    {"PopNumber of 32 without terminator cut to 31",
     true,
     {{"PopNumber", KS_SZ, std::string(32, '7')}},
     [](bv_config *c) { fill(c->pop_number, sizeof c->pop_number, std::string(31, '7')); }},
    {"ModemName of 64 with terminator is over-long: default",
     true,
     {{"ModemName", KS_SZ, sz(std::string(64, 'm'))}},
     nothing},
    {"RememberPw 0 empties the password",
     true,
     {{"RememberPw", KS_DWORD, dword(0)}, {"SavedPass", KS_SZ, sz("oldplain")}},
     [](bv_config *c) {
         // The stored password text is well formed, yet the flag wins and it is not used.
         c->remember_pw = 0;
         fill(c->password, sizeof c->password, "");
     }},
    {"RememberPw stored as text is ignored",
     true,
     {{"RememberPw", KS_SZ, sz("0")}, {"SavedPass", KS_SZ, sz("oldplain")}},
     [](bv_config *c) { fill(c->password, sizeof c->password, "oldplain"); }},
    {"RememberPw 1 without SavedPass keeps the demo password",
     true,
     {{"RememberPw", KS_DWORD, dword(1)}},
     nothing},
    {"legacy plain-text SavedPass loads",
     true,
     {{"SavedPass", KS_SZ, sz("legacy-pw")}},
     [](bv_config *c) { fill(c->password, sizeof c->password, "legacy-pw"); }},
    {"over-long plain-text SavedPass: default",
     true,
     {{"SavedPass", KS_SZ, sz(std::string(64, 'p'))}},
     nothing},
    {"SavedPass of another type: default", true, {{"SavedPass", KS_DWORD, dword(1234)}}, nothing},
    {"SavedPass junk bytes: empty",
     true,
     {{"SavedPass", KS_BINARY, std::string(200, '\x5c')}},
     [](bv_config *c) { fill(c->password, sizeof c->password, ""); }},
    {"SavedPass empty binary: empty",
     true,
     {{"SavedPass", KS_BINARY, ""}},
     [](bv_config *c) { fill(c->password, sizeof c->password, ""); }},
    {"DockMode 7 is taken as stored",
     true,
     {{"DockMode", KS_DWORD, dword(7)}},
     [](bv_config *c) { c->dock_mode = 7; }},
    {"DockMode -1 is taken as stored",
     true,
     {{"DockMode", KS_DWORD, dword(-1)}},
     [](bv_config *c) { c->dock_mode = -1; }},
    {"DockMode as text is ignored", true, {{"DockMode", KS_SZ, sz("2")}}, nothing},
    {"DockMode as 4 binary bytes is ignored", true, {{"DockMode", KS_BINARY, dword(2)}}, nothing},
    {"MuteModem 1",
     true,
     {{"MuteModem", KS_DWORD, dword(1)}},
     [](bv_config *c) { c->mute_modem = 1; }},
    {"unknown values are left alone",
     true,
     {{"Other", KS_SZ, sz("x")}, {"MemberID", KS_SZ, sz("m42")}},
     [](bv_config *c) { fill(c->member_id, sizeof c->member_id, "m42"); }},
};

TEST_F(ConfigStore, LoadRules) {
    for (const load_case &row : load_cases) {
        SCOPED_TRACE(row.title);
        // Each row needs a clean store, or values of the row before would remain. SetUp has
        // already begun one, so it is ended first, and TearDown ends the last.
        store_fixture_end();
        store_fixture_begin();
        if (row.make_key) put_raw(row.stored);
        bv_config want = shipped_defaults();
        row.expect(&want);
        expect_same_config(want, load());
    }
}

TEST_F(ConfigStore, SaveWritesEveryValueWithItsType) {
    bv_config c = shipped_defaults();
    fill(c.host, sizeof c.host, "10.0.0.7");
    fill(c.member_id, sizeof c.member_id, "member9");
    fill(c.password, sizeof c.password, "pw-for-save");
    fill(c.pop_number, sizeof c.pop_number, "555-0100");
    fill(c.modem_name, sizeof c.modem_name, "Hayes 28.8");
    c.dock_mode = 2;
    c.mute_modem = 1;
    c.remember_pw = 1;
    bv_config_save(&c);

    // These seven values are compared byte for byte, texts with their terminator. SavedPass is
    // left out because its protected form is not a fixed text; it is checked below for type, size
    // and absence of the plain password.
    const raw_value want[] = {
        {"Host", KS_SZ, sz("10.0.0.7")},      {"MemberID", KS_SZ, sz("member9")},
        {"PopNumber", KS_SZ, sz("555-0100")}, {"ModemName", KS_SZ, sz("Hayes 28.8")},
        {"DockMode", KS_DWORD, dword(2)},     {"MuteModem", KS_DWORD, dword(1)},
        {"RememberPw", KS_DWORD, dword(1)},
    };
    for (const raw_value &w : want) {
        uint32_t type = 0;
        std::string bytes;
        ASSERT_TRUE(get_raw(w.name, &type, &bytes)) << w.name;
        EXPECT_EQ(w.type, type) << w.name;
        EXPECT_EQ(w.bytes, bytes) << w.name;
    }
    uint32_t type = 0;
    std::string blob;
    ASSERT_TRUE(get_raw("SavedPass", &type, &blob));
    EXPECT_EQ(KS_BINARY, type);
    EXPECT_GT(blob.size(), strlen("pw-for-save"));
    EXPECT_EQ(std::string::npos, blob.find("pw-for-save"));
}

// change edits the defaults before the save, and expect turns a copy of the saved record into what
// must load. The two differ only where a save does not keep a field, as with a password that is
// not remembered.
struct round_trip_case {
    const char *title;
    void (*change)(bv_config *);
    void (*expect)(bv_config *);  // from what was saved to what loads
};

const round_trip_case round_trips[] = {
    {"DockMode 7 survives", [](bv_config *c) { c->dock_mode = 7; }, nothing},
    {"the password comes back",
     [](bv_config *c) { fill(c->password, sizeof c->password, "Quiet Harbour 9!"); }, nothing},
    {"a password of 63 comes back",
     [](bv_config *c) { fill(c->password, sizeof c->password, std::string(63, 'Q')); }, nothing},
    {"an empty remembered password stays empty",
     [](bv_config *c) { fill(c->password, sizeof c->password, ""); }, nothing},
    {"remember_pw 0 loads an empty password",
     [](bv_config *c) {
         c->remember_pw = 0;
         fill(c->password, sizeof c->password, "not-kept");
     },
     [](bv_config *c) { fill(c->password, sizeof c->password, ""); }},
    {"every field changed",
     [](bv_config *c) {
         fill(c->host, sizeof c->host, h127);
         fill(c->member_id, sizeof c->member_id, std::string(63, 'i'));
         fill(c->pop_number, sizeof c->pop_number, std::string(31, '9'));
         // Backslash, equals sign, 0x7F and a byte above it would expose a store that escapes or
         // converts text wrongly. The space after the last hex escape ends it; a hex digit there
         // would be read as part of it.
         fill(c->modem_name, sizeof c->modem_name, std::string("Modem \\ = \x7f\xe9 end"));
         c->dock_mode = -5;
         c->mute_modem = 3;
         // 3 and 9 must come back as they are rather than as 1, and 9 still counts as remembering,
         // since the password is expected back.
         c->remember_pw = 9;
     },
     nothing},
};

TEST_F(ConfigStore, SaveThenLoad) {
    for (const round_trip_case &row : round_trips) {
        SCOPED_TRACE(row.title);
        store_fixture_end();
        store_fixture_begin();
        bv_config saved = shipped_defaults();
        row.change(&saved);
        bv_config_save(&saved);
        // Starts from the saved record, not the defaults, so a changed field that the save dropped
        // shows as a difference.
        bv_config want = saved;
        row.expect(&want);
        expect_same_config(want, load());
    }
}

TEST_F(ConfigStore, ForgettingThePasswordLeavesAnEmptyText) {
    bv_config c = shipped_defaults();
    fill(c.password, sizeof c.password, "remembered-first");
    bv_config_save(&c);
    // The record still holds the password; only the flag changes, so the empty text comes from the
    // second save replacing the protected value.
    c.remember_pw = 0;
    bv_config_save(&c);
    uint32_t type = 0;
    std::string bytes;
    ASSERT_TRUE(get_raw("SavedPass", &type, &bytes));
    EXPECT_EQ(KS_SZ, type);
    EXPECT_EQ(sz(""), bytes);
    // Asking to remember again without a stored password gives nothing back either.
    put_raw({{"RememberPw", KS_DWORD, dword(1)}});
    // The stored empty text matters here. With SavedPass absent, RememberPw 1 would bring the demo
    // password back, as a row of load_cases shows; the empty text yields an empty password.
    bv_config got = load();
    EXPECT_EQ(1, got.remember_pw);
    EXPECT_STREQ("", got.password);
}

TEST_F(ConfigStore, LegacyPlainPasswordIsReplacedByTheProtectedForm) {
    put_raw({{"SavedPass", KS_SZ, sz("legacy-pw")}});
    bv_config c = load();
    ASSERT_STREQ("legacy-pw", c.password);
    bv_config_save(&c);
    uint32_t type = 0;
    std::string bytes;
    ASSERT_TRUE(get_raw("SavedPass", &type, &bytes));
    EXPECT_EQ(KS_BINARY, type);
    // Searches the store's bytes as a whole, since a leftover copy of the old text would not show
    // in the value itself.
    EXPECT_EQ(std::string::npos, store_fixture_all_bytes().find("legacy-pw"));
    EXPECT_STREQ("legacy-pw", load().password);
}

std::string utf16(const std::string &text) {
    std::string wide;
    for (char ch : text) {
        wide += ch;
        wide += '\0';
    }
    return wide;
}

TEST_F(ConfigStore, PasswordNeverStoredInClear) {
    const std::string secret = "Vx9-needle-Kq";
    bv_config c = shipped_defaults();
    fill(c.member_id, sizeof c.member_id, "member-marker");
    fill(c.password, sizeof c.password, secret);
    bv_config_save(&c);
    std::string all = store_fixture_all_bytes();
    // The scan sees the stored texts, so it would see the password if it were there.
    EXPECT_NE(std::string::npos, all.find("member-marker"));
    EXPECT_EQ(std::string::npos, all.find(secret));
    // If a text were kept as UTF-16, the scan above would miss the password because of the zero
    // byte after each letter: "ab" is 61 00 62 00.
    EXPECT_EQ(std::string::npos, all.find(utf16(secret)));
    EXPECT_STREQ(secret.c_str(), load().password);
}

TEST_F(ConfigStore, ProtectedPasswordThatDoesNotOpenLoadsEmpty) {
    bv_config c = shipped_defaults();
    fill(c.password, sizeof c.password, "Opal-Lantern-42");
    bv_config_save(&c);
    uint32_t type = 0;
    std::string blob;
    ASSERT_TRUE(get_raw("SavedPass", &type, &blob));
    ASSERT_EQ(KS_BINARY, type);
    // With more than 4 bytes, the half and the copy short by one byte are both non-empty and
    // shorter than the original.
    ASSERT_GT(blob.size(), 4u);

    const struct {
        const char *title;
        std::string bytes;
    } damaged[] = {
        {"cut to half", blob.substr(0, blob.size() / 2)},
        {"cut by one byte", blob.substr(0, blob.size() - 1)},
        {"junk of the same length", std::string(blob.size(), '\xa7')},
        {"a few bytes", std::string("\x01\x02\x03", 3)},
    };
    for (const auto &d : damaged) {
        SCOPED_TRACE(d.title);
        put_raw({{"SavedPass", KS_BINARY, d.bytes}});
        // RememberPw is still 1 from the save, because put_raw replaced SavedPass alone; the empty
        // password thus comes from the damaged bytes and not from the flag.
        bv_config got = load();
        EXPECT_STREQ("", got.password);
        EXPECT_EQ(1, got.remember_pw);
    }
    // The untouched blob still opens, so the cases above failed for their damage alone.
    put_raw({{"SavedPass", KS_BINARY, blob}});
    EXPECT_STREQ("Opal-Lantern-42", load().password);
}

TEST_F(ConfigStore, SingleValueHelpersKeepTheFieldOnFailure) {
    put_raw({{"Text", KS_SZ, sz("abcdef")},
             {"Number", KS_DWORD, dword(77)},
             {"Bytes", KS_BINARY, dword(9)},
             {"Two", KS_SZ, sz("ab")}});
    ks_key key = nullptr;
    ASSERT_EQ(KS_OK, ks_open_read(&key));
    char field[4];
    // Three letters and a NUL fill the field, so the checks after each failed read can tell an
    // untouched field from a partly written one.
    memcpy(field, "xyz", 4);
    // The text with its NUL needs 7 bytes and the field has 4; the 8-byte array below takes it
    // whole.
    EXPECT_EQ(KS_MORE_DATA, reg_read_string(key, "Text", field, sizeof field));
    EXPECT_STREQ("xyz", field);
    EXPECT_EQ(KS_TYPE_MISMATCH, reg_read_string(key, "Number", field, sizeof field));
    EXPECT_STREQ("xyz", field);
    EXPECT_EQ(KS_NOT_FOUND, reg_read_string(key, "Absent", field, sizeof field));
    EXPECT_STREQ("xyz", field);
    char wide[8];
    EXPECT_EQ(KS_OK, reg_read_string(key, "Text", wide, sizeof wide));
    EXPECT_STREQ("abcdef", wide);

    int number = 5;
    // Size is judged before type: Text has 7 bytes, more than an int's 4, so it reports more data
    // although its type is wrong too. Two, at 3 bytes, fits and is refused for its type, as is
    // Bytes, whose 4 bytes have the right size.
    EXPECT_EQ(KS_MORE_DATA, reg_read_dword(key, "Text", &number));
    EXPECT_EQ(5, number);
    EXPECT_EQ(KS_TYPE_MISMATCH, reg_read_dword(key, "Two", &number));
    EXPECT_EQ(5, number);
    EXPECT_EQ(KS_TYPE_MISMATCH, reg_read_dword(key, "Bytes", &number));
    EXPECT_EQ(5, number);
    EXPECT_EQ(KS_OK, reg_read_dword(key, "Number", &number));
    EXPECT_EQ(77, number);
    ks_close(key);
}

}  // namespace
