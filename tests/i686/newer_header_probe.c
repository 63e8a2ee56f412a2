/* Asks for Windows XP in its PE header (linked so): the era check must refuse it. */
#include <windows.h>

int main(void) {
    return (int)(GetTickCount() % 2u);
}
