// The dialer's calls into the shell's app-bar service and the sound system, one function each,
// so that tests can link recording replacements in place of appbar_win32.cpp and sound_win32.cpp.
#ifndef BVDIAL_SHELL_SEAM_H
#define BVDIAL_SHELL_SEAM_H

#include <windows.h>
#include <shellapi.h>

// SHAppBarMessage.
UINT_PTR appbar_message(DWORD message, APPBARDATA *data);

// PlaySoundA.
BOOL play_wave(const char *name, HMODULE module, DWORD flags);

#endif
