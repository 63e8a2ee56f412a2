// Per-user data protection with CryptProtectData and CryptUnprotectData.
#include "protect.h"

#include <windows.h>

#include <dpapi.h>
#include <wincrypt.h>

#include <cstring>

namespace {
// Hands the bytes of a protection result to the caller and frees it; 0 when they do not fit.
int take_blob(DATA_BLOB *blob, unsigned char *out, int cap, int *out_len) {
    int ok = 0;
    // The sign of cap is tested before the cast, because -1 as a DWORD would be 4294967295 and
    // pass as room for anything. A null pbData is accepted only with a size of zero, when nothing
    // is copied.
    if (cap >= 0 && static_cast<DWORD>(cap) >= blob->cbData &&
        (blob->pbData != nullptr || blob->cbData == 0)) {
        if (blob->cbData > 0) memcpy(out, blob->pbData, blob->cbData);
        *out_len = static_cast<int>(blob->cbData);
        ok = 1;
    }
    // Runs whether or not the bytes fitted: the system allocated this buffer and leaves freeing it
    // to the caller. It is wiped first because after protect_open it holds the plain secret.
    if (blob->pbData != nullptr) {
        SecureZeroMemory(blob->pbData, blob->cbData);
        LocalFree(blob->pbData);
    }
    return ok;
}
}  // namespace

int protect_seal(const unsigned char *plain, int plain_len, unsigned char *sealed, int sealed_cap,
                 int *sealed_len) {
    if (sealed_len == nullptr) return 0;
    *sealed_len = 0;
    if (plain_len < 0 || (plain == nullptr && plain_len > 0) || sealed == nullptr) return 0;
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(plain_len);
    // DATA_BLOB has no const pointer, so the cast is needed; the call only reads its input.
    in.pbData = const_cast<BYTE *>(plain);
    DATA_BLOB out{};
    // Per user (no CRYPTPROTECT_LOCAL_MACHINE), and never a prompt: the library shows nothing.
    if (!CryptProtectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
        return 0;
    // The blob's size is known only after the call, so a sealed_cap that is too small shows up
    // here, with *sealed_len still 0.
    return take_blob(&out, sealed, sealed_cap, sealed_len);
}

int protect_open(const unsigned char *sealed, int sealed_len, unsigned char *plain, int plain_cap,
                 int *plain_len) {
    if (plain_len == nullptr) return 0;
    *plain_len = 0;
    if (sealed == nullptr || sealed_len <= 0 || plain == nullptr) return 0;
    DATA_BLOB in;
    in.cbData = static_cast<DWORD>(sealed_len);
    in.pbData = const_cast<BYTE *>(sealed);
    DATA_BLOB out{};
    if (!CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN,
                            &out))
        return 0;
    return take_blob(&out, plain, plain_cap, plain_len);
}

void protect_wipe(void *data, int length) {
    if (data != nullptr && length > 0) SecureZeroMemory(data, static_cast<SIZE_T>(length));
}

void protect_use_machine_id_file(const char *path) {
    (void)path;
}
