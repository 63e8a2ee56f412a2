// Reader of a PE module file's resource tree: headers, section mapping and the three-level tree.
// The file is outside input: every read is bounds-checked and the tree walk has a fixed depth.
#include "pe_resource.h"

namespace {

// A window on bytes; reads outside it fail instead of reading.
struct byte_view {
    const unsigned char *p;
    uint64_t n;
};

int read_u16(byte_view v, uint64_t at, uint32_t *out) {
    if (at > v.n || v.n - at < 2) return 0;
    *out = static_cast<uint32_t>(v.p[at]) | static_cast<uint32_t>(v.p[at + 1]) << 8;
    return 1;
}

int read_u32(byte_view v, uint64_t at, uint32_t *out) {
    if (at > v.n || v.n - at < 4) return 0;
    *out = static_cast<uint32_t>(v.p[at]) | static_cast<uint32_t>(v.p[at + 1]) << 8 |
           static_cast<uint32_t>(v.p[at + 2]) << 16 | static_cast<uint32_t>(v.p[at + 3]) << 24;
    return 1;
}

// What the headers tell: where the section table is and where the resource tree should be.
struct pe_headers {
    uint64_t section_table;
    uint32_t section_count;
    uint32_t resource_rva;
    uint32_t resource_size;
};

const uint32_t pe_magic_32 = 0x10b;
const uint32_t pe_magic_64 = 0x20b;
const uint32_t section_header_size = 40;
const uint32_t resource_directory_index = 2;
const uint32_t subdirectory_flag = 0x80000000u;

int read_headers(byte_view file, pe_headers *h) {
    uint32_t mz = 0, pe_at = 0, signature = 0;
    if (!read_u16(file, 0, &mz) || mz != 0x5A4D) return 0;  // "MZ"
    if (!read_u32(file, 0x3C, &pe_at)) return 0;
    if (!read_u32(file, pe_at, &signature) || signature != 0x00004550) return 0;  // "PE\0\0"
    uint64_t coff = static_cast<uint64_t>(pe_at) + 4;
    uint32_t optional_size = 0, magic = 0;
    if (!read_u16(file, coff + 2, &h->section_count)) return 0;
    if (!read_u16(file, coff + 16, &optional_size)) return 0;
    uint64_t optional = coff + 20;
    if (!read_u16(file, optional, &magic)) return 0;

    uint32_t count_at = 0, directories_at = 0;
    if (magic == pe_magic_32) {
        count_at = 92;
        directories_at = 96;
    } else if (magic == pe_magic_64) {
        count_at = 108;
        directories_at = 112;
    } else {
        return 0;
    }
    h->resource_rva = 0;
    h->resource_size = 0;
    uint32_t directory_count = 0;
    uint64_t resource_entry = directories_at + 8ull * resource_directory_index;
    // The resource entry counts only when the header announces it and its size covers it.
    if (optional_size >= count_at + 4 && read_u32(file, optional + count_at, &directory_count) &&
        directory_count > resource_directory_index && resource_entry + 8 <= optional_size) {
        if (!read_u32(file, optional + resource_entry, &h->resource_rva) ||
            !read_u32(file, optional + resource_entry + 4, &h->resource_size))
            return 0;
    }
    h->section_table = optional + optional_size;
    uint64_t table_end =
        h->section_table + static_cast<uint64_t>(h->section_count) * section_header_size;
    return table_end <= file.n ? 1 : 0;
}

// Maps an address to the file through the section holding it; *available is how many bytes
// from there belong to that section and lie inside the file.
int map_rva(byte_view file, const pe_headers &h, uint32_t rva, uint64_t *offset,
            uint64_t *available) {
    for (uint32_t i = 0; i < h.section_count; ++i) {
        uint64_t at = h.section_table + static_cast<uint64_t>(i) * section_header_size;
        uint32_t virtual_size = 0, virtual_address = 0, raw_size = 0, raw_pointer = 0;
        if (!read_u32(file, at + 8, &virtual_size) || !read_u32(file, at + 12, &virtual_address) ||
            !read_u32(file, at + 16, &raw_size) || !read_u32(file, at + 20, &raw_pointer))
            return 0;
        // Only bytes that are both in the mapped part and backed by the file can be read.
        uint64_t span = raw_size;
        if (virtual_size != 0 && virtual_size < span) span = virtual_size;
        if (rva < virtual_address || rva - virtual_address >= span) continue;
        uint64_t inside = rva - virtual_address;
        uint64_t file_offset = static_cast<uint64_t>(raw_pointer) + inside;
        if (file_offset >= file.n) return 0;
        uint64_t left = span - inside;
        if (file.n - file_offset < left) left = file.n - file_offset;
        *offset = file_offset;
        *available = left;
        return 1;
    }
    return 0;
}

// Finds the entry with integer id (or the first entry, when id is 0) in the directory at
// relative offset dir; returns its offset field.
int find_entry(byte_view tree, uint64_t dir, uint32_t id, uint32_t *entry_offset) {
    uint32_t named = 0, numbered = 0;
    if (!read_u16(tree, dir + 12, &named) || !read_u16(tree, dir + 14, &numbered)) return 0;
    uint32_t total = named + numbered;
    // Named entries come first; integer ids follow them.
    uint32_t first = id == 0 ? 0 : named;
    for (uint32_t i = first; i < total; ++i) {
        uint64_t at = dir + 16 + 8ull * i;
        uint32_t name = 0;
        if (!read_u32(tree, at, &name) || !read_u32(tree, at + 4, entry_offset)) return 0;
        if (id == 0 || name == id) return 1;
    }
    return 0;
}

}  // namespace

int pe_check_image(const unsigned char *bytes, size_t length) {
    if (bytes == nullptr) return 0;
    pe_headers h;
    return read_headers(byte_view{bytes, length}, &h);
}

int pe_find_resource(const unsigned char *bytes, size_t length, int type, int id,
                     pe_resource_data *found) {
    if (bytes == nullptr || found == nullptr) return 0;
    if (type < 1 || type > 0xFFFF || id < 1 || id > 0xFFFF) return 0;
    byte_view file{bytes, length};
    pe_headers h;
    if (!read_headers(file, &h) || h.resource_rva == 0 || h.resource_size == 0) return 0;

    uint64_t tree_offset = 0, tree_available = 0;
    if (!map_rva(file, h, h.resource_rva, &tree_offset, &tree_available)) return 0;
    if (tree_available > h.resource_size) tree_available = h.resource_size;
    byte_view tree{bytes + tree_offset, tree_available};

    // Three fixed levels: type, then id, then the first language, which leads to a data entry.
    const uint32_t wanted[3] = {static_cast<uint32_t>(type), static_cast<uint32_t>(id), 0};
    uint64_t at = 0;
    for (int level = 0; level < 3; ++level) {
        uint32_t entry = 0;
        if (!find_entry(tree, at, wanted[level], &entry)) return 0;
        bool subdirectory = (entry & subdirectory_flag) != 0;
        if (subdirectory != (level < 2)) return 0;
        at = entry & ~subdirectory_flag;
    }

    uint32_t data_rva = 0, data_size = 0;
    if (!read_u32(tree, at, &data_rva) || !read_u32(tree, at + 4, &data_size)) return 0;
    if (data_rva == 0 || data_size == 0) return 0;
    uint64_t data_offset = 0, data_available = 0;
    if (!map_rva(file, h, data_rva, &data_offset, &data_available) || data_available < data_size)
        return 0;
    if (data_offset > 0xFFFFFFFFu) return 0;  // images are far smaller; keeps the record exact
    found->rva = data_rva;
    found->offset = static_cast<uint32_t>(data_offset);
    found->size = data_size;
    return 1;
}
