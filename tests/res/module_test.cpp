// bvres.dll loaded as the programs load it: icon, bitmaps, sounds, version, and the variant without
// bitmaps. windows.h first: mmsystem.h builds on its types.
#include <windows.h>

#include <gtest/gtest.h>
#include <mmsystem.h>

#include <string>
#include <vector>

#include "bv_deploy.h"
#include "bvres_ids.h"
#include "module_path.h"
#include "wave_probe.h"

namespace {

// Loads bvres.dll and checks what its resources hold: the sizes of the icon and bitmaps, the
// pixels of the strip frames, the format and length of the sounds, the dialled digits and the
// version block. The tests on the fixture use a module handle that is loaded before each test and
// freed after it, so resource pointers are good only inside the test body. Sounds take a longer
// path: find_wave locates the bytes, read_wave parses them, and the dialling sound is then cut
// into bursts and turned into digits. The last test loads a different copy by full path and
// expects no bitmaps in it.
class Module : public ::testing::Test {
protected:
    void SetUp() override {
        module = LoadLibraryA("bvres.dll");
        ASSERT_NE(module, nullptr) << "bvres.dll does not load beside the test";
    }
    void TearDown() override {
        // A fatal assertion in SetUp skips the test body, but TearDown still runs, so module can
        // be null here.
        if (module) FreeLibrary(module);
    }
    HMODULE module = nullptr;
};

TEST_F(Module, IconLoadsAtBothSizes) {
    HICON big = LoadIconA(module, MAKEINTRESOURCEA(IDI_APP));
    EXPECT_NE(big, nullptr);
    // LoadIconA returns a shared icon that must not be destroyed. This one is loaded without
    // LR_SHARED, so the test owns it and destroys it at the end.
    HICON small =
        static_cast<HICON>(LoadImageA(module, MAKEINTRESOURCEA(IDI_APP), IMAGE_ICON, 16, 16, 0));
    ASSERT_NE(small, nullptr);
    ICONINFO info{};
    // GetIconInfo creates new colour and mask bitmaps, and the caller has to delete both.
    ASSERT_TRUE(GetIconInfo(small, &info));
    BITMAP colour{};
    GetObjectA(info.hbmColor, sizeof colour, &colour);
    EXPECT_EQ(colour.bmWidth, 16);
    DeleteObject(info.hbmColor);
    DeleteObject(info.hbmMask);
    DestroyIcon(small);
}

TEST_F(Module, BitmapsHaveTheBannerAndStripSizes) {
    const struct {
        int id, width, height;
    } rows[] = {{IDB_BANNER, 468, 60}, {IDB_ADSTRIP, 468, 480}};
    for (const auto &row : rows) {
        HBITMAP bmp = LoadBitmapA(module, MAKEINTRESOURCEA(row.id));
        ASSERT_NE(bmp, nullptr) << row.id;
        BITMAP info{};
        // GetObjectA returns the number of bytes it wrote, so the full size means every field of
        // info was filled.
        ASSERT_EQ(GetObjectA(bmp, sizeof info, &info), int(sizeof info));
        EXPECT_EQ(info.bmWidth, row.width) << row.id;
        EXPECT_EQ(info.bmHeight, row.height) << row.id;
        DeleteObject(bmp);
    }
}

// The strip's frames as the bar blits them: eight different pictures.
TEST_F(Module, StripFramesDifferFromEachOther) {
    HBITMAP bmp = LoadBitmapA(module, MAKEINTRESOURCEA(IDB_ADSTRIP));
    ASSERT_NE(bmp, nullptr);
    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = 468;
    bi.bmiHeader.biHeight = -480;  // top-down, so frame n starts at row 60 n
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    // At 32 bits a pixel the rows need no padding, so one element is one pixel and frame n starts
    // at element n * 28080.
    std::vector<uint32_t> pixels(468 * 480);
    HDC dc = GetDC(nullptr);
    const int rows = GetDIBits(dc, bmp, 0, 480, pixels.data(), &bi, DIB_RGB_COLORS);
    ReleaseDC(nullptr, dc);
    DeleteObject(bmp);
    ASSERT_EQ(rows, 480);
    const size_t frame = 468 * 60;
    for (int a = 0; a < 8; ++a) {
        for (int b = a + 1; b < 8; ++b) {
            size_t differ = 0;
            for (size_t i = 0; i < frame; ++i)
                differ += pixels[a * frame + i] != pixels[b * frame + i];
            // More than 14040 of the 28080 pixels must differ, so a frame that is only a slightly
            // altered copy of another fails.
            EXPECT_GT(differ, frame / 2) << "frames " << a << " and " << b;
        }
    }
}

// bytes stays null when the resource is not found. Otherwise it points into the loaded module: it
// needs no freeing, but is invalid after FreeLibrary.
struct wave_block {
    const uint8_t *bytes = nullptr;
    DWORD size = 0;
};

wave_block find_wave(HMODULE module, int id) {
    wave_block block;
    HRSRC found = FindResourceA(module, MAKEINTRESOURCEA(id), "WAVE");
    if (!found) return block;
    HGLOBAL loaded = LoadResource(module, found);
    block.bytes = static_cast<const uint8_t *>(LockResource(loaded));
    block.size = SizeofResource(module, found);
    return block;
}

TEST_F(Module, SoundsAreSmallPcmWavesThatPlaySoundTakes) {
    for (int id : {IDS_SND_DIAL, IDS_SND_CONNECT, IDS_SND_NEWMAIL}) {
        const wave_block block = find_wave(module, id);
        ASSERT_NE(block.bytes, nullptr) << "no WAVE resource " << id;
        EXPECT_GT(block.size, 2000u) << id;
        EXPECT_LT(block.size, 62000u) << id;
        const wave_view v = read_wave(block.bytes, block.size);
        ASSERT_TRUE(v.ok) << id << ": " << v.error;
        EXPECT_EQ(v.channels, 1) << id;
        EXPECT_TRUE(v.rate == 8000 || v.rate == 11025) << id;
        // Sounds one to six seconds long.
        const double seconds = double(v.data_size) / (v.rate * v.channels * v.bits / 8);
        // For example, 22050 data bytes in mono at 11025 Hz and 8 bits last 2.0 seconds.
        EXPECT_GT(seconds, 0.5) << id;
        EXPECT_LT(seconds, 6.0) << id;
        // Without an audio device this fails quietly; only that it returns is certain.
        PlaySoundA(MAKEINTRESOURCEA(id), module, SND_RESOURCE | SND_NODEFAULT | SND_SYNC);
    }
}

TEST_F(Module, DiallingSoundDialsTheDefaultAccessNumber) {
    const wave_block block = find_wave(module, IDS_SND_DIAL);
    ASSERT_NE(block.bytes, nullptr);
    const wave_view v = read_wave(block.bytes, block.size);
    ASSERT_TRUE(v.ok) << v.error;
    // pcm8_samples takes each byte as one sample, so a 16-bit sound has to stop here.
    ASSERT_EQ(v.bits, 8);
    const std::vector<float> samples = pcm8_samples(v.data, v.data_size);
    const std::vector<burst> bursts = find_bursts(samples, v.rate, 0);
    ASSERT_FALSE(bursts.empty());
    std::string heard;
    // Bursts come in time order, so the keys are appended as dialled. An unclear burst adds '?'
    // and fails the comparison.
    for (size_t i = 1; i < bursts.size(); ++i)
        heard += dtmf_key_of(samples, v.rate, bursts[i]);  // 0 is the dial tone
    EXPECT_EQ(heard, "2125550199");
}

TEST_F(Module, VersionNamesTheProductAndItsVersion) {
    char path[MAX_PATH];
    // The path comes from the loaded module, so the version is read from the very file that was
    // loaded.
    ASSERT_GT(GetModuleFileNameA(module, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeA(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<char> info(size);
    ASSERT_TRUE(GetFileVersionInfoA(path, 0, size, info.data()));
    // fixed, like text below, points into info, which has to outlive both.
    VS_FIXEDFILEINFO *fixed = nullptr;
    UINT len = 0;
    ASSERT_TRUE(VerQueryValueA(info.data(), "\\", reinterpret_cast<void **>(&fixed), &len));
    // MAKELONG takes the low word first: major 2 and minor 5 would give 0x00020005.
    EXPECT_EQ(fixed->dwFileVersionMS, DWORD(MAKELONG(BV_VERSION_MINOR, BV_VERSION_MAJOR)));
    EXPECT_EQ(HIWORD(fixed->dwFileVersionLS), BV_VERSION_PATCH);
    const struct {
        const char *key, *value;
    } strings[] = {{"ProductName", "Brevane Dovetrak"},
                   {"FileVersion", BV_VERSION_STRING},
                   {"OriginalFilename", "bvres.dll"}};
    for (const auto &s : strings) {
        char *text = nullptr;
        const std::string query = std::string("\\StringFileInfo\\040904E4\\") + s.key;
        ASSERT_TRUE(
            VerQueryValueA(info.data(), query.c_str(), reinterpret_cast<void **>(&text), &len))
            << s.key;
        EXPECT_STREQ(text, s.value);
    }
}

TEST(ModuleWithoutBitmaps, LoadsWithEverythingButTheBitmaps) {
    const std::string path = module_beside_test("nobitmaps\\bvres.dll");
    // A bare name could be answered with a bvres.dll already loaded in the process; the full path
    // selects this copy.
    HMODULE module = LoadLibraryA(path.c_str());
    ASSERT_NE(module, nullptr) << path;
    EXPECT_EQ(LoadBitmapA(module, MAKEINTRESOURCEA(IDB_BANNER)), nullptr);
    EXPECT_EQ(LoadBitmapA(module, MAKEINTRESOURCEA(IDB_ADSTRIP)), nullptr);
    EXPECT_NE(LoadIconA(module, MAKEINTRESOURCEA(IDI_APP)), nullptr);
    for (int id : {IDD_SIGNIN, IDD_MAIL, IDD_COMPOSE})
        EXPECT_NE(FindResourceA(module, MAKEINTRESOURCEA(id), RT_DIALOG), nullptr);
    EXPECT_NE(FindResourceA(module, MAKEINTRESOURCEA(IDS_SND_NEWMAIL), "WAVE"), nullptr);
    FreeLibrary(module);
}

}  // namespace
