// The PE resource reader on crafted PE32 and PE32+ images (whole, cut and damaged) and on the
// real resource modules of the build.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "pe_resource.h"

namespace {

// Builds a small PE image in memory whose main offsets are named constants, so a test can predict
// the reader's answer or break one chosen field. A crafted value picks PE32 or PE32+ and supplies
// the offsets that differ; make_image fills headers and resource tree through the put helpers, and
// find passes the bytes to the reader. The parameterised tests run on both layouts: on the whole
// image, on each shorter prefix, and with one damage per fresh copy. The last tests use input that
// is no image, a null result pointer and module files.
typedef std::vector<unsigned char> bytes;

// Writes the low 16 bits of v in little-endian order and drops the rest, so 0x1234 becomes 34 12.
// There is no bounds check: at + 1 must lie inside b.
void put16(bytes &b, size_t at, uint32_t v) {
    b[at] = static_cast<unsigned char>(v);
    b[at + 1] = static_cast<unsigned char>(v >> 8);
}

void put32(bytes &b, size_t at, uint32_t v) {
    put16(b, at, v & 0xFFFF);
    put16(b, at + 2, v >> 16);
}

// Fixed layout of the crafted image: headers, one ".rsrc" section at file 0x200 mapped at 0x1000.
const uint32_t pe_at = 0x40;
const uint32_t coff_at = pe_at + 4;
const uint32_t optional_at = coff_at + 20;
const uint32_t raw_at = 0x200;
const uint32_t section_rva = 0x1000;

// The tree: root (one named type, then types 2 and 3), a type directory per type, a language
// directory per resource, the data entries, the named type's name and empty directory, the data.
const uint32_t root_dir = 0;
// Tree offsets count from the root directory. A directory is a 16-byte header plus 8 bytes per
// entry, so the root's three entries end at 40, the icon directory starts at 72 and the first
// language directory at 96.
const uint32_t bitmap_dir = root_dir + 16 + 3 * 8;
const uint32_t icon_dir = bitmap_dir + 16 + 2 * 8;
const uint32_t lang_201 = icon_dir + 16 + 1 * 8;
const uint32_t lang_202 = lang_201 + 24;
const uint32_t lang_101 = lang_202 + 24;
const uint32_t data_201 = lang_101 + 24;
const uint32_t data_202 = data_201 + 16;
const uint32_t data_101 = data_202 + 16;
const uint32_t name_at = data_101 + 16;
const uint32_t empty_dir = name_at + 8;
const uint32_t bytes_201 = empty_dir + 16;
const uint32_t size_201 = 40;
const uint32_t bytes_202 = bytes_201 + size_201;
const uint32_t size_202 = 56;
const uint32_t bytes_101 = bytes_202 + size_202;
const uint32_t size_101 = 24;
// Comes to 336 + 24 = 360, so the whole file is 512 + 360 = 872 bytes and the data of 101 ends it.
const uint32_t tree_size = bytes_101 + size_101;

struct crafted {
    bool pe64;
    // Both sizes leave room for 16 directories of 8 bytes: 96 + 128 = 224 and 112 + 128 = 240.
    uint32_t optional_size() const { return pe64 ? 240 : 224; }
    uint32_t section_at() const { return optional_at + optional_size(); }
    uint32_t directories_at() const { return optional_at + (pe64 ? 112 : 96); }
    uint32_t count_at() const { return optional_at + (pe64 ? 108 : 92); }
};

void put_directory(bytes &b, uint32_t at, uint32_t named, uint32_t numbered) {
    put16(b, raw_at + at + 12, named);
    put16(b, raw_at + at + 14, numbered);
}

// The directory's counts are not touched, so a matching put_directory call has to cover the
// entries written.
void put_entry(bytes &b, uint32_t dir, int index, uint32_t name, uint32_t offset) {
    put32(b, raw_at + dir + 16 + 8 * index, name);
    put32(b, raw_at + dir + 16 + 8 * index + 4, offset);
}

bytes make_image(const crafted &c) {
    bytes b(raw_at + tree_size, 0);
    b[0] = 'M';
    b[1] = 'Z';
    put32(b, 0x3C, pe_at);
    b[pe_at] = 'P';
    b[pe_at + 1] = 'E';
    put16(b, coff_at, c.pe64 ? 0x8664 : 0x14c);
    put16(b, coff_at + 2, 1);
    put16(b, coff_at + 16, c.optional_size());
    put16(b, optional_at, c.pe64 ? 0x20b : 0x10b);
    put32(b, c.count_at(), 16);
    // Directories are 8 bytes each and the resource directory is number 2, hence 2 * 8 = 16 for
    // its RVA and 20 for its size.
    put32(b, c.directories_at() + 16, section_rva);
    put32(b, c.directories_at() + 20, tree_size);
    uint32_t s = c.section_at();
    memcpy(&b[s], ".rsrc", 5);
    // Virtual and raw size are equal, so RVA and file offset differ by a constant 0x1000 - 0x200
    // throughout the section.
    put32(b, s + 8, tree_size);
    put32(b, s + 12, section_rva);
    put32(b, s + 16, tree_size);
    put32(b, s + 20, raw_at);

    // The high bit marks a name offset in an entry's first word and a subdirectory in its second;
    // without it they are a numeric id and a data entry.
    const uint32_t sub = 0x80000000u;
    put_directory(b, root_dir, 1, 2);
    put_entry(b, root_dir, 0, sub | name_at, sub | empty_dir);  // named type: skipped
    put_entry(b, root_dir, 1, 2, sub | bitmap_dir);
    put_entry(b, root_dir, 2, 3, sub | icon_dir);
    put_directory(b, bitmap_dir, 0, 2);
    put_entry(b, bitmap_dir, 0, 201, sub | lang_201);
    put_entry(b, bitmap_dir, 1, 202, sub | lang_202);
    put_directory(b, icon_dir, 0, 1);
    put_entry(b, icon_dir, 0, 101, sub | lang_101);
    put_directory(b, lang_201, 0, 1);
    put_entry(b, lang_201, 0, 0x409, data_201);
    put_directory(b, lang_202, 0, 1);
    put_entry(b, lang_202, 0, 0x409, data_202);
    put_directory(b, lang_101, 0, 1);
    put_entry(b, lang_101, 0, 0x409, data_101);
    // Unlike the tree's own offsets, a data entry holds an RVA, so bitmap 201 is recorded as
    // 0x1000 + 240 = 0x10F0.
    put32(b, raw_at + data_201, section_rva + bytes_201);
    put32(b, raw_at + data_201 + 4, size_201);
    put32(b, raw_at + data_202, section_rva + bytes_202);
    put32(b, raw_at + data_202 + 4, size_202);
    put32(b, raw_at + data_101, section_rva + bytes_101);
    put32(b, raw_at + data_101 + 4, size_101);
    put16(b, raw_at + name_at, 1);
    put16(b, raw_at + name_at + 2, 'X');
    for (uint32_t i = 0; i < size_201 + size_202 + size_101; ++i)
        b[raw_at + bytes_201 + i] = static_cast<unsigned char>(0xA0 + i % 32);
    return b;
}

// Lets a caller that only wants the result leave out found. It never passes null on, so the null
// case has to call pe_find_resource itself.
int find(const bytes &b, int type, int id, pe_resource_data *found = nullptr) {
    pe_resource_data unused;
    return pe_find_resource(b.data(), b.size(), type, id, found != nullptr ? found : &unused);
}

class crafted_image : public ::testing::TestWithParam<bool> {};

TEST_P(crafted_image, finds_both_bitmaps_and_nothing_else) {
    bytes b = make_image(crafted{GetParam()});
    EXPECT_EQ(pe_check_image(b.data(), b.size()), 1);
    pe_resource_data found;
    ASSERT_EQ(find(b, PE_RT_BITMAP, 201, &found), 1);
    EXPECT_EQ(found.rva, section_rva + bytes_201);
    EXPECT_EQ(found.offset, raw_at + bytes_201);
    EXPECT_EQ(found.size, size_201);
    ASSERT_EQ(find(b, PE_RT_BITMAP, 202, &found), 1);
    EXPECT_EQ(found.rva, section_rva + bytes_202);
    EXPECT_EQ(found.offset, raw_at + bytes_202);
    EXPECT_EQ(found.size, size_202);
    ASSERT_EQ(find(b, 3, 101, &found), 1);
    EXPECT_EQ(found.offset, raw_at + bytes_101);

    EXPECT_EQ(find(b, PE_RT_BITMAP, 203), 0);
    EXPECT_EQ(find(b, PE_RT_BITMAP, 101), 0);  // an icon id is no bitmap
    EXPECT_EQ(find(b, 3, 201), 0);
    EXPECT_EQ(find(b, 14, 201), 0);
    EXPECT_EQ(find(b, PE_RT_BITMAP, 0), 0);
    // The low 16 bits of this id are 201, so a reader that narrowed ids to 16 bits would wrongly
    // match.
    EXPECT_EQ(find(b, PE_RT_BITMAP, 0x10000 + 201), 0);
}

// Every cut of the file: a resource is found exactly when all its bytes are still there.
TEST_P(crafted_image, truncated_files_find_only_complete_resources) {
    const bytes whole = make_image(crafted{GetParam()});
    // One section header is 40 bytes, so the headers end at 352 for PE32 and 368 for PE32+.
    const uint32_t headers_end = crafted{GetParam()}.section_at() + 40;
    for (size_t cut = 0; cut < whole.size(); ++cut) {
        // A copy of exactly cut bytes, so a memory checker can see a read past the end that a
        // smaller size over the full buffer would hide.
        bytes b(whole.begin(), whole.begin() + static_cast<long>(cut));
        SCOPED_TRACE(cut);
        EXPECT_EQ(pe_check_image(b.data(), b.size()), cut >= headers_end ? 1 : 0);
        // 201 is complete at 752 + 40 = 792 and 202 at 848; both lie below 872, so the loop covers
        // found and not found for each.
        EXPECT_EQ(find(b, PE_RT_BITMAP, 201), cut >= raw_at + bytes_201 + size_201 ? 1 : 0);
        EXPECT_EQ(find(b, PE_RT_BITMAP, 202), cut >= raw_at + bytes_202 + size_202 ? 1 : 0);
    }
}

// apply also gets the layout because some fields sit at different offsets in PE32 and PE32+.
struct damage {
    const char *what;
    std::function<void(bytes &, const crafted &)> apply;
};

// Each damage alone makes the lookup of bitmap 202 fail cleanly.
TEST_P(crafted_image, damaged_headers_and_offsets_find_nothing) {
    const crafted c{GetParam()};
    const uint32_t sub = 0x80000000u;
    // Several rows sit just past a limit. The short optional header holds exactly two directories
    // (112 + 16 = 128), so number 2 falls outside it. A resource directory of 48 bytes holds the
    // root's 40 but only half of the next header. The wrong magic moves the place of the directory
    // count onto a zero. A data entry at 356 would need bytes up to 372, and RVA 0xFFFFFFF8 plus
    // 56 wraps to 0x30 in 32 bits.
    const damage table[] = {
        {"no MZ", [](bytes &b, const crafted &) { b[0] = 'Z'; }},
        {"PE header beyond the file",
         [](bytes &b, const crafted &) { put32(b, 0x3C, 0xFFFFFFF0u); }},
        {"PE header at the file's end",
         [](bytes &b, const crafted &) { put32(b, 0x3C, static_cast<uint32_t>(b.size() - 2)); }},
        {"no PE signature", [](bytes &b, const crafted &) { b[pe_at + 1] = 'X'; }},
        {"unknown optional magic", [](bytes &b, const crafted &) { put16(b, optional_at, 0x10c); }},
        {"PE32 magic in a PE32+ layout or back",
         [](bytes &b, const crafted &cc) { put16(b, optional_at, cc.pe64 ? 0x10b : 0x20b); }},
        {"two data directories only",
         [](bytes &b, const crafted &cc) { put32(b, cc.count_at(), 2); }},
        {"optional header too short for the directory",
         [](bytes &b, const crafted &cc) { put16(b, coff_at + 16, cc.pe64 ? 128 : 112); }},
        {"section table beyond the file",
         [](bytes &b, const crafted &) { put16(b, coff_at + 2, 0xFFFF); }},
        {"no sections", [](bytes &b, const crafted &) { put16(b, coff_at + 2, 0); }},
        {"resource directory outside every section",
         [](bytes &b, const crafted &cc) { put32(b, cc.directories_at() + 16, 0x9000); }},
        {"resource directory of size 0",
         [](bytes &b, const crafted &cc) { put32(b, cc.directories_at() + 20, 0); }},
        {"resource directory cut before the type directory",
         [](bytes &b, const crafted &cc) { put32(b, cc.directories_at() + 20, bitmap_dir + 8); }},
        {"section raw data beyond the file",
         [](bytes &b, const crafted &cc) { put32(b, cc.section_at() + 20, 0x7FFFFFF0); }},
        {"section raw size wraps",
         [](bytes &b, const crafted &cc) {
             // In 32 bits, data offset 280 plus size 0xFFFFFF00 wraps to 24, which would seem to
             // fit the section; the row fails if the bounds check is fooled by that sum.
             put32(b, cc.section_at() + 16, 0xFFFFFFFFu);
             put32(b, cc.section_at() + 8, 0);
             put32(b, raw_at + data_202 + 4, 0xFFFFFF00u);
         }},
        {"virtual size ends before the data",
         [](bytes &b, const crafted &cc) { put32(b, cc.section_at() + 8, bytes_202 + 4); }},
        {"type directory offset beyond the tree",
         [](bytes &b, const crafted &) { put_entry(b, root_dir, 1, 2, sub | 0x7FFFFFF0u); }},
        {"entry counts beyond the tree",
         [](bytes &b, const crafted &) { put_directory(b, bitmap_dir, 0xFFFF, 0xFFFF); }},
        {"bitmap type entry without a subdirectory",
         [](bytes &b, const crafted &) { put_entry(b, root_dir, 1, 2, bitmap_dir); }},
        {"id entry without a subdirectory",
         [](bytes &b, const crafted &) { put_entry(b, bitmap_dir, 1, 202, lang_202); }},
        {"language entry leading to a directory",
         [](bytes &b, const crafted &) { put_entry(b, lang_202, 0, 0x409, sub | root_dir); }},
        {"id entry pointing back at the root",
         [](bytes &b, const crafted &) { put_entry(b, bitmap_dir, 1, 202, sub | root_dir); }},
        {"data entry beyond the tree",
         [](bytes &b, const crafted &) { put_entry(b, lang_202, 0, 0x409, tree_size - 4); }},
        {"data RVA 0", [](bytes &b, const crafted &) { put32(b, raw_at + data_202, 0); }},
        {"data size 0", [](bytes &b, const crafted &) { put32(b, raw_at + data_202 + 4, 0); }},
        {"data RVA outside every section",
         [](bytes &b, const crafted &) { put32(b, raw_at + data_202, 0x8000); }},
        {"data running past the section",
         [](bytes &b, const crafted &) {
             // 56 + 24 + 1 = 81 bytes from offset 280 end at 361, one past the section's 360.
             put32(b, raw_at + data_202 + 4, size_202 + size_101 + 1);
         }},
        {"data RVA near the top of the address space",
         [](bytes &b, const crafted &) { put32(b, raw_at + data_202, 0xFFFFFFF8u); }},
    };
    // Proves that the intact image resolves; without this, a row could pass for a reason other
    // than its damage.
    ASSERT_EQ(find(make_image(c), PE_RT_BITMAP, 202), 1);
    for (const damage &d : table) {
        bytes b = make_image(c);
        d.apply(b, c);
        EXPECT_EQ(find(b, PE_RT_BITMAP, 202), 0) << d.what;
    }
}

INSTANTIATE_TEST_SUITE_P(pe32_and_pe32plus, crafted_image, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &param_info) {
                             return std::string(param_info.param ? "pe32plus" : "pe32");
                         });

TEST(pe_reader, refuses_what_is_no_image) {
    const unsigned char elf[] = {0x7F, 'E', 'L', 'F', 2, 1, 1, 0};
    EXPECT_EQ(pe_check_image(nullptr, 0), 0);
    EXPECT_EQ(pe_check_image(elf, sizeof elf), 0);
    EXPECT_EQ(pe_check_image(elf, 0), 0);
    pe_resource_data found;
    EXPECT_EQ(pe_find_resource(nullptr, 100, PE_RT_BITMAP, 201, &found), 0);
    EXPECT_EQ(pe_find_resource(elf, sizeof elf, PE_RT_BITMAP, 201, &found), 0);
    bytes b = make_image(crafted{false});
    // The image and the id are valid here, so only the null result pointer can cause the 0.
    EXPECT_EQ(pe_find_resource(b.data(), b.size(), PE_RT_BITMAP, 201, nullptr), 0);
}

// A path that cannot be opened and an empty file both give an empty vector, which the callers rule
// out with an assertion before they use it.
bytes read_file(const char *path) {
    bytes b;
    FILE *f = fopen(path, "rb");
    if (f == nullptr) return b;
    unsigned char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof chunk, f)) > 0) b.insert(b.end(), chunk, chunk + n);
    fclose(f);
    return b;
}

TEST(pe_reader, real_module_has_both_bitmaps) {
    bytes b = read_file(BV_BVRES_DLL);
    ASSERT_FALSE(b.empty()) << BV_BVRES_DLL;
    EXPECT_EQ(pe_check_image(b.data(), b.size()), 1);
    pe_resource_data banner, adstrip;
    ASSERT_EQ(find(b, PE_RT_BITMAP, 201, &banner), 1);
    ASSERT_EQ(find(b, PE_RT_BITMAP, 202, &adstrip), 1);
    EXPECT_NE(banner.rva, adstrip.rva);
    // Each is a device-independent bitmap: its header size comes first (40 or more).
    for (const pe_resource_data &d : {banner, adstrip}) {
        // Must stop the test on failure, since the next lines read the first bytes of the data.
        ASSERT_GE(d.size, 40u);
        uint32_t header =
            b[d.offset] | b[d.offset + 1] << 8 | b[d.offset + 2] << 16 | b[d.offset + 3] << 24;
        EXPECT_GE(header, 40u);
        EXPECT_LE(header, d.size);
    }
    EXPECT_EQ(find(b, PE_RT_BITMAP, 203), 0);
    EXPECT_EQ(find(b, PE_RT_BITMAP, 101), 0);
}

TEST(pe_reader, real_module_without_bitmaps) {
    bytes b = read_file(BV_BVRES_NOBITMAPS_DLL);
    ASSERT_FALSE(b.empty()) << BV_BVRES_NOBITMAPS_DLL;
    // The file must pass as an image, so the two zeros below mean absent bitmaps and not a refused
    // file.
    EXPECT_EQ(pe_check_image(b.data(), b.size()), 1);
    EXPECT_EQ(find(b, PE_RT_BITMAP, 201), 0);
    EXPECT_EQ(find(b, PE_RT_BITMAP, 202), 0);
}

}  // namespace
