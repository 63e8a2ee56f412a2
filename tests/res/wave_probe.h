// Test helpers for sounds: reading a RIFF/WAVE PCM block and finding the tones in it.
#ifndef BVRES_WAVE_PROBE_H
#define BVRES_WAVE_PROBE_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct wave_view {
    bool ok = false;
    const char *error = "";
    int format = 0;
    int channels = 0;
    int rate = 0;
    int bits = 0;
    const uint8_t *data = nullptr;
    uint32_t data_size = 0;
};

// Walks the RIFF chunks of bytes; ok only for a consistent PCM "fmt " chunk followed by a "data"
// chunk.
wave_view read_wave(const uint8_t *bytes, size_t size);

// 8-bit unsigned PCM samples as -1..1.
std::vector<float> pcm8_samples(const uint8_t *data, uint32_t size);

// Power of one frequency in samples [first, first + count), per sample squared (Goertzel).
double tone_power(const std::vector<float> &samples, size_t first, size_t count, int rate,
                  double hz);

// One burst of sound between silences: where it starts and how long it lasts, in milliseconds.
struct burst {
    int start_ms;
    int length_ms;
};

// The bursts that start at or after from_ms, found in 2 ms blocks against a fixed loudness floor.
std::vector<burst> find_bursts(const std::vector<float> &samples, int rate, int from_ms);

// The DTMF key heard in a burst: the strongest row and column tone, '?' when neither group has a
// clear winner.
char dtmf_key_of(const std::vector<float> &samples, int rate, const burst &b);

#endif  // BVRES_WAVE_PROBE_H
