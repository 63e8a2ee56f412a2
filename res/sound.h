// Sound synthesis of the asset generator: the dialling tones, the modem handshake and the new-mail
// chime.
#ifndef BVRES_SOUND_H
#define BVRES_SOUND_H

#include <vector>

// One telephone keypad key: its row (low group) and column (high group) frequencies in hertz.
struct tone_pair {
    double low_hz;
    double high_hz;
};

// The DTMF pair of a key 0-9, *, #, A-D; false for anything else (dashes and spaces are not
// dialled).
bool dtmf_tones(char key, tone_pair *out);

// Timing of the dialling sound: dial tone, the pause before the first key, then each key and its
// gap.
constexpr int dial_tone_ms = 1000;
constexpr int dial_pause_ms = 200;
constexpr int key_on_ms = 90;
constexpr int key_off_ms = 70;

// The sample rate of every sound: 11025 Hz mono keeps the tones clean and the files small.
constexpr int sound_rate = 11025;

// Dial tone (350 Hz + 440 Hz), then the DTMF keys of number; samples -1..1 at rate.
std::vector<float> synth_dialling(const char *number, int rate);

// The screech of two modems negotiating: answer tone, V.21 signalling, line probing, scrambled
// training.
std::vector<float> synth_handshake(int rate);

// A short rising three-note bell chime.
std::vector<float> synth_chime(int rate);

#endif  // BVRES_SOUND_H
