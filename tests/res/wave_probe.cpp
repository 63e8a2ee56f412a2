// Test helpers for sounds: reading a RIFF/WAVE PCM block and finding the tones in it.
#include "wave_probe.h"

#include <cmath>
#include <cstring>

namespace {

// Parses a WAVE block into a view that points into the caller's bytes, and recognises dialled keys
// in samples. read_wave returns either a filled view with ok set or a fresh one from fail that
// carries only the reason. For the keys, pcm8_samples makes floats, find_bursts splits them by
// loudness, and dtmf_key_of measures the middle of one burst through clear_winner and tone_power,
// once for the row and once for the column.
uint32_t le32(const uint8_t *p) {
    // Each byte is widened to unsigned before the shift; as an int, a top byte of 128 or more
    // would not fit after << 24.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

uint16_t le16(const uint8_t *p) {
    return uint16_t(p[0] | (p[1] << 8));
}

wave_view fail(const char *why) {
    wave_view v;
    v.error = why;
    return v;
}

// The strongest of four frequencies, or -1 when it is not clearly above the others.
int clear_winner(const std::vector<float> &s, size_t first, size_t count, int rate,
                 const double (&hz)[4]) {
    double power[4];
    for (int i = 0; i < 4; ++i) power[i] = tone_power(s, first, count, rate, hz[i]);
    int best = 0;
    for (int i = 1; i < 4; ++i)
        if (power[i] > power[best]) best = i;
    // The winner needs at least ten times the power of each rival: 50 against 4 wins, 50 against 6
    // gives -1.
    for (int i = 0; i < 4; ++i)
        if (i != best && power[i] * 10.0 > power[best]) return -1;
    return best;
}

}  // namespace

wave_view read_wave(const uint8_t *bytes, size_t size) {
    if (size < 12 || std::memcmp(bytes, "RIFF", 4) != 0 || std::memcmp(bytes + 8, "WAVE", 4) != 0)
        return fail("not a RIFF/WAVE block");
    // The sum is made in 64 bits, so a size field near the 32-bit limit cannot wrap round and pass
    // the check below.
    const uint64_t riff_end = uint64_t(le32(bytes + 4)) + 8;
    if (riff_end > size) return fail("RIFF size runs past the block");
    wave_view v;
    bool have_fmt = false;
    size_t at = 12;
    while (at + 8 <= riff_end) {
        const uint8_t *chunk = bytes + at;
        const uint32_t len = le32(chunk + 4);
        if (uint64_t(at) + 8 + len > riff_end) return fail("chunk runs past the RIFF size");
        if (std::memcmp(chunk, "fmt ", 4) == 0) {
            // The fields read below end 16 bytes into the chunk's body, so a shorter one would be
            // read past its end.
            if (len < 16) return fail("short fmt chunk");
            v.format = le16(chunk + 8);
            v.channels = le16(chunk + 10);
            v.rate = int(le32(chunk + 12));
            const uint32_t byte_rate = le32(chunk + 16);
            const int block_align = le16(chunk + 20);
            v.bits = le16(chunk + 22);
            if (v.format != 1) return fail("not PCM");
            if (v.channels < 1 || (v.bits != 8 && v.bits != 16))
                return fail("odd channels or bits");
            // Mono 8-bit sound at 11025 Hz must state an align of 1 and a byte rate of 11025.
            if (block_align != v.channels * v.bits / 8 ||
                byte_rate != uint32_t(v.rate * block_align))
                return fail("inconsistent block align or byte rate");
            have_fmt = true;
        } else if (std::memcmp(chunk, "data", 4) == 0) {
            if (!have_fmt) return fail("data before fmt");
            v.data = chunk + 8;
            v.data_size = len;
            v.ok = true;
            return v;
        }
        // Chunks start on even offsets, so an odd length has a pad byte: a length of 5 advances by
        // 14.
        at += 8 + len + (len & 1);
    }
    return fail("no data chunk");
}

std::vector<float> pcm8_samples(const uint8_t *data, uint32_t size) {
    std::vector<float> out(size);
    // Byte 128 is silence and becomes 0, 255 becomes 1, and 0 becomes about -1.008.
    for (uint32_t i = 0; i < size; ++i) out[i] = (float(data[i]) - 128.0f) / 127.0f;
    return out;
}

double tone_power(const std::vector<float> &samples, size_t first, size_t count, int rate,
                  double hz) {
    const double k = 2.0 * std::cos(2.0 * 3.14159265358979 * hz / rate);
    double s1 = 0.0, s2 = 0.0;
    for (size_t i = first; i < first + count && i < samples.size(); ++i) {
        const double s0 = samples[i] + k * s1 - s2;
        s2 = s1;
        s1 = s0;
    }
    // Dividing by count squared makes ranges of different length comparable: a full-scale sine at
    // hz gives about 0.25. count must be above zero.
    return (s1 * s1 + s2 * s2 - k * s1 * s2) / double(count * count);
}

std::vector<burst> find_bursts(const std::vector<float> &samples, int rate, int from_ms) {
    // A block is 16 samples at 8000 Hz and 22 at 11025 Hz. rate has to be at least 500, or the
    // loop would not advance.
    const size_t block = size_t(rate) / 500;
    std::vector<burst> out;
    bool in_burst = false;
    for (size_t start = size_t(from_ms) * size_t(rate) / 1000; start + block <= samples.size();
         start += block) {
        double energy = 0.0;
        for (size_t i = start; i < start + block; ++i) energy += double(samples[i]) * samples[i];
        const bool loud = energy / double(block) > 0.002;  // about -27 dB
        const int ms = int(start * 1000 / size_t(rate));
        if (loud && !in_burst) out.push_back(burst{ms, 0});
        if (!loud && in_burst) out.back().length_ms = ms - out.back().start_ms;
        in_burst = loud;
    }
    // A burst still sounding when the blocks run out is closed at the end of the samples.
    if (in_burst)
        out.back().length_ms = int(samples.size() * 1000 / size_t(rate)) - out.back().start_ms;
    return out;
}

char dtmf_key_of(const std::vector<float> &samples, int rate, const burst &b) {
    static const double rows[4] = {697.0, 770.0, 852.0, 941.0};
    static const double cols[4] = {1209.0, 1336.0, 1477.0, 1633.0};
    static const char keys[4][5] = {"123A", "456B", "789C", "*0#D"};
    // The middle of the burst, away from its fades.
    const size_t first = size_t(b.start_ms + b.length_ms / 5) * size_t(rate) / 1000;
    // At 8000 Hz, a burst at 100 ms lasting 100 ms is measured from sample 960 for 480 samples,
    // which leaves out a fifth at each end.
    const size_t count = size_t(b.length_ms * 3 / 5) * size_t(rate) / 1000;
    const int row = clear_winner(samples, first, count, rate, rows);
    const int col = clear_winner(samples, first, count, rate, cols);
    if (row < 0 || col < 0) return '?';
    return keys[row][col];
}
