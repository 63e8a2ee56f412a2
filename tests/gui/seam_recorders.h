// Recording stand-ins for the dialer's shell seams, linked into GUI tests in place of
// appbar_win32.cpp and sound_win32.cpp: every app-bar message and sound request is logged.
#ifndef BV_SEAM_RECORDERS_H
#define BV_SEAM_RECORDERS_H

#include <windows.h>
#include <shellapi.h>

#include <functional>
#include <vector>

struct appbar_call {
    DWORD message;
    APPBARDATA sent;      // the record as the dialer handed it over
    APPBARDATA answered;  // the record after the shell's answer
};

struct sound_call {
    WORD id;  // resource number (the name is MAKEINTRESOURCE of it); 0 for a stop
    HMODULE module;
    DWORD flags;
    bool res_module_loaded;  // whether the dialer's resource module was still loaded then
};

// How the app-bar stand-in answers; by default it passes every message on to the real shell.
using appbar_answer = std::function<UINT_PTR(DWORD message, APPBARDATA *data)>;
void appbar_answer_with(appbar_answer answer);
void appbar_answer_by_shell();

std::vector<appbar_call> appbar_calls();
void appbar_calls_clear();
std::vector<sound_call> sound_calls();
void sound_calls_clear();

#endif
