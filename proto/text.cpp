// Bounded text helpers shared by every part of the library.
#include "text.h"

#include <climits>
#include <cstdio>
#include <cstring>

void copy_cut(char *dst, int capacity, const char *src) {
    if (dst == nullptr || capacity <= 0) return;
    int n = 0;
    if (src != nullptr) {
        // The bound is tested before src[n] is read, so src is not read past its first capacity
        // minus one characters. With capacity 4, "hello" becomes "hel".
        while (n < capacity - 1 && src[n] != '\0') {
            dst[n] = src[n];
            ++n;
        }
    }
    dst[n] = '\0';
}

void clear_text(char *dst, int capacity) {
    if (dst != nullptr && capacity > 0) dst[0] = '\0';
}

int format_cut(char *dst, int capacity, const char *format, ...) {
    if (dst == nullptr || capacity <= 0) return 0;
    va_list args;
    va_start(args, format);
    int n = vsnprintf(dst, static_cast<size_t>(capacity), format, args);
    va_end(args);
    dst[capacity - 1] = '\0';
    if (n < 0) {
        dst[0] = '\0';
        return 0;
    }
    // vsnprintf returns the length the whole text would have had, so a cut result must be clamped:
    // 12 characters into capacity 8 give 7.
    return n < capacity - 1 ? n : capacity - 1;
}

int text_length(const char *text) {
    return text == nullptr ? 0 : static_cast<int>(strlen(text));
}

int read_decimal(const char *p, int *digits) {
    bool negative = false;
    if (*p == '-') {
        negative = true;
        ++p;
    }
    long long value = 0;
    int count = 0;
    while (*p >= '0' && *p <= '9') {
        // Saturate rather than overflow: a hostile reply cannot wrap a count into a negative.
        if (value <= static_cast<long long>(INT_MAX) + 1) value = value * 10 + (*p - '0');
        ++p;
        ++count;
    }
    if (digits != nullptr) *digits = count;
    if (negative) value = -value;
    // Clamped only after the sign is applied, so -2147483648 comes back exact while 2147483648
    // becomes INT_MAX. A lone "-" gives 0 with *digits 0.
    if (value > INT_MAX) return INT_MAX;
    if (value < INT_MIN) return INT_MIN;
    return static_cast<int>(value);
}
