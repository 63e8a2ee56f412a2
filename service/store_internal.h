// Inside the store: the handle, the lock, and small helpers over prepared SQLite statements.
#ifndef BVS_STORE_INTERNAL_H
#define BVS_STORE_INTERNAL_H

#include <mutex>
#include <string>

#include <sqlite3.h>

#include "store.h"

struct store {
    sqlite3 *db = nullptr;
    std::mutex lock;  // one statement sequence at a time, whatever thread asks
    store_limits limits;
};

// A prepared statement, finalised when it goes out of scope on every path. A statement left
// on a row holds a read snapshot, which keeps the write-ahead log from being checkpointed:
// finish() it (or let it go out of scope) before a COMMIT.
struct statement {
    sqlite3_stmt *handle = nullptr;
    statement() = default;
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;
    ~statement() { sqlite3_finalize(handle); }
    void finish() {
        sqlite3_finalize(handle);
        handle = nullptr;
    }
};

bool prepare(store *db, const char *sql, statement *st);
void bind_text(statement *st, int index, const std::string &text);
void bind_integer(statement *st, int index, long long value);
void bind_blob(statement *st, int index, const void *data, int length);
// SQLITE_ROW, SQLITE_DONE or an error code.
int step(statement *st);
std::string column_text(statement *st, int index);
long long column_integer(statement *st, int index);
// Runs fixed SQL with no input in it (schema, transactions).
bool exec_fixed(store *db, const char *sql);

// A transaction on the locked store, rolled back unless committed.
struct transaction {
    store *db;
    bool open;
    explicit transaction(store *owner) : db(owner), open(exec_fixed(owner, "BEGIN")) {}
    transaction(const transaction &) = delete;
    transaction &operator=(const transaction &) = delete;
    ~transaction() {
        if (open) exec_fixed(db, "ROLLBACK");
    }
    bool commit() {
        if (!open || !exec_fixed(db, "COMMIT")) return false;
        open = false;
        return true;
    }
};

long long now_seconds();
// "<member_id>@" followed by the mail domain.
std::string mail_address(const std::string &member_id);

// Caller holds the lock. Puts one message in owner's folder.
bool insert_message(store *db, const std::string &owner, const char *folder,
                    const std::string &sender, const std::string &recipient,
                    const std::string &subject, const std::string &body, int is_read);
// Caller holds the lock. Seeds the first-start content: access numbers and the demo account.
bool seed_first_start(store *db);
// Caller holds the lock. Writes a member row with an already computed hash.
bool write_member(store *db, const char *id, const char *hash);

#endif
