// The store's handle as its topic files share it: the database under the SQL seam, the limits,
// runners that answer in store_result, and helpers one topic lends another.
#ifndef BVS_STORE_HANDLE_H
#define BVS_STORE_HANDLE_H

#include <atomic>
#include <string>

#include "base/clock.h"
#include "store/sql/sql.h"
#include "store/store.h"

struct store {
    sql_db *sql = nullptr;
    store_limits limits;
    std::atomic<unsigned> failures_seen{0};  // sign-in failures here, for occasional pruning
};

// Runs body(conn *) -> store_result on a leased connection, again after a lost race (see
// run_plain in store/sql/sql.h).
template <typename Body>
store_result run_plain(store *db, Body body) {
    return run_plain(db->sql, store_result::failed, body);
}

// The same, with body inside a transaction, committed unless it failed.
template <typename Body>
store_result run_transaction(store *db, Body body, const turns *order = nullptr) {
    return run_transaction(db->sql, store_result::failed, body, order);
}

// "<member_id>@" followed by the mail domain (mail.cpp).
std::string mail_address(const std::string &member_id);
// Inside a transaction. Puts one message in owner's folder (mail.cpp).
bool insert_message(conn *c, const std::string &owner, const char *folder,
                    const std::string &sender, const std::string &recipient,
                    const std::string &subject, const std::string &body, int is_read);
// Inside a transaction. Writes a member row with an already computed hash (members.cpp).
bool write_member(conn *c, const char *id, const char *hash);

#endif
