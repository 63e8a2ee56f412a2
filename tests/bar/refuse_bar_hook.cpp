// Test hook module that refuses to create the bar's window (a system-wide CBT hook).
// With it the dialer's entry meets a failed bar creation after a successful dial.
#include <windows.h>

extern "C" __declspec(dllexport) LRESULT CALLBACK
    refuse_bar_window(int code, WPARAM wparam, LPARAM lparam) {
    if (code == HCBT_CREATEWND) {
        char name[64] = "";
        GetClassNameA(reinterpret_cast<HWND>(wparam), name, sizeof name);
        if (lstrcmpA(name, "BrevaneDovetrak40") == 0) return 1;
    }
    return CallNextHookEx(nullptr, code, wparam, lparam);
}
