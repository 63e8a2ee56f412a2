// The operator's commands on the database itself: "backup" copies a SQLite store while the
// service runs; "copy-to" moves a SQLite store into an empty PostgreSQL database.
#include "app/db_commands.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "app/service.h"
#include "app/store_owner.h"
#include "store/store.h"

namespace {

// Picks the two database commands out of argv, passes the database path through store_owner_check
// and hands the work to store_backup or store_copy. When argv[1] is neither command,
// run_db_command returns -1 before it reads further, so the caller can go on. Exit status 2 means
// a usage mistake, 1 a failed check or store call told on standard error, 0 success.
const char *const USAGE =
    "       bvservice backup FILE [--db PATH]\n"
    "       bvservice copy-to URI [--db PATH]\n";

int backup(const std::string &db_path, const std::string &file) {
    char err[512] = "";
    if (!store_backup(db_path.c_str(), file.c_str(), err, sizeof err)) {
        std::fprintf(stderr, "bvservice: %s\n", err);
        return 1;
    }
    std::printf("backed up %s to %s (integrity check ok)\n", db_path.c_str(), file.c_str());
    return 0;
}

// The target URI is never printed: it may hold a password.
int copy_to(const std::string &db_path, const std::string &uri) {
    char err[512] = "";
    std::vector<copied_table> tables;
    if (!store_copy(db_path.c_str(), uri.c_str(), &tables, err, sizeof err)) {
        std::fprintf(stderr, "bvservice: %s; the target is left as it was\n", err);
        return 1;
    }
    std::printf("%-16s %10s  %s\n", "TABLE", "ROWS", "CHECKSUM");
    for (const copied_table &t : tables)
        std::printf("%-16s %10lld  %016llx\n", t.name.c_str(), t.rows, t.checksum);
    std::printf("copied %s to PostgreSQL: %zu tables, counts and checksums the same on both\n",
                db_path.c_str(), tables.size());
    return 0;
}

}  // namespace

const char *db_commands_usage() {
    return USAGE;
}

int run_db_command(int argc, char **argv) {
    if (argc < 2) return -1;
    const std::string command = argv[1];
    if (command != "backup" && command != "copy-to") return -1;
    std::string db_path = BVS_DEFAULT_DB;
    std::string target;
    for (int i = 2; i < argc; ++i) {
        // A --db with nothing after it ends in the usage error, because it starts with '-'; so do
        // a second target and an unknown option. A repeated --db keeps the last path.
        if (std::strcmp(argv[i], "--db") == 0 && i + 1 < argc) {
            db_path = argv[++i];
        } else if (target.empty() && argv[i][0] && argv[i][0] != '-') {
            target = argv[i];
        } else {
            // USAGE opens with seven spaces; skipping six leaves one after "usage:", so both forms
            // line up.
            std::fprintf(stderr, "usage:%s", USAGE + 6);
            return 2;
        }
    }
    if (target.empty()) {
        std::fprintf(stderr, "usage:%s", USAGE + 6);
        return 2;
    }
    char err[512] = "";
    // Done ahead of both commands, so a refused path reaches neither store call.
    if (!store_owner_check(db_path, err, sizeof err)) {
        std::fprintf(stderr, "bvservice: %s\n", err);
        return 1;
    }
    return command == "backup" ? backup(db_path, target) : copy_to(db_path, target);
}
