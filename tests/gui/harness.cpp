// GUI test harness: window search, control driving, message boxes and the two-thread modal run.
#include "harness.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

// Finds top-level windows and works their controls by messages, from a thread that need not own
// them. Searches run each window through matches, control helpers go through send_item or post to
// the dialog, and waits repeat a check every GUI_POLL_MS. Sends carry a time-out, so a stuck
// window cannot hang the test for good. gui_drive puts the modal code on the calling thread and
// the script on a second one, and gui_run_dialog builds on it to hand a script its dialog.
bool gui_display_available() {
    const char *display = getenv("DISPLAY");
    return display != nullptr && display[0] != '\0';
}

std::string gui_class_name(HWND window) {
    char name[128] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

// Null or zero criteria are skipped. Class and caption are read without sending a message, so a
// window whose thread is busy cannot stall the search.
static bool matches(HWND window, const gui_match &m) {
    if (m.visible && !IsWindowVisible(window)) return false;
    DWORD process = 0;
    DWORD thread = GetWindowThreadProcessId(window, &process);
    if (m.thread_id != 0 && thread != m.thread_id) return false;
    if (m.process_id != 0 && process != m.process_id) return false;
    // These two lines give three cases: any_owner false demands exactly m.owner, so null means an
    // unowned window; any_owner true with a null owner accepts all; any_owner true with an owner
    // set still demands that owner.
    if (!m.any_owner && GetWindow(window, GW_OWNER) != m.owner) return false;
    if (m.any_owner && m.owner != nullptr && GetWindow(window, GW_OWNER) != m.owner) return false;
    if (m.class_name != nullptr && gui_class_name(window) != m.class_name) return false;
    if (m.caption != nullptr && gui_stored_text(window) != m.caption) return false;
    if (m.control_id != 0 && GetDlgItem(window, m.control_id) == nullptr) return false;
    return true;
}

// Carries the criteria and the results through the callback's LPARAM. It can live on the caller's
// stack because EnumWindows returns only after the last callback.
struct find_state {
    const gui_match *match;
    std::vector<HWND> found;
};

static BOOL CALLBACK collect(HWND window, LPARAM param) {
    find_state *state = reinterpret_cast<find_state *>(param);
    if (matches(window, *state->match)) state->found.push_back(window);
    return TRUE;
}

std::vector<HWND> gui_find_all(const gui_match &match) {
    find_state state{&match, {}};
    EnumWindows(collect, reinterpret_cast<LPARAM>(&state));
    return state.found;
}

HWND gui_find_window(const gui_match &match, int timeout_ms) {
    // Looks before testing the time, so a time-out of 0 still makes one search. With 100 it
    // searches at 0, 50 and 100. Only the sleeps are counted, not the time the searches take.
    for (int waited = 0;; waited += GUI_POLL_MS) {
        std::vector<HWND> found = gui_find_all(match);
        if (!found.empty()) return found.front();
        if (waited >= timeout_ms) return nullptr;
        Sleep(GUI_POLL_MS);
    }
}

bool gui_wait_gone(HWND window, int timeout_ms) {
    for (int waited = 0; IsWindow(window); waited += GUI_POLL_MS) {
        if (waited >= timeout_ms) return false;
        Sleep(GUI_POLL_MS);
    }
    return true;
}

bool gui_sync(HWND window, int timeout_ms) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, static_cast<UINT>(timeout_ms),
                               &result) != 0;
}

std::string gui_text(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, GUI_SEND_MS, &length))
        return "";
    // The reported length leaves out the terminator, while the size given to WM_GETTEXT includes
    // it, hence the extra byte. The length may also be larger than the real text, so the string is
    // cut at the first null below.
    std::string text(length + 1, '\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]),
                             SMTO_NORMAL, GUI_SEND_MS, &copied)) {
        return "";
    }
    text.resize(strlen(text.c_str()));
    return text;
}

std::string gui_stored_text(HWND window) {
    WCHAR wide[4096];
    // At most 4095 characters and a terminator fit; longer text is cut.
    int n = InternalGetWindowText(window, wide, 4096);
    if (n <= 0) return "";
    char narrow[8192];
    // n leaves out the terminator, so the output has none and the string is built from the count
    // m. In a code page of up to two bytes a character, 4095 characters need 8190 bytes, which
    // fit.
    int m = WideCharToMultiByte(CP_ACP, 0, wide, n, narrow, sizeof narrow - 1, nullptr, nullptr);
    return std::string(narrow, m > 0 ? static_cast<size_t>(m) : 0);
}

std::string gui_item_text(HWND dialog, int id) {
    return gui_text(GetDlgItem(dialog, id));
}

// Common path for messages to a control. The result starts at 0, so a send to a missing control
// does not hand back an unset value.
static LRESULT send_item(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(GetDlgItem(dialog, id), message, wparam, lparam, SMTO_NORMAL, GUI_SEND_MS,
                        &result);
    return static_cast<LRESULT>(result);
}

void gui_set_item_text(HWND dialog, int id, const char *text) {
    send_item(dialog, id, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text));
}

bool gui_wait_item_text(HWND dialog, int id, const std::string &expected, int timeout_ms) {
    HWND item = GetDlgItem(dialog, id);
    for (int waited = 0; gui_stored_text(item) != expected; waited += GUI_POLL_MS) {
        if (waited >= timeout_ms) return false;
        Sleep(GUI_POLL_MS);
    }
    return true;
}

// Unlike gui_wait_item_text, each round sends messages to the control. A round may block for up to
// two GUI_SEND_MS, which the loop does not count, so the real wait can exceed timeout_ms.
bool gui_wait_control_text(HWND dialog, int id, const std::string &expected, int timeout_ms) {
    for (int waited = 0; gui_item_text(dialog, id) != expected; waited += GUI_POLL_MS) {
        if (waited >= timeout_ms) return false;
        Sleep(GUI_POLL_MS);
    }
    return true;
}

// Posting lets the caller go on when the handler opens a modal window, which would hold a sent
// message until that window closed. The control itself is bypassed; only the dialog sees the
// command.
void gui_press(HWND dialog, int id) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

bool gui_press_done(HWND dialog, int id, int timeout_ms) {
    DWORD_PTR result = 0;
    return SendMessageTimeoutA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED),
                               reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)), SMTO_NORMAL,
                               static_cast<UINT>(timeout_ms), &result) != 0;
}

// The button handles this click itself, so its own state changes (an automatic check box toggles)
// before it notifies the dialog.
void gui_click(HWND dialog, int id) {
    PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0);
}

// BM_SETCHECK changes the mark without a BN_CLICKED, so the dialog's click handler does not run.
void gui_set_check(HWND dialog, int id, bool checked) {
    send_item(dialog, id, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool gui_is_checked(HWND dialog, int id) {
    return send_item(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED;
}

int gui_list_count(HWND dialog, int id) {
    return static_cast<int>(send_item(dialog, id, LB_GETCOUNT, 0, 0));
}

// List and combo boxes differ only in the message numbers: both take the index in wparam and
// report a length without the terminator. A length of 4 gives a 5-byte buffer.
static std::string item_line(HWND dialog, int id, int index, UINT length_message,
                             UINT text_message) {
    LRESULT length = send_item(dialog, id, length_message, static_cast<WPARAM>(index), 0);
    // A bad index is answered with -1 (LB_ERR or CB_ERR), which must not become a buffer size.
    if (length < 0) return "";
    std::string text(static_cast<size_t>(length) + 1, '\0');
    send_item(dialog, id, text_message, static_cast<WPARAM>(index),
              reinterpret_cast<LPARAM>(&text[0]));
    text.resize(strlen(text.c_str()));
    return text;
}

std::string gui_list_line(HWND dialog, int id, int index) {
    return item_line(dialog, id, index, LB_GETTEXTLEN, LB_GETTEXT);
}

std::vector<std::string> gui_list_lines(HWND dialog, int id) {
    std::vector<std::string> lines;
    int count = gui_list_count(dialog, id);
    for (int i = 0; i < count; ++i) lines.push_back(gui_list_line(dialog, id, i));
    return lines;
}

void gui_list_select(HWND dialog, int id, int index) {
    send_item(dialog, id, LB_SETCURSEL, static_cast<WPARAM>(index), 0);
    // LB_SETCURSEL does not notify the parent, so the dialog would not learn of the selection
    // without this second message.
    DWORD_PTR result = 0;
    SendMessageTimeoutA(dialog, WM_COMMAND, MAKEWPARAM(id, LBN_SELCHANGE),
                        reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)), SMTO_NORMAL, GUI_WAIT_MS,
                        &result);
}

int gui_combo_count(HWND dialog, int id) {
    return static_cast<int>(send_item(dialog, id, CB_GETCOUNT, 0, 0));
}

std::string gui_combo_line(HWND dialog, int id, int index) {
    return item_line(dialog, id, index, CB_GETLBTEXTLEN, CB_GETLBTEXT);
}

int gui_combo_selection(HWND dialog, int id) {
    return static_cast<int>(send_item(dialog, id, CB_GETCURSEL, 0, 0));
}

// The selection is made on return, but the handler may not have run yet because its notification
// is posted. The handler may therefore open a modal window.
void gui_combo_select(HWND dialog, int id, int index) {
    send_item(dialog, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                 reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void gui_repaint(HWND window) {
    RedrawWindow(window, nullptr, nullptr,
                 RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    gui_sync(window);
    // Not a measurement: gives the X server a moment to show what was drawn.
    Sleep(300);
}

// The lambdas capture locals by reference, which holds because the driver is joined before this
// returns. drive has to return by itself: nothing interrupts it, and the join waits for it.
void gui_drive(const std::function<void()> &modal, const std::function<void()> &drive) {
    DWORD main_thread = GetCurrentThreadId();
    std::atomic<bool> modal_done{false};
    std::thread driver([&] {
        drive();
        gui_match m;
        // Limits the closing to visible windows of the calling thread, so those of other threads
        // are left alone.
        m.thread_id = main_thread;
        // Close what the script left open, newest first, until the modal part has returned.
        while (!modal_done.load()) {
            for (HWND window : gui_find_all(m)) {
                if (gui_class_name(window) == "#32770") {
                    // Posted, so the driver never waits on a handler that itself opens another
                    // window. IDCANCEL is the command a dialog gets for Esc.
                    PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
                } else {
                    PostMessageA(window, WM_CLOSE, 0, 0);
                }
            }
            // Gives a window time to close before the next round repeats the message to it.
            Sleep(200);
        }
    });
    modal();
    // Must come before the join, or the driver would keep looping and the join would never return.
    modal_done.store(true);
    driver.join();
}

INT_PTR gui_run_dialog(HMODULE module, int template_id, HWND owner, DLGPROC proc,
                       const std::function<void(HWND dialog)> &script) {
    DWORD main_thread = GetCurrentThreadId();
    // Tells the search that the dialog call has already returned. Without it, a template that
    // fails to load would cost the full GUI_WAIT_MS.
    std::atomic<bool> ended{false};
    INT_PTR result = -1;
    gui_drive(
        [&] {
            result = DialogBoxParamA(module, MAKEINTRESOURCEA(template_id), owner, proc, 0);
            ended.store(true);
        },
        [&] {
            gui_match m;
            m.class_name = "#32770";
            m.thread_id = main_thread;
            m.owner = owner;
            // Demands the exact owner, null included, so a box that the new dialog opens with
            // itself as owner is not taken for the dialog.
            m.any_owner = false;
            HWND dialog = nullptr;
            for (int waited = 0; dialog == nullptr && !ended.load() && waited < GUI_WAIT_MS;
                 waited += GUI_POLL_MS) {
                // A time-out of 0 means one look, so that ended is tested between looks.
                dialog = gui_find_window(m, 0);
                if (dialog == nullptr) Sleep(GUI_POLL_MS);
            }
            if (dialog != nullptr) script(dialog);
        });
    return result;
}
