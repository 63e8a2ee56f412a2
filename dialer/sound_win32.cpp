// Sounds through the Windows multimedia system.
#include "shell_seam.h"

#include <mmsystem.h>

BOOL play_wave(const char *name, HMODULE module, DWORD flags) {
    return PlaySoundA(name, module, flags);
}
