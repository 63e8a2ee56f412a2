// Fuzz target: the JSON helpers over arbitrary reply text and key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json.h"

namespace {

// Well-formed UTF-8: no stray continuation byte, no overlong form, no surrogate, nothing past
// U+10FFFF. Such text passes through escaping and the look-up unchanged.
bool sound_utf8(const std::string &s) {
    static const uint32_t least[] = {0, 0x80, 0x800, 0x10000};
    for (size_t i = 0; i < s.size();) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        size_t more;
        if (c < 0x80)
            more = 0;
        else if (c >= 0xC2 && c <= 0xDF)
            more = 1;
        else if (c >= 0xE0 && c <= 0xEF)
            more = 2;
        else if (c >= 0xF0 && c <= 0xF4)
            more = 3;
        else
            return false;
        if (i + more >= s.size() && more > 0) return false;
        uint32_t cp = more == 0 ? c : c & (0x3Fu >> more);
        for (size_t k = 1; k <= more; ++k) {
            unsigned char d = static_cast<unsigned char>(s[i + k]);
            if ((d & 0xC0) != 0x80) return false;
            cp = (cp << 6) | (d & 0x3Fu);
        }
        if (cp < least[more] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
        i += more + 1;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // First byte: where the key ends and the capacity to use; then the key, then the text.
    size_t key_length = data[0] % 96;
    int capacity = 1 + data[0] % 160;
    ++data;
    --size;
    if (key_length > size) key_length = size;
    std::string key(reinterpret_cast<const char *>(data), key_length);
    std::string text(reinterpret_cast<const char *>(data + key_length), size - key_length);

    char out[161];
    json_get_string(text.c_str(), key.c_str(), out, capacity);
    json_get_int(text.c_str(), key.c_str(), -1);
    json_is_ok(text.c_str());
    json_escape(text.c_str(), out, capacity);
    // Escaping and the look-up must agree: the escaped text reads back as a prefix of the
    // characters that escaping keeps, whole characters only, when the text is sound UTF-8 (the
    // text itself: dropped control bytes can join broken pieces into a sound sequence).
    std::string kept;
    for (char c : text) {
        if (c == '\0') break;
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 0x20 && u != 0x7F) || c == '\r' || c == '\n' || c == '\t') kept += c;
    }
    std::string wrapped = "{\"k\":\"" + std::string(out) + "\"}";
    char back[161];
    if (!json_get_string(wrapped.c_str(), "k", back, sizeof back)) __builtin_trap();
    if (sound_utf8(text.substr(0, text.find('\0'))) &&
        kept.compare(0, std::string(back).size(), back) != 0)
        __builtin_trap();
    return 0;
}
