// Whether an operator's command may open a SQLite store as the user it runs as: root would leave
// the file, or its write-ahead log, owned by root, which the service's own user cannot open.
#ifndef BVS_STORE_OWNER_H
#define BVS_STORE_OWNER_H

#include <cstddef>
#include <string>

// The rule, on plain values: the command runs as euid; the file exists with owner_uid.
bool store_owner_fine(bool exists, unsigned owner_uid, unsigned euid);

// The same for the store at where (a PostgreSQL URI, or memory, is always fine); false with what
// to do instead in err.
bool store_owner_check(const std::string &where, char *err, size_t err_cap);

#endif
