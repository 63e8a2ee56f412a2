// The inbox and compose dialogs over the service's mail API.
#include <windows.h>

#include "bvres_ids.h"
#include "mail_logic.h"
#include "state.h"

// Runs two modal dialogs, an inbox with a message pane and a compose form, whose procedures route
// set-up and button messages to small handlers. refresh_inbox copies the service's list into
// dialer_state.mail_items and adds one row per slot, so a selected row's index is also the slot
// whose body on_mail_list fetches. Compose opens over the inbox, which is refreshed once it
// closes. Handlers return TRUE for a message they dealt with and FALSE to leave it to the dialog
// manager.
void refresh_inbox(HWND dialog) {
    SendDlgItemMessageA(dialog, IDC_MAIL_LIST, LB_RESETCONTENT, 0, 0);
    // Starts at 0 so the value stored below is defined even if the call leaves it unwritten.
    int unread = 0;
    int count = bv_fetch_mail_list(dialer_state.config.host, &dialer_state.session,
                                   dialer_state.mail_items, BV_MAIL_SLOTS, &unread);
    // The count indexes our own array: keep it inside it whatever the library returned.
    if (count < 0) count = 0;
    // A negative count has become 0 above and ends in the placeholder row; one of BV_MAIL_SLOTS +
    // 3 becomes BV_MAIL_SLOTS here.
    if (count > BV_MAIL_SLOTS) count = BV_MAIL_SLOTS;
    dialer_state.mail_count = count;
    // Overwritten on each refresh, unlike service_unread: after 3 unread, a result of 0 and 0 sets
    // this to 0 but leaves service_unread at 3.
    dialer_state.session.inbox_unread = unread;
    // A listed message or a count proves the service answered; 0 and 0 may be a failure.
    if (list_answered(count, unread)) dialer_state.service_unread = unread;
    // Rows must stay in slot order; a list box that sorted them would make a click open a
    // different message.
    for (int i = 0; i < count; ++i) {
        char line[BV_MAIL_LINE_CAP];
        format_mail_line(line, sizeof line, &dialer_state.mail_items[i]);
        SendDlgItemMessageA(dialog, IDC_MAIL_LIST, LB_ADDSTRING, 0, reinterpret_cast<LPARAM>(line));
    }
    // The placeholder is an ordinary row that can be clicked, but with mail_count 0 its index 0
    // fails mail_selection_valid, so nothing is fetched.
    if (count == 0) {
        SendDlgItemMessageA(dialog, IDC_MAIL_LIST, LB_ADDSTRING, 0,
                            reinterpret_cast<LPARAM>(inbox_placeholder_line));
    }
    // The message shown before may no longer be listed, so the pane goes back to its prompt.
    SetDlgItemTextA(dialog, IDC_MAIL_VIEW, inbox_view_prompt);
}

// The list is fetched before the dialog first appears, so a slow service delays its opening. TRUE
// lets the dialog manager set the initial focus.
static INT_PTR on_inbox_init(HWND dialog) {
    refresh_inbox(dialog);
    return TRUE;
}

static INT_PTR on_mail_list(HWND dialog, WORD notification) {
    if (notification != LBN_SELCHANGE) return FALSE;
    int index = static_cast<int>(SendDlgItemMessageA(dialog, IDC_MAIL_LIST, LB_GETCURSEL, 0, 0));
    // With no selection LB_GETCURSEL gives LB_ERR, which is -1 and is turned away here before it
    // can index the array.
    if (!mail_selection_valid(index, dialer_state.mail_count)) return TRUE;
    bv_mail_item &item = dialer_state.mail_items[index];
    char body[BV_MAIL_BODY_CAP];
    // On failure the pane keeps its text and the message stays unread.
    if (!bv_fetch_mail_body(dialer_state.config.host, &dialer_state.session, item.id, body,
                            sizeof body)) {
        return TRUE;
    }
    // Larger than body because each bare line feed grows to CR LF, the only break an edit control
    // shows. A full body of 8191 characters with up to 4095 bare line feeds still fits whole.
    char view[BV_MAIL_VIEW_CAP];
    convert_line_ends(body, view, sizeof view);
    SetDlgItemTextA(dialog, IDC_MAIL_VIEW, view);
    // Only our copy is marked; the line keeps "NEW" until the next refresh asks the service.
    item.is_read = 1;
    return TRUE;
}

static INT_PTR on_refresh(HWND dialog) {
    refresh_inbox(dialog);
    return TRUE;
}

// The call returns only when the compose dialog has closed. Its result is ignored, so the inbox is
// fetched again after Cancel as well as after a send.
static INT_PTR on_compose(HWND dialog) {
    DialogBoxParamA(dialer_state.res_module, MAKEINTRESOURCEA(IDD_COMPOSE), dialog,
                    compose_dialog_proc, 0);
    refresh_inbox(dialog);
    return TRUE;
}

static INT_PTR on_web_mail() {
    open_portal_page("/mail");
    return TRUE;
}

// Serves both dialogs. Esc and the close box also arrive as IDCANCEL, so they take this path too.
static INT_PTR on_cancel(HWND dialog) {
    EndDialog(dialog, IDCANCEL);
    return TRUE;
}

// The low word names the control and the high word its notification; only the list needs the
// second, since it reports more than selection changes.
static INT_PTR on_inbox_command(HWND dialog, WPARAM wparam) {
    switch (LOWORD(wparam)) {
    case IDC_MAIL_LIST: return on_mail_list(dialog, HIWORD(wparam));
    case IDC_MAIL_REFRESH: return on_refresh(dialog);
    case IDC_MAIL_COMPOSE: return on_compose(dialog);
    case IDC_WEB_MAIL: return on_web_mail();
    case IDCANCEL: return on_cancel(dialog);
    default: return FALSE;
    }
}

INT_PTR CALLBACK inbox_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: return on_inbox_init(dialog);
    case WM_COMMAND: return on_inbox_command(dialog, wparam);
    default: return FALSE;
    }
}

static INT_PTR on_compose_init(HWND dialog) {
    // Typing stops at what the send buffers hold, so no text is cut silently at Send.
    limit_text(dialog, IDC_MAIL_TO, BV_COMPOSE_TO_CAP);
    // limit_text takes the buffer size and keeps one byte for the terminator: 192 here allows 191
    // typed characters.
    limit_text(dialog, IDC_MAIL_SUBJECT, BV_COMPOSE_SUBJECT_CAP);
    limit_text(dialog, IDC_MAIL_BODY, BV_COMPOSE_TEXT_CAP);
    SetDlgItemTextA(dialog, IDC_MAIL_TO, compose_default_recipient);
    SetDlgItemTextA(dialog, IDC_MAIL_SUBJECT, compose_default_subject);
    return TRUE;
}

// Closes the dialog only after a successful send. A missing recipient or a failure leaves it open
// with the typed text intact, so the member can try again.
static INT_PTR on_send(HWND dialog) {
    char to[BV_COMPOSE_TO_CAP];
    char subject[BV_COMPOSE_SUBJECT_CAP];
    char text[BV_COMPOSE_TEXT_CAP];
    GetDlgItemTextA(dialog, IDC_MAIL_TO, to, sizeof to);
    GetDlgItemTextA(dialog, IDC_MAIL_SUBJECT, subject, sizeof subject);
    GetDlgItemTextA(dialog, IDC_MAIL_BODY, text, sizeof text);
    if (to[0] == '\0') {
        MessageBoxA(dialog, compose_recipient_warning, mail_caption, MB_ICONWARNING);
        return TRUE;
    }
    // Starts empty so that send_failure_text falls back to its fixed text if the library gives no
    // reason.
    char error[BV_COMPOSE_ERROR_CAP] = "";
    if (bv_send_mail(dialer_state.config.host, &dialer_state.session, to, subject, text, error,
                     sizeof error)) {
        MessageBoxA(dialog, compose_sent_text, mail_caption, MB_ICONINFORMATION);
        EndDialog(dialog, IDOK);
        return TRUE;
    }
    MessageBoxA(dialog, send_failure_text(error), mail_caption, MB_ICONERROR);
    return TRUE;
}

static INT_PTR on_compose_command(HWND dialog, WPARAM wparam) {
    switch (LOWORD(wparam)) {
    case IDC_SEND: return on_send(dialog);
    case IDCANCEL: return on_cancel(dialog);
    default: return FALSE;
    }
}

INT_PTR CALLBACK compose_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM) {
    switch (message) {
    case WM_INITDIALOG: return on_compose_init(dialog);
    case WM_COMMAND: return on_compose_command(dialog, wparam);
    default: return FALSE;
    }
}
