// The operator's copies of a store: an online backup of a SQLite file.
#include "store/handle.h"

bool store_backup(const char *where, const char *target, char *err, size_t err_cap) {
    if (err_cap) err[0] = '\0';
    return sql_backup(where, target, err, err_cap);
}
