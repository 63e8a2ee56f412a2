// Whether an operator's command may open a SQLite store as the user it runs as.
#include "app/store_owner.h"

#include <cstdio>
#include <cstring>
#include <sys/stat.h>
#include <unistd.h>

#include "store/store.h"

bool store_owner_fine(bool exists, unsigned owner_uid, unsigned euid) {
    // Root may open what root owns (a store it runs the service with); any other user is held
    // to the file's own permissions by the system already.
    return euid != 0 || !exists || owner_uid == 0;
}

bool store_owner_check(const std::string &where, char *err, size_t err_cap) {
    if (!store_in_file(where.c_str())) return true;
    struct stat info;
    const bool exists = stat(where.c_str(), &info) == 0;
    if (store_owner_fine(exists, exists ? info.st_uid : 0, geteuid())) return true;
    std::snprintf(err, err_cap,
                  "%s belongs to user %u, not root: run this as that user (as root it would leave "
                  "files the service cannot open; see bvservice(8))",
                  where.c_str(), static_cast<unsigned>(info.st_uid));
    return false;
}
