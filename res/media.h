// File encoders of the asset generator: 24-bit DIB bitmaps, 8-bit PCM WAVE sounds and icon files.
#ifndef BVRES_MEDIA_H
#define BVRES_MEDIA_H

#include <cstdint>
#include <vector>

// A picture in memory: rows top to bottom, three bytes (red, green, blue) per pixel.
struct picture {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;
    std::vector<uint8_t>
        opaque;  // one byte per pixel, 1 where the pixel is part of the shape (icons only)
};

void picture_init(picture &pic, int width, int height);

// A .bmp file: BITMAPFILEHEADER, BITMAPINFOHEADER, rows bottom-up in BGR, each padded to 4 bytes.
std::vector<uint8_t> encode_bmp24(const picture &pic);

// A RIFF/WAVE file of mono 8-bit unsigned PCM; samples are -1..1 and are clipped.
std::vector<uint8_t> encode_wav_pcm8(const std::vector<float> &samples, int rate);

// A .ico file holding each picture as a 24-bit image with its AND mask (transparent where not
// opaque).
std::vector<uint8_t> encode_ico24(const picture *pics, int count);

// Little-endian readers for the tests and the writers' callers.
uint32_t read_le32(const uint8_t *p);
uint16_t read_le16(const uint8_t *p);

#endif  // BVRES_MEDIA_H
