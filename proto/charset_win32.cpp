// Text encoding seam over the ANSI code page, through UTF-16.
#include <windows.h>

#include "charset.h"

int charset_to_utf8(const char *p, char *out, int *used) {
    int n = IsDBCSLeadByte(static_cast<BYTE>(p[0])) && p[1] != '\0' ? 2 : 1;
    *used = n;
    WCHAR wide[2];
    int units = MultiByteToWideChar(CP_ACP, 0, p, n, wide, 2);
    int written = units > 0 ? WideCharToMultiByte(CP_UTF8, 0, wide, units, out, BV_CHAR_MAX_BYTES,
                                                  nullptr, nullptr)
                            : 0;
    if (written <= 0) {
        out[0] = '?';
        written = 1;
    }
    return written;
}

int charset_from_unicode(uint32_t code_point, char *out, int room) {
    WCHAR wide[2];
    int units = 1;
    if (code_point >= 0x10000) {
        code_point -= 0x10000;
        wide[0] = static_cast<WCHAR>(0xD800 + (code_point >> 10));
        wide[1] = static_cast<WCHAR>(0xDC00 + (code_point & 0x3FF));
        units = 2;
    } else {
        wide[0] = static_cast<WCHAR>(code_point);
    }
    // No best fit: a letter the code page lacks shows as "?", not as some other letter.
    char bytes[8];
    BOOL defaulted = FALSE;
    int n = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide, units, bytes, sizeof bytes, "?",
                                &defaulted);
    if (n <= 0) {
        bytes[0] = '?';
        n = 1;
    }
    if (n > room) return 0;
    for (int i = 0; i < n; ++i) out[i] = bytes[i];
    return n;
}
