// Sound synthesis of the asset generator: the dialling tones, the modem handshake and the new-mail
// chime.
#include "sound.h"

#include <cmath>
#include <cstdint>

namespace {

constexpr double two_pi = 6.283185307179586;

// Reproducible noise: the same build gives the same bytes.
struct noise_source {
    uint32_t state = 0x2545F491u;
    float next() {
        state = state * 1664525u + 1013904223u;
        return float(int32_t(state >> 8) - (1 << 23)) / float(1 << 23);
    }
    bool bit() { return (next() > 0.0f); }
};

int samples_for_ms(int rate, int ms) {
    return rate * ms / 1000;
}

// Linear fade over `ramp` samples at both ends of a burst, so no burst starts or ends with a click.
float edge_gain(int i, int count, int ramp) {
    if (i < ramp) return float(i) / float(ramp);
    if (count - 1 - i < ramp) return float(count - 1 - i) / float(ramp);
    return 1.0f;
}

// Scales a part so its loudest sample reaches peak: filtered noise and tone combs have no fixed
// level.
void append_normalised(std::vector<float> &out, const std::vector<float> &part, float peak) {
    float loudest = 0.0f;
    for (float v : part) loudest = std::fmax(loudest, std::fabs(v));
    const float gain = loudest > 0.0f ? peak / loudest : 0.0f;
    for (float v : part) out.push_back(v * gain);
}

void append_silence(std::vector<float> &out, int count) {
    out.insert(out.end(), size_t(count), 0.0f);
}

void append_two_tones(std::vector<float> &out, int rate, int ms, double f1, double a1, double f2,
                      double a2) {
    const int count = samples_for_ms(rate, ms);
    const int ramp = rate / 250;
    for (int i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        const double v = a1 * std::sin(two_pi * f1 * t) + a2 * std::sin(two_pi * f2 * t);
        out.push_back(float(v) * edge_gain(i, count, ramp));
    }
}

// ANSam: 2100 Hz, gently amplitude modulated at 15 Hz, phase reversed every 450 ms.
void append_answer_tone(std::vector<float> &out, int rate, int ms) {
    const int count = samples_for_ms(rate, ms);
    for (int i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        const double flip = (int(t / 0.45) % 2) ? 3.14159265358979 : 0.0;
        const double am = 1.0 + 0.2 * std::sin(two_pi * 15.0 * t);
        out.push_back(float(0.42 * am * std::sin(two_pi * 2100.0 * t + flip)) *
                      edge_gain(i, count, rate / 200));
    }
}

// Both V.21 channels at 300 baud with random bits, as the modems trade their capabilities.
void append_v21_exchange(std::vector<float> &out, int rate, int ms, noise_source &noise) {
    const int count = samples_for_ms(rate, ms);
    const int baud_len = rate / 300;
    double phase_a = 0.0, phase_b = 0.0;
    bool bit_a = true, bit_b = true;
    for (int i = 0; i < count; ++i) {
        if (i % baud_len == 0) {
            bit_a = noise.bit();
            bit_b = noise.bit();
        }
        phase_a += two_pi * (bit_a ? 980.0 : 1180.0) / rate;
        phase_b += two_pi * (bit_b ? 1650.0 : 1850.0) / rate;
        const double v = 0.3 * std::sin(phase_a) + 0.3 * std::sin(phase_b);
        out.push_back(float(v) * edge_gain(i, count, rate / 200));
    }
}

// Line probing: a comb of tones every 150 Hz, the "bong" heard before the hiss.
void append_line_probe(std::vector<float> &out, int rate, int ms, double flip_at) {
    const int count = samples_for_ms(rate, ms);
    std::vector<float> part;
    for (int i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        const double flip = t >= flip_at ? 3.14159265358979 : 0.0;
        double v = 0.0;
        for (int k = 1; k <= 25; ++k) {
            if (k == 6 || k == 8 || k == 12) continue;  // the probe skips a few tones
            v += std::cos(two_pi * 150.0 * k * t + flip + k * k * 0.7);
        }
        part.push_back(float(v) * edge_gain(i, count, rate / 200));
    }
    append_normalised(out, part, 0.6f);
}

// Scrambled training data: band-passed noise whose brightness steps as the modems retrain.
void append_training(std::vector<float> &out, int rate, int ms, noise_source &noise) {
    const int count = samples_for_ms(rate, ms);
    std::vector<float> part;
    double low = 0.0, band = 0.0;
    for (int i = 0; i < count; ++i) {
        const double t = double(i) / rate;
        const double centre = t < 0.35 ? 1800.0 : (t < 0.7 ? 2400.0 : 1600.0);
        const double f = 2.0 * std::sin(3.14159265358979 * centre / rate);
        const double q = 0.9;
        const double input = noise.next();
        low += f * band;  // state-variable filter
        const double high = input - low - q * band;
        band += f * high;
        const double pulse = 0.85 + 0.15 * std::sin(two_pi * 3.0 * t);
        part.push_back(float(band * pulse) * edge_gain(i, count, rate / 100));
    }
    append_normalised(out, part, 0.7f);
}

// One bell note: fundamental, a little octave and the inharmonic partial of a struck bell,
// decaying.
void add_bell(std::vector<float> &out, int rate, int start, double freq, double amp) {
    const int count = samples_for_ms(rate, 600);
    for (int i = 0; i < count && size_t(start + i) < out.size(); ++i) {
        const double t = double(i) / rate;
        const double attack = i < rate / 500 ? double(i) / (rate / 500) : 1.0;
        const double v = std::sin(two_pi * freq * t) * std::exp(-t / 0.22) +
                         0.30 * std::sin(two_pi * freq * 2.0 * t) * std::exp(-t / 0.12) +
                         0.15 * std::sin(two_pi * freq * 2.76 * t) * std::exp(-t / 0.06);
        out[size_t(start + i)] += float(amp * attack * v);
    }
}

}  // namespace

bool dtmf_tones(char key, tone_pair *out) {
    static const char keys[4][5] = {"123A", "456B", "789C", "*0#D"};
    static const double rows[4] = {697.0, 770.0, 852.0, 941.0};
    static const double cols[4] = {1209.0, 1336.0, 1477.0, 1633.0};
    for (int r = 0; r < 4; ++r) {
        for (int c = 0; c < 4; ++c) {
            if (keys[r][c] == key) {
                out->low_hz = rows[r];
                out->high_hz = cols[c];
                return true;
            }
        }
    }
    return false;
}

std::vector<float> synth_dialling(const char *number, int rate) {
    std::vector<float> out;
    append_two_tones(out, rate, dial_tone_ms, 350.0, 0.3, 440.0, 0.3);
    append_silence(out, samples_for_ms(rate, dial_pause_ms));
    for (const char *p = number; *p; ++p) {
        tone_pair pair{};
        if (!dtmf_tones(*p, &pair)) continue;
        // The high group a little louder, as telephones send it.
        append_two_tones(out, rate, key_on_ms, pair.low_hz, 0.32, pair.high_hz, 0.4);
        append_silence(out, samples_for_ms(rate, key_off_ms));
    }
    return out;
}

std::vector<float> synth_handshake(int rate) {
    std::vector<float> out;
    noise_source noise;
    append_silence(out, samples_for_ms(rate, 120));
    append_answer_tone(out, rate, 900);
    append_silence(out, samples_for_ms(rate, 60));
    append_v21_exchange(out, rate, 450, noise);
    append_silence(out, samples_for_ms(rate, 40));
    append_line_probe(out, rate, 260, 0.16);
    append_silence(out, samples_for_ms(rate, 30));
    append_two_tones(out, rate, 180, 1200.0, 0.3, 2400.0, 0.2);
    append_training(out, rate, 1100, noise);
    append_silence(out, samples_for_ms(rate, 80));
    return out;
}

std::vector<float> synth_chime(int rate) {
    std::vector<float> out(size_t(samples_for_ms(rate, 950)), 0.0f);
    add_bell(out, rate, 0, 1046.5, 0.30);
    add_bell(out, rate, samples_for_ms(rate, 140), 1318.5, 0.30);
    add_bell(out, rate, samples_for_ms(rate, 280), 1568.0, 0.34);
    return out;
}
