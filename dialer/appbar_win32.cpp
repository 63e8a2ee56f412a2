// App-bar messages to the Windows shell.
#include "shell_seam.h"

UINT_PTR appbar_message(DWORD message, APPBARDATA *data) {
    return SHAppBarMessage(message, data);
}
