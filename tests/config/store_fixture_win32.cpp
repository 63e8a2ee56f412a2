// Test isolation for the registry-backed settings store: the member's key deleted around each test.
#include "store_fixture.h"

#include <windows.h>

namespace {
// RegDeleteKeyA cannot remove a key that still has subkeys, so the tree is emptied first. The
// results are ignored because the key may not exist.
void delete_member_key() {
    RegDeleteTreeA(HKEY_CURRENT_USER, "Software\\Brevane");
    RegDeleteKeyA(HKEY_CURRENT_USER, "Software\\Brevane");
}
}  // namespace

void store_fixture_begin() {
    delete_member_key();
}

void store_fixture_end() {
    delete_member_key();
}

std::string store_fixture_all_bytes() {
    std::string all;
    HKEY key = nullptr;
    if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Brevane", 0, KEY_READ, &key) != ERROR_SUCCESS)
        return all;
    // The number of values is not asked for beforehand. The loop ends when the registry reports
    // that no more items are left.
    for (DWORD i = 0;; ++i) {
        char name[256];
        // Both lengths are overwritten by the call, so they are set to the full capacity again on
        // every pass.
        DWORD name_len = sizeof name;
        BYTE data[8192];
        DWORD data_len = sizeof data;
        DWORD type = 0;
        LONG status = RegEnumValueA(key, i, name, &name_len, nullptr, &type, data, &data_len);
        if (status == ERROR_NO_MORE_ITEMS) break;
        if (status != ERROR_SUCCESS) continue;
        all.append(name, name_len);
        // Read once more by name, as the store itself does.
        BYTE again[8192];
        DWORD again_len = sizeof again;
        if (RegQueryValueExA(key, name, nullptr, &type, again, &again_len) == ERROR_SUCCESS) {
            all.append(reinterpret_cast<const char *>(again), again_len);
        }
        // A value whose second read succeeded is now in the result twice, so the string suits a
        // search for bytes and not a count of them.
        all.append(reinterpret_cast<const char *>(data), data_len);
    }
    RegCloseKey(key);
    return all;
}

std::string store_fixture_scratch() {
    return std::string();
}
