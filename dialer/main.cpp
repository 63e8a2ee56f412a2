// Program entry of bvdial: start-up, the sign-in, the bar's message loop and the shutdown order.
#include "state.h"

#include <commctrl.h>

#include "bar_logic.h"
#include "bvres_ids.h"
#include "dock_logic.h"

// Brings the dialer up in stages and takes it down again: the network first, then the resource
// module with its icon and banner, then the settings. The modal sign-in follows, and only its IDOK
// leads to the bar and its message loop. dialer_state carries the handles, settings and session
// between these stages. Whether the sign-in is cancelled or the bar closes, control returns to
// WinMain, which releases the resources before the network.
static void register_bar_class() {
    WNDCLASSA bar_class = {};
    bar_class.style = 0;
    bar_class.lpfnWndProc = bar_wnd_proc;
    bar_class.hInstance = dialer_state.instance;
    bar_class.hIcon = dialer_state.app_icon;
    bar_class.hCursor = LoadCursorA(nullptr, IDC_ARROW);
    // A class brush may be a system colour index plus one; the added one keeps index 0 from
    // reading as no brush.
    bar_class.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(COLOR_BTNFACE + 1));
    bar_class.lpszClassName = BAR_CLASS_NAME;
    RegisterClassA(&bar_class);
}

static void run_message_loop() {
    MSG message;
    // GetMessageA gives 0 for WM_QUIT and -1 for an error. Comparing with 0 ends the loop on both,
    // where a plain truth test would keep going on -1.
    while (GetMessageA(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageA(&message);
    }
}

// Runs once the member is signed in and dialled; returns when the bar is gone.
static void run_bar() {
    register_bar_class();
    dialer_state.bar_window =
        CreateWindowExA(WS_EX_TOOLWINDOW | WS_EX_TOPMOST, BAR_CLASS_NAME, BAR_TITLE,
                        WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 0, BAR_CREATE_WIDTH,
                        BV_BAR_HEIGHT, nullptr, nullptr, dialer_state.instance, nullptr);
    // The result of registering the class is not looked at, so a failure there also shows up here
    // as a null window.
    if (dialer_state.bar_window == nullptr) {
        // Without a bar nobody would hang up: end the dialled session here, so none stays open.
        if (dialer_state.session.connected) {
            bv_dial_hangup(dialer_state.config.host, &dialer_state.session);
        }
        return;
    }
    ShowWindow(dialer_state.bar_window, SW_SHOW);
    UpdateWindow(dialer_state.bar_window);
    run_message_loop();
}

int WINAPI WinMain(HINSTANCE instance, HINSTANCE, LPSTR, int) {
    dialer_state.instance = instance;
    InitCommonControls();
    if (!bv_net_init()) {
        MessageBoxA(nullptr, "Winsock 1.1 initialization failed.", "Brevane", MB_ICONERROR);
        return 1;
    }
    dialer_state.res_module = LoadLibraryA("bvres.dll");
    // The sign-in dialog's template lives in this module, so nothing can be shown without it. The
    // network is already up by now and has to be shut down before leaving.
    if (dialer_state.res_module == nullptr) {
        MessageBoxA(nullptr, "Missing bvres.dll in the Brevane folder.", "Brevane", MB_ICONERROR);
        bv_net_shutdown();
        return 1;
    }
    dialer_state.app_icon = LoadIconA(dialer_state.res_module, MAKEINTRESOURCEA(IDI_APP));
    dialer_state.ad_strip = LoadBitmapA(dialer_state.res_module, MAKEINTRESOURCEA(IDB_ADSTRIP));
    bv_config_load(&dialer_state.config);

    // A dialog that could not be created returns 0 or -1, which skips the bar just as Cancel does.
    if (DialogBoxParamA(dialer_state.res_module, MAKEINTRESOURCEA(IDD_SIGNIN), nullptr,
                        signin_dialog_proc, 0) == IDOK) {
        run_bar();
    }

    release_resource_module();
    bv_net_shutdown();
    return 0;
}
