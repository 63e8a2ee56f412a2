// Shared set-up of the dialer's GUI tests.
#include "gui_fixture.h"

#include "seam_recorders.h"

// Gives each GUI test a fresh start and clears up after it. SetUp replaces the shared
// dialer_state, starts networking, and empties the stored settings and the recorders; TearDown
// stops the fake services before networking goes down and empties the settings again. The settings
// readers all go through query, which reads one value under SETTINGS_KEY, and each turns a failed
// read into its own marker result.
#define SETTINGS_KEY "Software\\Brevane"

// The static local loads the library on the first call and keeps the handle for the whole process.
// A failed load is remembered too, so later tests get the same null.
static HMODULE resource_module() {
    static HMODULE module = LoadLibraryA("bvres.dll");
    return module;
}

void dialer_gui::SetUp() {
    // The skip leaves only this function. A derived SetUp goes on running and has to test
    // IsSkipped() itself, as dock_gui does.
    if (!gui_display_available())
        GTEST_SKIP() << "DISPLAY is not set: the GUI tests need an X server (Xvfb)";
    dialer_state = dialer_state_record{};
    dialer_state.instance = GetModuleHandleA(nullptr);
    dialer_state.res_module = resource_module();
    ASSERT_NE(nullptr, dialer_state.res_module) << "bvres.dll must lie beside the test";
    ASSERT_EQ(1, bv_net_init());
    // Set only after the start succeeded: TearDown runs even when an assertion above ended SetUp,
    // and must not shut down what never started.
    net_started = true;
    settings_clear();
    sound_calls_clear();
    appbar_calls_clear();
    // A test may install its own answer with appbar_answer_with and leave it in place, so the
    // shell's is restored here.
    appbar_answer_by_shell();
}

void dialer_gui::TearDown() {
    for (fake_server *server : fakes) fake_stop(server);
    fakes.clear();
    if (net_started) bv_net_shutdown();
    settings_clear();
}

fake_server *dialer_gui::start_fake(const char *address, int port) {
    fake_server *server = fake_start(address, port);
    EXPECT_NE(nullptr, server) << "cannot listen on " << address << ":" << port;
    if (server != nullptr) fakes.push_back(server);
    return server;
}

std::vector<std::string> dialer_gui::requests_starting(fake_server *server,
                                                       const std::string &prefix) {
    std::vector<std::string> found;
    for (const std::string &request : fake_requests(server)) {
        // A request shorter than prefix compares unequal, and an empty prefix matches every
        // request.
        if (request.compare(0, prefix.size(), prefix) == 0) found.push_back(request);
    }
    return found;
}

void settings_clear() {
    RegDeleteTreeA(HKEY_CURRENT_USER, SETTINGS_KEY);
}

static bool query(const char *name, DWORD *type, std::vector<BYTE> *data) {
    HKEY key;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, SETTINGS_KEY, 0, KEY_READ, &key) != ERROR_SUCCESS)
        return false;
    DWORD size = 0;
    // The first call passes no buffer and only learns the size; the second fetches the bytes, and
    // the vector is then cut to the size it reports.
    LONG status = RegQueryValueExA(key, name, nullptr, type, nullptr, &size);
    if (status == ERROR_SUCCESS) {
        data->assign(size, 0);
        status = RegQueryValueExA(key, name, nullptr, type, data->data(), &size);
        data->resize(size);
    }
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool settings_present(const char *name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    return query(name, &type, &data);
}

std::string settings_text(const char *name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!query(name, &type, &data) || type != REG_SZ)
        return "(no text value " + std::string(name) + ")";
    std::string text(data.begin(), data.end());
    // The stored bytes normally include the terminator. Without one, find gives npos and the whole
    // text is kept.
    return text.substr(0, text.find('\0'));
}

DWORD settings_dword(const char *name) {
    DWORD type = 0;
    std::vector<BYTE> data;
    if (!query(name, &type, &data) || type != REG_DWORD || data.size() != 4) return 0xDEADBEEF;
    DWORD value;
    memcpy(&value, data.data(), 4);
    return value;
}

DWORD settings_type(const char *name) {
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    return query(name, &type, &data) ? type : REG_NONE;
}
