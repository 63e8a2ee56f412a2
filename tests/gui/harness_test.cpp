// The harness itself: message boxes read with caption, text and icon, in this process and in
// another one, and dismissed with the button asked for.
#include <gtest/gtest.h>

#include <thread>

#include "harness.h"

// Shows one message box per icon style, first from this process and then from a child process, and
// checks that the harness reads it back and that the chosen button reaches the code that opened
// it. Both tests walk the arrays below by a shared index, so a new style needs an entry in each
// array, one in the second test's names, and a higher loop bound.
static const gui_icon icons[] = {gui_icon::information, gui_icon::warning, gui_icon::error,
                                 gui_icon::question, gui_icon::none};
// Paired with icons by position. MB_OK is zero and sets no icon bits, so it stands for the box
// without an icon.
static const UINT styles[] = {MB_ICONINFORMATION, MB_ICONWARNING, MB_ICONERROR, MB_ICONQUESTION,
                              MB_OK};

TEST(GuiHarness, ReadsMessageBoxesOfThisProcess) {
    if (!gui_display_available())
        GTEST_SKIP() << "DISPLAY is not set: the GUI tests need an X server (Xvfb)";
    for (int i = 0; i < 5; ++i) {
        int answer = 0;
        // MessageBoxA blocks until the second callable dismisses the box, so answer is set by the
        // time it is compared with IDOK.
        gui_drive(
            [&] {
                answer = MessageBoxA(nullptr, "Line one\r\nLine two", "Harness Box",
                                     styles[i] | MB_OKCANCEL);
            },
            [&] {
                gui_message_box box;
                ASSERT_TRUE(gui_wait_message_box(nullptr, &box));
                EXPECT_EQ("Harness Box", box.caption);
                EXPECT_EQ("Line one\r\nLine two", box.text);
                EXPECT_EQ(icons[i], box.icon) << gui_icon_name(box.icon);
                EXPECT_TRUE(gui_dismiss(box.window, IDOK));
            });
        EXPECT_EQ(IDOK, answer);
    }
}

TEST(GuiHarness, ReadsMessageBoxesOfAnotherProcess) {
    if (!gui_display_available())
        GTEST_SKIP() << "DISPLAY is not set: the GUI tests need an X server (Xvfb)";
    const char *names[] = {"information", "warning", "error", "question", "none"};
    for (int i = 0; i < 5; ++i) {
        std::string command = "\"" + gui_beside_me("bv_gui_box.exe") +
                              "\" \"Other Caption\" \"Other text\" " + names[i];
        STARTUPINFOA startup = {};
        startup.cb = sizeof startup;
        PROCESS_INFORMATION process = {};
        std::vector<char> line(command.begin(), command.end());
        line.push_back('\0');
        ASSERT_TRUE(CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                                   nullptr, &startup, &process));
        // Message boxes share the dialog class #32770, so the process id ties the match to the
        // child just started.
        gui_match m;
        m.class_name = "#32770";
        m.process_id = process.dwProcessId;
        HWND window = gui_find_window(m);
        ASSERT_NE(nullptr, window);
        gui_message_box box = gui_read_message_box(window);
        EXPECT_EQ("Other Caption", box.caption);
        EXPECT_EQ("Other text", box.text);
        EXPECT_EQ(icons[i], box.icon) << names[i] << " read as " << gui_icon_name(box.icon);
        EXPECT_TRUE(gui_dismiss(box.window, IDOK));
        // The exit code is final once the process has ended; a running one reports STILL_ACTIVE.
        EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(process.hProcess, GUI_WAIT_MS));
        DWORD code = 0;
        GetExitCodeProcess(process.hProcess, &code);
        EXPECT_EQ(static_cast<DWORD>(IDOK), code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
}
