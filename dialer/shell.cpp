// The dialer's process-wide state and its shell helpers: sounds, URLs, portal pages, edit limits.
#include <windows.h>
#include <mmsystem.h>
#include <shellapi.h>

#include "shell_logic.h"
#include "shell_seam.h"
#include "state.h"

dialer_state_record dialer_state;

void play_sound(WORD sound_id) {
    if (dialer_state.res_module == NULL || dialer_state.config.mute_modem != 0) return;
    play_wave(MAKEINTRESOURCEA(sound_id), dialer_state.res_module,
              SND_RESOURCE | SND_NODEFAULT | SND_ASYNC);
}

void open_url(const char *url) {
    ShellExecuteA(NULL, "open", url, NULL, NULL, SW_SHOWNORMAL);
}

void open_portal_page(const char *path) {
    char url[BV_PORTAL_URL_CAP];
    format_portal_url(url, sizeof url, dialer_state.config.host, path);
    open_url(url);
}

// The sounds play asynchronously from the module's memory: stop them before it goes.
void release_resource_module() {
    play_wave(nullptr, nullptr, 0);
    if (dialer_state.ad_strip != nullptr) {
        DeleteObject(dialer_state.ad_strip);
        dialer_state.ad_strip = nullptr;
    }
    if (dialer_state.res_module != nullptr) {
        FreeLibrary(dialer_state.res_module);
        dialer_state.res_module = nullptr;
    }
}

void limit_text(HWND dialog, int control_id, int capacity) {
    SendDlgItemMessageA(dialog, control_id, EM_LIMITTEXT, static_cast<WPARAM>(capacity - 1), 0);
}
