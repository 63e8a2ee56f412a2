// Settings-store seam over the registry: HKEY_CURRENT_USER\Software\Brevane.
#include "keystore.h"

#include <windows.h>

// Types and statuses cross these calls as plain numbers with no translation table, so a constant
// that differs from the registry's must stop the build.
static_assert(KS_SZ == REG_SZ && KS_BINARY == REG_BINARY && KS_DWORD == REG_DWORD,
              "value types must keep the registry's numbers");
static_assert(KS_NOT_FOUND == ERROR_FILE_NOT_FOUND && KS_MORE_DATA == ERROR_MORE_DATA &&
                  KS_ACCESS_DENIED == ERROR_ACCESS_DENIED && KS_INVALID == ERROR_INVALID_PARAMETER,
              "statuses must keep the registry's numbers");

namespace {
const char member_key[] = "Software\\Brevane";

// A ks_key here is the HKEY itself in another pointer type: nothing is allocated around it, and
// ks_close has only the handle to release.
HKEY as_hkey(ks_key key) {
    return reinterpret_cast<HKEY>(key);
}
}  // namespace

int ks_open_read(ks_key *key) {
    if (key == nullptr) return KS_INVALID;
    *key = nullptr;
    HKEY h = nullptr;
    LONG status = RegOpenKeyExA(HKEY_CURRENT_USER, member_key, 0, KEY_READ, &h);
    if (status == ERROR_SUCCESS) *key = reinterpret_cast<ks_key>(h);
    return static_cast<int>(status);
}

int ks_create_write(ks_key *key) {
    if (key == nullptr) return KS_INVALID;
    *key = nullptr;
    HKEY h = nullptr;
    // Opens the key when it already exists, keeping its values. KEY_WRITE carries no query right,
    // so ks_query on this handle returns KS_ACCESS_DENIED.
    LONG status = RegCreateKeyExA(HKEY_CURRENT_USER, member_key, 0, nullptr,
                                  REG_OPTION_NON_VOLATILE, KEY_WRITE, nullptr, &h, nullptr);
    if (status == ERROR_SUCCESS) *key = reinterpret_cast<ks_key>(h);
    return static_cast<int>(status);
}

int ks_query(ks_key key, const char *name, uint32_t *type, unsigned char *data, uint32_t *size) {
    if (key == nullptr) return KS_INVALID;
    DWORD kind = 0;
    // Goes in as the buffer's capacity and comes back as the value's size: a 10-byte value with
    // *size 4 gives KS_MORE_DATA and *size 10.
    DWORD bytes = size != nullptr ? *size : 0;
    LONG status = RegQueryValueExA(as_hkey(key), name, nullptr, &kind, data,
                                   size != nullptr ? &bytes : nullptr);
    // Both outputs are written even on failure, so the status decides whether they mean anything.
    if (type != nullptr) *type = kind;
    if (size != nullptr) *size = bytes;
    return static_cast<int>(status);
}

int ks_set(ks_key key, const char *name, uint32_t type, const unsigned char *data, uint32_t size) {
    if (key == nullptr) return KS_INVALID;
    // For KS_SZ, size must count the terminator, since the registry stores the bytes as given.
    return static_cast<int>(RegSetValueExA(as_hkey(key), name, 0, type, data, size));
}

void ks_close(ks_key key) {
    if (key != nullptr) RegCloseKey(as_hkey(key));
}

int ks_private_dir(char *dir, int capacity, int create) {
    // The registry needs no folder of its own.
    (void)create;
    if (dir != nullptr && capacity > 0) dir[0] = '\0';
    return 0;
}
