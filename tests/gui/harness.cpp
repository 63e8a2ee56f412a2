// GUI test harness: window search, control driving, message boxes and the two-thread modal run.
#include "harness.h"

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <thread>

#define GUI_POLL_MS 50
#define GUI_SEND_MS 10000

bool gui_display_available() {
    const char *display = getenv("DISPLAY");
    return display != nullptr && display[0] != '\0';
}

static std::string class_of(HWND window) {
    char name[128] = "";
    GetClassNameA(window, name, sizeof name);
    return name;
}

static bool matches(HWND window, const gui_match &m) {
    if (m.visible && !IsWindowVisible(window)) return false;
    DWORD process = 0;
    DWORD thread = GetWindowThreadProcessId(window, &process);
    if (m.thread_id != 0 && thread != m.thread_id) return false;
    if (m.process_id != 0 && process != m.process_id) return false;
    if (!m.any_owner && GetWindow(window, GW_OWNER) != m.owner) return false;
    if (m.any_owner && m.owner != nullptr && GetWindow(window, GW_OWNER) != m.owner) return false;
    if (m.class_name != nullptr && class_of(window) != m.class_name) return false;
    if (m.caption != nullptr && gui_stored_text(window) != m.caption) return false;
    if (m.control_id != 0 && GetDlgItem(window, m.control_id) == nullptr) return false;
    return true;
}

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
    return SendMessageTimeoutA(window, WM_NULL, 0, 0, SMTO_NORMAL, static_cast<UINT>(timeout_ms), &result) != 0;
}

std::string gui_text(HWND window) {
    DWORD_PTR length = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXTLENGTH, 0, 0, SMTO_NORMAL, GUI_SEND_MS, &length)) return "";
    std::string text(length + 1, '\0');
    DWORD_PTR copied = 0;
    if (!SendMessageTimeoutA(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(&text[0]), SMTO_NORMAL,
                             GUI_SEND_MS, &copied)) {
        return "";
    }
    text.resize(strlen(text.c_str()));
    return text;
}

std::string gui_stored_text(HWND window) {
    WCHAR wide[4096];
    int n = InternalGetWindowText(window, wide, 4096);
    if (n <= 0) return "";
    char narrow[8192];
    int m = WideCharToMultiByte(CP_ACP, 0, wide, n, narrow, sizeof narrow - 1, nullptr, nullptr);
    return std::string(narrow, m > 0 ? static_cast<size_t>(m) : 0);
}

std::string gui_item_text(HWND dialog, int id) { return gui_text(GetDlgItem(dialog, id)); }

static LRESULT send_item(HWND dialog, int id, UINT message, WPARAM wparam, LPARAM lparam) {
    DWORD_PTR result = 0;
    SendMessageTimeoutA(GetDlgItem(dialog, id), message, wparam, lparam, SMTO_NORMAL, GUI_SEND_MS, &result);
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

bool gui_wait_control_text(HWND dialog, int id, const std::string &expected, int timeout_ms) {
    for (int waited = 0; gui_item_text(dialog, id) != expected; waited += GUI_POLL_MS) {
        if (waited >= timeout_ms) return false;
        Sleep(GUI_POLL_MS);
    }
    return true;
}

void gui_press(HWND dialog, int id) {
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, BN_CLICKED), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

void gui_click(HWND dialog, int id) { PostMessageA(GetDlgItem(dialog, id), BM_CLICK, 0, 0); }

void gui_set_check(HWND dialog, int id, bool checked) {
    send_item(dialog, id, BM_SETCHECK, checked ? BST_CHECKED : BST_UNCHECKED, 0);
}

bool gui_is_checked(HWND dialog, int id) { return send_item(dialog, id, BM_GETCHECK, 0, 0) == BST_CHECKED; }

int gui_list_count(HWND dialog, int id) { return static_cast<int>(send_item(dialog, id, LB_GETCOUNT, 0, 0)); }

static std::string item_line(HWND dialog, int id, int index, UINT length_message, UINT text_message) {
    LRESULT length = send_item(dialog, id, length_message, static_cast<WPARAM>(index), 0);
    if (length < 0) return "";
    std::string text(static_cast<size_t>(length) + 1, '\0');
    send_item(dialog, id, text_message, static_cast<WPARAM>(index), reinterpret_cast<LPARAM>(&text[0]));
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
    DWORD_PTR result = 0;
    SendMessageTimeoutA(dialog, WM_COMMAND, MAKEWPARAM(id, LBN_SELCHANGE), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)),
                        SMTO_NORMAL, GUI_WAIT_MS, &result);
}

int gui_combo_count(HWND dialog, int id) { return static_cast<int>(send_item(dialog, id, CB_GETCOUNT, 0, 0)); }

std::string gui_combo_line(HWND dialog, int id, int index) {
    return item_line(dialog, id, index, CB_GETLBTEXTLEN, CB_GETLBTEXT);
}

int gui_combo_selection(HWND dialog, int id) { return static_cast<int>(send_item(dialog, id, CB_GETCURSEL, 0, 0)); }

void gui_combo_select(HWND dialog, int id, int index) {
    send_item(dialog, id, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    PostMessageA(dialog, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE), reinterpret_cast<LPARAM>(GetDlgItem(dialog, id)));
}

struct box_scan {
    bool has_input = false;
    HWND text = nullptr;
    HWND icon = nullptr;
};

static BOOL CALLBACK scan_child(HWND child, LPARAM param) {
    box_scan *scan = reinterpret_cast<box_scan *>(param);
    std::string name = class_of(child);
    if (name == "Edit" || name == "ComboBox" || name == "ListBox") scan->has_input = true;
    if (name != "Static") return TRUE;
    if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        scan->icon = child;
    } else if (scan->text == nullptr || GetDlgCtrlID(child) == 0xFFFF) {
        // The message text is the static with id 0xFFFF; any other static is a fallback.
        if (!gui_stored_text(child).empty()) scan->text = child;
    }
    return TRUE;
}

bool gui_is_message_box(HWND window) {
    if (class_of(window) != "#32770") return false;
    box_scan scan;
    EnumChildWindows(window, scan_child, reinterpret_cast<LPARAM>(&scan));
    return !scan.has_input && scan.text != nullptr;
}

// Same image: the colour and mask bitmaps of both icons hold the same bits.
static bool same_bits(HBITMAP a, HBITMAP b) {
    if (a == nullptr || b == nullptr) return a == b;
    BITMAP ba, bb;
    if (!GetObjectA(a, sizeof ba, &ba) || !GetObjectA(b, sizeof bb, &bb)) return false;
    if (ba.bmWidth != bb.bmWidth || ba.bmHeight != bb.bmHeight) return false;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = ba.bmWidth;
    info.bmiHeader.biHeight = ba.bmHeight;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<DWORD> pa(static_cast<size_t>(ba.bmWidth) * ba.bmHeight), pb(pa.size());
    HDC dc = GetDC(nullptr);
    BITMAPINFO ib = info;
    bool ok = GetDIBits(dc, a, 0, ba.bmHeight, pa.data(), &info, DIB_RGB_COLORS) != 0 &&
              GetDIBits(dc, b, 0, bb.bmHeight, pb.data(), &ib, DIB_RGB_COLORS) != 0 && pa == pb;
    ReleaseDC(nullptr, dc);
    return ok;
}

static bool same_icon(HICON a, HICON b) {
    if (a == b) return true;
    ICONINFO ia = {}, ib = {};
    if (!GetIconInfo(a, &ia)) return false;
    bool same = false;
    if (GetIconInfo(b, &ib)) {
        same = same_bits(ia.hbmColor, ib.hbmColor) && same_bits(ia.hbmMask, ib.hbmMask);
        if (ib.hbmColor) DeleteObject(ib.hbmColor);
        if (ib.hbmMask) DeleteObject(ib.hbmMask);
    }
    if (ia.hbmColor) DeleteObject(ia.hbmColor);
    if (ia.hbmMask) DeleteObject(ia.hbmMask);
    return same;
}

static gui_icon icon_of(HWND icon_static) {
    if (icon_static == nullptr) return gui_icon::none;
    DWORD_PTR handle = 0;
    SendMessageTimeoutA(icon_static, STM_GETICON, 0, 0, SMTO_NORMAL, GUI_SEND_MS, &handle);
    HICON shown = reinterpret_cast<HICON>(handle);
    if (shown == nullptr) return gui_icon::none;
    const struct {
        LPCSTR id;
        gui_icon icon;
    } known[] = {{IDI_INFORMATION, gui_icon::information},
                 {IDI_WARNING, gui_icon::warning},
                 {IDI_ERROR, gui_icon::error},
                 {IDI_QUESTION, gui_icon::question}};
    for (const auto &k : known) {
        if (same_icon(shown, LoadIconA(nullptr, k.id))) return k.icon;
    }
    return gui_icon::other;
}

gui_message_box gui_read_message_box(HWND window) {
    gui_message_box box;
    box_scan scan;
    EnumChildWindows(window, scan_child, reinterpret_cast<LPARAM>(&scan));
    box.window = window;
    box.caption = gui_stored_text(window);
    box.text = scan.text != nullptr ? gui_stored_text(scan.text) : "";
    box.icon = icon_of(scan.icon);
    return box;
}

bool gui_wait_message_box(HWND owner, gui_message_box *box, int timeout_ms) {
    gui_match m;
    m.class_name = "#32770";
    m.owner = owner;
    for (int waited = 0;; waited += GUI_POLL_MS) {
        for (HWND window : gui_find_all(m)) {
            if (gui_is_message_box(window)) {
                *box = gui_read_message_box(window);
                return true;
            }
        }
        if (waited >= timeout_ms) return false;
        Sleep(GUI_POLL_MS);
    }
}

bool gui_dismiss(HWND box, int command) {
    PostMessageA(box, WM_COMMAND, static_cast<WPARAM>(command), 0);
    return gui_wait_gone(box);
}

void gui_repaint(HWND window) {
    RedrawWindow(window, nullptr, nullptr, RDW_INVALIDATE | RDW_ERASE | RDW_FRAME | RDW_ALLCHILDREN | RDW_UPDATENOW);
    gui_sync(window);
    // Not a measurement: gives the X server a moment to show what was drawn.
    Sleep(300);
}

const char *gui_icon_name(gui_icon icon) {
    switch (icon) {
    case gui_icon::none: return "none";
    case gui_icon::information: return "information";
    case gui_icon::warning: return "warning";
    case gui_icon::error: return "error";
    case gui_icon::question: return "question";
    default: return "other";
    }
}

void gui_drive(const std::function<void()> &modal, const std::function<void()> &drive) {
    DWORD main_thread = GetCurrentThreadId();
    std::atomic<bool> modal_done{false};
    std::thread driver([&] {
        drive();
        gui_match m;
        m.thread_id = main_thread;
        // Close what the script left open, newest first, until the modal part has returned.
        while (!modal_done.load()) {
            for (HWND window : gui_find_all(m)) {
                if (class_of(window) == "#32770") {
                    PostMessageA(window, WM_COMMAND, IDCANCEL, 0);
                } else {
                    PostMessageA(window, WM_CLOSE, 0, 0);
                }
            }
            Sleep(200);
        }
    });
    modal();
    modal_done.store(true);
    driver.join();
}

INT_PTR gui_run_dialog(HMODULE module, int template_id, HWND owner, DLGPROC proc,
                       const std::function<void(HWND dialog)> &script) {
    DWORD main_thread = GetCurrentThreadId();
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
            m.any_owner = false;
            HWND dialog = nullptr;
            for (int waited = 0; dialog == nullptr && !ended.load() && waited < GUI_WAIT_MS; waited += GUI_POLL_MS) {
                dialog = gui_find_window(m, 0);
                if (dialog == nullptr) Sleep(GUI_POLL_MS);
            }
            if (dialog != nullptr) script(dialog);
        });
    return result;
}
