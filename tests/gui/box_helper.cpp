// Test helper: shows one message box, "bv_gui_box.exe CAPTION TEXT ICON" with ICON one of
// information, warning, error, question or none, so the harness can read another process's box.
#include <windows.h>

#include <cstdlib>
#include <cstring>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    if (__argc < 4) return 2;
    const struct {
        const char *name;
        UINT style;
    } icons[] = {{"information", MB_ICONINFORMATION},
                 {"warning", MB_ICONWARNING},
                 {"error", MB_ICONERROR},
                 {"question", MB_ICONQUESTION},
                 {"none", 0}};
    for (const auto &icon : icons) {
        if (strcmp(__argv[3], icon.name) == 0)
            return MessageBoxA(nullptr, __argv[2], __argv[1], icon.style);
    }
    return 2;
}
