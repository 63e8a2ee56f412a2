// Test helper on Windows: UTF-8 test texts in the ANSI code page, through UTF-16.
#include "record_text.h"

#include <windows.h>

// Converts in two steps through UTF-16, calling each Windows function once without a buffer to
// learn the size and again to fill a string of that size. Empty input returns early because
// MultiByteToWideChar fails on a length of 0.
std::string record_text(const std::string &utf8) {
    if (utf8.empty()) return utf8;
    int units =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring wide(static_cast<size_t>(units), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), wide.data(), units);
    int bytes = WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, nullptr, 0,
                                    "?", nullptr);
    std::string out(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_ACP, WC_NO_BEST_FIT_CHARS, wide.data(), units, out.data(), bytes, "?",
                        nullptr);
    return out;
}
