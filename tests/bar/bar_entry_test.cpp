// End-to-end tests of bvdial.exe's lifetime: resource counts over many paints and polls, no bar.
// The paints and polls must leave the process's GDI, USER and memory counts where they started,
// and a bar that cannot be created must still hang the dialled session up.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "bar_fixture.h"
#include "gui_fixture.h"

namespace {

// Each round invalidates the whole bar and has it painted at once (UpdateWindow sends WM_PAINT);
// returns how many rounds left no update region behind, that is, were painted. The bar's own
// 1-second tick may invalidate it again in between, so a few rounds can count as unpainted.
int run_paints(HWND bar, int rounds) {
    int painted = 0;
    for (int i = 0; i < rounds; ++i) {
        InvalidateRect(bar, nullptr, FALSE);
        UpdateWindow(bar);
        if (!GetUpdateRect(bar, nullptr, FALSE)) ++painted;
    }
    return painted;
}

// Each poll is one posted WM_TIMER 2; the next goes once the service has seen its mail request.
bool run_polls(HWND bar, fake_server *service, int rounds) {
    size_t seen = requests_starting(service, "GET /api/mail").size();
    for (int i = 0; i < rounds; ++i) {
        PostMessageA(bar, WM_TIMER, 2, 0);
        if (!wait_requests(service, "GET /api/mail", ++seen)) return false;
    }
    // The last poll's handler has returned once the bar answers again.
    return gui_sync(bar);
}

void print_counts(const char *when, const resource_counts &c) {
    printf("[ counts   ] %s: GDI %ld%s, USER %ld%s, private %lld bytes\n", when, c.gdi,
           c.gdi_from_table ? " (handle table)" : "", c.user,
           c.user_from_windows ? " (windows)" : "", c.private_bytes);
}

#define PAINT_ROUNDS 2000
#define POLL_ROUNDS 300
#define MEMORY_MARGIN (1024 * 1024)

TEST_F(bar_end_to_end, PaintsAndPollsLeaveGdiUserAndMemoryWhereTheyStarted) {
    HWND bar = start_signed_in("127.0.0.57");
    ASSERT_NE(nullptr, bar);
    // Warm-up: whatever the platform caches on first use is there before the first count.
    EXPECT_GE(run_paints(bar, 50), 45);
    ASSERT_TRUE(run_polls(bar, service, 10));
    const resource_counts before = process_resources(dialer.info.hProcess, dialer.info.dwProcessId);
    print_counts("before", before);
    ASSERT_GT(before.gdi, 0) << "the GDI count cannot be read";
    ASSERT_GT(before.user, 0) << "the USER count cannot be read";
    ASSERT_GT(before.private_bytes, 0) << "the memory count cannot be read";

    EXPECT_GE(run_paints(bar, PAINT_ROUNDS), PAINT_ROUNDS - PAINT_ROUNDS / 100);
    ASSERT_TRUE(run_polls(bar, service, POLL_ROUNDS));
    EXPECT_GE(run_paints(bar, PAINT_ROUNDS), PAINT_ROUNDS - PAINT_ROUNDS / 100);
    const resource_counts after = process_resources(dialer.info.hProcess, dialer.info.dwProcessId);
    print_counts("after", after);

    EXPECT_LE(after.gdi, before.gdi + 2) << "GDI objects grew";
    EXPECT_EQ(before.user, after.user) << "USER objects changed";
    EXPECT_LE(after.private_bytes, before.private_bytes + MEMORY_MARGIN) << "private memory grew";
    EXPECT_TRUE(gui_wait_item_text(bar, ID_MAIL, "Mail (3)"));
    gui_press(bar, ID_HANG_UP);
    EXPECT_EQ(0, dialer_wait_exit(&dialer));
}

// A system-wide CBT hook refuses the bar's window: the entry must hang the dialled session up.
TEST_F(bar_end_to_end, BarThatCannotBeCreatedStillHangsUp) {
    HMODULE hook_module = LoadLibraryA(gui_beside_me("bv_refuse_bar_hook.dll").c_str());
    ASSERT_NE(nullptr, hook_module);
    HOOKPROC refuse = reinterpret_cast<HOOKPROC>(
        reinterpret_cast<void (*)()>(GetProcAddress(hook_module, "refuse_bar_window")));
    ASSERT_NE(nullptr, refuse);
    HHOOK hook = SetWindowsHookExA(WH_CBT, refuse, hook_module, 0);
    ASSERT_NE(nullptr, hook);

    start("127.0.0.58");
    gui_match signin;
    signin.class_name = "#32770";
    signin.process_id = dialer.info.dwProcessId;
    signin.control_id = 1008;
    HWND dialog = gui_find_window(signin);
    if (dialog != nullptr) gui_click(dialog, 1008);
    const int code = dialer_wait_exit(&dialer);
    UnhookWindowsHookEx(hook);
    FreeLibrary(hook_module);
    ASSERT_NE(nullptr, dialog);

    EXPECT_EQ(0, code);
    ASSERT_EQ(1u, requests_starting(service, "POST /api/dial ").size())
        << "the session was dialled";
    const std::vector<std::string> hangups = requests_starting(service, "POST /api/hangup ");
    ASSERT_EQ(1u, hangups.size()) << "no session may stay open at the service";
    EXPECT_EQ(expected_request("POST", "/api/hangup", host.c_str(), E2E_TOKEN,
                               "{\"session_id\":\"" E2E_SESSION "\"}"),
              hangups[0]);
    EXPECT_EQ(0u, requests_starting(service, "POST /api/heartbeat ").size()) << "no bar, no poll";
}

}  // namespace
