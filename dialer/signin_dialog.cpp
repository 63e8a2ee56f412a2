// The sign-in dialog: settings, sign-in and dial, the sign-up page and the four-port diagnostics.
#include <windows.h>

#include "bvres_ids.h"
#include "signin_logic.h"
#include "state.h"

// Fills the sign-in form from dialer_state.config and, on Connect, reads it back, saves it, signs
// in and then dials. config() returns a reference to the shared settings, so handlers write the
// typed values straight into them. Sign-up and diagnostics take over just the typed host and save
// nothing. The dialog ends with IDOK only when both sign-in and dial have succeeded, which is what
// lets the bar start; a failure leaves it open for another try.
static bv_config &config() {
    return dialer_state.config;
}

static void set_status(HWND dialog, const char *text) {
    SetDlgItemTextA(dialog, IDC_STATUS, text);
}

// Gives the 1 or 0 that the settings store; an indeterminate box counts as 0.
static int checked(HWND dialog, int id) {
    return IsDlgButtonChecked(dialog, id) == BST_CHECKED ? 1 : 0;
}

// Changes the settings in memory only, so Sign-up and Diagnostics use the host now in the box
// while the other fields keep their earlier values.
static void read_host(HWND dialog) {
    GetDlgItemTextA(dialog, IDC_HOST, config().host, sizeof config().host);
}

static INT_PTR on_init_dialog(HWND dialog) {
    if (dialer_state.app_icon != NULL) {
        SendMessageA(dialog, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(dialer_state.app_icon));
        SendMessageA(dialog, WM_SETICON, ICON_SMALL,
                     reinterpret_cast<LPARAM>(dialer_state.app_icon));
    }
    // Typing stops at what the settings fields hold, so nothing typed is cut at Connect.
    limit_text(dialog, IDC_MEMBER_ID, static_cast<int>(sizeof config().member_id));
    limit_text(dialog, IDC_PASSWORD, static_cast<int>(sizeof config().password));
    limit_text(dialog, IDC_HOST, static_cast<int>(sizeof config().host));
    SetDlgItemTextA(dialog, IDC_MEMBER_ID, config().member_id);
    SetDlgItemTextA(dialog, IDC_PASSWORD, config().password);
    SetDlgItemTextA(dialog, IDC_HOST, config().host);
    CheckDlgButton(dialog, IDC_REMEMBER_PW,
                   config().remember_pw != 0 ? BST_CHECKED : BST_UNCHECKED);
    CheckDlgButton(dialog, IDC_MUTE, config().mute_modem != 0 ? BST_CHECKED : BST_UNCHECKED);
    // Whole rows go into the box, description included; read_fields cuts the chosen one down to
    // its number.
    for (const char *row : access_numbers) {
        SendDlgItemMessageA(dialog, IDC_ACCESS_NUMBER, CB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(row));
    }
    // Always the first row: the saved number is deliberately not preselected.
    SendDlgItemMessageA(dialog, IDC_ACCESS_NUMBER, CB_SETCURSEL, 0, 0);
    return TRUE;
}

// Reads every field into the settings, as Connect stores them.
static void read_fields(HWND dialog) {
    GetDlgItemTextA(dialog, IDC_MEMBER_ID, config().member_id, sizeof config().member_id);
    GetDlgItemTextA(dialog, IDC_PASSWORD, config().password, sizeof config().password);
    read_host(dialog);
    char access[BV_ACCESS_TEXT_CAP];
    GetDlgItemTextA(dialog, IDC_ACCESS_NUMBER, access, sizeof access);
    // "212-555-0199 (New York, NY - 56K V.90)" is stored as "212-555-0199", and an empty box as
    // the default number.
    cut_access_number(access, config().pop_number, sizeof config().pop_number);
    config().remember_pw = checked(dialog, IDC_REMEMBER_PW);
    config().mute_modem = checked(dialog, IDC_MUTE);
}

// Shows the error twice because the status line outlasts the message box. The TRUE is for
// on_connect to return directly: the command is handled and the dialog stays open.
static INT_PTR fail(HWND dialog, const char *error, const char *caption) {
    set_status(dialog, error);
    MessageBoxA(dialog, error, caption, MB_ICONERROR);
    return TRUE;
}

static INT_PTR on_connect(HWND dialog) {
    read_fields(dialog);
    // Stored before any network call, so the typed settings survive a failed sign-in.
    bv_config_save(&config());
    set_status(dialog, signin_dialing_text);
    // Plays in the background while the sign-in runs. The mute box was read just above, so a
    // change to it already counts for this sound.
    play_sound(IDS_SND_DIAL);
    // Starts empty so fail always gets a terminated string, even if the library writes no text.
    char error[BV_SIGNIN_ERROR_CAP] = "";
    bv_session *session = &dialer_state.session;
    if (!bv_login(config().host, config().member_id, config().password, session, error,
                  sizeof error)) {
        return fail(dialog, error, signin_failed_caption);
    }
    // Uses the session record that bv_login was given, so the sign-in comes first. modem_name has
    // no control here and keeps its loaded value. After a failed dial, the next Connect starts
    // again with the sign-in.
    if (!bv_dial_connect(config().host, config().pop_number, config().modem_name, session, error,
                         sizeof error)) {
        return fail(dialog, error, dial_failed_caption);
    }
    play_sound(IDS_SND_CONNECT);
    EndDialog(dialog, IDOK);
    return TRUE;
}

static INT_PTR on_signup(HWND dialog) {
    read_host(dialog);
    open_portal_page("/signup");
    return TRUE;
}

static INT_PTR on_diagnostics(HWND dialog) {
    read_host(dialog);
    set_status(dialog, signin_probing_text);
    // Zeroed so that a check the probe leaves unfilled reads as failed, with an empty text, in the
    // report.
    bv_diag_result result = {};
    bv_probe_diagnostics(config().host, &result);
    char report[BV_DIAG_REPORT_CAP];
    format_diag_report(report, sizeof report, config().host, &result);
    // Set before the message box, which blocks, so the summary is in place behind the report and
    // remains after it closes.
    set_status(dialog, diag_status_text(&result));
    MessageBoxA(dialog, report, diagnostics_caption, MB_ICONINFORMATION);
    return TRUE;
}

// Saves nothing itself, but settings stored by an earlier failed Connect stay stored.
static INT_PTR on_cancel(HWND dialog) {
    EndDialog(dialog, IDCANCEL);
    return TRUE;
}

// Other controls' notifications, such as those of the edit fields while typing, fall to the
// default and are left unhandled.
static INT_PTR on_command(HWND dialog, WPARAM wparam) {
    switch (LOWORD(wparam)) {
    case IDC_CONNECT: return on_connect(dialog);
    case IDC_SIGNUP: return on_signup(dialog);
    case IDC_DIAGNOSTICS: return on_diagnostics(dialog);
    case IDCANCEL: return on_cancel(dialog);
    default: return FALSE;
    }
}

INT_PTR CALLBACK signin_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: return on_init_dialog(dialog);
    case WM_COMMAND: return on_command(dialog, wparam);
    default: return FALSE;
    }
}
