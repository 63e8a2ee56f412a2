// Inside the store: the handle, its connections (one SQLite connection, or a bounded pool of
// PostgreSQL connections), statements written once for both, and transactions with retry.
#ifndef BVS_STORE_INTERNAL_H
#define BVS_STORE_INTERNAL_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "base/clock.h"
#include "store/store.h"

// One connection to the database. The flags describe its last failure.
struct conn {
    store *owner = nullptr;
    sqlite3 *lite = nullptr;
    PGconn *pg = nullptr;
    bool lost = false;      // the connection is gone: dropped when released
    bool conflict = false;  // a concurrent writer won: the transaction may be tried again
};

struct store {
    bool postgres = false;
    store_limits limits;
    std::atomic<unsigned> failures_seen{0};  // sign-in failures here, for occasional pruning

    // SQLite: one connection, one statement sequence at a time, whatever thread asks.
    std::mutex lite_lock;
    conn lite;

    // PostgreSQL: up to pool_max connections, opened as needed and kept.
    std::string uri;
    int pool_max = 8;
    std::mutex pool_lock;
    std::condition_variable pool_changed;
    std::vector<conn *> idle;
    int pool_open = 0;            // connections that exist, idle or lent
    long long down_until_ms = 0;  // after a failed connect, none is tried before this
    std::string connect_error;    // libpq's reason for the last failed connect (no password)
};

// SQLite's and PostgreSQL's answers to a step, in one form.
enum { DB_ROW = 1, DB_DONE = 2, DB_ERROR = 3 };

// A statement with its parameters, on the connection it was prepared on; released on every path.
// SQL is written with ?N parameters; for PostgreSQL they become $N. A SQLite statement left on a
// row holds a read snapshot, which keeps the write-ahead log from being checkpointed: finish() it
// (or let it go out of scope) before a COMMIT.
struct statement {
    conn *c = nullptr;
    sqlite3_stmt *handle = nullptr;
    std::string sql;
    std::vector<std::string> values;
    std::vector<Oid> types;
    std::vector<int> formats;
    PGresult *result = nullptr;
    int row = -1;
    statement() = default;
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;
    ~statement() { finish(); }
    void finish();
};

bool prepare(conn *c, const char *sql, statement *st);
void bind_text(statement *st, int index, const std::string &text);
void bind_integer(statement *st, int index, long long value);
void bind_blob(statement *st, int index, const void *data, int length);
// DB_ROW, DB_DONE or DB_ERROR (the connection's flags then say why).
int step(statement *st);
bool column_null(statement *st, int index);
std::string column_text(statement *st, int index);
long long column_integer(statement *st, int index);
// Runs fixed SQL with no input in it (schema, transactions); several statements are fine.
bool exec_fixed(conn *c, const char *sql);

// ---- connections (store_db.cpp, store_pg.cpp)
bool lite_open(store *db, const char *path, char *err, size_t err_cap);
void lite_close(store *db);
// A pooled connection, or null when none can be had now (the database is gone, or every
// connection stayed busy too long).
conn *pg_acquire(store *db);
void pg_release(store *db, conn *c);
void pg_close_all(store *db);
bool pg_prepare(const char *sql, statement *st);
int pg_step(statement *st);
bool pg_exec(conn *c, const char *sql);

// Notes, for this thread, that the database could not be reached.
void note_unreachable();

// A connection lent for one operation: the SQLite lock held, or a pooled PostgreSQL connection.
struct lease {
    store *db;
    conn *c = nullptr;
    std::unique_lock<std::mutex> hold;
    explicit lease(store *owner);
    lease(const lease &) = delete;
    lease &operator=(const lease &) = delete;
    ~lease();
};

// How a PostgreSQL transaction keeps concurrent instances apart. Without turns it runs
// serializable: transactions cannot interleave into a state no order would give, and a loser
// runs again. With turns it runs read committed after taking advisory locks, so each sees all
// that the one before it committed: for work many contend for at once, where serializable
// transactions would mostly lose to each other.
struct turns {
    const char *member = nullptr;  // behind every other transaction of this member's lines
    bool pool = false;             // behind every other dial, for the free line
};

// The advisory locks behind turns, held to the end of the transaction. A member's key is this
// tag in the high half and a hash of the ID in the low.
const long long TURN_SCHEMA = 4164207;  // instances starting together
const long long TURN_DIALS = 4164208;   // the free line
const long long TURN_MEMBER_TAG = 4164209;
// Inside a PostgreSQL transaction: waits for, then holds, the lock of key.
bool take_turn(conn *c, long long key);

// A transaction on a leased connection, rolled back unless committed. SQLite takes the write
// lock at once, which serves both kinds.
struct transaction {
    conn *c;
    bool open;
    transaction(conn *owner, const turns *order);
    transaction(const transaction &) = delete;
    transaction &operator=(const transaction &) = delete;
    ~transaction() {
        if (open) exec_fixed(c, "ROLLBACK");
    }
    bool commit() {
        if (!open || !exec_fixed(c, "COMMIT")) return false;
        open = false;
        return true;
    }
};

// Runs body(conn *) -> store_result on a leased connection (reads, and single statements); an
// attempt that lost to a concurrent writer, or ran on a connection found dead, runs again.
template <typename Body>
store_result run_plain(store *db, Body body);
// The same, with body inside a transaction, committed unless it failed.
template <typename Body>
store_result run_transaction(store *db, Body body, const turns *order = nullptr);

// How an attempt failed, kept past the release of its connection.
struct attempt_failure {
    bool lost = false;
    bool conflict = false;
};

// Whether an attempt that failed may be run again, after a pause (its connection released, so
// nothing is held while it waits).
bool may_retry(attempt_failure why, int attempt);

template <typename Body>
store_result run_plain(store *db, Body body) {
    for (int attempt = 0;; ++attempt) {
        store_result result = store_result::failed;
        attempt_failure why;
        {
            lease l(db);
            if (!l.c) return store_result::failed;
            result = body(l.c);
            why = {l.c->lost, l.c->conflict};
        }
        if (result != store_result::failed || !may_retry(why, attempt)) return result;
    }
}

template <typename Body>
store_result run_transaction(store *db, Body body, const turns *order) {
    return run_plain(db, [&](conn *c) {
        transaction tx(c, order);
        if (!tx.open) return store_result::failed;
        store_result result = body(c);
        if (result != store_result::failed && !tx.commit()) result = store_result::failed;
        return result;
    });
}

// "<member_id>@" followed by the mail domain.
std::string mail_address(const std::string &member_id);

// Inside a transaction. Puts one message in owner's folder.
bool insert_message(conn *c, const std::string &owner, const char *folder,
                    const std::string &sender, const std::string &recipient,
                    const std::string &subject, const std::string &body, int is_read);
// Inside a transaction. Creates or upgrades the schema and seeds the first start.
bool migrate(conn *c, char *err, size_t err_cap);
// Inside a transaction. Writes a member row with an already computed hash.
bool write_member(conn *c, const char *id, const char *hash);

#endif
