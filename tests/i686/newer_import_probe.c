/* Imports Vista's GetTickCount64, which Windows 2000 lacks: the era check must refuse it. */
#define _WIN32_WINNT 0x0600
#include <windows.h>

int main(void) {
    return (int)(GetTickCount64() % 2u);
}
