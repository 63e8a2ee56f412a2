// Unit tests of the asset generator's pure parts: file encoders, the font, the synthesised sounds
// and the art.
#include <gtest/gtest.h>

#include <cmath>
#include <set>
#include <string>

#include "art.h"
#include "glyphs.h"
#include "media.h"
#include "sound.h"
#include "text.h"
#include "wave_probe.h"

namespace {

// Spells out a 32-bit value lowest byte first, as the BMP, WAV and ICO headers store it: 8000 is
// 0x1F40 and gives 40 1F 00 00. The expected files are built with this rather than with the
// encoders' own helpers.
std::vector<uint8_t> le32_bytes(uint32_t v) {
    return {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
}

void append(std::vector<uint8_t> &out, const std::vector<uint8_t> &more) {
    out.insert(out.end(), more.begin(), more.end());
}

// A 2 x 2 picture: red, green on the top row; blue, white on the bottom row.
picture two_by_two() {
    picture pic;
    picture_init(pic, 2, 2);
    // Three bytes a pixel, row by row from the top, so the first six bytes are the top row.
    pic.rgb = {255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255};
    return pic;
}

TEST(Encoders, BmpHeadersRowsBottomUpInBgrPaddedToFourBytes) {
    std::vector<uint8_t> want = {'B', 'M'};
    // The headers take 14 + 40 = 54 bytes. A row of two pixels is 6 bytes, padded to 8, so the two
    // rows take 16.
    append(want, le32_bytes(54 + 16));
    append(want, le32_bytes(0));
    // Offset of the pixel data, directly behind the two headers.
    append(want, le32_bytes(54));
    append(want, le32_bytes(40));
    append(want, le32_bytes(2));
    // A positive height means that rows are stored bottom up.
    append(want, le32_bytes(2));
    // One plane and 24 bits a pixel, as two 16-bit fields.
    append(want, {1, 0, 24, 0});
    append(want, le32_bytes(0));
    append(want, le32_bytes(16));
    // Resolution in pixels per metre: 2835 x 0.0254 is about 72 pixels an inch.
    append(want, le32_bytes(2835));
    append(want, le32_bytes(2835));
    append(want, le32_bytes(0));
    append(want, le32_bytes(0));
    append(want, {255, 0, 0, 255, 255, 255, 0, 0});  // bottom row first: blue, white, padding
    append(want, {0, 0, 255, 0, 255, 0, 0, 0});      // then the top row: red, green, padding
    EXPECT_EQ(encode_bmp24(two_by_two()), want);
}

TEST(Encoders, WavIsMono8BitPcmWithClippedCentredSamplesAndWordAlignedData) {
    // Five samples make an odd data size, which forces the padding byte; 3 and -3 lie outside the
    // range and force the clipping.
    const std::vector<uint8_t> wav = encode_wav_pcm8({-1.0f, 0.0f, 1.0f, 3.0f, -3.0f}, 8000);
    std::vector<uint8_t> want = {'R', 'I', 'F', 'F'};
    // The RIFF size counts what follows it: 36 bytes of headers, 5 samples and the padding byte.
    append(want, le32_bytes(36 + 5 + 1));
    append(want, {'W', 'A', 'V', 'E', 'f', 'm', 't', ' '});
    append(want, le32_bytes(16));
    // Format 1 is PCM, followed by one channel.
    append(want, {1, 0, 1, 0});
    append(want, le32_bytes(8000));
    // Bytes per second equal the sample rate, since a sample is one byte on one channel.
    append(want, le32_bytes(8000));
    append(want, {1, 0, 8, 0, 'd', 'a', 't', 'a'});
    // The data size leaves the padding byte out, although the RIFF size above includes it.
    append(want, le32_bytes(5));
    // A sample x becomes 128 + 127x, so silence is 128 and the ends are 1 and 255. The last 128 is
    // the padding byte, which is silence too.
    append(want, {1, 128, 255, 255, 1, 128});
    EXPECT_EQ(wav, want);
    const wave_view v = read_wave(wav.data(), wav.size());
    ASSERT_TRUE(v.ok) << v.error;
    EXPECT_EQ(v.data_size, 5u);
}

TEST(Encoders, IconDirectoryPointsAtEachImageWithDoubledHeightAndMask) {
    picture pics[2];
    picture_init(pics[0], 32, 32);
    picture_init(pics[1], 16, 16);
    for (picture &p : pics) p.opaque.assign(size_t(p.width) * size_t(p.height), 1);
    pics[1].opaque[0] = 0;  // top-left pixel of the small image is transparent
    const std::vector<uint8_t> ico = encode_ico24(pics, 2);
    // The directory is 6 bytes plus 16 for each of the two entries, 38 in all, so the first image
    // starts there.
    ASSERT_GE(ico.size(), 38u);
    EXPECT_EQ(read_le16(&ico[0]), 0);
    // Type 1 marks an icon; the field after it is the number of images.
    EXPECT_EQ(read_le16(&ico[2]), 1);
    EXPECT_EQ(read_le16(&ico[4]), 2);
    // Each image is a 40-byte header, the colour rows and a one-bit mask whose rows are padded to
    // 4 bytes. For side 32 that is 40 + 3072 + 128 = 3240, for side 16 it is 40 + 768 + 64 = 872;
    // the 16-pixel mask row needs 2 bytes but takes 4.
    const uint32_t size32 = 40 + 32 * 96 + 32 * 4, size16 = 40 + 16 * 48 + 16 * 4;
    const struct {
        int side;
        uint32_t bytes, offset;
    } rows[] = {{32, size32, 38}, {16, size16, 38 + size32}};
    for (int i = 0; i < 2; ++i) {
        const uint8_t *entry = &ico[6 + 16 * i];
        EXPECT_EQ(entry[0], rows[i].side);
        EXPECT_EQ(entry[1], rows[i].side);
        EXPECT_EQ(read_le16(entry + 6), 24);
        EXPECT_EQ(read_le32(entry + 8), rows[i].bytes);
        EXPECT_EQ(read_le32(entry + 12), rows[i].offset);
        const uint8_t *header = &ico[rows[i].offset];
        EXPECT_EQ(read_le32(header), 40u);
        // The header's height covers the colour rows and the mask together, so it is twice the
        // side.
        EXPECT_EQ(int32_t(read_le32(header + 8)), rows[i].side * 2);
    }
    EXPECT_EQ(ico.size(), size_t(38 + size32 + size16));
    // The mask's last stored row is the top row of the picture; its first bit is the transparent
    // pixel.
    EXPECT_EQ(ico[ico.size() - 4], 0x80);
    // The row before it is the picture's second row, which is fully opaque, so its mask bits are
    // 0.
    EXPECT_EQ(ico[ico.size() - 8], 0x00);
}

TEST(Font, EveryPrintableCharacterButSpaceHasInkAndProportionalWidth) {
    for (int c = 33; c < 127; ++c) {
        // The starting values describe an empty extent, so a glyph that sets neither of them fails
        // the check below.
        int first = 0, last = -1;
        glyph_extent(char(c), &first, &last);
        EXPECT_LE(first, last) << "no ink for '" << char(c) << "'";
    }
    EXPECT_EQ(glyph_bits('\x7f'), nullptr);
    EXPECT_FALSE(glyph_cell('A', 5, 0));
    EXPECT_TRUE(glyph_cell('A', 0, 1));
    text_style s;
    // Three characters each, so only proportional widths can make these differ.
    EXPECT_LT(text_width(s, "iii"), text_width(s, "MMM"));
    EXPECT_FLOAT_EQ(text_width(s, ""), 0.0f);
    EXPECT_FLOAT_EQ(text_width(s, "H"), 5.0f * s.cell_w);
}

TEST(Sounds, DtmfTableMatchesTheKeypad) {
    // The low tone goes with the key's row on the keypad and the high tone with its column. D
    // stands in the fourth column, which ordinary telephones leave out.
    const struct {
        char key;
        double low, high;
    } rows[] = {{'1', 697, 1209}, {'2', 697, 1336}, {'3', 697, 1477}, {'4', 770, 1209},
                {'5', 770, 1336}, {'6', 770, 1477}, {'7', 852, 1209}, {'8', 852, 1336},
                {'9', 852, 1477}, {'*', 941, 1209}, {'0', 941, 1336}, {'#', 941, 1477},
                {'D', 941, 1633}};
    for (const auto &row : rows) {
        tone_pair pair{};
        ASSERT_TRUE(dtmf_tones(row.key, &pair)) << row.key;
        EXPECT_EQ(pair.low_hz, row.low) << row.key;
        EXPECT_EQ(pair.high_hz, row.high) << row.key;
    }
    tone_pair pair{};
    // Separators have no tones, which is why the dashes of a phone number make no sound in the
    // dialling test.
    EXPECT_FALSE(dtmf_tones('-', &pair));
    EXPECT_FALSE(dtmf_tones(' ', &pair));
}

TEST(Sounds, DiallingIsDialToneThenTheDigitsOfTheNumber) {
    const std::vector<float> s = synth_dialling("212-555-0199", sound_rate);
    // Dial tone: 350 and 440 Hz, no keypad tone.
    const size_t from = size_t(sound_rate) / 10, count = size_t(sound_rate) * 8 / 10;
    // Taking the weaker of the two tones means that both must be present for the comparison below
    // to hold.
    const double dial = std::min(tone_power(s, from, count, sound_rate, 350),
                                 tone_power(s, from, count, sound_rate, 440));
    for (double hz : {697.0, 941.0, 1209.0, 1477.0})
        EXPECT_GT(dial, 100 * tone_power(s, from, count, sound_rate, hz));
    // Starts the search halfway through the pause after the dial tone, so that the dial tone is
    // not found as the first key.
    const std::vector<burst> keys = find_bursts(s, sound_rate, dial_tone_ms + dial_pause_ms / 2);
    std::string heard;
    for (const burst &b : keys) {
        heard += dtmf_key_of(s, sound_rate, b);
        EXPECT_NEAR(b.length_ms, key_on_ms, 6);
    }
    EXPECT_EQ(heard, "2125550199");
    for (size_t i = 1; i < keys.size(); ++i)
        EXPECT_NEAR(keys[i].start_ms - keys[i - 1].start_ms, key_on_ms + key_off_ms, 6);
}

TEST(Sounds, HandshakeOpensWithTheAnswerToneAndChimeRingsInC) {
    const std::vector<float> hs = synth_handshake(sound_rate);
    // Half a second from 0.3 seconds in, where the 2100 Hz answer tone must stand alone; 1300 Hz
    // serves as the comparison.
    const size_t from = size_t(sound_rate) * 3 / 10, count = size_t(sound_rate) / 2;
    EXPECT_GT(tone_power(hs, from, count, sound_rate, 2100),
              50 * tone_power(hs, from, count, sound_rate, 1300));
    EXPECT_GT(hs.size(), size_t(sound_rate) * 2);
    EXPECT_LT(hs.size(), size_t(sound_rate) * 5);
    const std::vector<float> chime = synth_chime(sound_rate);
    const size_t note = size_t(sound_rate) / 10;
    // 1046.5 Hz is a C and 1568 Hz the G above it, so the first tenth of a second must hold the C
    // and hardly any of the G.
    EXPECT_GT(tone_power(chime, 0, note, sound_rate, 1046.5),
              20 * tone_power(chime, 0, note, sound_rate, 1568));
    EXPECT_LT(chime.size(), size_t(sound_rate) * 3 / 2);
    for (const std::vector<float> *s : {&hs, &chime}) {
        float peak = 0.0f;
        for (float v : *s) peak = std::max(peak, std::fabs(v));
        EXPECT_LE(peak, 1.0f);  // never clipped
        EXPECT_GT(peak, 0.3f);  // and loud enough to hear
    }
}

TEST(Sounds, EncodedFilesStaySmall) {
    for (const std::vector<float> &s : {synth_dialling("212-555-0199", sound_rate),
                                        synth_handshake(sound_rate), synth_chime(sound_rate)}) {
        // One byte a sample plus a small header, so the size follows the duration; the lower bound
        // catches a sound that came out empty.
        const size_t bytes = encode_wav_pcm8(s, sound_rate).size();
        EXPECT_GT(bytes, 2000u);
        EXPECT_LT(bytes, 60000u);
    }
}

// Share of pixels that differ between two frames of the same size.
double difference(const picture &a, const picture &b) {
    size_t differ = 0;
    // Steps a pixel at a time, so a pixel counts once however many of its channels differ. The
    // size of a also bounds the reads of b.
    for (size_t i = 0; i < a.rgb.size(); i += 3)
        if (a.rgb[i] != b.rgb[i] || a.rgb[i + 1] != b.rgb[i + 1] || a.rgb[i + 2] != b.rgb[i + 2])
            ++differ;
    return double(differ) / double(a.rgb.size() / 3);
}

TEST(Art, StripStacksEightDistinctColourfulFrames) {
    picture strip;
    draw_ad_strip(strip);
    ASSERT_EQ(strip.width, 468);
    ASSERT_EQ(strip.height, 480);
    picture frames[ad_frames];
    for (int n = 0; n < ad_frames; ++n) {
        draw_ad_frame(frames[n], n);
        ASSERT_EQ(frames[n].width, 468);
        ASSERT_EQ(frames[n].height, 60);
        // Frame n sits at y 60 n in the strip.
        const size_t row_bytes = size_t(468) * 3;
        // A frame takes 60 x 1404 = 84240 bytes, so frame 1 must match the strip from byte 84240
        // on.
        EXPECT_TRUE(std::equal(frames[n].rgb.begin(), frames[n].rgb.end(),
                               strip.rgb.begin() + long(60 * n * row_bytes)));
        std::set<uint32_t> colours;
        // Packs each pixel into one number so that the set counts distinct colours.
        for (size_t i = 0; i < frames[n].rgb.size(); i += 3)
            colours.insert(uint32_t(frames[n].rgb[i]) << 16 | uint32_t(frames[n].rgb[i + 1]) << 8 |
                           frames[n].rgb[i + 2]);
        EXPECT_GT(colours.size(), 300u) << "frame " << n;
    }
    // Compares each pair of frames once, not just neighbours, so a picture repeated later in the
    // strip is caught as well.
    for (int a = 0; a < ad_frames; ++a)
        for (int b = a + 1; b < ad_frames; ++b)
            EXPECT_GT(difference(frames[a], frames[b]), 0.5) << a << " vs " << b;
}

TEST(Art, IconIsRoundWithTransparentCorners) {
    for (int size : {32, 16}) {
        picture icon;
        draw_app_icon(icon, size);
        ASSERT_EQ(icon.opaque.size(), size_t(size * size));
        EXPECT_EQ(icon.opaque[0], 0) << size;
        EXPECT_EQ(icon.opaque[size_t(size * size - 1)], 0) << size;
        // Index of the centre pixel: for size 32 it is 32 x 16 + 16 = 528.
        EXPECT_EQ(icon.opaque[size_t(size * (size / 2) + size / 2)], 1) << size;
    }
    picture banner;
    draw_brand_banner(banner);
    EXPECT_EQ(banner.width, 468);
    EXPECT_EQ(banner.height, 60);
}

}  // namespace
