// GUI test harness: message boxes, their caption, text and icon.
#include "harness.h"

#include <cstdlib>
#include <cstring>

// Tells message boxes from other dialogs and reads their caption, text and icon. One walk over the
// child windows fills a box_scan, which serves both the test for a message box and the reading of
// it. An icon in this process is identified by its handle or bitmaps; for another process's box,
// the pixels on screen are compared with the system icons drawn on the same background. Waiting
// repeats the window search until a dialog passes the test, and dismissing posts a command and
// waits for the window to go.
struct box_scan {
    bool has_input = false;
    HWND text = nullptr;
    HWND icon = nullptr;
};

static BOOL CALLBACK scan_child(HWND child, LPARAM param) {
    box_scan *scan = reinterpret_cast<box_scan *>(param);
    std::string name = gui_class_name(child);
    if (name == "Edit" || name == "ComboBox" || name == "ListBox") scan->has_input = true;
    if (name != "Static") return TRUE;
    // The static type is a number in the low bits, not a set of flags: SS_ICON is 3 and shares
    // bits with SS_CENTER (1) and SS_RIGHT (2), so the field is masked and compared whole.
    if ((GetWindowLongA(child, GWL_STYLE) & SS_TYPEMASK) == SS_ICON) {
        scan->icon = child;
    } else if (scan->text == nullptr || GetDlgCtrlID(child) == 0xFFFF) {
        // The message text is the static with id 0xFFFF; any other static is a fallback.
        if (!gui_stored_text(child).empty()) scan->text = child;
    }
    return TRUE;
}

bool gui_is_message_box(HWND window) {
    // All standard dialogs share this class, so the children have to decide.
    if (gui_class_name(window) != "#32770") return false;
    box_scan scan;
    EnumChildWindows(window, scan_child, reinterpret_cast<LPARAM>(&scan));
    return !scan.has_input && scan.text != nullptr;
}

// Same image: the colour and mask bitmaps of both icons hold the same bits.
static bool same_bits(HBITMAP a, HBITMAP b) {
    // A monochrome icon has no colour bitmap. Two missing bitmaps count as equal, one missing as
    // different.
    if (a == nullptr || b == nullptr) return a == b;
    BITMAP ba, bb;
    if (!GetObjectA(a, sizeof ba, &ba) || !GetObjectA(b, sizeof bb, &bb)) return false;
    if (ba.bmWidth != bb.bmWidth || ba.bmHeight != bb.bmHeight) return false;
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = ba.bmWidth;
    info.bmiHeader.biHeight = ba.bmHeight;
    info.bmiHeader.biPlanes = 1;
    // Reading both at 32 bits makes bitmaps of different depths comparable and leaves no padding
    // between rows: 32x32 gives exactly 1024 entries.
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    std::vector<DWORD> pa(static_cast<size_t>(ba.bmWidth) * ba.bmHeight), pb(pa.size());
    HDC dc = GetDC(nullptr);
    // GetDIBits may write to the header it is given, so the second call gets its own copy.
    BITMAPINFO ib = info;
    bool ok = GetDIBits(dc, a, 0, ba.bmHeight, pa.data(), &info, DIB_RGB_COLORS) != 0 &&
              GetDIBits(dc, b, 0, bb.bmHeight, pb.data(), &ib, DIB_RGB_COLORS) != 0 && pa == pb;
    ReleaseDC(nullptr, dc);
    return ok;
}

// Different handles can hold the same picture, so the bitmaps decide. GetIconInfo creates new
// bitmaps that the caller owns; those of both icons are deleted here, or each comparison would
// leak GDI objects.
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

struct known_icon {
    LPCSTR id;
    gui_icon icon;
};

static const known_icon known_icons[] = {{IDI_INFORMATION, gui_icon::information},
                                         {IDI_WARNING, gui_icon::warning},
                                         {IDI_ERROR, gui_icon::error},
                                         {IDI_QUESTION, gui_icon::question}};

std::vector<DWORD> gui_grab(HDC source, int x, int y, int width, int height) {
    std::vector<DWORD> pixels(static_cast<size_t>(width) * height);
    BITMAPINFO info = {};
    info.bmiHeader.biSize = sizeof info.bmiHeader;
    info.bmiHeader.biWidth = width;
    // A negative height stores the rows from the top down, so the pixel at (x, y) is entry y *
    // width + x and entry 0 is the top left corner.
    info.bmiHeader.biHeight = -height;
    info.bmiHeader.biPlanes = 1;
    info.bmiHeader.biBitCount = 32;
    info.bmiHeader.biCompression = BI_RGB;
    void *bits = nullptr;
    HBITMAP dib = CreateDIBSection(source, &info, DIB_RGB_COLORS, &bits, nullptr, 0);
    if (dib == nullptr) return pixels;
    HDC memory = CreateCompatibleDC(source);
    HGDIOBJ old = SelectObject(memory, dib);
    BitBlt(memory, 0, 0, width, height, source, x, y, SRCCOPY);
    // GDI may batch drawing. The copy has to be finished before the bits are read directly from
    // memory.
    GdiFlush();
    memcpy(pixels.data(), bits, pixels.size() * sizeof(DWORD));
    // A bitmap still selected into a device context cannot be deleted, so the old one goes back
    // first.
    SelectObject(memory, old);
    DeleteDC(memory);
    DeleteObject(dib);
    return pixels;
}

// Adds up the distances of the three colour bytes and ignores the top byte, which carries no
// colour. For example 0x00102030 against 0x00122F30 gives 0 + 15 + 2 = 17.
static long difference(const std::vector<DWORD> &a, const std::vector<DWORD> &b) {
    long sum = 0;
    for (size_t i = 0; i < a.size() && i < b.size(); ++i) {
        for (int shift = 0; shift < 24; shift += 8) {
            sum += labs(static_cast<long>((a[i] >> shift) & 0xFF) -
                        static_cast<long>((b[i] >> shift) & 0xFF));
        }
    }
    return sum;
}

// Another process's icon handle means nothing here: compare what the screen shows in the icon
// control with each known icon drawn on the same background, and take the closest.
static gui_icon icon_on_screen(HWND icon_static) {
    RECT r;
    GetWindowRect(icon_static, &r);
    int width = r.right - r.left;
    int height = r.bottom - r.top;
    // An empty area would leave shown without the first pixel that is read below.
    if (width <= 0 || height <= 0) return gui_icon::other;
    // The grab copies the screen, so the control has to be painted first, and whatever covers it
    // would be copied instead.
    RedrawWindow(icon_static, nullptr, nullptr, RDW_INVALIDATE | RDW_UPDATENOW);
    gui_sync(icon_static);
    HDC screen = GetDC(nullptr);
    std::vector<DWORD> shown = gui_grab(screen, r.left, r.top, width, height);
    gui_icon best = gui_icon::other;
    long best_difference = -1;
    // A match must be far closer than an empty control would be.
    long blank_difference = difference(shown, std::vector<DWORD>(shown.size(), shown[0]));
    for (const known_icon &k : known_icons) {
        HDC memory = CreateCompatibleDC(screen);
        // Made from the screen's context, because a fresh memory context holds a monochrome bitmap
        // and would yield a canvas without colour.
        HBITMAP canvas = CreateCompatibleBitmap(screen, width, height);
        HGDIOBJ old = SelectObject(memory, canvas);
        HBRUSH background =
            CreateSolidBrush(RGB(shown[0] >> 16 & 0xFF, shown[0] >> 8 & 0xFF, shown[0] & 0xFF));
        RECT all = {0, 0, width, height};
        FillRect(memory, &all, background);
        DeleteObject(background);
        DrawIconEx(memory, 0, 0, LoadIconA(nullptr, k.id), 0, 0, 0, nullptr,
                   DI_NORMAL | DI_DEFAULTSIZE);
        long d = difference(shown, gui_grab(memory, 0, 0, width, height));
        SelectObject(memory, old);
        DeleteObject(canvas);
        DeleteDC(memory);
        if (best_difference < 0 || d < best_difference) {
            best_difference = d;
            best = k.icon;
        }
    }
    ReleaseDC(nullptr, screen);
    // blank_difference measures the shown pixels against plain background. If it is 40000, the
    // best icon must differ by less than 10000. An empty control gives 0, which no icon can beat,
    // so the answer is other.
    return best_difference * 4 < blank_difference ? best : gui_icon::other;
}

static gui_icon icon_of(HWND icon_static) {
    if (icon_static == nullptr) return gui_icon::none;
    DWORD_PTR handle = 0;
    SendMessageTimeoutA(icon_static, STM_GETICON, 0, 0, SMTO_NORMAL, GUI_SEND_MS, &handle);
    HICON shown = reinterpret_cast<HICON>(handle);
    if (shown == nullptr) return gui_icon::none;
    DWORD process = 0;
    GetWindowThreadProcessId(icon_static, &process);
    // Only a handle from this process can be compared directly, so the owning process is checked
    // before the loop.
    if (process != GetCurrentProcessId()) return icon_on_screen(icon_static);
    for (const known_icon &k : known_icons) {
        if (same_icon(shown, LoadIconA(nullptr, k.id))) return k.icon;
    }
    return gui_icon::other;
}

// Does not check that window is a message box; callers test that first with gui_is_message_box. A
// missing text gives an empty string and a missing icon gives none.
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
    // any_owner stays true, so a null owner accepts every box while a set owner is still demanded.
    m.owner = owner;
    for (int waited = 0;; waited += GUI_POLL_MS) {
        // Ordinary dialogs match the same class, so every match is tested; stopping at the first
        // could miss a box behind another dialog.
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
    // The command is only posted, so success is judged by the window being gone; after GUI_WAIT_MS
    // the answer is false.
    return gui_wait_gone(box);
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
