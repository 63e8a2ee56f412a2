// Test isolation for the file-backed settings store: a private XDG_CONFIG_HOME per test.
#include "store_fixture.h"

#include "keystore.h"
#include "protect.h"

#include <dirent.h>
#include <ftw.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>

namespace {
// Holds the current test's folder from begin to end and is empty in between. There is one for the
// whole process, so two tests cannot overlap.
std::string root;
std::string saved_xdg;
// Tells an unset variable from one set to an empty string, which saved_xdg alone cannot.
bool had_xdg = false;

// A result other than zero stops nftw, so the first entry that cannot be removed ends the walk.
int remove_entry(const char *path, const struct stat *, int, struct FTW *) {
    return remove(path);
}

std::string read_whole(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}
}  // namespace

void store_fixture_begin() {
    // An array and not a pointer to a literal, because mkdtemp writes the final name into it.
    char pattern[] = "/tmp/bv-config-test.XXXXXX";
    const char *made = mkdtemp(pattern);
    if (made == nullptr) abort();
    root = made;
    const char *xdg = getenv("XDG_CONFIG_HOME");
    had_xdg = xdg != nullptr;
    saved_xdg = had_xdg ? xdg : "";
    // Never the real user's settings.
    setenv("XDG_CONFIG_HOME", (root + "/config").c_str(), 1);
    // A fixed ID of the test's own keeps sealing independent of the host. The config folder is
    // only named above and not created.
    std::string id = root + "/machine-id";
    std::ofstream(id) << "5f0c1d2e3a4b5c6d7e8f90a1b2c3d4e5\n";
    protect_use_machine_id_file(id.c_str());
}

void store_fixture_end() {
    protect_use_machine_id_file(nullptr);
    if (had_xdg) {
        setenv("XDG_CONFIG_HOME", saved_xdg.c_str(), 1);
    } else {
        unsetenv("XDG_CONFIG_HOME");
    }
    // FTW_DEPTH visits the contents before their folder, which remove needs, and FTW_PHYS keeps
    // the walk from following links out of the tree.
    if (!root.empty()) nftw(root.c_str(), remove_entry, 16, FTW_DEPTH | FTW_PHYS);
    root.clear();
}

// File names are included, so a search also finds text that ended up in a name. A missing folder
// gives an empty string.
std::string store_fixture_all_bytes() {
    char dir[4096];
    std::string all;
    if (!ks_private_dir(dir, sizeof dir, 0)) return all;
    DIR *d = opendir(dir);
    if (d == nullptr) return all;
    while (dirent *e = readdir(d)) {
        std::string name = e->d_name;
        if (name == "." || name == "..") continue;
        all += name;
        all += read_whole(std::string(dir) + "/" + name);
    }
    closedir(d);
    return all;
}

std::string store_fixture_scratch() {
    return root;
}
