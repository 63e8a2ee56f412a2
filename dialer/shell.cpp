// The dialer's process-wide state and its shell helpers: sounds, URLs and portal pages.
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
