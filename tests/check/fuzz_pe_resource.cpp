// Fuzz target: the PE resource reader over arbitrary file bytes.
#include <cstddef>
#include <cstdint>

#include "pe_resource.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pe_check_image(data, size);
    pe_resource_data found;
    // The two bitmaps the check tool asks for, and one type and id taken from the input itself.
    if (pe_find_resource(data, size, PE_RT_BITMAP, 201, &found) && found.size == 0)
        __builtin_trap();
    if (pe_find_resource(data, size, PE_RT_BITMAP, 202, &found) &&
        static_cast<uint64_t>(found.offset) + found.size > size)
        __builtin_trap();
    int type = size > 1 ? data[0] + 1 : PE_RT_BITMAP;
    int id = size > 2 ? (data[1] | data[2] << 8) : 1;
    pe_find_resource(data, size, type, id, &found);
    return 0;
}
