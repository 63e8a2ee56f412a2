// Reader of a PE module file's resource tree (PE32 and PE32+), over a byte buffer only.
#ifndef BV_PE_RESOURCE_H
#define BV_PE_RESOURCE_H

#include <cstddef>
#include <cstdint>

// Resource type of bitmaps in the resource tree.
#define PE_RT_BITMAP 2

// Where one resource's bytes lie: as the module addresses them and inside the file.
struct pe_resource_data {
    uint32_t rva;     // relative virtual address from the data entry, never 0 when found
    uint32_t offset;  // file offset of the first byte
    uint32_t size;    // byte count, above 0
};

// 1 when the buffer holds a PE32 or PE32+ image whose headers and section table lie inside it.
int pe_check_image(const unsigned char *bytes, size_t length);

// Looks up the resource of integer type and integer id, taking the first language under the id.
// Returns 1 and fills *found when the resource exists and all its bytes lie inside the file;
// returns 0 for a missing resource, a damaged tree or a buffer that is no PE image.
int pe_find_resource(const unsigned char *bytes, size_t length, int type, int id,
                     pe_resource_data *found);

#endif
