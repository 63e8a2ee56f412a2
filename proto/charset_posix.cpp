// Text encoding seam where record texts are UTF-8 already.
#include "charset.h"

// Bytes are copied, not validated: even a stray continuation byte is taken, alone, so a caller
// stepping by *used always moves on.
int charset_to_utf8(const char *p, char *out, int *used) {
    // A lead byte and the continuation bytes after it go together, so a cut never splits them.
    int n = 0;
    out[n++] = p[0];
    if ((static_cast<unsigned char>(p[0]) & 0xC0) == 0xC0) {
        // The terminator is no continuation byte, so a sequence cut short at the text's end stops
        // here and nothing past it is read.
        while (n < BV_CHAR_MAX_BYTES && (static_cast<unsigned char>(p[n]) & 0xC0) == 0x80) {
            out[n] = p[n];
            ++n;
        }
    }
    *used = n;
    return n;
}

int charset_from_unicode(uint32_t code_point, char *out, int room) {
    unsigned char bytes[BV_CHAR_MAX_BYTES];
    int n;
    if (code_point < 0x80) {
        bytes[0] = static_cast<unsigned char>(code_point);
        n = 1;
    } else if (code_point < 0x800) {
        // For U+00E9, 0xE9 >> 6 is 3, giving 0xC3; the low six bits, 0x29, give 0xA9.
        bytes[0] = static_cast<unsigned char>(0xC0 | (code_point >> 6));
        bytes[1] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        n = 2;
    } else if (code_point < 0x10000) {
        bytes[0] = static_cast<unsigned char>(0xE0 | (code_point >> 12));
        bytes[1] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        n = 3;
    } else {
        bytes[0] = static_cast<unsigned char>(0xF0 | (code_point >> 18));
        bytes[1] = static_cast<unsigned char>(0x80 | ((code_point >> 12) & 0x3F));
        bytes[2] = static_cast<unsigned char>(0x80 | ((code_point >> 6) & 0x3F));
        bytes[3] = static_cast<unsigned char>(0x80 | (code_point & 0x3F));
        n = 4;
    }
    // Whole or not at all: out is still untouched here, and json_get_string ends its value on the
    // 0.
    if (n > room) return 0;
    for (int i = 0; i < n; ++i) out[i] = static_cast<char>(bytes[i]);
    return n;
}
