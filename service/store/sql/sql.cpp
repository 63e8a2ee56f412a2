// The SQL seam's common part: the choice of database, dispatch to its driver, leases,
// transactions with turns, and retries.
#include <chrono>
#include <random>
#include <thread>

#include "store/sql/driver.h"
#include "store/sql/sql.h"

namespace {

thread_local bool unreachable_seen = false;

const int RETRY_ATTEMPTS = 8;

// The first that takes the address serves it; SQLite takes any.
const sql_driver *const DRIVERS[] = {&postgres_driver, &sqlite_driver};

void note_unreachable() {
    unreachable_seen = true;
}

// The advisory lock of a member's lines, by the ID's FNV-1a hash (two members that share a hash
// only take turns with each other).
long long member_lock_key(const char *member) {
    unsigned hash = 2166136261u;
    for (const char *p = member; *p; ++p)
        hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    return (TURN_MEMBER_TAG << 32) | hash;
}

const sql_driver *driver_of(conn *c) {
    return c->owner->driver;
}

// A random pause in [0, upper) microseconds, different on every thread.
long long random_below(unsigned upper) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<long long>(0, upper - 1)(engine);
}

}  // namespace

sql_db *sql_open(const char *where, int pool_size, char *err, size_t err_cap) {
    const char *name = where ? where : "";
    for (const sql_driver *d : DRIVERS)
        if (d->takes(name)) return d->open(name, pool_size, err, err_cap);
    return nullptr;
}

void sql_close(sql_db *db) {
    if (db) db->driver->close(db);
}

const sql_traits &sql_traits_of(const sql_db *db) {
    return db->driver->traits;
}

std::string sql_error_text(conn *c) {
    return driver_of(c)->error_text(c);
}

std::string sql_connect_error(sql_db *db) {
    return db->driver->connect_error(db);
}

bool sql_limit_log(conn *c, long long bytes) {
    return driver_of(c)->limit_log(c, bytes);
}

void sql_unreachable_clear() {
    unreachable_seen = false;
}

bool sql_unreachable() {
    return unreachable_seen;
}

void statement::finish() {
    if (handle) driver->finish(this);
    handle = nullptr;
}

bool prepare(conn *c, const char *sql, statement *st) {
    st->finish();
    st->c = c;
    st->driver = driver_of(c);
    return st->driver->prepare(c, sql, st);
}

void bind_text(statement *st, int index, const std::string &text) {
    if (st->handle) st->driver->bind_text(st, index, text);
}

void bind_integer(statement *st, int index, long long value) {
    if (st->handle) st->driver->bind_integer(st, index, value);
}

void bind_blob(statement *st, int index, const void *data, int length) {
    if (st->handle) st->driver->bind_blob(st, index, data, length);
}

int step(statement *st) {
    if (!st->c || !st->handle) return DB_ERROR;
    return st->driver->step(st);
}

bool column_null(statement *st, int index) {
    return !st->handle || st->driver->column_null(st, index);
}

std::string column_text(statement *st, int index) {
    return st->handle ? st->driver->column_text(st, index) : std::string();
}

long long column_integer(statement *st, int index) {
    return st->handle ? st->driver->column_integer(st, index) : 0;
}

bool exec_fixed(conn *c, const char *sql) {
    return driver_of(c)->exec(c, sql);
}

lease::lease(sql_db *owner) : db(owner) {
    c = db->driver->acquire(db);
    if (!c) {
        note_unreachable();
        return;
    }
    c->conflict = false;  // the flags tell of this lease's failures only
}

lease::~lease() {
    if (c) db->driver->release(db, c);
}

transaction::transaction(conn *owner, const turns *order) : c(owner), open(false) {
    open = driver_of(c)->begin(c, order != nullptr);
    if (!open || !order) return;
    // Each statement after the locks sees what the holder before committed. Always the
    // member's lock before the pool's, so no two wait on each other.
    if (order->member) open = take_turn(c, member_lock_key(order->member));
    if (open && order->pool) open = take_turn(c, TURN_DIALS);
    if (!open) exec_fixed(c, "ROLLBACK");
}

bool take_turn(conn *c, long long key) {
    return driver_of(c)->take_turn(c, key);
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
    long long pause_us = 500 + random_below(spread * 1000);
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    return true;
}
