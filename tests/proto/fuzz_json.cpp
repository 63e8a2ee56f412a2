// Fuzz target: the JSON helpers over arbitrary reply text and key.
#include <cstddef>
#include <cstdint>
#include <string>

#include "json.h"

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
    // characters that escaping keeps.
    std::string kept;
    for (char c : text) {
        if (c == '\0') break;
        unsigned char u = static_cast<unsigned char>(c);
        if ((u >= 0x20 && u < 0x7F) || c == '\r' || c == '\n' || c == '\t') kept += c;
    }
    std::string wrapped = "{\"k\":\"" + std::string(out) + "\"}";
    char back[161];
    if (!json_get_string(wrapped.c_str(), "k", back, sizeof back)) __builtin_trap();
    if (kept.compare(0, std::string(back).size(), back) != 0) __builtin_trap();
    return 0;
}
