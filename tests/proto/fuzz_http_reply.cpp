// Fuzz target: arbitrary reply bytes through the HTTP reply parse, with every reply capacity edge.
#include <cstdint>
#include <cstring>
#include <vector>

#include "transport.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    std::vector<char> text(data, data + size);
    text.push_back('\0');
    int status = 0;
    char reply[64];
    const int caps[] = {0, 1, 2, 63, 64};
    for (int cap : caps) {
        // A fresh heap buffer of exactly cap bytes, so an overrun is caught by the sanitizer.
        std::vector<char> out(static_cast<size_t>(cap) + (cap == 0 ? 1 : 0));
        http_parse_reply(text.data(), &status, cap == 0 ? nullptr : out.data(), cap);
    }
    http_parse_reply(text.data(), nullptr, reply, sizeof reply);

    // The completion rule reads the raw bytes, NULs included, and never past them.
    int length = size < 32767 ? static_cast<int>(size) : 32767;
    std::vector<char> raw(data, data + length);
    int head_end = http_head_end(raw.data(), length);
    if (head_end > length || (head_end >= 0 && head_end < 4)) __builtin_trap();
    if (head_end >= 0) {
        long long declared = http_content_length(raw.data(), head_end);
        if (declared < -1) __builtin_trap();
    }
    return 0;
}
