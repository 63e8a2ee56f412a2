// Docking the bar as a shell app bar at the top or bottom of the screen, or floating it.
#include <windows.h>
#include <shellapi.h>

#include "dock_logic.h"
#include "shell_seam.h"
#include "state.h"

// The shell refuses a record whose size is not the platform's own: 36 bytes on 32-bit Windows.
static_assert(sizeof(APPBARDATA) == (sizeof(void *) == 8 ? 48 : 36), "APPBARDATA layout");
static_assert(BV_EDGE_TOP == ABE_TOP && BV_EDGE_BOTTOM == ABE_BOTTOM, "edge numbering");

static APPBARDATA appbar_record(HWND bar, UINT callback_message) {
    APPBARDATA data;
    ZeroMemory(&data, sizeof data);
    data.cbSize = sizeof(APPBARDATA);
    data.hWnd = bar;
    data.uCallbackMessage = callback_message;
    return data;
}

static void float_bar(HWND bar, int cx) {
    float_place place = floating_place(cx);
    remove_app_bar(bar);
    SetWindowPos(bar, HWND_TOPMOST, place.x, place.y, place.width, place.height, SWP_SHOWWINDOW);
}

static void dock_bar(HWND bar, int cx, int cy) {
    APPBARDATA data = appbar_record(bar, WM_APPBAR_NOTIFY);
    if (dialer_state.appbar_registered == 0) {
        appbar_message(ABM_NEW, &data);
        // Set whatever the shell answered, so a refused registration is not retried every time.
        dialer_state.appbar_registered = 1;
    }
    int edge = dock_edge(dialer_state.config.dock_mode);
    dock_rect proposal = dock_proposal(edge, cx, cy);
    data.uEdge = static_cast<UINT>(edge);
    data.rc = RECT{proposal.left, proposal.top, proposal.right, proposal.bottom};
    appbar_message(ABM_QUERYPOS, &data);
    dock_rect taken = dock_restore_height(
        edge, dock_rect{data.rc.left, data.rc.top, data.rc.right, data.rc.bottom});
    data.rc = RECT{taken.left, taken.top, taken.right, taken.bottom};
    appbar_message(ABM_SETPOS, &data);
    MoveWindow(bar, data.rc.left, data.rc.top, data.rc.right - data.rc.left,
               data.rc.bottom - data.rc.top, TRUE);
    SetWindowPos(bar, HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_SHOWWINDOW);
}

void apply_dock_mode(HWND bar) {
    int cx = GetSystemMetrics(SM_CXSCREEN);
    int cy = GetSystemMetrics(SM_CYSCREEN);
    if (dialer_state.config.dock_mode == BV_DOCK_FLOATING) {
        float_bar(bar, cx);
    } else {
        dock_bar(bar, cx, cy);
    }
}

void remove_app_bar(HWND bar) {
    if (dialer_state.appbar_registered == 0) return;
    APPBARDATA data = appbar_record(bar, 0);
    appbar_message(ABM_REMOVE, &data);
    dialer_state.appbar_registered = 0;
}
