// Docking a test window under wine64: the shell's app-bar messages as sent and answered, the
// rectangles taken at the top, the bottom and floating, and registration kept or removed.
#include "dock_logic.h"
#include "gui_fixture.h"
#include "seam_recorders.h"

#define DOCK_TEST_CLASS "BrevaneDockTestBar"

class dock_gui : public dialer_gui {
protected:
    void SetUp() override {
        dialer_gui::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        if (GetSystemMetrics(SM_CXSCREEN) != 1024 || GetSystemMetrics(SM_CYSCREEN) != 768) {
            GTEST_SKIP() << "the docking tests expect the runner's 1024x768 screen";
        }
        WNDCLASSA window_class = {};
        window_class.lpfnWndProc = DefWindowProcA;
        window_class.hInstance = GetModuleHandleA(nullptr);
        window_class.lpszClassName = DOCK_TEST_CLASS;
        RegisterClassA(&window_class);
        bar = CreateWindowExA(WS_EX_TOOLWINDOW, DOCK_TEST_CLASS, "Dock test bar", WS_POPUP, 0, 300,
                              790, 84, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
        ASSERT_NE(nullptr, bar);
    }
    void TearDown() override {
        if (bar != nullptr) DestroyWindow(bar);
        dialer_gui::TearDown();
    }
    // Applies a mode and returns the app-bar messages it sent.
    std::vector<appbar_call> apply(int mode) {
        appbar_calls_clear();
        dialer_state.config.dock_mode = mode;
        apply_dock_mode(bar);
        return appbar_calls();
    }
    void expect_place(int left, int top, int right, int bottom) {
        RECT r;
        GetWindowRect(bar, &r);
        EXPECT_EQ(left, r.left);
        EXPECT_EQ(top, r.top);
        EXPECT_EQ(right, r.right);
        EXPECT_EQ(bottom, r.bottom);
        EXPECT_TRUE(IsWindowVisible(bar));
        EXPECT_NE(0, GetWindowLongA(bar, GWL_EXSTYLE) & WS_EX_TOPMOST);
    }
    HWND bar = nullptr;
};

static std::vector<DWORD> messages(const std::vector<appbar_call> &calls) {
    std::vector<DWORD> list;
    for (const appbar_call &call : calls) list.push_back(call.message);
    return list;
}

static void expect_record(const APPBARDATA &data, HWND bar, UINT callback, UINT edge, RECT rc) {
    // The platform's own size: 48 on x64, 36 on i686; the shell refuses any other.
    EXPECT_EQ(sizeof(APPBARDATA), data.cbSize);
    EXPECT_EQ(sizeof(void *) == 8 ? 48u : 36u, data.cbSize);
    EXPECT_EQ(bar, data.hWnd);
    EXPECT_EQ(callback, data.uCallbackMessage);
    EXPECT_EQ(edge, data.uEdge);
    EXPECT_EQ(rc.left, data.rc.left);
    EXPECT_EQ(rc.top, data.rc.top);
    EXPECT_EQ(rc.right, data.rc.right);
    EXPECT_EQ(rc.bottom, data.rc.bottom);
    EXPECT_EQ(0, data.lParam);
}

TEST_F(dock_gui, TopBottomFloatingAndTopAgainWithTheShell) {
    std::vector<appbar_call> calls = apply(0);
    ASSERT_EQ((std::vector<DWORD>{ABM_NEW, ABM_QUERYPOS, ABM_SETPOS}), messages(calls));
    expect_record(calls[0].sent, bar, WM_APPBAR_NOTIFY, 0, RECT{0, 0, 0, 0});
    expect_record(calls[1].sent, bar, WM_APPBAR_NOTIFY, ABE_TOP, RECT{0, 0, 1024, 84});
    expect_record(calls[2].sent, bar, WM_APPBAR_NOTIFY, ABE_TOP, RECT{0, 0, 1024, 84});
    expect_place(0, 0, 1024, 84);
    EXPECT_EQ(1, dialer_state.appbar_registered);

    // Top to bottom: the registration stays, only the edge and rectangle change.
    calls = apply(1);
    ASSERT_EQ((std::vector<DWORD>{ABM_QUERYPOS, ABM_SETPOS}), messages(calls));
    expect_record(calls[0].sent, bar, WM_APPBAR_NOTIFY, ABE_BOTTOM, RECT{0, 684, 1024, 768});
    expect_place(0, 684, 1024, 768);

    // Bottom to floating: exactly one removal, then 790 wide at x 117, y 16.
    calls = apply(2);
    ASSERT_EQ((std::vector<DWORD>{ABM_REMOVE}), messages(calls));
    expect_record(calls[0].sent, bar, 0, 0, RECT{0, 0, 0, 0});
    expect_place(117, 16, 117 + 790, 16 + 84);
    EXPECT_EQ(0, dialer_state.appbar_registered);

    // Floating again, and a floating bar's destruction: nothing to remove.
    EXPECT_TRUE(apply(2).empty());
    appbar_calls_clear();
    remove_app_bar(bar);
    EXPECT_TRUE(appbar_calls().empty());

    // Floating to top registers again.
    EXPECT_EQ((std::vector<DWORD>{ABM_NEW, ABM_QUERYPOS, ABM_SETPOS}), messages(apply(0)));
    expect_place(0, 0, 1024, 84);
}

TEST_F(dock_gui, RemoveTwiceSendsOneRemoval) {
    apply(1);
    appbar_calls_clear();
    remove_app_bar(bar);
    remove_app_bar(bar);
    std::vector<appbar_call> calls = appbar_calls();
    ASSERT_EQ((std::vector<DWORD>{ABM_REMOVE}), messages(calls));
    expect_record(calls[0].sent, bar, 0, 0, RECT{0, 0, 0, 0});
}

TEST_F(dock_gui, ShellAnswerKeepsTheBarHeight) {
    // A shell with a 40-pixel taskbar at the bottom and a 30-pixel bar at the top that also
    // narrows the strip.
    appbar_answer_with([](DWORD message, APPBARDATA *data) -> UINT_PTR {
        if (message == ABM_QUERYPOS) {
            data->rc.left = 10;
            data->rc.right = 1000;
            if (data->uEdge == ABE_BOTTOM) data->rc.bottom = 768 - 40;
            if (data->uEdge == ABE_TOP) data->rc.top = 30;
        }
        return TRUE;
    });
    std::vector<appbar_call> calls = apply(1);
    ASSERT_EQ((std::vector<DWORD>{ABM_NEW, ABM_QUERYPOS, ABM_SETPOS}), messages(calls));
    expect_record(calls[2].sent, bar, WM_APPBAR_NOTIFY, ABE_BOTTOM, RECT{10, 644, 1000, 728});
    expect_place(10, 644, 1000, 728);

    calls = apply(0);
    ASSERT_EQ((std::vector<DWORD>{ABM_QUERYPOS, ABM_SETPOS}), messages(calls));
    expect_record(calls[1].sent, bar, WM_APPBAR_NOTIFY, ABE_TOP, RECT{10, 30, 1000, 114});
    expect_place(10, 30, 1000, 114);
}

TEST_F(dock_gui, RefusedRegistrationIsNotRetriedAndOddModesDockAtTheTop) {
    appbar_answer_with(
        [](DWORD message, APPBARDATA *) -> UINT_PTR { return message == ABM_NEW ? FALSE : TRUE; });
    const int modes[] = {7, -1, 0};
    for (int i = 0; i < 3; ++i) {
        std::vector<appbar_call> calls = apply(modes[i]);
        std::vector<DWORD> expected = {ABM_QUERYPOS, ABM_SETPOS};
        if (i == 0) expected.insert(expected.begin(), ABM_NEW);
        ASSERT_EQ(expected, messages(calls)) << modes[i];
        expect_record(calls.back().sent, bar, WM_APPBAR_NOTIFY, ABE_TOP, RECT{0, 0, 1024, 84});
        expect_place(0, 0, 1024, 84);
    }
    EXPECT_EQ(1, dialer_state.appbar_registered);
}
