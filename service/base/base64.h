// Base64 as SASL's AUTH PLAIN and LOGIN send it (RFC 4648, padded), read strictly.
#ifndef BVS_BASE64_H
#define BVS_BASE64_H

#include <cstddef>
#include <string>

inline int base64_value(char ch) {
    if (ch >= 'A' && ch <= 'Z') return ch - 'A';
    if (ch >= 'a' && ch <= 'z') return ch - 'a' + 26;
    if (ch >= '0' && ch <= '9') return ch - '0' + 52;
    if (ch == '+') return 62;
    if (ch == '/') return 63;
    return -1;
}

// false unless text is whole groups of four, padded only at its end.
inline bool base64_decode(const std::string &text, std::string *out) {
    out->clear();
    if (text.size() % 4 != 0) return false;
    for (size_t i = 0; i < text.size(); i += 4) {
        int v[4];
        int pads = 0;
        for (int k = 0; k < 4; ++k) {
            char ch = text[i + static_cast<size_t>(k)];
            if (ch == '=' && i + 4 == text.size() && k >= 2) {
                v[k] = 0;
                ++pads;
            } else if (pads || (v[k] = base64_value(ch)) < 0) {
                return false;
            }
        }
        unsigned bits = (static_cast<unsigned>(v[0]) << 18) | (static_cast<unsigned>(v[1]) << 12) |
                        (static_cast<unsigned>(v[2]) << 6) | static_cast<unsigned>(v[3]);
        *out += static_cast<char>((bits >> 16) & 0xff);
        if (pads < 2) *out += static_cast<char>((bits >> 8) & 0xff);
        if (pads < 1) *out += static_cast<char>(bits & 0xff);
    }
    return true;
}

#endif
