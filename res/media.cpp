// File encoders of the asset generator: 24-bit DIB bitmaps, 8-bit PCM WAVE sounds and icon files.
#include "media.h"

#include <cmath>

namespace {

// Low byte first whatever the host's byte order: 0x1234 becomes 34 12. Bits above the low 16 are
// dropped.
void put16(std::vector<uint8_t> &out, uint32_t v) {
    out.push_back(uint8_t(v & 0xFF));
    out.push_back(uint8_t((v >> 8) & 0xFF));
}

void put32(std::vector<uint8_t> &out, uint32_t v) {
    put16(out, v & 0xFFFF);
    put16(out, (v >> 16) & 0xFFFF);
}

// Copies exactly four characters and no terminator, which is why "fmt " needs its trailing space.
void put_tag(std::vector<uint8_t> &out, const char *tag) {
    for (int i = 0; i < 4; ++i) out.push_back(uint8_t(tag[i]));
}

// Row stride of a 24-bit DIB: DWORD aligned.
uint32_t dib_stride(int width) {
    // Adding 3 and clearing the low two bits rounds up to a multiple of 4: width 5 needs 15 bytes
    // and gets 16, width 468 needs 1404 and stays there.
    return (uint32_t(width) * 3 + 3) & ~3u;
}

// BITMAPINFOHEADER; height_field is doubled for an icon image (colour plus mask).
void put_info_header(std::vector<uint8_t> &out, const picture &pic, int32_t height_field,
                     uint32_t image_size) {
    put32(out, 40);
    put32(out, uint32_t(pic.width));
    // A positive height declares the rows bottom-up, the order in which put_pixels_bottom_up
    // writes them.
    put32(out, uint32_t(height_field));
    put16(out, 1);   // planes
    put16(out, 24);  // bits per pixel
    put32(out, 0);   // BI_RGB
    put32(out, image_size);
    // Stored as pixels per metre: 72 / 0.0254 is about 2835.
    put32(out, 2835);  // 72 dpi
    put32(out, 2835);
    put32(out, 0);
    put32(out, 0);
}

void put_pixels_bottom_up(std::vector<uint8_t> &out, const picture &pic) {
    const uint32_t stride = dib_stride(pic.width);
    for (int y = pic.height - 1; y >= 0; --y) {
        const uint8_t *row = &pic.rgb[size_t(y) * size_t(pic.width) * 3];
        for (int x = 0; x < pic.width; ++x) {
            out.push_back(row[x * 3 + 2]);
            out.push_back(row[x * 3 + 1]);
            out.push_back(row[x * 3 + 0]);
        }
        for (uint32_t pad = uint32_t(pic.width) * 3; pad < stride; ++pad) out.push_back(0);
    }
}

// One bit per pixel rounded up to whole 32-bit words: widths 16 and 32 both take 4 bytes, width 33
// takes 8.
uint32_t mask_stride(int width) {
    return ((uint32_t(width) + 31) / 32) * 4;
}

// AND mask: 1 bits are transparent; rows bottom-up, DWORD aligned.
void put_mask_bottom_up(std::vector<uint8_t> &out, const picture &pic) {
    const uint32_t stride = mask_stride(pic.width);
    for (int y = pic.height - 1; y >= 0; --y) {
        std::vector<uint8_t> row(stride, 0);
        for (int x = 0; x < pic.width; ++x) {
            const size_t i = size_t(y) * size_t(pic.width) + size_t(x);
            // A picture without an opaque plane counts as fully shown, so its mask is all zeros.
            const bool shown = pic.opaque.empty() || pic.opaque[i] != 0;
            // The leftmost pixel is the top bit: x = 10 sets 0x20 in byte 1.
            if (!shown) row[size_t(x) / 8] |= uint8_t(0x80u >> (x % 8));
        }
        out.insert(out.end(), row.begin(), row.end());
    }
}

// Must equal what encode_ico24 appends per picture, because the directory offsets are summed from
// it. A 32 x 32 icon gives 40 + 96 * 32 + 4 * 32 = 3240 bytes.
uint32_t icon_image_size(const picture &pic) {
    return 40 + dib_stride(pic.width) * uint32_t(pic.height) +
           mask_stride(pic.width) * uint32_t(pic.height);
}

}  // namespace

// Leaves every pixel black and drops any old opaque plane, so a picture can be reused at another
// size.
void picture_init(picture &pic, int width, int height) {
    pic.width = width;
    pic.height = height;
    pic.rgb.assign(size_t(width) * size_t(height) * 3, 0);
    pic.opaque.clear();
}

std::vector<uint8_t> encode_bmp24(const picture &pic) {
    const uint32_t image_size = dib_stride(pic.width) * uint32_t(pic.height);
    std::vector<uint8_t> out;
    out.reserve(54 + image_size);
    out.push_back('B');
    out.push_back('M');
    put32(out, 54 + image_size);
    put32(out, 0);
    put32(out, 54);  // pixels follow the two headers directly: no palette at 24 bits
    put_info_header(out, pic, pic.height, image_size);
    put_pixels_bottom_up(out, pic);
    return out;
}

std::vector<uint8_t> encode_wav_pcm8(const std::vector<float> &samples, int rate) {
    const uint32_t data_size = uint32_t(samples.size());
    const uint32_t pad = data_size & 1;  // RIFF chunks are word aligned
    std::vector<uint8_t> out;
    out.reserve(44 + data_size + pad);
    put_tag(out, "RIFF");
    // The RIFF size leaves out its own tag and size field, 8 bytes, but counts the pad byte; the
    // data size below does not.
    put32(out, 36 + data_size + pad);
    put_tag(out, "WAVE");
    put_tag(out, "fmt ");
    put32(out, 16);
    put16(out, 1);  // WAVE_FORMAT_PCM
    put16(out, 1);  // mono
    put32(out, uint32_t(rate));
    put32(out, uint32_t(rate));  // bytes per second at one byte a sample
    put16(out, 1);               // block align
    put16(out, 8);               // bits per sample
    put_tag(out, "data");
    put32(out, data_size);
    for (float s : samples) {
        const float clipped = s > 1.0f ? 1.0f : (s < -1.0f ? -1.0f : s);
        // Maps -1, 0 and 1 to 1, 128 and 255. Without the clipping, a sample of 2 would give 382
        // and wrap to 126 in the byte.
        const long level = std::lround(128.0f + clipped * 127.0f);
        out.push_back(uint8_t(level));
    }
    // 128 is the silent level in unsigned 8-bit PCM.
    if (pad) out.push_back(128);
    return out;
}

std::vector<uint8_t> encode_ico24(const picture *pics, int count) {
    std::vector<uint8_t> out;
    put16(out, 0);
    put16(out, 1);  // icon, not cursor
    put16(out, uint32_t(count));
    // Images start after the 6-byte header and all 16-byte entries: with two pictures the first
    // lies at 38, and a 32 x 32 one puts the second at 3278.
    uint32_t offset = 6 + 16 * uint32_t(count);
    for (int i = 0; i < count; ++i) {
        const picture &pic = pics[i];
        // The field is one byte, and the format reads 0 as 256.
        out.push_back(uint8_t(pic.width >= 256 ? 0 : pic.width));
        out.push_back(uint8_t(pic.height >= 256 ? 0 : pic.height));
        out.push_back(0);  // no palette
        out.push_back(0);
        put16(out, 1);   // planes
        put16(out, 24);  // bits per pixel
        put32(out, icon_image_size(pic));
        put32(out, offset);
        offset += icon_image_size(pic);
    }
    // Same order as the directory entries, or the offsets would point at the wrong images.
    for (int i = 0; i < count; ++i) {
        const picture &pic = pics[i];
        const uint32_t colour_size = dib_stride(pic.width) * uint32_t(pic.height);
        const uint32_t mask_size = mask_stride(pic.width) * uint32_t(pic.height);
        put_info_header(out, pic, pic.height * 2, colour_size + mask_size);
        put_pixels_bottom_up(out, pic);
        put_mask_bottom_up(out, pic);
    }
    return out;
}

uint32_t read_le32(const uint8_t *p) {
    // Widening before the shift keeps a top byte of 0x80 or more out of a signed int's sign bit.
    // Reading bytewise also lets p be unaligned.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t read_le16(const uint8_t *p) {
    return uint16_t(p[0] | (p[1] << 8));
}
