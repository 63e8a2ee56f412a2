// The dialog templates of bvres.dll created for real: control kinds, layout, tab order, and their
// pictures.
#include <gtest/gtest.h>
#include <windows.h>

#include <ostream>
#include <string>
#include <vector>

#include "bvres_ids.h"
#include "module_path.h"

namespace {

// What one control must be: its window class, style bits it must have and must not have, and for
// buttons, combo boxes and statics the kind held in the style's low bits.
struct control_expect {
    int id;
    const char *window_class;
    // These bits must all be set; one missing fails the test.
    LONG need;
    // None of these bits may be set. This guards against a style that would change the behaviour
    // unseen, such as a password field turned multi-line.
    LONG forbid;
    // The kind is a number, not a set of flags: BS_AUTOCHECKBOX is 3 and includes the bit of
    // BS_DEFPUSHBUTTON, which is 1. It is therefore compared whole under this mask, and a mask of
    // 0 skips the comparison.
    LONG kind_mask;
    LONG kind;
};

// For edits and list boxes, whose styles are separate flags and are covered by need and forbid.
const LONG no_kind = 0;

// Controls are looked up by id, so the order of rows is free. Forbidding CBS_SORT keeps the access
// numbers in the order they are added, and the status text must not be a tab stop, which is why
// signin_tabs leaves it out.
const control_expect signin_controls[] = {
    {IDC_MEMBER_ID, "Edit", WS_TABSTOP, ES_PASSWORD | ES_MULTILINE | ES_READONLY, no_kind, 0},
    {IDC_PASSWORD, "Edit", WS_TABSTOP | ES_PASSWORD, ES_MULTILINE | ES_READONLY, no_kind, 0},
    {IDC_ACCESS_NUMBER, "ComboBox", WS_TABSTOP, CBS_SORT, 0x3, CBS_DROPDOWNLIST},
    {IDC_HOST, "Edit", WS_TABSTOP, ES_PASSWORD | ES_MULTILINE | ES_READONLY, no_kind, 0},
    {IDC_MUTE, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_AUTOCHECKBOX},
    {IDC_REMEMBER_PW, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_AUTOCHECKBOX},
    {IDC_CONNECT, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_DEFPUSHBUTTON},
    {IDC_SIGNUP, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_PUSHBUTTON},
    {IDC_DIAGNOSTICS, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_PUSHBUTTON},
    {IDC_STATUS, "Static", 0, WS_TABSTOP, SS_TYPEMASK, SS_LEFT},
    {IDCANCEL, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_PUSHBUTTON},
};

// The forbidden list styles keep the list to one selected line at a time, in the order the lines
// are added. The message view is read-only but remains a tab stop, so it can be scrolled from the
// keyboard.
const control_expect mail_controls[] = {
    // The list shows its scroll bar (and the WS_VSCROLL bit) only once the lines overflow.
    {IDC_MAIL_LIST, "ListBox", WS_TABSTOP | LBS_NOTIFY,
     LBS_SORT | LBS_MULTIPLESEL | LBS_EXTENDEDSEL | LBS_NOSEL, no_kind, 0},
    {IDC_MAIL_VIEW, "Edit", WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_READONLY, ES_PASSWORD,
     no_kind, 0},
    {IDC_MAIL_REFRESH, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_PUSHBUTTON},
    {IDC_MAIL_COMPOSE, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_PUSHBUTTON},
    {IDC_WEB_MAIL, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_PUSHBUTTON},
    {IDCANCEL, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_PUSHBUTTON},
};

// ES_WANTRETURN makes Enter start a new line in the body instead of pressing the dialog's default
// button. The send button is accordingly expected to be a plain one.
const control_expect compose_controls[] = {
    {IDC_MAIL_TO, "Edit", WS_TABSTOP, ES_PASSWORD | ES_MULTILINE | ES_READONLY, no_kind, 0},
    {IDC_MAIL_SUBJECT, "Edit", WS_TABSTOP, ES_PASSWORD | ES_MULTILINE | ES_READONLY, no_kind, 0},
    {IDC_MAIL_BODY, "Edit", WS_TABSTOP | WS_VSCROLL | ES_MULTILINE | ES_WANTRETURN,
     ES_READONLY | ES_PASSWORD, no_kind, 0},
    {IDC_SEND, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_PUSHBUTTON},
    {IDCANCEL, "Button", WS_TABSTOP, 0, BS_TYPEMASK, BS_PUSHBUTTON},
};

// Here the order does matter: it is the exact sequence the Tab key must follow, and the last entry
// leads back to the first. A new control with WS_TABSTOP has to be added at its place here as well
// as in the table above.
const int signin_tabs[] = {IDC_MEMBER_ID,   IDC_PASSWORD, IDC_ACCESS_NUMBER, IDC_HOST,
                           IDC_REMEMBER_PW, IDC_MUTE,     IDC_CONNECT,       IDC_SIGNUP,
                           IDC_DIAGNOSTICS, IDCANCEL};
const int mail_tabs[] = {IDC_MAIL_LIST,    IDC_MAIL_VIEW, IDC_MAIL_REFRESH,
                         IDC_MAIL_COMPOSE, IDC_WEB_MAIL,  IDCANCEL};
const int compose_tabs[] = {IDC_MAIL_TO, IDC_MAIL_SUBJECT, IDC_MAIL_BODY, IDC_SEND, IDCANCEL};

// Gathers what the parameterised tests need to know about one dialog. The tables differ in length,
// so each is held as a pointer with its count; they are constants at namespace scope and outlive
// the tests.
struct dialog_expect {
    int id;
    const char *caption;
    const char *picture;  // file name of its picture under artifacts
    const control_expect *controls;
    size_t control_count;
    const int *tabs;
    size_t tab_count;
    // Upper limits in dialog units, which depend on the dialog's font; the size test converts them
    // to pixels through the dialog itself.
    int max_width_dlu, max_height_dlu;
};

// The picture names must keep the form "dialog_" plus a name plus ".bmp", because the test names
// are cut out of them.
const dialog_expect dialogs[] = {
    {IDD_SIGNIN, "Brevane Dovetrak 4.0 - Sign On", "dialog_signin.bmp", signin_controls,
     std::size(signin_controls), signin_tabs, std::size(signin_tabs), 300, 200},
    {IDD_MAIL, "Brevane Mail Center", "dialog_mail.bmp", mail_controls, std::size(mail_controls),
     mail_tabs, std::size(mail_tabs), 400, 300},
    {IDD_COMPOSE, "Write Mail", "dialog_compose.bmp", compose_controls, std::size(compose_controls),
     compose_tabs, std::size(compose_tabs), 400, 300},
};

// gtest finds this by argument-dependent lookup, so it has to stay in the namespace of
// dialog_expect. Without it, a failing test would print the raw bytes of the row.
void PrintTo(const dialog_expect &want, std::ostream *os) {
    *os << "dialog " << want.id;
}

// Handles no message, so the tests see the dialog as its template and the system's default
// handling make it.
INT_PTR CALLBACK quiet_proc(HWND, UINT, WPARAM, LPARAM) {
    return FALSE;
}

std::string class_of(HWND w) {
    // Starts empty, so a failed call gives an empty name that matches no class.
    char name[64] = "";
    GetClassNameA(w, name, sizeof name);
    return name;
}

// A group box shares the window class "Button" with push buttons and check boxes, so only the kind
// in its style tells it apart.
bool is_group_box(HWND w) {
    return class_of(w) == "Button" && (GetWindowLongA(w, GWL_STYLE) & BS_TYPEMASK) == BS_GROUPBOX;
}

RECT rect_in_dialog(HWND dialog, HWND child) {
    RECT r;
    GetWindowRect(child, &r);
    // Converts the rectangle's two corners from screen to client coordinates, treating the RECT as
    // an array of two points.
    MapWindowPoints(nullptr, dialog, reinterpret_cast<POINT *>(&r), 2);
    return r;
}

// Edges may coincide: a control flush with the border still counts as inside.
bool contains(const RECT &outer, const RECT &inner) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

void pump_messages() {
    MSG msg;
    // PeekMessage does not wait, so one pass could end before late paint messages arrive. Twenty
    // rounds with 10 ms pauses give the window at least 200 ms to finish drawing.
    for (int round = 0; round < 20; ++round) {
        while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) {
            TranslateMessage(&msg);
            DispatchMessageA(&msg);
        }
        Sleep(10);
    }
}

// The dialog's window as it is on screen, as a 24-bit .bmp; false when nothing but one colour came
// back.
bool save_picture(HWND dialog, const std::string &path) {
    RECT r;
    GetWindowRect(dialog, &r);
    const int w = r.right - r.left, h = r.bottom - r.top;
    // The window DC includes the caption and border, which is why the size comes from
    // GetWindowRect and not from the client area.
    HDC window_dc = GetWindowDC(dialog);
    HDC mem = CreateCompatibleDC(window_dc);
    HBITMAP bmp = CreateCompatibleBitmap(window_dc, w, h);
    HGDIOBJ old = SelectObject(mem, bmp);
    BitBlt(mem, 0, 0, w, h, window_dc, 0, 0, SRCCOPY);
    // GetDIBits requires that the bitmap is not selected into a device context, so it is taken out
    // before the pixels are read.
    SelectObject(mem, old);
    BITMAPINFOHEADER bi{};
    bi.biSize = sizeof bi;
    bi.biWidth = w;
    bi.biHeight = h;
    bi.biPlanes = 1;
    bi.biBitCount = 24;
    // Rows of a .bmp are padded to a multiple of four bytes: a width of 301 needs 903 bytes and
    // gets 904.
    const DWORD stride = (DWORD(w) * 3 + 3) & ~3u;
    std::vector<uint8_t> pixels(size_t(stride) * size_t(h));
    GetDIBits(mem, bmp, 0, UINT(h), pixels.data(), reinterpret_cast<BITMAPINFO *>(&bi),
              DIB_RGB_COLORS);
    DeleteObject(bmp);
    DeleteDC(mem);
    ReleaseDC(dialog, window_dc);
    BITMAPFILEHEADER fh{};
    // Stored low byte first, this gives the letters "BM".
    fh.bfType = 0x4D42;
    fh.bfOffBits = sizeof fh + sizeof bi;
    fh.bfSize = DWORD(fh.bfOffBits + pixels.size());
    HANDLE f = CreateFileA(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (f == INVALID_HANDLE_VALUE) return false;
    DWORD written = 0;
    WriteFile(f, &fh, sizeof fh, &written, nullptr);
    WriteFile(f, &bi, sizeof bi, &written, nullptr);
    WriteFile(f, pixels.data(), DWORD(pixels.size()), &written, nullptr);
    CloseHandle(f);
    for (size_t i = 3; i < pixels.size(); ++i)
        if (pixels[i] != pixels[i % 3]) return true;
    return false;
}

// Loads the resource library and creates the dialog of the current row from its template, anew for
// each test, so no test sees changes made by another.
class Dialogs : public ::testing::TestWithParam<dialog_expect> {
protected:
    void SetUp() override {
        module = LoadLibraryA("bvres.dll");
        ASSERT_NE(module, nullptr);
        // Creates a modeless dialog, so the call returns at once and the test can inspect the
        // window without a message loop.
        dialog =
            CreateDialogParamA(module, MAKEINTRESOURCEA(GetParam().id), nullptr, quiet_proc, 0);
        ASSERT_NE(dialog, nullptr)
            << "dialog " << GetParam().id << " not created (is DISPLAY set?)";
    }
    void TearDown() override {
        // TearDown runs even when SetUp stopped halfway, hence the two checks. The window goes
        // before the library that its template came from.
        if (dialog) DestroyWindow(dialog);
        if (module) FreeLibrary(module);
    }
    HMODULE module = nullptr;
    HWND dialog = nullptr;
};

TEST_P(Dialogs, CaptionFontAndSize) {
    const dialog_expect &want = GetParam();
    char caption[128] = "";
    GetWindowTextA(dialog, caption, sizeof caption);
    EXPECT_STREQ(caption, want.caption);
    // A dialog without a font of its own answers null here, which means the system font.
    HFONT font = reinterpret_cast<HFONT>(SendMessageA(dialog, WM_GETFONT, 0, 0));
    ASSERT_NE(font, nullptr);
    LOGFONTA lf{};
    GetObjectA(font, sizeof lf, &lf);
    EXPECT_STREQ(lf.lfFaceName, "MS Sans Serif");
    RECT limit{0, 0, want.max_width_dlu, want.max_height_dlu}, client;
    // Turns the limit from dialog units into pixels using this dialog's font. The client rectangle
    // starts at 0,0, so its right and bottom are the width and height to compare.
    MapDialogRect(dialog, &limit);
    GetClientRect(dialog, &client);
    EXPECT_LE(client.right, limit.right);
    EXPECT_LE(client.bottom, limit.bottom);
}

TEST_P(Dialogs, EveryControlHasItsKindAndStyle) {
    const dialog_expect &want = GetParam();
    for (size_t i = 0; i < want.control_count; ++i) {
        const control_expect &c = want.controls[i];
        HWND w = GetDlgItem(dialog, c.id);
        ASSERT_NE(w, nullptr) << "control " << c.id;
        EXPECT_STRCASEEQ(class_of(w).c_str(), c.window_class) << "control " << c.id;
        const LONG style = GetWindowLongA(w, GWL_STYLE);
        EXPECT_EQ(style & c.need, c.need) << "control " << c.id << " style " << std::hex << style;
        EXPECT_EQ(style & c.forbid, 0) << "control " << c.id << " style " << std::hex << style;
        if (c.kind_mask) {
            EXPECT_EQ(style & c.kind_mask, c.kind)
                << "control " << c.id << " style " << std::hex << style;
        }
    }
}

TEST_P(Dialogs, ControlsLieInsideAndApart) {
    RECT client;
    GetClientRect(dialog, &client);
    std::vector<HWND> children;
    // Walks the actual child windows instead of the expected table, so labels and group boxes,
    // which have no row there, are checked too.
    for (HWND w = GetWindow(dialog, GW_CHILD); w; w = GetWindow(w, GW_HWNDNEXT))
        children.push_back(w);
    ASSERT_GE(children.size(), GetParam().control_count);
    for (size_t a = 0; a < children.size(); ++a) {
        const RECT ra = rect_in_dialog(dialog, children[a]);
        EXPECT_TRUE(contains(client, ra))
            << "control " << GetDlgCtrlID(children[a]) << " leaves the dialog";
        for (size_t b = a + 1; b < children.size(); ++b) {
            const RECT rb = rect_in_dialog(dialog, children[b]);
            RECT overlap;
            // Rectangles that merely share an edge have an empty intersection and pass.
            if (!IntersectRect(&overlap, &ra, &rb)) continue;
            // A group box may hold controls whole; nothing else may touch.
            const bool held =
                (is_group_box(children[a]) && !is_group_box(children[b]) && contains(ra, rb)) ||
                (is_group_box(children[b]) && !is_group_box(children[a]) && contains(rb, ra));
            EXPECT_TRUE(held) << "controls " << GetDlgCtrlID(children[a]) << " and "
                              << GetDlgCtrlID(children[b]) << " overlap";
        }
    }
}

TEST_P(Dialogs, TabOrderRunsTopDownAndWraps) {
    const dialog_expect &want = GetParam();
    HWND first = GetDlgItem(dialog, want.tabs[0]);
    ASSERT_NE(first, nullptr);
    HWND at = first;
    // Takes one step more than there are stops after the first, and the remainder brings the last
    // one back to the start: with ten stops, step 10 expects entry 0. An unlisted tab stop would
    // shift the sequence and fail.
    for (size_t i = 1; i <= want.tab_count; ++i) {
        at = GetNextDlgTabItem(dialog, at, FALSE);
        ASSERT_NE(at, nullptr);
        EXPECT_EQ(GetDlgCtrlID(at), want.tabs[i % want.tab_count]) << "tab stop " << i;
    }
}

TEST_P(Dialogs, PictureForPeople) {
    // The picture is copied from the window on screen, so the dialog has to be shown and its paint
    // messages handled before it is saved.
    ShowWindow(dialog, SW_SHOWNORMAL);
    UpdateWindow(dialog);
    pump_messages();
    EXPECT_TRUE(save_picture(dialog, artifact_path(GetParam().picture)));
}

// Test names from the picture names: "dialog_signin.bmp" gives "signin".
std::string dialog_name(const ::testing::TestParamInfo<dialog_expect> &param) {
    const std::string picture = param.param.picture;
    // Drops the 7 characters of "dialog_" and the 4 of ".bmp", 11 together: 17 characters leave
    // the 6 of "signin".
    return picture.substr(7, picture.size() - 11);
}

INSTANTIATE_TEST_SUITE_P(Templates, Dialogs, ::testing::ValuesIn(dialogs), dialog_name);

// The style table checks how the button is drawn; this asks the dialog manager which button Enter
// presses. It is specific to one dialog, so it stands outside the parameterised fixture and does
// its own loading and clean-up.
TEST(SigninDialog, ConnectIsTheDefaultButton) {
    HMODULE module = LoadLibraryA("bvres.dll");
    ASSERT_NE(module, nullptr);
    HWND dialog = CreateDialogParamA(module, MAKEINTRESOURCEA(IDD_SIGNIN), nullptr, quiet_proc, 0);
    ASSERT_NE(dialog, nullptr);
    const LRESULT def = SendMessageA(dialog, DM_GETDEFID, 0, 0);
    // The high word says whether there is a default button at all; only then does the low word
    // hold its id.
    EXPECT_EQ(HIWORD(def), DC_HASDEFID);
    EXPECT_EQ(LOWORD(def), IDC_CONNECT);
    DestroyWindow(dialog);
    FreeLibrary(module);
}

}  // namespace
