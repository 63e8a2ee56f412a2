// The dialer's one process-wide state record and the functions its window files share.
#ifndef BVDIAL_STATE_H
#define BVDIAL_STATE_H

#include <windows.h>

#include "bvproto.h"

#define BV_MAIL_SLOTS 32
#define WM_APPBAR_NOTIFY (WM_USER + 101)

struct dialer_state_record {
    bv_config config;
    bv_session session;
    bv_mail_item mail_items[BV_MAIL_SLOTS];
    int mail_count;
    HINSTANCE instance;
    HMODULE res_module;
    HICON app_icon;
    HBITMAP ad_strip;
    HWND bar_window;
    DWORD connect_tick;
    int light_phase;
    int ad_index;
    RECT banner_rect;
    int appbar_registered;
    // The last unread count the service gave (sign-in, a poll it answered, an inbox refresh that
    // read the inbox): the new-mail sound plays only when a poll rises above it.
    int service_unread;
};

// All zero at program start; lives for the whole run.
extern dialer_state_record dialer_state;

// shell.cpp
void play_sound(WORD sound_id);
void open_url(const char *url);
void open_portal_page(const char *path);
// Stops a sound still playing, then releases the ad strip and the resource module it plays from.
void release_resource_module();

// Limits typing into an edit control to what a buffer of capacity bytes holds (capacity - 1).
void limit_text(HWND dialog, int control_id, int capacity);

// signin_dialog.cpp
INT_PTR CALLBACK signin_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);

// dock.cpp
void apply_dock_mode(HWND bar);
void remove_app_bar(HWND bar);

// mail_dialogs.cpp
INT_PTR CALLBACK inbox_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
INT_PTR CALLBACK compose_dialog_proc(HWND dialog, UINT message, WPARAM wparam, LPARAM lparam);
void refresh_inbox(HWND dialog);

// bar.cpp
LRESULT CALLBACK bar_wnd_proc(HWND bar, UINT message, WPARAM wparam, LPARAM lparam);
void layout_bar(HWND bar);
void update_mail_caption(HWND bar);

#endif
