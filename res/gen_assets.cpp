// Build-time generator of bvres.dll's art and sounds, written as .ico, .bmp and .wav files into one
// folder.
#include <cstdio>
#include <string>
#include <vector>

#include "art.h"
#include "media.h"
#include "sound.h"

namespace {

// The access number that the sign-in dialog dials unless the member picks another.
const char *const default_access_number = "212-555-0199";

// Returns true only when create, write and close all succeed; each failure is reported on stderr.
// The folder must already exist, since fopen creates no directories.
bool write_file(const std::string &folder, const char *name, const std::vector<uint8_t> &bytes) {
    const std::string path = folder + "/" + name;
    FILE *f = std::fopen(path.c_str(), "wb");
    if (!f) {
        std::fprintf(stderr, "gen_assets: cannot create %s\n", path.c_str());
        return false;
    }
    const bool ok = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    // Closing flushes the stdio buffer, so a full disk may show up only here. It runs even after a
    // short write so that the handle is released.
    const bool closed = std::fclose(f) == 0;
    if (!ok || !closed) std::fprintf(stderr, "gen_assets: cannot write %s\n", path.c_str());
    return ok && closed;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: gen_assets <output folder>\n");
        return 2;
    }
    const std::string out = argv[1];

    picture icons[2];
    draw_app_icon(icons[0], 32);
    draw_app_icon(icons[1], 16);
    picture banner, strip;
    draw_brand_banner(banner);
    draw_ad_strip(strip);

    bool ok = write_file(out, "app.ico", encode_ico24(icons, 2));
    // The call stands left of && so it runs even after an earlier failure; with ok first,
    // short-circuiting would skip the remaining files.
    ok = write_file(out, "banner.bmp", encode_bmp24(banner)) && ok;
    ok = write_file(out, "adstrip.bmp", encode_bmp24(strip)) && ok;
    // Dashes give no tones, so ten keys sound: 1000 + 200 + 10 * (90 + 70) ms, about 2.8 seconds.
    ok = write_file(
             out, "dial.wav",
             encode_wav_pcm8(synth_dialling(default_access_number, sound_rate), sound_rate)) &&
         ok;
    ok = write_file(out, "connect.wav", encode_wav_pcm8(synth_handshake(sound_rate), sound_rate)) &&
         ok;
    ok = write_file(out, "newmail.wav", encode_wav_pcm8(synth_chime(sound_rate), sound_rate)) && ok;
    return ok ? 0 : 1;
}
