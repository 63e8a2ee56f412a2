// The file-backed settings store: its folder, file format, modes, damaged files and machine
// binding.
#include "bv_deploy.h"
#include "bvproto.h"
#include "keystore.h"
#include "protect.h"
#include "store_fixture.h"

#include <gtest/gtest.h>

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>

namespace {

using namespace std::string_literals;

// Passing 0 asks only for the path. Nothing is created, so a test that plants a file before the
// first save has to make both the config folder and this one itself.
std::string store_dir() {
    char dir[4096];
    EXPECT_EQ(1, ks_private_dir(dir, sizeof dir, 0));
    return dir;
}

// A file that cannot be opened reads as an empty string, so a missing file shows up as a failed
// comparison in the caller.
std::string read_file(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// The stream is a temporary that closes at the end of the statement, so the bytes are in the file
// before the next load. They are written by length, so NUL bytes inside the string survive.
void write_file(const std::string &path, const std::string &bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

// A set makes the result independent of readdir order and lets a test compare the whole folder at
// once, so one unexpected name is enough to fail it. A folder that cannot be opened gives an empty
// set.
std::set<std::string> entries(const std::string &dir) {
    std::set<std::string> names;
    if (DIR *d = opendir(dir.c_str())) {
        while (dirent *e = readdir(d)) {
            if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0)
                names.insert(e->d_name);
        }
        closedir(d);
    }
    return names;
}

// The mask drops the file type but keeps the setuid, setgid and sticky bits, so those would fail a
// comparison too. A missing path gives 0, which matches none of the modes expected here.
unsigned mode_of(const std::string &path) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return 0;
    return st.st_mode & 07777;
}

// Starts from a load, so the other fields hold what the store has or the defaults. The remember
// flag has to be set, because a save with it at 0 stores an empty SavedPass.
bv_config with_password(const char *password) {
    bv_config c;
    bv_config_load(&c);
    snprintf(c.password, sizeof c.password, "%s", password);
    c.remember_pw = 1;
    return c;
}

// TearDown runs even when an ASSERT ends a test early, so the environment and the temporary folder
// are put back either way.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override { store_fixture_begin(); }
    void TearDown() override { store_fixture_end(); }
};

TEST_F(SettingsFile, LivesUnderXdgConfigHomeElseHomeConfig) {
    std::string scratch = store_fixture_scratch();
    EXPECT_EQ(scratch + "/config/brevane", store_dir());

    // A relative XDG_CONFIG_HOME is not valid; $HOME/.config is used.
    setenv("XDG_CONFIG_HOME", "relative/dir", 1);
    const char *old_home = getenv("HOME");
    // Copied now, because the setenv below may invalidate the pointer that getenv returned.
    std::string saved_home = old_home != nullptr ? old_home : "";
    setenv("HOME", (scratch + "/home").c_str(), 1);
    // Only the home folder is made here. The save has to create .config and the store's folder
    // below it, with the modes checked next.
    mkdir((scratch + "/home").c_str(), 0700);
    bv_config c = with_password("x");
    bv_config_save(&c);
    EXPECT_EQ(0600u, mode_of(scratch + "/home/.config/brevane/settings"));
    EXPECT_EQ(0700u, mode_of(scratch + "/home/.config/brevane"));
    // The fixture saves and restores XDG_CONFIG_HOME alone, so HOME has to be put back here,
    // including the case where it was unset.
    if (old_home != nullptr) {
        setenv("HOME", saved_home.c_str(), 1);
    } else {
        unsetenv("HOME");
    }
    setenv("XDG_CONFIG_HOME", (scratch + "/config").c_str(), 1);
}

TEST_F(SettingsFile, PrivateModesAndNoTemporaryFileLeft) {
    bv_config c = with_password("mode-check");
    // The first save creates the files and the later ones replace them, so both paths are covered
    // before the folder is listed.
    for (int i = 0; i < 3; ++i) {
        c.dock_mode = i;
        bv_config_save(&c);
    }
    std::string dir = store_dir();
    // The key file is there because saving a remembered password seals it. Any leftover temporary
    // file would be a third name and fail the comparison.
    EXPECT_EQ((std::set<std::string>{"settings", "protect.key"}), entries(dir));
    EXPECT_EQ(0700u, mode_of(dir));
    EXPECT_EQ(0600u, mode_of(dir + "/settings"));
    EXPECT_EQ(0600u, mode_of(dir + "/protect.key"));
    EXPECT_EQ(32u, read_file(dir + "/protect.key").size());
    // Even a file a hand made readable to all is private again after the next save.
    chmod((dir + "/settings").c_str(), 0644);
    bv_config_save(&c);
    EXPECT_EQ(0600u, mode_of(dir + "/settings"));
}

TEST_F(SettingsFile, WritesTheExactFormat) {
    bv_config c;
    bv_config_load(&c);
    // The backslash is doubled and the bytes 0x01 and 0xe9 become \x01 and \xe9, while the equals
    // sign and the space inside the value stay as they are.
    snprintf(c.host, sizeof c.host, "%s", "a\\b=c\x01\xe9 d");
    snprintf(c.member_id, sizeof c.member_id, "%s", "m1");
    c.dock_mode = -2;
    c.mute_modem = 1;
    // With the password not remembered, SavedPass is an empty text. A sealed one differs from save
    // to save and could not be compared with a fixed string.
    c.remember_pw = 0;
    bv_config_save(&c);
    std::string want = std::string(
                           "# Brevane settings: one value a line, Name=type:value (sz, sz-bare, "
                           "dword, binary)\n") +
                       "Host=sz:a\\\\b=c\\x01\\xe9 d\n"
                       "MemberID=sz:m1\n"
                       "PopNumber=sz:212-555-0199\n"
                       "ModemName=sz:USRobotics 56K V.90 Sportster\n"
                       "DockMode=dword:-2\n"
                       "MuteModem=dword:1\n"
                       "RememberPw=dword:0\n"
                       "SavedPass=sz:\n";
    EXPECT_EQ(want, read_file(store_dir() + "/settings"));
    bv_config back;
    bv_config_load(&back);
    EXPECT_STREQ(c.host, back.host);
}

TEST_F(SettingsFile, TextWithoutTerminatorAndBinaryForms) {
    ks_key key = nullptr;
    ASSERT_EQ(KS_OK, ks_create_write(&key));
    const unsigned char bare[3] = {'x', 'y', 'z'};
    const unsigned char bytes[3] = {0x00, 0xab, 0xff};
    // Three bytes without a closing NUL are a valid text. The store marks them sz-bare instead of
    // adding the terminator.
    EXPECT_EQ(KS_OK, ks_set(key, "Bare", KS_SZ, bare, 3));
    EXPECT_EQ(KS_OK, ks_set(key, "Bytes", KS_BINARY, bytes, 3));
    // An equals sign in a name would move the split between name and value when the line is read
    // back, so the name is refused.
    EXPECT_EQ(KS_INVALID, ks_set(key, "Bad=Name", KS_SZ, bare, 3));
    // A dword needs four bytes. Three are refused, and the check on the text below shows that no
    // line was written for the value.
    EXPECT_EQ(KS_INVALID, ks_set(key, "Odd", KS_DWORD, bare, 3));
    ks_close(key);
    std::string text = read_file(store_dir() + "/settings");
    // The newline in front ties the match to the start of a line. It works for the first value
    // too, since the heading line comes before it.
    EXPECT_NE(std::string::npos, text.find("\nBare=sz-bare:xyz\n"));
    EXPECT_NE(std::string::npos, text.find("\nBytes=binary:00abff\n"));
    EXPECT_EQ(std::string::npos, text.find("Odd"));
}

// The function edits a config already filled with the defaults, so a row names only what survives
// the damage. The file is a std::string because some rows hold NUL bytes, which need the s suffix
// on their literals.
struct damaged_case {
    const char *title;
    std::string file;
    void (*expect)(bv_config *);
};

void defaults(bv_config *) {}

// Each line is judged on its own: an unsound one is skipped and reading goes on with the next. A
// skipped line leaves its field at the default, or at the value of an earlier sound line.
const damaged_case damaged_cases[] = {
    {"empty file", "", defaults},
    {"garbage lines between sound ones",
     "Host=sz:good.example\n@@@ garbage\nno equals sign\n=sz:noname\nMemberID=sz:m1\n\n# a "
     "comment\n",
     [](bv_config *c) {
         // The two sound lines stand on either side of the garbage, so this row fails if the
         // reader stops at the first bad line.
         strcpy(c->host, "good.example");
         strcpy(c->member_id, "m1");
     }},
    {"last line cut short", "Host=sz:a.example\nMemberID=sz:cut-mem",
     [](bv_config *c) { strcpy(c->host, "a.example"); }},
    {"bad type tag", "DockMode=word:2\nMuteModem=dword:1\nHost=SZ:upper.example\n",
     [](bv_config *c) { c->mute_modem = 1; }},
    {"bad escapes", "Host=sz:bad\\q\nMemberID=sz:bad\\x4\nPopNumber=sz:end\\\n", defaults},
    {"escapes", "Host=sz:a\\\\b\\x41\\x7e\n", [](bv_config *c) { strcpy(c->host, "a\\bA~"); }},
    {"raw control bytes in a text", "Host=sz:tab\there\nMemberID=sz:nul\0in\n"s, defaults},
    {"bad hex", "SavedPass=binary:abc\nModemName=binary:zz\n", defaults},
    {"numbers out of range or malformed",
     "DockMode=dword:99999999999\nDockMode=dword:12x\nDockMode=dword:\nMuteModem=dword:--1\n",
     defaults},
    {"numbers at the edges", "DockMode=dword:4294967295\nMuteModem=dword:-2147483648\n",
     [](bv_config *c) {
         // 4294967295 is 0xffffffff, the same 32 bits as -1, so the unsigned spelling is accepted
         // and reads back as a negative mode.
         c->dock_mode = -1;
         // Written as a subtraction because 2147483648 does not fit an int, so the lowest int
         // cannot be spelled as one negated int literal.
         c->mute_modem = -2147483647 - 1;
     }},
    {"the later of two lines wins", "Host=sz:first.example\nHost=sz:second.example\n",
     [](bv_config *c) { strcpy(c->host, "second.example"); }},
    {"a text stored without terminator", "PopNumber=sz-bare:" + std::string(32, '4') + "\n",
     [](bv_config *c) { strcpy(c->pop_number, std::string(31, '4').c_str()); }},
    {"a line ending in CR is not sound", "Host=sz:crlf.example\r\nMemberID=sz:unix\n",
     [](bv_config *c) { strcpy(c->member_id, "unix"); }},
    {"binary noise", "\x7f\x45\x4c\x46\x02\x01\x01\x00\n\xff\xfe=\x00:\n"s, defaults},
    {"an over-long line", "Host=sz:" + std::string(5000, 'L') + "\nMemberID=sz:after\n",
     [](bv_config *c) { strcpy(c->member_id, "after"); }},
};

TEST_F(SettingsFile, DamagedFileReadAsFarAsSound) {
    std::string dir = store_dir();
    for (const damaged_case &row : damaged_cases) {
        SCOPED_TRACE(row.title);
        // The rows share one store, so from the second row on the folders already exist and EEXIST
        // is fine.
        ASSERT_TRUE(mkdir((store_fixture_scratch() + "/config").c_str(), 0700) == 0 ||
                    errno == EEXIST);
        ASSERT_TRUE(mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST);
        write_file(dir + "/settings", row.file);
        bv_config want;
        // Dock mode and mute are not set below, so this zeroing supplies their default of 0.
        memset(&want, 0, sizeof want);
        strcpy(want.host, BV_DEFAULT_HOST);
        strcpy(want.member_id, BV_DEMO_MEMBER_ID);
        strcpy(want.password, BV_DEMO_PASSWORD);
        strcpy(want.pop_number, "212-555-0199");
        strcpy(want.modem_name, "USRobotics 56K V.90 Sportster");
        want.remember_pw = 1;
        // Runs after the defaults are in place, since it overwrites only the fields that the row's
        // file sets.
        row.expect(&want);
        bv_config got;
        bv_config_load(&got);
        expect_same_config(want, got);
    }
}

TEST_F(SettingsFile, SaveKeepsTheSoundPartOfADamagedFile) {
    std::string dir = store_dir();
    ASSERT_EQ(0, mkdir((store_fixture_scratch() + "/config").c_str(), 0700));
    ASSERT_EQ(0, mkdir(dir.c_str(), 0700));
    // Tail is well formed but has no newline at its end, so it counts as cut short and is dropped
    // with the junk line. Extra is sound and is kept, though it is not one of the member's
    // settings.
    write_file(dir + "/settings", "Extra=sz:kept\n%%% junk\nTail=dword:5");
    bv_config c = with_password("pw");
    bv_config_save(&c);
    std::string text = read_file(dir + "/settings");
    EXPECT_NE(std::string::npos, text.find("\nExtra=sz:kept\n"));
    EXPECT_EQ(std::string::npos, text.find("junk"));
    EXPECT_EQ(std::string::npos, text.find("Tail"));
}

// The password opens only with the machine ID and the key file it was sealed with. Each step
// changes one of them and expects an empty password, not the demo one that a store without
// settings gives.
TEST_F(SettingsFile, SealedPasswordIsBoundToMachineAndKey) {
    std::string scratch = store_fixture_scratch();
    std::string dir = store_dir();
    bv_config c = with_password("Bound-To-Here");
    bv_config_save(&c);
    // The lambda's string is a temporary that lives until the comparison is done, so its c_str()
    // pointer stays valid that long.
    ASSERT_STREQ("Bound-To-Here",
                 [] {
                     bv_config got;
                     bv_config_load(&got);
                     return std::string(got.password);
                 }()
                     .c_str());

    // Another machine.
    std::string other_id = scratch + "/other-machine-id";
    write_file(other_id, "00112233445566778899aabbccddeeff\n");
    protect_use_machine_id_file(other_id.c_str());
    bv_config got;
    bv_config_load(&got);
    EXPECT_STREQ("", got.password);
    // No machine ID at all.
    protect_use_machine_id_file((scratch + "/missing-id").c_str());
    bv_config_load(&got);
    EXPECT_STREQ("", got.password);
    // Getting the password back shows that the failed loads changed neither the sealed value nor
    // the key.
    protect_use_machine_id_file((scratch + "/machine-id").c_str());
    bv_config_load(&got);
    EXPECT_STREQ("Bound-To-Here", got.password);

    // Another user's account: the same settings file beside another key, or beside none.
    std::string other_home = scratch + "/other-user";
    setenv("XDG_CONFIG_HOME", other_home.c_str(), 1);
    ASSERT_EQ(0, mkdir(other_home.c_str(), 0700));
    ASSERT_EQ(0, mkdir((other_home + "/brevane").c_str(), 0700));
    // Only the settings file is copied. The first load finds no key beside it, and the second
    // finds one of the right length but with other bytes.
    write_file(other_home + "/brevane/settings", read_file(dir + "/settings"));
    bv_config_load(&got);
    EXPECT_STREQ("", got.password);
    write_file(other_home + "/brevane/protect.key", std::string(32, '\x11'));
    bv_config_load(&got);
    EXPECT_STREQ("", got.password);
    setenv("XDG_CONFIG_HOME", (scratch + "/config").c_str(), 1);

    // Another key, and a key file cut short.
    std::string key = read_file(dir + "/protect.key");
    write_file(dir + "/protect.key", std::string(32, '\x22'));
    bv_config_load(&got);
    EXPECT_STREQ("", got.password);
    // Half of the right key, 16 of its 32 bytes, must be refused like a wrong one.
    write_file(dir + "/protect.key", key.substr(0, 16));
    bv_config_load(&got);
    EXPECT_STREQ("", got.password);
    // The next save replaces the unsound key, and the password is remembered again.
    bv_config_save(&c);
    EXPECT_EQ(32u, read_file(dir + "/protect.key").size());
    EXPECT_EQ(0600u, mode_of(dir + "/protect.key"));
    bv_config_load(&got);
    EXPECT_STREQ("Bound-To-Here", got.password);
}

TEST_F(SettingsFile, KeyFileStaysOnceMade) {
    bv_config c = with_password("first");
    bv_config_save(&c);
    // Read after the first save, which made it. The second save has to seal the new password under
    // the same 32 bytes.
    std::string key = read_file(store_dir() + "/protect.key");
    snprintf(c.password, sizeof c.password, "%s", "second");
    bv_config_save(&c);
    EXPECT_EQ(key, read_file(store_dir() + "/protect.key"));
    // Two saves of one password differ: each box has its own nonce.
    uint32_t type = 0;
    unsigned char one[512];
    unsigned char two[512];
    // The lengths work both ways: they go in as the buffer's capacity and come back as the size of
    // the stored value.
    uint32_t one_len = sizeof one;
    uint32_t two_len = sizeof two;
    ks_key k = nullptr;
    bv_config_save(&c);
    ASSERT_EQ(KS_OK, ks_open_read(&k));
    ASSERT_EQ(KS_OK, ks_query(k, "SavedPass", &type, one, &one_len));
    ks_close(k);
    bv_config_save(&c);
    ASSERT_EQ(KS_OK, ks_open_read(&k));
    ASSERT_EQ(KS_OK, ks_query(k, "SavedPass", &type, two, &two_len));
    ks_close(k);
    // Checked before the bytes, because memcmp over one_len means something only when both values
    // are that long.
    ASSERT_EQ(one_len, two_len);
    EXPECT_NE(0, memcmp(one, two, one_len));
}

TEST_F(SettingsFile, UnusableFolderWritesNothingAndLoadsDefaults) {
    std::string scratch = store_fixture_scratch();
    ASSERT_EQ(0, mkdir((scratch + "/config").c_str(), 0700));
    // A plain file in the folder's place blocks the path whatever rights the test runs with, which
    // a permission bit would not do for root.
    write_file(scratch + "/config/brevane", "a file where the folder belongs");
    bv_config c = with_password("nowhere");
    // Differs from the default of 0, so reading 0 back below proves that this save stored nothing.
    c.dock_mode = 1;
    bv_config_save(&c);
    EXPECT_EQ("a file where the folder belongs", read_file(scratch + "/config/brevane"));
    bv_config got;
    bv_config_load(&got);
    EXPECT_EQ(0, got.dock_mode);
    EXPECT_STREQ(BV_DEMO_PASSWORD, got.password);
}

// Other programs' or later versions' values share the file: however many there are, and however
// large the file, a save keeps them all and the member's own values are never dropped.
TEST_F(SettingsFile, NoLimitOnValuesOrFileSize) {
    char dir[4096];
    // The last argument of 1 creates the folder, so the settings file can be written without any
    // mkdir here.
    ASSERT_EQ(1, ks_private_dir(dir, sizeof dir, 1));
    const std::string path = std::string(dir) + "/settings";
    std::string file = "DockMode=dword:2\n";
    for (int i = 0; i < 40; ++i)
        file += "Extra" + std::to_string(i) + "=dword:" + std::to_string(i) + "\n";
    // A value far past the old whole-file limit, and the member's values after it.
    file += "Big=binary:" + std::string(600 * 1024, 'a') + "\n";
    file += "Wide=sz:" + std::string(5000, 'w') + "\n";
    file += "MemberID=sz:after-the-big-one\n";
    // Guards the test's own premise: the 614400 hex digits of Big alone exceed 524288 bytes.
    ASSERT_GT(file.size(), 512u * 1024u);
    write_file(path, file);

    bv_config c;
    bv_config_load(&c);
    EXPECT_STREQ("after-the-big-one", c.member_id);
    EXPECT_EQ(2, c.dock_mode);
    // Changing two of the member's values makes the save write new data among the foreign lines,
    // so the checks below cover a real update.
    strcpy(c.member_id, "m-40");
    c.dock_mode = 1;
    bv_config_save(&c);

    bv_config back;
    bv_config_load(&back);
    EXPECT_STREQ("m-40", back.member_id);
    EXPECT_EQ(1, back.dock_mode);
    std::string saved = read_file(path);
    for (int i = 0; i < 40; ++i)
        EXPECT_NE(std::string::npos,
                  saved.find("\nExtra" + std::to_string(i) + "=dword:" + std::to_string(i) + "\n"))
            << i;
    EXPECT_NE(std::string::npos, saved.find("\nBig=binary:" + std::string(600 * 1024, 'a') + "\n"));
    EXPECT_NE(std::string::npos, saved.find("\nWide=sz:" + std::string(5000, 'w') + "\n"));

    // Values set one by one past the old count of 32 all stay, whatever their size.
    ks_key key = nullptr;
    ASSERT_EQ(KS_OK, ks_create_write(&key));
    const std::string large(70000, 'L');
    // The first 99 values are one byte long and the last has 70000. A length held in 16 bits would
    // come back as 4464, so the size check on Set99 would catch it.
    for (int i = 0; i < 100; ++i)
        EXPECT_EQ(KS_OK, ks_set(key, ("Set" + std::to_string(i)).c_str(), KS_BINARY,
                                reinterpret_cast<const unsigned char *>(large.data()),
                                static_cast<uint32_t>(i == 99 ? large.size() : 1)))
            << i;
    ks_close(key);
    ASSERT_EQ(KS_OK, ks_open_read(&key));
    uint32_t size = 0;
    // With no buffer given, the query reports only the size of the value.
    EXPECT_EQ(KS_OK, ks_query(key, "Set99", nullptr, nullptr, &size));
    EXPECT_EQ(large.size(), size);
    EXPECT_EQ(KS_OK, ks_query(key, "Set0", nullptr, nullptr, &size));
    // The last of the values planted in the file is still there after a hundred more were set.
    EXPECT_EQ(KS_OK, ks_query(key, "Extra39", nullptr, nullptr, &size));
    ks_close(key);
}

}  // namespace
