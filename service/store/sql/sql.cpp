// Statements, leases, transactions and retries over either database, and the SQLite connection.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

#include <sodium.h>

#include "bv_deploy.h"
#include "store/sql/sql.h"

namespace {

thread_local bool unreachable_seen = false;

const int RETRY_ATTEMPTS = 8;

// greatest(a, b) and least(a, b) as PostgreSQL has them, so one SQL text serves both.
void lite_extreme(sqlite3_context *context, int argc, sqlite3_value **argv) {
    bool want_max = sqlite3_user_data(context) != nullptr;
    sqlite3_value *best = nullptr;
    for (int i = 0; i < argc; ++i) {
        if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
        if (!best || (want_max ? sqlite3_value_int64(argv[i]) > sqlite3_value_int64(best)
                               : sqlite3_value_int64(argv[i]) < sqlite3_value_int64(best)))
            best = argv[i];
    }
    if (best)
        sqlite3_result_int64(context, sqlite3_value_int64(best));
    else
        sqlite3_result_null(context);
}

bool lite_failed(conn *c, int rc) {
    // Another process holds the write lock past the busy wait: worth another try.
    c->conflict = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
    return false;
}

// The advisory lock of a member's lines, by the ID's FNV-1a hash (two members that share a hash
// only take turns with each other).
long long member_lock_key(const char *member) {
    unsigned hash = 2166136261u;
    for (const char *p = member; *p; ++p)
        hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    return (TURN_MEMBER_TAG << 32) | hash;
}

}  // namespace

void note_unreachable() {
    unreachable_seen = true;
}

void store_unreachable_clear() {
    unreachable_seen = false;
}

bool store_unreachable() {
    return unreachable_seen;
}

std::string mail_address(const std::string &member_id) {
    return member_id + "@" + BV_MAIL_DOMAIN;
}

void statement::finish() {
    if (handle) sqlite3_finalize(handle);
    handle = nullptr;
    if (result) PQclear(result);
    result = nullptr;
}

bool prepare(conn *c, const char *sql, statement *st) {
    st->finish();
    st->c = c;
    if (c->pg) return pg_prepare(sql, st);
    int rc = sqlite3_prepare_v2(c->lite, sql, -1, &st->handle, nullptr);
    return rc == SQLITE_OK || lite_failed(c, rc);
}

void bind_text(statement *st, int index, const std::string &text) {
    if (st->handle) {
        sqlite3_bind_text(st->handle, index, text.data(), static_cast<int>(text.size()),
                          SQLITE_TRANSIENT);
        return;
    }
    size_t at = static_cast<size_t>(index - 1);
    if (st->values.size() <= at) {
        st->values.resize(at + 1);
        st->types.resize(at + 1, 0);
        st->formats.resize(at + 1, 0);
    }
    st->values[at] = text;
    st->types[at] = 25;  // text
    st->formats[at] = 0;
}

void bind_integer(statement *st, int index, long long value) {
    if (st->handle) {
        sqlite3_bind_int64(st->handle, index, value);
        return;
    }
    bind_text(st, index, std::to_string(value));
    st->types[static_cast<size_t>(index - 1)] = 20;  // int8
}

void bind_blob(statement *st, int index, const void *data, int length) {
    if (st->handle) {
        sqlite3_bind_blob(st->handle, index, data, length, SQLITE_TRANSIENT);
        return;
    }
    bind_text(st, index, std::string(static_cast<const char *>(data), static_cast<size_t>(length)));
    st->types[static_cast<size_t>(index - 1)] = 17;  // bytea, sent as it is
    st->formats[static_cast<size_t>(index - 1)] = 1;
}

int step(statement *st) {
    if (!st->c) return DB_ERROR;
    if (st->c->pg) return pg_step(st);
    if (!st->handle) return DB_ERROR;
    int rc = sqlite3_step(st->handle);
    if (rc == SQLITE_ROW) return DB_ROW;
    if (rc == SQLITE_DONE) return DB_DONE;
    lite_failed(st->c, rc);
    return DB_ERROR;
}

bool column_null(statement *st, int index) {
    if (st->handle) return sqlite3_column_type(st->handle, index) == SQLITE_NULL;
    return !st->result || PQgetisnull(st->result, st->row, index);
}

std::string column_text(statement *st, int index) {
    if (st->handle) {
        const unsigned char *text = sqlite3_column_text(st->handle, index);
        int length = sqlite3_column_bytes(st->handle, index);
        return text ? std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(length))
                    : std::string();
    }
    if (column_null(st, index)) return std::string();
    return std::string(PQgetvalue(st->result, st->row, index),
                       static_cast<size_t>(PQgetlength(st->result, st->row, index)));
}

long long column_integer(statement *st, int index) {
    if (st->handle) return sqlite3_column_int64(st->handle, index);
    if (column_null(st, index)) return 0;
    return std::strtoll(PQgetvalue(st->result, st->row, index), nullptr, 10);
}

bool exec_fixed(conn *c, const char *sql) {
    if (c->pg) return pg_exec(c, sql);
    int rc = sqlite3_exec(c->lite, sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK || lite_failed(c, rc);
}

lease::lease(store *owner) : db(owner) {
    if (db->postgres) {
        c = pg_acquire(db);
    } else {
        hold = std::unique_lock<std::mutex>(db->lite_lock);
        c = &db->lite;
    }
    if (!c) {
        note_unreachable();
        return;
    }
    c->conflict = false;  // the flags tell of this lease's failures only
}

lease::~lease() {
    if (db->postgres && c) pg_release(db, c);
}

transaction::transaction(conn *owner, const turns *order) : c(owner), open(false) {
    if (!c->pg) {
        open = exec_fixed(c, "BEGIN IMMEDIATE");
        return;
    }
    if (!order) {
        open = exec_fixed(c, "BEGIN ISOLATION LEVEL SERIALIZABLE");
        return;
    }
    // Read committed: each statement after the locks sees what the holder before committed.
    // Always the member's lock before the pool's, so no two wait on each other.
    open = exec_fixed(c, "BEGIN ISOLATION LEVEL READ COMMITTED");
    if (open && order->member) open = take_turn(c, member_lock_key(order->member));
    if (open && order->pool) open = take_turn(c, TURN_DIALS);
    if (!open) exec_fixed(c, "ROLLBACK");
}

bool take_turn(conn *c, long long key) {
    statement lock;
    if (!prepare(c, "SELECT pg_advisory_xact_lock(?1)", &lock)) return false;
    bind_integer(&lock, 1, key);
    return step(&lock) == DB_ROW;
}

bool may_retry(attempt_failure why, int attempt) {
    if (why.lost) {
        // A connection that died while idle (the database restarted) is replaced once; the
        // pool's other idle connections went with it.
        if (attempt > 0) note_unreachable();
        return attempt == 0;
    }
    if (!why.conflict || attempt + 1 >= RETRY_ATTEMPTS) return false;
    // Apart by a random few milliseconds, growing, so the same two do not collide again.
    unsigned spread = 1u << (attempt < 6 ? attempt : 6);
    long long pause_us = 500 + static_cast<long long>(randombytes_uniform(spread * 1000));
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    return true;
}

bool lite_open(store *db, const char *path, char *err, size_t err_cap) {
    const char *name = (path && path[0]) ? path : ":memory:";
    if (std::strcmp(name, ":memory:") != 0) {
        // It holds password hashes and all mail: owner only. SQLite gives its log and shared
        // memory files the database's own mode.
        int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || fchmod(fd, 0600) != 0) {
            std::snprintf(err, err_cap, "cannot open database %s: %s", name, std::strerror(errno));
            if (fd >= 0) close(fd);
            return false;
        }
        close(fd);
    }
    conn *c = &db->lite;
    c->owner = db;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(name, &c->lite, flags, nullptr) != SQLITE_OK) {
        std::snprintf(err, err_cap, "cannot open database %s: %s", name,
                      c->lite ? sqlite3_errmsg(c->lite) : "no memory");
        return false;
    }
    sqlite3_busy_timeout(c->lite, 5000);
    const int fn = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    static int greatest_tag = 1;
    bool ready = sqlite3_create_function(c->lite, "greatest", -1, fn, &greatest_tag, lite_extreme,
                                         nullptr, nullptr) == SQLITE_OK &&
                 sqlite3_create_function(c->lite, "least", -1, fn, nullptr, lite_extreme, nullptr,
                                         nullptr) == SQLITE_OK &&
                 exec_fixed(c, "PRAGMA foreign_keys = ON") &&
                 exec_fixed(c, "PRAGMA journal_mode = WAL") &&
                 exec_fixed(c, "PRAGMA synchronous = NORMAL") &&
                 exec_fixed(c, "PRAGMA wal_autocheckpoint = 1000");
    if (!ready)
        std::snprintf(err, err_cap, "cannot prepare database %s: %s", name,
                      sqlite3_errmsg(c->lite));
    return ready;
}

void lite_close(store *db) {
    sqlite3_close(db->lite.lite);
    db->lite.lite = nullptr;
}
