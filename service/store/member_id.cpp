// The member ID rule, apart from the database, so the mail readers' fuzz target uses the
// store's own.
#include <cstring>

#include "store/store.h"

bool member_id_valid(const char *id) {
    size_t length = std::strlen(id);
    if (length == 0 || length > 32) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = id[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}
