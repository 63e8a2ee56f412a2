// The SQL seam's common part: the choice of database, dispatch to its driver, leases,
// transactions with turns, retries, and whether the instance has its database.
#include <algorithm>
#include <chrono>
#include <random>
#include <thread>
#include <utility>

#include "base/clock.h"
#include "base/credentials.h"
#include "base/log.h"
#include "store/sql/driver.h"
#include "store/sql/sql.h"

namespace {

thread_local bool unreachable_seen = false;
thread_local bool trying_now = false;  // sql_try_now_begin's
thread_local bool would_wait = false;
thread_local long long deadline_ms = 0;         // statements and waits end by then
thread_local long long answer_deadline_ms = 0;  // and a lost COMMIT's outcome by then

// The share of a request's time kept for learning a lost COMMIT's outcome: a third, at most
// this much.
const long long OUTCOME_SHARE_MS = 1500;

const int RETRY_ATTEMPTS = 8;
const long long NO_DEADLINE_LEFT_MS = 24LL * 60 * 60 * 1000;

// The first that takes the address serves it; SQLite takes any.
const sql_driver *const DRIVERS[] = {&postgres_driver, &sqlite_driver};

void note_unreachable() {
    unreachable_seen = true;
}

// Whether the instance has its database (sql_db::reach). Each change counts one up in
// reach_changes, and a lease remembers the count it began at: an answer to a lease begun before
// the database was lost proves nothing of its return, nor a failure begun before its return a
// new loss.
enum : int { REACH_UNKNOWN = 0, REACH_UP = 1, REACH_DOWN = 2 };

// The first answer after a loss (or the very first) brings it back.
void database_answered(sql_db *db, conn *c, unsigned since) {
    if (db->reach.load() == REACH_UP) return;
    int was = REACH_UNKNOWN;
    std::string server;
    {
        std::lock_guard<std::mutex> hold(db->server_lock);
        was = db->reach.load();
        if (was == REACH_UP || (was == REACH_DOWN && since != db->reach_changes.load())) return;
        db->server = db->driver->server(c);
        server = db->server;
        db->reach = REACH_UP;
        ++db->reach_changes;
    }
    if (was == REACH_DOWN)
        log_at(log_level::notice, "the database is back: %s at %s", db->driver->traits.name,
               server.c_str());
}

// The first failure of the database itself after it was reached loses it.
void database_lost(sql_db *db, unsigned since, const std::string &why) {
    if (db->reach.load() != REACH_UP) return;
    std::string server;
    {
        std::lock_guard<std::mutex> hold(db->server_lock);
        if (db->reach.load() != REACH_UP || since != db->reach_changes.load()) return;
        server = db->server;
        db->reach = REACH_DOWN;
        ++db->reach_changes;
    }
    log_at(log_level::warning, "the database is lost: %s at %s (%s)", db->driver->traits.name,
           server.c_str(), why.c_str());
}

// The database's words on one line, each run of blanks one space, so the log's line stays one.
std::string one_line(const std::string &text) {
    std::string out;
    for (char ch : text) {
        const bool blank = ch == '\n' || ch == '\r' || ch == '\t' || ch == ' ';
        if (!blank)
            out += ch;
        else if (!out.empty() && out.back() != ' ')
            out += ' ';
    }
    while (!out.empty() && out.back() == ' ') out.pop_back();
    return out.empty() ? "no reason given" : out;
}

const sql_driver *driver_of(conn *c) {
    return c->owner->driver;
}

// A COMMIT whose outcome could not be learned in time, kept for the reconciler.
void keep_unsettled(conn *c, const work_note *note) {
    sql_unsettled_keep(c->owner, c->mark, note);
}

}  // namespace

void sql_unsettled_keep(sql_db *db, const unsigned char *mark, const work_note *note) {
    unsettled u;
    std::copy(mark, mark + MARK_BYTES, u.mark);
    if (note) {
        u.kind = note->kind;
        u.detail = note->detail;
    }
    u.since_ms = monotonic_ms();
    bool full = false;
    {
        std::lock_guard<std::mutex> hold(db->unsettled_lock);
        full = db->unsettled_work.size() + db->settling >= UNSETTLED_MAX;
        if (full) db->unsettled_work.erase(db->unsettled_work.begin());
        db->unsettled_work.push_back(std::move(u));
    }
    if (full)
        log_at(log_level::warning, "a transaction of unknown outcome forgotten (over %zu)",
               UNSETTLED_MAX);
}

namespace {

// A random pause in [0, upper) microseconds, different on every thread.
long long random_below(unsigned upper) {
    thread_local std::minstd_rand engine{std::random_device{}()};
    return std::uniform_int_distribution<long long>(0, upper - 1)(engine);
}

}  // namespace

// FNV-1a of the ID's bytes: two members that share a hash only take turns with each other.
long long member_lock_key(const char *member) {
    unsigned hash = 2166136261u;
    for (const char *p = member; *p; ++p)
        hash = (hash ^ static_cast<unsigned char>(*p)) * 16777619u;
    return (TURN_MEMBER_TAG << 32) | hash;
}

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

const sql_traits &sql_traits_for(const char *where) {
    const char *name = where ? where : "";
    for (const sql_driver *d : DRIVERS)
        if (d->takes(name)) return d->traits;
    return sqlite_driver.traits;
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

bool sql_backup(const char *where, const char *target, char *err, size_t err_cap) {
    const char *name = where ? where : "";
    for (const sql_driver *d : DRIVERS)
        if (d->takes(name)) return d->backup(name, target, err, err_cap);
    return false;
}

bool sql_try_now_begin(const sql_db *db) {
    if (!sql_traits_of(db).local_reads) return false;
    trying_now = true;
    would_wait = false;
    return true;
}

bool sql_try_now_end() {
    trying_now = false;
    return !std::exchange(would_wait, false);
}

bool sql_trying_now() {
    return trying_now;
}

void sql_note_would_wait() {
    would_wait = true;
}

void sql_unreachable_clear() {
    unreachable_seen = false;
}

bool sql_unreachable() {
    return unreachable_seen;
}

void sql_note_unreachable() {
    note_unreachable();
}

void sql_deadline_at(long long monotonic_at_ms) {
    answer_deadline_ms = monotonic_at_ms;
    deadline_ms = monotonic_at_ms;
    if (monotonic_at_ms == 0) return;
    long long share = (monotonic_at_ms - monotonic_ms()) / 3;
    if (share > OUTCOME_SHARE_MS) share = OUTCOME_SHARE_MS;
    if (share > 0) deadline_ms -= share;
}

long long sql_deadline() {
    return deadline_ms;
}

long long sql_answer_deadline() {
    return answer_deadline_ms;
}

long long sql_time_left_ms() {
    if (deadline_ms == 0) return NO_DEADLINE_LEFT_MS;
    long long left = deadline_ms - monotonic_ms();
    return left > 0 ? left : 0;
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

void bind_null(statement *st, int index) {
    if (st->handle) st->driver->bind_null(st, index);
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

lease::lease(sql_db *owner) : db(owner), since(owner->reach_changes.load()) {
    bool down = false;
    c = db->driver->acquire(db, &down);
    if (!c) {
        note_unreachable();
        if (down) database_lost(db, since, one_line(db->driver->connect_error(db)));
        return;
    }
    // The flags tell of this lease's failures only.
    c->conflict = false;
    c->timed_out = false;
    c->unknown = false;
    c->down = false;
    c->learned = false;
    c->xid = 0;
    c->marked = false;
}

lease::~lease() {
    if (!c) return;
    if (!c->lost && !c->unknown && !c->down) database_answered(db, c, since);
    db->driver->release(db, c);
}

attempt_failure failure_of(const lease &l) {
    attempt_failure why;
    why.since = l.since;
    conn *c = l.c;
    if (!c) return why;
    why.lost = c->lost;
    why.conflict = c->conflict;
    why.timed_out = c->timed_out;
    why.unknown = c->unknown;
    why.down = c->down;
    if (why.unknown)
        why.reason = "whether a COMMIT took could not be learned";
    else if (why.lost || why.down)
        why.reason = one_line(sql_error_text(c));
    return why;
}

transaction::transaction(conn *owner, const turns *order, const work_note *what)
    : c(owner), open(false), note(what) {
    // Each statement after the locks sees what the holder before committed. Always the
    // member's lock before the pool's, so no two wait on each other.
    long long keys[2];
    int count = 0;
    if (order && order->member) keys[count++] = member_lock_key(order->member);
    if (order && order->pool) keys[count++] = TURN_DIALS;
    c->xid = 0;
    c->commit_next = false;
    c->commit_sent = false;
    c->marked = c->owner->marks.load();
    if (c->marked) random_bytes(c->mark, sizeof c->mark);
    open = driver_of(c)->begin(c, order != nullptr, keys, count);
    if (!open) exec_fixed(c, "ROLLBACK");
}

transaction::~transaction() {
    if (!open) return;
    // The COMMIT went with the last statement, and the flight's answers were lost: it may have
    // taken. The request answers "try later" and the mark tells the reconciler what to undo.
    if (c->commit_sent && (c->lost || c->timed_out) && c->marked) {
        c->unknown = true;
        keep_unsettled(c, note);
    }
    exec_fixed(c, "ROLLBACK");
}

void commit_with_next(conn *c) {
    c->commit_next = true;
}

commit_outcome transaction::commit() {
    if (!open) return commit_outcome::failed;
    open = false;
    if (exec_fixed(c, "COMMIT")) return commit_outcome::committed;
    // The COMMIT went out, or may have, and its answer did not come back: never run the work
    // again on a guess. The database knows whether it took.
    if (!(c->lost || c->timed_out) || (c->xid == 0 && !c->marked)) return commit_outcome::failed;
    commit_outcome learned = driver_of(c)->outcome(c->owner, c);
    if (learned == commit_outcome::committed) c->learned = true;
    if (learned == commit_outcome::unknown) {
        c->unknown = true;
        if (c->marked) keep_unsettled(c, note);
    }
    if (learned == commit_outcome::failed) c->timed_out = false;  // it did not take: try again
    return learned;
}

std::vector<unsettled> sql_unsettled_take(sql_db *db) {
    std::lock_guard<std::mutex> hold(db->unsettled_lock);
    std::vector<unsettled> out;
    out.swap(db->unsettled_work);
    db->settling = out.size();
    return out;
}

void sql_unsettled_return(sql_db *db, std::vector<unsettled> left) {
    size_t dropped = 0;
    {
        std::lock_guard<std::mutex> hold(db->unsettled_lock);
        // The ones handed back are older than any kept meanwhile: they go first.
        db->settling = 0;
        left.insert(left.end(), db->unsettled_work.begin(), db->unsettled_work.end());
        if (left.size() > UNSETTLED_MAX) {
            dropped = left.size() - UNSETTLED_MAX;
            left.erase(left.begin(), left.begin() + static_cast<long>(dropped));
        }
        db->unsettled_work.swap(left);
    }
    if (dropped)
        log_at(log_level::warning, "%zu transactions of unknown outcome forgotten (over %zu)",
               dropped, UNSETTLED_MAX);
}

size_t sql_unsettled_count(sql_db *db) {
    std::lock_guard<std::mutex> hold(db->unsettled_lock);
    return db->unsettled_work.size() + db->settling;
}

commit_outcome sql_settle(sql_db *db, const unsigned char *mark) {
    return db->driver->settle(db, mark);
}

void sql_marks_ready(sql_db *db) {
    if (db->driver->traits.lost_commits) db->marks = true;
}

sql_server_info sql_server_now(sql_db *db) {
    return db->driver->server_now(db);
}

bool take_turn(conn *c, long long key) {
    return driver_of(c)->take_turn(c, key);
}

bool may_retry(sql_db *db, const attempt_failure &why, int attempt) {
    if (trying_now && would_wait) return false;  // the caller asks again where it may wait
    if (why.unknown || why.timed_out) {
        note_unreachable();
        // A lock wait that ran out was answered by the server: it is there.
        if (why.unknown || why.lost) database_lost(db, why.since, why.reason);
        return false;
    }
    if (why.lost) {
        // A connection that died while idle (the database restarted) is replaced once; the
        // pool's other idle connections went with it.
        bool again = attempt == 0 && sql_time_left_ms() > 0;
        if (!again) {
            note_unreachable();
            database_lost(db, why.since, why.reason);
        }
        return again;
    }
    if (why.down) database_lost(db, why.since, why.reason);
    if (!why.conflict) return false;  // the statement itself failed: not the database's doing
    // Apart by a random few milliseconds, growing, so the same two do not collide again.
    unsigned spread = 1u << (attempt < 6 ? attempt : 6);
    long long pause_us = 500 + random_below(spread * 1000);
    if (attempt + 1 >= RETRY_ATTEMPTS || sql_time_left_ms() * 1000 <= pause_us) {
        note_unreachable();
        return false;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(pause_us));
    return true;
}
