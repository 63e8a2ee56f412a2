// Fuzz target: the settings file and the store's rules over arbitrary file bytes.
#include "bvproto.h"
#include "keystore.h"
#include "protect.h"

#include <fcntl.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {
std::string root_dir;
std::string settings_path;

int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

void remove_root() {
    protect_use_machine_id_file(nullptr);
    nftw(root_dir.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

void check_terminated(const char *field, size_t capacity) {
    if (memchr(field, 0, capacity) == nullptr) abort();
}

void check_record(const bv_config &c) {
    check_terminated(c.host, sizeof c.host);
    check_terminated(c.member_id, sizeof c.member_id);
    check_terminated(c.password, sizeof c.password);
    check_terminated(c.pop_number, sizeof c.pop_number);
    check_terminated(c.modem_name, sizeof c.modem_name);
    if (c.host[0] == '\0') abort();
}

bool same(const bv_config &a, const bv_config &b) {
    return strcmp(a.host, b.host) == 0 && strcmp(a.member_id, b.member_id) == 0 &&
           strcmp(a.password, b.password) == 0 && strcmp(a.pop_number, b.pop_number) == 0 &&
           strcmp(a.modem_name, b.modem_name) == 0 && a.dock_mode == b.dock_mode &&
           a.mute_modem == b.mute_modem && a.remember_pw == b.remember_pw;
}
}  // namespace

extern "C" int LLVMFuzzerInitialize(int *, char ***) {
    // On tmpfs where there is one: each save syncs its file, which a disk makes slow.
    struct stat st;
    const char *parent =
        stat("/dev/shm", &st) == 0 && S_ISDIR(st.st_mode) && access("/dev/shm", W_OK) == 0
            ? "/dev/shm"
            : "/tmp";
    root_dir = std::string(parent) + "/bv-fuzz-settings.XXXXXX";
    if (mkdtemp(&root_dir[0]) == nullptr) abort();
    atexit(remove_root);
    std::string base = root_dir;
    // Never the real user's settings.
    setenv("XDG_CONFIG_HOME", (base + "/config").c_str(), 1);
    std::string id = base + "/machine-id";
    FILE *f = fopen(id.c_str(), "w");
    if (f == nullptr) abort();
    fputs("0f1e2d3c4b5a69788796a5b4c3d2e1f0\n", f);
    fclose(f);
    protect_use_machine_id_file(id.c_str());
    char dir[4096];
    if (!ks_private_dir(dir, sizeof dir, 1)) abort();
    settings_path = std::string(dir) + "/settings";
    // A key file, so that sealed blobs in the input reach the box's check.
    unsigned char sealed[128];
    int sealed_len = 0;
    if (!protect_seal(reinterpret_cast<const unsigned char *>("x"), 1, sealed, sizeof sealed,
                      &sealed_len))
        abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    int fd = open(settings_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd < 0) abort();
    if (size > 0 && write(fd, data, size) != static_cast<ssize_t>(size)) abort();
    close(fd);

    bv_config first;
    bv_config_load(&first);
    check_record(first);

    // What loaded is stored and loads the same again: the writer and the reader agree.
    bv_config_save(&first);
    bv_config second;
    bv_config_load(&second);
    check_record(second);
    if (!same(first, second)) abort();
    return 0;
}
