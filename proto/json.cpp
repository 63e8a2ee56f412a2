// JSON text helpers: the service's replies are searched as flat text, never parsed.
#include "json.h"

#include <cstdint>
#include <cstring>

#include "charset.h"
#include "text.h"

namespace {

// Passes over what may stand between a name and its value. Line ends are not passed over on
// purpose: a value on the next line reads as absent.
const char *skip_separators(const char *p) {
    while (*p == ' ' || *p == '\t' || *p == ':') ++p;
    return p;
}

// Position just after the first "key" (quotes included) that is followed by a colon, and its
// separators, or null. An occurrence without a colon is a value, not the name: the search goes on.
const char *find_value(const char *text, const char *key) {
    if (text == nullptr || key == nullptr) return nullptr;
    char pattern[BV_JSON_PATTERN_CAPACITY];
    int length = format_cut(pattern, sizeof pattern, "\"%s\"", key);
    for (const char *found = strstr(text, pattern); found != nullptr;
         found = strstr(found + 1, pattern)) {
        const char *p = found + length;
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == ':') return skip_separators(p);
    }
    return nullptr;
}

int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The four hex digits at p, or -1 when they are not four hex digits.
long hex4(const char *p) {
    long value = 0;
    for (int i = 0; i < 4; ++i) {
        int digit = hex_value(p[i]);
        if (digit < 0) return -1;
        value = value * 16 + digit;
    }
    return value;
}

const uint32_t replacement = '?';

// One UTF-8 character at p: its code point, and how many bytes it took. A byte that does not
// begin a well-formed sequence is one unknown character.
uint32_t utf8_next(const unsigned char *p, int *used) {
    *used = 1;
    unsigned char lead = p[0];
    int more;
    uint32_t cp;
    uint32_t least;
    if (lead >= 0xC2 && lead <= 0xDF) {
        more = 1;
        cp = lead & 0x1Fu;
        least = 0x80;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        more = 2;
        cp = lead & 0x0Fu;
        least = 0x800;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        more = 3;
        cp = lead & 0x07u;
        least = 0x10000;
    } else {
        return replacement;
    }
    for (int i = 1; i <= more; ++i) {
        if ((p[i] & 0xC0) != 0x80) return replacement;  // also stops at the terminator
        cp = (cp << 6) | (p[i] & 0x3Fu);
    }
    if (cp < least || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return replacement;
    *used = more + 1;
    return cp;
}

// One escape after its backslash (p points past it, at a character that is not the terminator):
// the code point, and how many characters after the backslash it took.
uint32_t escape_next(const char *p, int *used) {
    *used = 1;
    switch (*p) {
    case 'n': return '\n';
    case 'r': return '\r';
    case 't': return '\t';
    case 'u': break;
    default: return static_cast<unsigned char>(*p);  // \" \\ \/ and anything else: itself
    }
    long unit = hex4(p + 1);
    if (unit < 0) return 'u';  // not an escape after all: the digits follow as plain text
    *used = 5;
    if (unit >= 0xD800 && unit <= 0xDBFF && p[5] == '\\' && p[6] == 'u') {
        long low = hex4(p + 7);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            *used = 11;
            return 0x10000 + ((static_cast<uint32_t>(unit) - 0xD800) << 10) +
                   (static_cast<uint32_t>(low) - 0xDC00);
        }
    }
    if ((unit >= 0xD800 && unit <= 0xDFFF) || unit == 0) return replacement;
    return static_cast<uint32_t>(unit);
}

}  // namespace

int json_escape(const char *text, char *out, int capacity) {
    if (out == nullptr || capacity <= 0) return 0;
    int length = 0;
    const char *p = text != nullptr ? text : "";
    // Room for the widest escape or character and the terminator is kept before every character.
    while (*p != '\0' && length + 6 < capacity) {
        unsigned char c = static_cast<unsigned char>(*p);
        if (c >= 0x80) {
            int used = 1;
            length += charset_to_utf8(p, out + length, &used);
            p += used;
            continue;
        }
        ++p;
        if (c == '"' || c == '\\') {
            out[length++] = '\\';
            out[length++] = static_cast<char>(c);
        } else if (c == '\r') {
            out[length++] = '\\';
            out[length++] = 'r';
        } else if (c == '\n') {
            out[length++] = '\\';
            out[length++] = 'n';
        } else if (c == '\t') {
            out[length++] = '\\';
            out[length++] = 't';
        } else if (c >= 0x20 && c < 0x7F) {
            out[length++] = static_cast<char>(c);
        }
        // Other control bytes and DEL are dropped.
    }
    out[length] = '\0';
    return *p == '\0' ? 1 : 0;
}

int json_get_string(const char *text, const char *key, char *out, int capacity) {
    clear_text(out, capacity);
    const char *p = find_value(text, key);
    if (p == nullptr || *p != '"') return 0;
    ++p;
    int room = (out != nullptr && capacity > 0) ? capacity - 1 : 0;
    int length = 0;
    while (*p != '\0' && *p != '"' && length < room) {
        unsigned char c = static_cast<unsigned char>(*p);
        uint32_t cp;
        int used = 1;
        if (c == '\\' && p[1] != '\0') {
            cp = escape_next(p + 1, &used);
            ++used;
        } else if (c >= 0x80) {
            cp = utf8_next(reinterpret_cast<const unsigned char *>(p), &used);
        } else {
            cp = c;  // plain ASCII, and a backslash that ends the text
        }
        // Only whole characters go in: one that does not fit ends the value here.
        int written = 1;
        if (cp < 0x80)
            out[length] = static_cast<char>(cp);  // every code page we run on keeps ASCII
        else
            written = charset_from_unicode(cp, out + length, room - length);
        if (written == 0) break;
        length += written;
        p += used;
    }
    if (out != nullptr && capacity > 0) out[length] = '\0';
    return 1;
}

int json_get_int(const char *text, const char *key, int fallback) {
    const char *p = find_value(text, key);
    if (p == nullptr) return fallback;
    if (*p != '-' && (*p < '0' || *p > '9')) return fallback;
    return read_decimal(p, nullptr);
}

int json_is_ok(const char *text) {
    const char *p = find_value(text, "ok");
    return p != nullptr && strncmp(p, "true", 4) == 0 ? 1 : 0;
}
