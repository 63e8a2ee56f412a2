// Fuzz target: the inbox list scan over arbitrary reply text.
#include <cstddef>
#include <cstdint>
#include <string>

#include "mail.h"

// Takes a slot limit of 0 to 33 from the first byte, scans the rest as reply text, and traps if
// the count leaves that range or a counted id is not positive.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    int max_items = data[0] % 34;
    std::string reply(reinterpret_cast<const char *>(data + 1), size - 1);
    bv_mail_item items[33];
    int count = mail_list_scan(reply.c_str(), items, max_items);
    if (count < 0 || count > max_items) __builtin_trap();
    for (int i = 0; i < count; ++i)
        if (items[i].id <= 0) __builtin_trap();
    return 0;
}
