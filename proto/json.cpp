// JSON text helpers: the service's replies are searched as flat text, never parsed.
#include "json.h"

#include <cstring>

#include "text.h"

namespace {

// Passes over what may stand between a name and its value. Line ends are not passed over on
// purpose: a value on the next line reads as absent.
const char *skip_separators(const char *p) {
    while (*p == ' ' || *p == '\t' || *p == ':') ++p;
    return p;
}

// Position just after the first "key" (quotes included) and its separators, or null.
const char *find_value(const char *text, const char *key) {
    if (text == nullptr || key == nullptr) return nullptr;
    char pattern[BV_JSON_PATTERN_CAPACITY];
    int length = format_cut(pattern, sizeof pattern, "\"%s\"", key);
    const char *found = strstr(text, pattern);
    if (found == nullptr) return nullptr;
    return skip_separators(found + length);
}

}  // namespace

void json_escape(const char *text, char *out, int capacity) {
    if (out == nullptr || capacity <= 0) return;
    int length = 0;
    if (text != nullptr) {
        // Room for the widest escape and the terminator is kept before every character.
        for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text);
             *p != '\0' && length + 6 < capacity; ++p) {
            unsigned char c = *p;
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
            // Other control bytes, DEL and bytes above 0x7F are dropped.
        }
    }
    out[length] = '\0';
}

int json_get_string(const char *text, const char *key, char *out, int capacity) {
    clear_text(out, capacity);
    const char *p = find_value(text, key);
    if (p == nullptr || *p != '"') return 0;
    ++p;
    int room = (out != nullptr && capacity > 0) ? capacity - 1 : 0;
    int length = 0;
    while (*p != '\0' && *p != '"' && length < room) {
        char c = *p++;
        if (c == '\\' && *p != '\0') {
            char escaped = *p++;
            if (escaped == 'n')
                c = '\n';
            else if (escaped == 'r')
                c = '\r';
            else if (escaped == 't')
                c = '\t';
            else
                c = escaped;  // \" \\ \/ and \u (its hex digits follow as plain text)
        }
        out[length++] = c;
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
