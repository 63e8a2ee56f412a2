// The store calls the mail room makes, for the mail fuzz targets that link it without a store:
// never made there (the targets only read sessions and messages), so each one aborts.
#ifndef BVS_FUZZ_MAIL_STORE_H
#define BVS_FUZZ_MAIL_STORE_H
#include <cstdlib>
#include <string>

#include "store/store.h"

store_result store_deliver(store *, const char *, const char *, const std::string &,
                           const std::string &) {
    std::abort();
}
store_result store_deliver_in(store *, const std::string &, const char *, const std::string &,
                              const std::string &) {
    std::abort();
}
mailbox_use store_mailbox_use(store *, const char *) {
    std::abort();
}
#endif
