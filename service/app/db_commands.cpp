// The operator's commands on the database itself: "backup" copies a SQLite store while the
// service runs.
#include "app/db_commands.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "app/service.h"
#include "store/store.h"

namespace {

const char *const USAGE = "       bvservice backup FILE [--db PATH]\n";

int backup(const std::string &db_path, const std::string &file) {
    char err[512] = "";
    if (!store_backup(db_path.c_str(), file.c_str(), err, sizeof err)) {
        std::fprintf(stderr, "bvservice: %s\n", err);
        return 1;
    }
    std::printf("backed up %s to %s (integrity check ok)\n", db_path.c_str(), file.c_str());
    return 0;
}

}  // namespace

const char *db_commands_usage() {
    return USAGE;
}

int run_db_command(int argc, char **argv) {
    if (argc < 2) return -1;
    const std::string command = argv[1];
    if (command != "backup") return -1;
    std::string db_path = BVS_DEFAULT_DB;
    std::string target;
    for (int i = 2; i < argc; ++i) {
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
            db_path = argv[++i];
        } else if (target.empty() && argv[i][0] && argv[i][0] != '-') {
            target = argv[i];
        } else {
            std::fprintf(stderr, "usage:%s", USAGE + 6);
            return 2;
        }
    }
    if (target.empty()) {
        std::fprintf(stderr, "usage:%s", USAGE + 6);
        return 2;
    }
    return backup(db_path, target);
}
