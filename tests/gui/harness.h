// GUI test harness for wine64 under Xvfb: find windows, drive controls, read message boxes, run a
// modal dialog while a second thread drives it, watch URLs handed to the shell, take screenshots.
#ifndef BV_GUI_HARNESS_H
#define BV_GUI_HARNESS_H

#include <windows.h>

#include <functional>
#include <string>
#include <vector>

// Time-outs are loose bounds for polling, never measurements.
#define GUI_WAIT_MS 15000
#define GUI_POLL_MS 50
#define GUI_SEND_MS 10000

// Whether an X display is there (DISPLAY set); GUI tests skip without one.
bool gui_display_available();

// Which top-level windows match; every criterion that is set must hold.
struct gui_match {
    const char *class_name = nullptr;  // exact class name, e.g. "#32770"
    const char *caption = nullptr;     // exact window text
    HWND owner = nullptr;              // the window's owner (GW_OWNER)
    bool any_owner = true;             // false: owner must equal `owner`, null included
    DWORD thread_id = 0;               // creating thread
    DWORD process_id = 0;              // creating process
    int control_id = 0;                // has a child control with this id
    bool visible = true;               // only visible windows
};

// The window's class name.
std::string gui_class_name(HWND window);
// Polls (up to timeout_ms) for the first matching top-level window; null when none came.
HWND gui_find_window(const gui_match &match, int timeout_ms = GUI_WAIT_MS);
// Every matching top-level window now.
std::vector<HWND> gui_find_all(const gui_match &match);
// Polls until the window is destroyed; whether it was.
bool gui_wait_gone(HWND window, int timeout_ms = GUI_WAIT_MS);
// Returns once the window's thread has handled every message sent or posted before (a WM_NULL
// round trip); false when it did not answer in time or the window is gone.
bool gui_sync(HWND window, int timeout_ms = GUI_WAIT_MS);

// Texts. gui_text asks the control (WM_GETTEXT, right for edits); gui_stored_text reads the text
// the system keeps for the window without asking it, so it works while the window's thread is busy
// (captions, statics, message box texts).
std::string gui_text(HWND window);
std::string gui_stored_text(HWND window);
std::string gui_item_text(HWND dialog, int id);
void gui_set_item_text(HWND dialog, int id, const char *text);
// Polls a control's stored text (gui_stored_text) until it equals expected; whether it did.
bool gui_wait_item_text(HWND dialog, int id, const std::string &expected,
                        int timeout_ms = GUI_WAIT_MS);
// Polls a control's own text (gui_text, for edits) until it equals expected; whether it did.
bool gui_wait_control_text(HWND dialog, int id, const std::string &expected,
                           int timeout_ms = GUI_WAIT_MS);

// Buttons: gui_press posts WM_COMMAND (BN_CLICKED) to the dialog as a click would send it;
// gui_click posts BM_CLICK to the control. Neither waits for the handler.
// gui_press_done sends the same command and returns once it is handled: only for buttons that
// open no window of their own. A posted press cannot be waited for with gui_sync, because a
// sent message overtakes a posted one still in the queue.
void gui_press(HWND dialog, int id);
bool gui_press_done(HWND dialog, int id, int timeout_ms = GUI_WAIT_MS);
void gui_click(HWND dialog, int id);
void gui_set_check(HWND dialog, int id, bool checked);
bool gui_is_checked(HWND dialog, int id);

// List and combo boxes.
int gui_list_count(HWND dialog, int id);
std::string gui_list_line(HWND dialog, int id, int index);
std::vector<std::string> gui_list_lines(HWND dialog, int id);
// Selects a list line and sends LBN_SELCHANGE, as a click on the line does; returns once the
// dialog has handled it (so the handler must not open a modal window).
void gui_list_select(HWND dialog, int id, int index);
int gui_combo_count(HWND dialog, int id);
std::string gui_combo_line(HWND dialog, int id, int index);
int gui_combo_selection(HWND dialog, int id);
// Selects a combo row and posts CBN_SELCHANGE.
void gui_combo_select(HWND dialog, int id, int index);

// Message boxes: a #32770 window with a text and no edit, list or combo box. The icon is told by
// its handle in this process; in another process's box, by comparing the screen with each icon.
enum class gui_icon { none, information, warning, error, question, other };
struct gui_message_box {
    HWND window = nullptr;
    std::string caption;
    std::string text;
    gui_icon icon = gui_icon::none;
};
bool gui_is_message_box(HWND window);
// Polls for a message box owned by owner (any owner when null); fills box; whether one came.
bool gui_wait_message_box(HWND owner, gui_message_box *box, int timeout_ms = GUI_WAIT_MS);
// Reads a message box now.
gui_message_box gui_read_message_box(HWND window);
// Closes a message box with the button command (IDOK by default) and waits until it is gone.
bool gui_dismiss(HWND box, int command = IDOK);
const char *gui_icon_name(gui_icon icon);

// Runs modal on this thread (a modal dialog or a message loop) while drive runs on a second thread.
// Once drive returns, whatever this thread still shows is closed (dialogs and message boxes get
// IDCANCEL, other windows WM_CLOSE) until modal returns.
void gui_drive(const std::function<void()> &modal, const std::function<void()> &drive);
// Runs a dialog template of module modally with proc; script gets the dialog once it shows.
// Returns the dialog's result (-1 when it could not be created).
INT_PTR gui_run_dialog(HMODULE module, int template_id, HWND owner, DLGPROC proc,
                       const std::function<void(HWND dialog)> &script);

// Pixels of a width x height area of a device context at (x, y), top-down, 32 bits each
// (blue, green, red from the low byte); empty when the copy cannot be made.
std::vector<DWORD> gui_grab(HDC source, int x, int y, int width, int height);

// Repaints a window and its children now and lets the screen settle, before a screenshot.
void gui_repaint(HWND window);

// Artefacts: the folder (a Unix path under the build) and a screenshot of the whole X screen saved
// there as name.png with ImageMagick's import; returns the Unix path, empty on failure.
std::string gui_artifact_dir();
std::string gui_screenshot(const char *name);

// A program beside the running test (its folder plus file_name), as a Windows path.
std::string gui_beside_me(const char *file_name);

// Watching the URLs that the shell opens: registers bv_url_recorder.exe as the http handler (the
// machine's and the user's class), points it at a fresh log and restores the handler at end.
struct gui_url_capture {
    std::string log_path;
    bool had_machine = false;
    bool had_user = false;
    std::string old_machine;
    std::string old_user;
    bool active = false;
};
bool gui_url_capture_begin(gui_url_capture *capture);
// The URLs recorded so far, one per opening.
std::vector<std::string> gui_url_capture_lines(const gui_url_capture &capture);
// Polls until at least count URLs were recorded; whether they were.
bool gui_url_wait(const gui_url_capture &capture, size_t count, int timeout_ms = GUI_WAIT_MS);
void gui_url_capture_end(gui_url_capture *capture);

#endif
