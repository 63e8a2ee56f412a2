// Per-user data protection with libsodium: a secret box under a per-user key bound to this machine.
#include "protect.h"

#include "keystore.h"

#include <fcntl.h>
#include <sodium.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

// A sealed blob is the box's nonce followed by the box (the tag, then the ciphertext). The box key
// is a hash of the user's key file (random, 0600, beside the settings file) and the machine's ID,
// so a blob copied to another account or another machine does not open.

namespace {
const int path_cap = 4096;
const int machine_id_cap = 256;
const int user_key_bytes = 32;
const char key_file_name[] = "protect.key";
// Keeps this key's use apart from any other use of the same bytes.
const char derive_label[] = "Brevane settings password v1";
const char *const machine_id_files[] = {"/etc/machine-id", "/var/lib/dbus/machine-id"};

// Set only by the test hook; empty means the system's files.
char machine_id_override[path_cap];

// Reads at most cap bytes of a small file; -1 when it cannot be opened or read.
int read_small(const char *path, unsigned char *buf, int cap) {
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    int got = 0;
    while (got < cap) {
        ssize_t r = read(fd, buf + got, static_cast<size_t>(cap - got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) got = -1;
        if (r <= 0) break;
        got += static_cast<int>(r);
    }
    close(fd);
    return got;
}

// The machine's ID without its trailing newline; 0 when there is none.
int read_machine_id(unsigned char *id) {
    const char *one[] = {machine_id_override};
    const char *const *paths = machine_id_override[0] != '\0' ? one : machine_id_files;
    int count = machine_id_override[0] != '\0' ? 1 : 2;
    for (int i = 0; i < count; ++i) {
        int n = read_small(paths[i], id, machine_id_cap);
        while (n > 0 && (id[n - 1] == '\n' || id[n - 1] == '\r' || id[n - 1] == ' ')) --n;
        if (n > 0) return n;
    }
    return 0;
}

// A sound key file holds exactly user_key_bytes bytes.
bool read_user_key(const char *path, unsigned char *key) {
    unsigned char buf[user_key_bytes + 1];
    bool sound = read_small(path, buf, sizeof buf) == user_key_bytes;
    if (sound) memcpy(key, buf, user_key_bytes);
    sodium_memzero(buf, sizeof buf);
    return sound;
}

// Writes a new random key and puts it in place: beside no key, or over an unsound one. When
// another process placed a sound key first, that key is taken instead.
bool create_user_key(const char *dir, const char *path, unsigned char *key) {
    char temp[path_cap];
    if (snprintf(temp, sizeof temp, "%s/.%s.XXXXXX", dir, key_file_name) >= path_cap) return false;
    int fd = mkstemp(temp);
    if (fd < 0) return false;
    randombytes_buf(key, user_key_bytes);
    bool ok =
        fchmod(fd, 0600) == 0 && write(fd, key, user_key_bytes) == user_key_bytes && fsync(fd) == 0;
    ok = close(fd) == 0 && ok;
    if (ok) {
        if (link(temp, path) == 0) {
            unlink(temp);
            return true;
        }
        bool exists = errno == EEXIST;
        if (exists && read_user_key(path, key)) {
            unlink(temp);
            return true;
        }
        if (exists && rename(temp, path) == 0) {
            // read_user_key wrote nothing into key, so it still holds what went to the file.
            return true;
        }
    }
    unlink(temp);
    sodium_memzero(key, user_key_bytes);
    return false;
}

// The box key for this user on this machine; with create, a missing key file is made.
bool box_key(unsigned char *out, bool create) {
    if (sodium_init() < 0) return false;
    char dir[path_cap];
    char path[path_cap];
    if (!ks_private_dir(dir, sizeof dir, create ? 1 : 0)) return false;
    if (snprintf(path, sizeof path, "%s/%s", dir, key_file_name) >= path_cap) return false;
    unsigned char id[machine_id_cap];
    int id_len = read_machine_id(id);
    if (id_len <= 0) return false;
    unsigned char user_key[user_key_bytes];
    bool have = read_user_key(path, user_key);
    if (!have && create) have = create_user_key(dir, path, user_key);
    if (have) {
        crypto_generichash_state state;
        crypto_generichash_init(&state, nullptr, 0, crypto_secretbox_KEYBYTES);
        crypto_generichash_update(&state, reinterpret_cast<const unsigned char *>(derive_label),
                                  sizeof derive_label);
        crypto_generichash_update(&state, user_key, user_key_bytes);
        crypto_generichash_update(&state, id, static_cast<unsigned long long>(id_len));
        crypto_generichash_final(&state, out, crypto_secretbox_KEYBYTES);
        sodium_memzero(&state, sizeof state);
    }
    sodium_memzero(user_key, sizeof user_key);
    return have;
}
}  // namespace

int protect_seal(const unsigned char *plain, int plain_len, unsigned char *sealed, int sealed_cap,
                 int *sealed_len) {
    if (sealed_len == nullptr) return 0;
    *sealed_len = 0;
    if (plain_len < 0 || (plain == nullptr && plain_len > 0) || sealed == nullptr) return 0;
    long long need =
        static_cast<long long>(crypto_secretbox_NONCEBYTES) + crypto_secretbox_MACBYTES + plain_len;
    if (need > sealed_cap) return 0;
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!box_key(key, true)) return 0;
    randombytes_buf(sealed, crypto_secretbox_NONCEBYTES);
    static const unsigned char nothing[1] = {0};
    int rc =
        crypto_secretbox_easy(sealed + crypto_secretbox_NONCEBYTES, plain_len > 0 ? plain : nothing,
                              static_cast<unsigned long long>(plain_len), sealed, key);
    sodium_memzero(key, sizeof key);
    if (rc != 0) return 0;
    *sealed_len = static_cast<int>(need);
    return 1;
}

int protect_open(const unsigned char *sealed, int sealed_len, unsigned char *plain, int plain_cap,
                 int *plain_len) {
    if (plain_len == nullptr) return 0;
    *plain_len = 0;
    const int overhead = crypto_secretbox_NONCEBYTES + crypto_secretbox_MACBYTES;
    if (sealed == nullptr || plain == nullptr || sealed_len < overhead) return 0;
    int length = sealed_len - overhead;
    if (length > plain_cap) return 0;
    unsigned char key[crypto_secretbox_KEYBYTES];
    if (!box_key(key, false)) return 0;
    int rc = crypto_secretbox_open_easy(
        plain, sealed + crypto_secretbox_NONCEBYTES,
        static_cast<unsigned long long>(sealed_len - crypto_secretbox_NONCEBYTES), sealed, key);
    sodium_memzero(key, sizeof key);
    if (rc != 0) {
        if (plain_cap > 0) sodium_memzero(plain, static_cast<size_t>(plain_cap));
        return 0;
    }
    *plain_len = length;
    return 1;
}

void protect_wipe(void *data, int length) {
    if (data != nullptr && length > 0) sodium_memzero(data, static_cast<size_t>(length));
}

void protect_use_machine_id_file(const char *path) {
    machine_id_override[0] = '\0';
    if (path != nullptr &&
        snprintf(machine_id_override, sizeof machine_id_override, "%s", path) >= path_cap) {
        machine_id_override[0] = '\0';
    }
}
