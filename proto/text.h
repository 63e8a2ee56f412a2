// Bounded text helpers: every copy is cut to capacity minus one and always terminated.
#ifndef BV_TEXT_H
#define BV_TEXT_H

#include <cstdarg>

#if defined(_WIN32)
#define BV_PRINTF(fmt, first) __attribute__((format(gnu_printf, fmt, first)))
#else
#define BV_PRINTF(fmt, first) __attribute__((format(printf, fmt, first)))
#endif

// Copies src into dst as lstrcpynA does; a null src copies as empty. Nothing happens when dst is
// null or capacity is 0 or less.
void copy_cut(char *dst, int capacity, const char *src);

// Empties dst when it is present and has room.
void clear_text(char *dst, int capacity);

// Formats with a bound of capacity minus one and terminates at the last byte. Returns the length
// written (never more than capacity minus one); 0 when dst is null or capacity is 0 or less.
int format_cut(char *dst, int capacity, const char *format, ...) BV_PRINTF(3, 4);

// Length of a text that may be null.
int text_length(const char *text);

// Reads a signed decimal the way the protocol expects: optional minus, then digits up to the first
// other character; values beyond int32 saturate at its limits. *digits tells whether any digit was
// read (may be null).
int read_decimal(const char *p, int *digits);

#endif
