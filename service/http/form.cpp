// Decoding of form bodies, queries and Cookie headers: every length bounded by its input.
#include "http/form.h"

#include <cstring>

// Reads the character at the start of text and returns its length in bytes, or 0 when the text is
// empty, cut short or malformed; code_point is written only on success. The bytes E2 82 AC give 3
// and U+20AC.
size_t utf8_sequence(const char *text, size_t length, unsigned *code_point) {
    if (length == 0) return 0;
    unsigned char lead = static_cast<unsigned char>(text[0]);
    size_t size = 0;
    if (lead < 0x80)
        size = 1;
    else if (lead >= 0xc2 && lead <= 0xdf)
        size = 2;
    else if (lead >= 0xe0 && lead <= 0xef)
        size = 3;
    else if (lead >= 0xf0 && lead <= 0xf4)
        size = 4;
    // Must come before the loop, which reads up to text[size - 1].
    if (size == 0 || size > length) return 0;
    // The mask keeps the lead byte's payload bits: 0x1f, 0x0f and 0x07 for sizes 2, 3 and 4.
    unsigned value = size == 1 ? lead : lead & (0x7fu >> size);
    for (size_t i = 1; i < size; ++i) {
        unsigned char next = static_cast<unsigned char>(text[i]);
        if ((next & 0xc0) != 0x80) return 0;
        value = value << 6 | (next & 0x3fu);
    }
    // The shortest form only, no surrogates, nothing past Unicode's last code point.
    const unsigned least[] = {0, 0, 0x80, 0x800, 0x10000};
    if (value < least[size] || (value >= 0xd800 && value <= 0xdfff) || value > 0x10ffff) return 0;
    *code_point = value;
    return size;
}

bool utf8_valid(const std::string &text) {
    unsigned code_point = 0;
    for (size_t at = 0; at < text.size();) {
        size_t size = utf8_sequence(text.data() + at, text.size() - at, &code_point);
        if (size == 0) return false;
        at += size;
    }
    return true;
}

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// One name or value: its escapes undone, and what they make UTF-8 without a NUL.
bool decode(const char *text, size_t length, std::string *out) {
    out->clear();
    out->reserve(length);
    for (size_t i = 0; i < length; ++i) {
        char c = text[i];
        if (c == '+') {
            c = ' ';
        } else if (c == '%') {
            // Both digits must lie inside this piece: "%4" at its end is refused, "%41" gives 'A'.
            if (i + 2 >= length) return false;
            int high = hex_digit(text[i + 1]), low = hex_digit(text[i + 2]);
            if (high < 0 || low < 0) return false;
            c = static_cast<char>(high * 16 + low);
            i += 2;
        }
        // Tested after unescaping, so %00 is refused like a raw NUL.
        if (c == '\0') return false;
        out->push_back(c);
    }
    // Only the finished text can be checked, since one character may be spread over several
    // escapes, as in "%C3%A9".
    return utf8_valid(*out);
}

}  // namespace

// Splits at & and = before decoding, so an escaped %26 or %3D stays part of its name or value. On
// false out is left empty, not half filled.
bool form_parse(const char *text, size_t length, form_fields *out) {
    out->clear();
    size_t pos = 0;
    while (pos < length) {
        const void *amp = std::memchr(text + pos, '&', length - pos);
        size_t end = amp ? static_cast<size_t>(static_cast<const char *>(amp) - text) : length;
        if (end > pos) {  // empty pairs ("a=1&&b=2") are skipped, as browsers do
            if (out->size() >= FORM_FIELDS_MAX) {
                out->clear();
                return false;
            }
            const void *eq = std::memchr(text + pos, '=', end - pos);
            // The first = divides the pair: "a=b=c" is a with the value "b=c", and a pair without
            // one is a name with an empty value.
            size_t name_end = eq ? static_cast<size_t>(static_cast<const char *>(eq) - text) : end;
            std::string name, value;
            if (!decode(text + pos, name_end - pos, &name) ||
                (eq && !decode(text + name_end + 1, end - name_end - 1, &value))) {
                out->clear();
                return false;
            }
            out->emplace_back(std::move(name), std::move(value));
        }
        pos = end + 1;
    }
    return true;
}

bool form_value(const form_fields &fields, const char *name, std::string *out) {
    for (const auto &field : fields) {
        if (field.first != name) continue;
        *out = field.second;
        return true;
    }
    return false;
}

namespace {

// Calls found(value) for each value of the cookie, in order, until it returns false.
template <typename Found>
void each_cookie(const char *header, const char *name, Found found) {
    size_t name_length = std::strlen(name);
    const char *p = header;
    while (*p) {
        while (*p == ' ' || *p == '\t' || *p == ';') ++p;
        const char *end = std::strchr(p, ';');
        size_t pair_length = end ? static_cast<size_t>(end - p) : std::strlen(p);
        // The length test keeps p[name_length] inside this pair, and the = expected there keeps
        // "sid" from matching "sidx=1".
        if (pair_length > name_length && p[name_length] == '=' &&
            std::memcmp(p, name, name_length) == 0) {
            size_t value_length = pair_length - name_length - 1;
            // p[name_length] is the =, so p[name_length + value_length] is the value's last
            // character: for "sid=ab " the length goes from 3 to 2.
            while (value_length > 0 &&
                   (p[name_length + value_length] == ' ' || p[name_length + value_length] == '\t'))
                --value_length;
            if (!found(std::string(p + name_length + 1, value_length))) return;
        }
        p += pair_length;
    }
}

}  // namespace

// True only when the cookie appears exactly once. A second one ends the walk and gives false,
// though out already holds the first value, so callers must go by the result.
bool cookie_value(const char *header, const char *name, std::string *out) {
    int seen = 0;
    each_cookie(header, name, [&](std::string value) {
        if (++seen == 1) *out = std::move(value);
        return seen < 2;
    });
    return seen == 1;
}

void cookie_values(const char *header, const char *name, size_t max,
                   std::vector<std::string> *out) {
    out->clear();
    // Needed because the callback adds a value before it compares with max, so a max of 0 would
    // still let one in.
    if (max == 0) return;
    each_cookie(header, name, [&](std::string value) {
        out->push_back(std::move(value));
        return out->size() < max;
    });
}
