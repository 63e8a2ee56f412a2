// Recording stand-ins for the app-bar and sound seams; both still call through to the system
// unless a test scripts the shell's answer.
#include "seam_recorders.h"

#include <mmsystem.h>

#include <mutex>

#include "shell_seam.h"
#include "state.h"

// Logs each app-bar message and wave request, then passes it on to SHAppBarMessage, to a scripted
// answer or to PlaySoundA. One mutex guards both logs and the scripted answer. The readers return
// copies, so a test can walk a log while the dialer keeps calling. The logs grow until they are
// cleared, so a test that counts calls has to start from an empty log.
static bool resource_module_loaded() {
    char path[MAX_PATH];
    return dialer_state.res_module != nullptr &&
           GetModuleFileNameA(dialer_state.res_module, path, sizeof path) > 0;
}

static std::mutex seam_lock;
static std::vector<appbar_call> appbar_log;
static std::vector<sound_call> sound_log;
static appbar_answer scripted_answer;

void appbar_answer_with(appbar_answer answer) {
    std::lock_guard<std::mutex> hold(seam_lock);
    scripted_answer = answer;
}

void appbar_answer_by_shell() {
    appbar_answer_with(nullptr);
}

UINT_PTR appbar_message(DWORD message, APPBARDATA *data) {
    appbar_call call = {message, *data, {}};
    appbar_answer answer;
    {
        // The answer is copied out so that the lock is free while it runs: the mutex is not
        // recursive, and an answer that calls back into this file would block on it.
        std::lock_guard<std::mutex> hold(seam_lock);
        answer = scripted_answer;
    }
    UINT_PTR result = answer ? answer(message, data) : SHAppBarMessage(message, data);
    call.answered = *data;
    std::lock_guard<std::mutex> hold(seam_lock);
    appbar_log.push_back(call);
    return result;
}

BOOL play_wave(const char *name, HMODULE module, DWORD flags) {
    {
        std::lock_guard<std::mutex> hold(seam_lock);
        sound_log.push_back(sound_call{static_cast<WORD>(reinterpret_cast<ULONG_PTR>(name)), module,
                                       flags, resource_module_loaded()});
    }
    return PlaySoundA(name, module, flags);
}

std::vector<appbar_call> appbar_calls() {
    std::lock_guard<std::mutex> hold(seam_lock);
    return appbar_log;
}

void appbar_calls_clear() {
    std::lock_guard<std::mutex> hold(seam_lock);
    appbar_log.clear();
}

std::vector<sound_call> sound_calls() {
    std::lock_guard<std::mutex> hold(seam_lock);
    return sound_log;
}

void sound_calls_clear() {
    std::lock_guard<std::mutex> hold(seam_lock);
    sound_log.clear();
}
