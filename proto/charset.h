// Text encoding seam: record texts (the ANSI code page on Windows, UTF-8 elsewhere) to and from
// the UTF-8 and Unicode characters the service speaks.
#ifndef BV_CHARSET_H
#define BV_CHARSET_H

#include <cstdint>

// The longest UTF-8 form of one record character, and of one character in a record.
#define BV_CHAR_MAX_BYTES 4

// Converts the one record character at p (not at the text's end) to UTF-8 in out, which has room
// for BV_CHAR_MAX_BYTES. Returns the bytes written; *used gets the record bytes it took (at least
// 1). UTF-8 record texts pass unchanged.
int charset_to_utf8(const char *p, char *out, int *used);

// Writes the Unicode character code_point in the records' encoding into out (room bytes), '?'
// for a character the encoding cannot hold. Returns the bytes written, 0 when they do not fit.
int charset_from_unicode(uint32_t code_point, char *out, int room);

#endif
