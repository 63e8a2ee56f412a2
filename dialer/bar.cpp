// The bar window: buttons, clock and light timer, heartbeat and mail poll, banner click, hang-up.
#include "state.h"

#include <shellapi.h>

#include "bar_logic.h"
#include "bar_paint.h"
#include "bvres_ids.h"
#include "dock_logic.h"

static HMENU control_id(int id) {
    return reinterpret_cast<HMENU>(static_cast<INT_PTR>(id));
}

void layout_bar(HWND bar) {
    RECT client;
    GetClientRect(bar, &client);
    const bar_rect banner = banner_rect_for(client.right - client.left);
    dialer_state.banner_rect = RECT{banner.left, banner.top, banner.right, banner.bottom};
    for (int i = 0; i < BAR_BUTTON_COUNT; ++i) {
        const bar_rect place = button_rect(i, banner.left);
        MoveWindow(GetDlgItem(bar, bar_buttons[i].id), place.left, place.top,
                   place.right - place.left, place.bottom - place.top, TRUE);
    }
}

void update_mail_caption(HWND bar) {
    char caption[BAR_CAPTION_CAPACITY];
    format_mail_caption(caption, sizeof caption, dialer_state.session.inbox_unread);
    SetDlgItemTextA(bar, IDC_BAR_MAIL, caption);
}

static LRESULT on_create(HWND bar) {
    HGDIOBJ font = GetStockObject(DEFAULT_GUI_FONT);
    for (const bar_button_row &row : bar_buttons) {
        HWND button = CreateWindowExA(0, "BUTTON", row.caption, WS_CHILD | WS_VISIBLE, 0, 0, 50, 22,
                                      bar, control_id(row.id), dialer_state.instance, nullptr);
        SendMessageA(button, WM_SETFONT, reinterpret_cast<WPARAM>(font), TRUE);
    }
    update_mail_caption(bar);
    dialer_state.service_unread = dialer_state.session.inbox_unread;
    dialer_state.connect_tick = GetTickCount();
    SetTimer(bar, BAR_TIMER_TICK, BAR_TIMER_TICK_MS, nullptr);
    SetTimer(bar, BAR_TIMER_POLL, BAR_TIMER_POLL_MS, nullptr);
    apply_dock_mode(bar);
    layout_bar(bar);
    return 0;
}

// Timers stop and the strip goes back to the shell before the session is hung up.
static LRESULT on_destroy(HWND bar) {
    KillTimer(bar, BAR_TIMER_TICK);
    KillTimer(bar, BAR_TIMER_POLL);
    remove_app_bar(bar);
    bv_dial_hangup(dialer_state.config.host, &dialer_state.session);
    PostQuitMessage(0);
    return 0;
}

static LRESULT on_size(HWND bar) {
    layout_bar(bar);
    InvalidateRect(bar, nullptr, TRUE);
    return 0;
}

static LRESULT on_paint(HWND bar) {
    paint_bar(bar);
    return 0;
}

static void press_dock(HWND bar) {
    dialer_state.config.dock_mode = next_dock_mode(dialer_state.config.dock_mode);
    bv_config_save(&dialer_state.config);
    apply_dock_mode(bar);
    layout_bar(bar);
    InvalidateRect(bar, nullptr, TRUE);
}

static LRESULT on_command(HWND bar, WPARAM wparam) {
    const int id = LOWORD(wparam);
    switch (id) {
    case IDC_BAR_BREVANE: open_portal_page("/"); break;
    case IDC_BAR_MAIL:
        DialogBoxParamA(dialer_state.res_module, MAKEINTRESOURCEA(IDD_MAIL), bar, inbox_dialog_proc,
                        0);
        update_mail_caption(bar);
        break;
    case IDC_BAR_ZONE:
    case IDC_BAR_GAMESPY:
    case IDC_BAR_MYSPACE:
    case IDC_BAR_CHAT:
    case IDC_BAR_NETMTG: open_url(partner_for(id)); break;
    case IDC_BAR_NEXT_AD:
        dialer_state.ad_index = next_ad_index(dialer_state.ad_index);
        InvalidateRect(bar, &dialer_state.banner_rect, FALSE);
        break;
    case IDC_BAR_DOCK: press_dock(bar); break;
    case IDC_BAR_HANG_UP: DestroyWindow(bar); break;
    default: break;
    }
    return 0;
}

// The poll lists into its own slots, so an open inbox keeps opening what its lines show; it
// changes only the count and the caption. A heartbeat that got no answer skips the list call, so
// a dead service costs one bounded exchange per poll and leaves count and caption as they were.
static void poll_service(HWND bar) {
    dialer_state.ad_index = next_ad_index(dialer_state.ad_index);
    const int answered = bv_dial_heartbeat(dialer_state.config.host, &dialer_state.session,
                                           BAR_HEARTBEAT_RX, BAR_HEARTBEAT_TX);
    int unread = dialer_state.session.inbox_unread;
    if (answered) {
        bv_mail_item polled[BAR_POLL_SLOTS];
        bv_fetch_mail_list(dialer_state.config.host, &dialer_state.session, polled, BAR_POLL_SLOTS,
                           &unread);
    }
    const poll_decision decision = decide_poll(dialer_state.session.inbox_unread,
                                               dialer_state.service_unread, answered, unread);
    if (decision.play_new_mail) {
        play_sound(IDS_SND_NEWMAIL);
    }
    dialer_state.session.inbox_unread = decision.unread;
    dialer_state.service_unread = decision.service_unread;
    update_mail_caption(bar);
    InvalidateRect(bar, nullptr, FALSE);
}

static LRESULT on_timer(HWND bar, WPARAM timer_id) {
    if (timer_id == BAR_TIMER_TICK) {
        dialer_state.light_phase = next_light_phase(dialer_state.light_phase);
        // Only what the tick changes, the clock and the lights, drawn at once.
        paint_tick(bar);
    } else if (timer_id == BAR_TIMER_POLL) {
        poll_service(bar);
    }
    return 0;
}

// Windows may end the process once this returns: hang up now, through the bar's own destruction.
static LRESULT on_end_session(HWND bar, WPARAM ending) {
    if (ending) DestroyWindow(bar);
    return 0;
}

static LRESULT on_lbuttonup(LPARAM lparam) {
    const int x = static_cast<short>(LOWORD(lparam));
    const int y = static_cast<short>(HIWORD(lparam));
    const RECT &r = dialer_state.banner_rect;
    if (banner_hit(bar_rect{r.left, r.top, r.right, r.bottom}, x, y)) {
        open_url(sponsor_for(dialer_state.ad_index));
    }
    return 0;
}

static LRESULT on_appbar_notify(HWND bar, WPARAM notification) {
    if (notification == ABN_POSCHANGED) {
        apply_dock_mode(bar);
    }
    return 0;
}

LRESULT CALLBACK bar_wnd_proc(HWND bar, UINT message, WPARAM wparam, LPARAM lparam) {
    switch (message) {
    case WM_CREATE: return on_create(bar);
    case WM_DESTROY: return on_destroy(bar);
    case WM_SIZE: return on_size(bar);
    case WM_PAINT: return on_paint(bar);
    case WM_COMMAND: return on_command(bar, wparam);
    case WM_TIMER: return on_timer(bar, wparam);
    case WM_LBUTTONUP: return on_lbuttonup(lparam);
    case WM_APPBAR_NOTIFY: return on_appbar_notify(bar, wparam);
    case WM_ENDSESSION: return on_end_session(bar, wparam);
    default: return DefWindowProcA(bar, message, wparam, lparam);
    }
}
