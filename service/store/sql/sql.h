// The SQL seam: statements, connections, transactions and retries, the same over either database.
//
// What lives where. store/store.h is the store as the rest of the service sees it; store/handle.h
// is the handle the topic files share (members.cpp, sessions.cpp, mail.cpp, guard.cpp, and
// schema.cpp, which opens, migrates and seeds). They write SQL once, with ?N parameters, through
// this header only. Below it, store/sql/sql.cpp holds what is common (leases, transactions,
// retries, dispatch), store/sql/driver.h the table of a database's functions, and one file per
// database fills it in: store/sql/sqlite.cpp (the only file with <sqlite3.h>) and
// store/sql/postgres.cpp (the only one with <libpq-fe.h>). Nothing here reaches back into store/.
#ifndef BVS_SQL_H
#define BVS_SQL_H

#include <cstddef>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

struct sql_db;      // one database: a SQLite connection, or a pool of PostgreSQL connections
struct sql_driver;  // the functions of one kind of database (store/sql/driver.h)

// Opens the database at where: a postgresql:// URI, or else a SQLite file (empty or ":memory:"
// for memory). pool_size bounds the PostgreSQL connections. Null on failure, with a reason in
// err. A PostgreSQL database is not connected to until a connection is leased.
sql_db *sql_open(const char *where, int pool_size, char *err, size_t err_cap);
void sql_close(sql_db *db);

// Which database's own SQL a step of the schema needs.
enum class sql_dialect { sqlite, postgres };

// What the store needs to know of a database, besides its statements: what it is called, the
// words of its own SQL, and what it can do (asked for by capability, never by name).
struct sql_traits {
    const char *name;     // in messages: "SQLite", "PostgreSQL"
    sql_dialect dialect;  // only for the schema's steps written in one database's own SQL
    // Column types for the schema's {INT}, {BLOB} and {SERIAL} (an integer key counted up).
    const char *integer_type;
    const char *blob_type;
    const char *serial_key_type;
    bool shared;  // several instances may use it at once (so none may drop the others' lines)
    bool server_functions;  // keeps functions of the store's own, run beside the data
    bool returning;         // a write reads back the rows it made (RETURNING)
    bool advisory_locks;    // locks by key that a transaction may try for without waiting
    // A COMMIT's answer can be lost on the way (a server over a network): transactions write a
    // request mark (its table is the schema's), and one of unknown outcome is settled later.
    bool lost_commits;
    // Its reads never cross a network (a file): one may be tried on a thread that must not wait.
    bool local_reads;
};
const sql_traits &sql_traits_of(const sql_db *db);
// The same for the database where would name, without opening it.
const sql_traits &sql_traits_for(const char *where);

// One connection to the database. The flags describe its last failure.
struct conn {
    sql_db *owner = nullptr;
    bool lost = false;       // the connection is gone: dropped when released
    bool conflict = false;   // a concurrent writer won: the transaction may be tried again
    bool timed_out = false;  // a statement or a lock wait ran out of the request's time
    bool unknown = false;    // a COMMIT went out and whether it took could not be learned
    bool down = false;       // the database itself failed under it (SQLite's disk), not a statement
    long long xid = 0;       // the open transaction's ID in the database, 0 when none is known
    bool learned = false;    // a COMMIT's lost answer was learned: it took
    // The open transaction's request mark: a random key it writes with its first statement
    // where the database can lose a COMMIT's answer, so its outcome is read from what it wrote.
    bool marked = false;
    unsigned char mark[16] = {};
    // The store asked for the COMMIT to follow the next statement (commit_with_next), and the
    // driver sent it in that statement's flight: its answer, or its loss, is the commit's.
    bool commit_next = false;
    bool commit_sent = false;
};

const int MARK_BYTES = 16;

// The request's deadline on this thread (a monotonic_ms() time; 0: none), by when its answer
// is due. Waits for a connection, statements, lock waits and retries end a share of the time
// earlier (sql_deadline), so a COMMIT whose answer is lost still has its outcome looked up by
// the answer's deadline (sql_answer_deadline), and the one who asked answers "try later". Set
// when a request starts; a thread keeps it until it is set again.
void sql_deadline_at(long long monotonic_at_ms);
long long sql_deadline();
long long sql_answer_deadline();
// Milliseconds left before sql_deadline (a day when there is none); 0 when it has passed.
long long sql_time_left_ms();

// The reason for the connection's last failure (never a password).
std::string sql_error_text(conn *c);
// Why no connection could be had, after a lease came back empty (never a password).
std::string sql_connect_error(sql_db *db);
// Bounds the database's own log, where it has one to bound (SQLite's write-ahead log).
bool sql_limit_log(conn *c, long long bytes);

// Whether, on this thread since the last clear, the database failed a call for a reason of its
// own: it could not be reached (down, or every connection busy), it did not answer in time, a
// COMMIT's outcome could not be learned, or concurrent writers kept winning. The caller answers
// "try later", never with what a missing row would mean.
// Store calls on this thread that must not wait: a lease takes a connection only if one is free
// at once, and a statement that meets another's lock gives up at once; each such refusal is
// remembered. begin is false (and changes nothing) unless the database's reads are local; end
// says whether nothing was refused, and a refused call's answer is to be dropped.
bool sql_try_now_begin(const sql_db *db);
bool sql_try_now_end();
bool sql_trying_now();
void sql_note_would_wait();

void sql_unreachable_clear();
bool sql_unreachable();
void sql_note_unreachable();

// Copies a SQLite database file, while the service may be writing to it, into target (a new
// file, owner-only), by SQLite's online backup, and checks the copy's integrity. False with a
// reason in err when where is not a SQLite file, target exists, or the copy failed.
bool sql_backup(const char *where, const char *target, char *err, size_t err_cap);

// The database's answers to a step, in one form.
enum { DB_ROW = 1, DB_DONE = 2, DB_ERROR = 3 };

// A statement with its parameters, on the connection it was prepared on; released on every path.
// SQL is written with ?N parameters. A SQLite statement left on a row holds a read snapshot,
// which keeps the write-ahead log from being checkpointed: finish() it (or let it go out of
// scope) before a COMMIT.
struct statement {
    conn *c = nullptr;
    const sql_driver *driver = nullptr;
    void *handle = nullptr;  // the driver's own, null when not prepared
    statement() = default;
    statement(const statement &) = delete;
    statement &operator=(const statement &) = delete;
    // Moves hand the prepared statement on; the one moved from holds none.
    statement(statement &&other) noexcept
        : c(other.c), driver(other.driver), handle(std::exchange(other.handle, nullptr)) {}
    statement &operator=(statement &&other) noexcept {
        if (this != &other) {
            finish();
            c = other.c;
            driver = other.driver;
            handle = std::exchange(other.handle, nullptr);
        }
        return *this;
    }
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
void bind_null(statement *st, int index);
// Runs fixed SQL with no input in it (schema, transactions); several statements are fine.
bool exec_fixed(conn *c, const char *sql);

// A statement as one call: exec(c, sql, args...) runs it, one(c, sql, args...) reads its first
// row, query(c, sql, args...) walks its rows. The arguments bind to ?1, ?2, ... in order:
// texts (std::string or const char *), integers and bools, and blob_arg for bytes.
struct blob_arg {
    const void *data;
    int length;
};

inline void bind_value(statement *st, int index, const std::string &text) {
    bind_text(st, index, text);
}
inline void bind_value(statement *st, int index, const char *text) {
    bind_text(st, index, text);
}
inline void bind_value(statement *st, int index, blob_arg bytes) {
    bind_blob(st, index, bytes.data, bytes.length);
}
template <typename Integer>
requires std::is_integral_v<Integer>
void bind_value(statement *st, int index, Integer value) {
    bind_integer(st, index, static_cast<long long>(value));
}

// A prepared, bound statement and its last step's answer. Failing to prepare reads as DB_ERROR
// (the connection's flags then say why); columns of no row read as null, "" and 0.
struct result {
    statement st;
    int rc = DB_ERROR;
    // Steps to the next row: true on one. Not called again once it has answered false.
    bool next() {
        rc = step(&st);
        return rc == DB_ROW;
    }
    bool found() const { return rc == DB_ROW; }
    bool failed() const { return rc == DB_ERROR; }
    bool null(int index) { return column_null(&st, index); }
    std::string text(int index) { return column_text(&st, index); }
    long long integer(int index) { return column_integer(&st, index); }
    // Lets go of the statement (and SQLite's read snapshot) before a later COMMIT.
    void finish() { st.finish(); }
};

template <typename... Args>
result query(conn *c, const char *sql, const Args &...args) {
    result r;
    if (!prepare(c, sql, &r.st)) return r;
    int index = 0;
    (bind_value(&r.st, ++index, args), ...);
    r.rc = DB_DONE;  // prepared; no step yet
    return r;
}

// Its first row read: found() tells whether there was one, failed() whether it failed.
template <typename... Args>
result one(conn *c, const char *sql, const Args &...args) {
    result r = query(c, sql, args...);
    if (!r.failed()) r.next();
    return r;
}

// A transaction's mark as an argument: null where none is written, or where not wanted.
struct mark_arg {
    const conn *c;
    bool wanted = true;
};
inline void bind_value(statement *st, int index, mark_arg m) {
    if (m.wanted && m.c->marked)
        bind_blob(st, index, m.c->mark, MARK_BYTES);
    else
        bind_null(st, index);
}

// Runs a statement for what it does: true unless it failed (a row it gives is fine).
template <typename... Args>
bool exec(conn *c, const char *sql, const Args &...args) {
    return !one(c, sql, args...).failed();
}

// A connection lent for one operation: SQLite's one connection, held, or a pooled PostgreSQL
// connection. c is null when none can be had now (the database is gone, or every connection
// stayed busy too long). Leases also keep, per database for every thread (sql.cpp), whether the
// instance has its database: lost at the first failure of the database itself (no connect, a
// connection gone, a COMMIT's outcome unknown) after it was reached, back at the first answer
// after that. Each change writes one log line naming the server; a busy pool or a lost race
// changes nothing.
struct lease {
    sql_db *db;
    unsigned since;  // the count of the database's changes of reach when it began (sql.cpp)
    conn *c = nullptr;
    explicit lease(sql_db *owner);
    lease(const lease &) = delete;
    lease &operator=(const lease &) = delete;
    ~lease();
};

// How a transaction keeps concurrent instances apart on a shared database. Without turns it
// runs serializable: transactions cannot interleave into a state no order would give, and a loser
// runs again. With turns it runs read committed after taking advisory locks, so each sees all
// that the one before it committed: for work many contend for at once, where serializable
// transactions would mostly lose to each other. Turns with no lock named run read committed
// alone, for work that keeps itself apart with row locks. SQLite takes its write lock at once,
// which serves all three.
struct turns {
    const char *member = nullptr;  // behind every other transaction of this member's lines
    bool pool = false;             // behind every other dial, for the free line
};

// The advisory locks behind turns, held to the end of the transaction. A member's key is this
// tag in the high half and a hash of the ID in the low.
const long long TURN_SCHEMA = 4164207;  // instances starting together
const long long TURN_DIALS = 4164208;   // the free line
const long long TURN_MEMBER_TAG = 4164209;
const long long TURN_HOUSEKEEPING = 4164210;  // one instance sweeps at a time
// The key of a member's lock (the store's server functions compute the same).
long long member_lock_key(const char *member);
// Inside a transaction: waits for, then holds, the lock of key (at once where the transaction
// holds the whole database already).
bool take_turn(conn *c, long long key);

// What a COMMIT came to. When its answer is lost the database is asked (on another
// connection, within the request's time) whether the transaction took; unknown only when it
// could not say in time.
enum class commit_outcome { committed, failed, unknown };

// What a transaction does, in the store's words, kept with its mark when its COMMIT's outcome
// cannot be learned by the answer's deadline: the reconciler learns it later and, where the
// request was answered as failed but took, undoes or remembers what the kind names.
struct work_note {
    const char *kind = "";  // "dial", "send", ... ("" for work that needs nothing undone)
    std::string detail;     // what the reconciler needs besides the mark (the member, a digest)
};

// A transaction whose outcome is still to be learned.
struct unsettled {
    unsigned char mark[MARK_BYTES] = {};
    std::string kind;
    std::string detail;
    long long since_ms = 0;  // monotonic_ms() when its answer was lost
};
// Hands over (and forgets) the transactions the database still owes an outcome for; the
// reconciler gives back those it could not settle (every one it took is counted meanwhile). Kept in
// memory, up to UNSETTLED_MAX (the oldest then go, with a warning in the log).
const size_t UNSETTLED_MAX = 4096;
std::vector<unsettled> sql_unsettled_take(sql_db *db);
// Keeps work for the reconciler by the mark of a transaction it concerns (one whose answer was
// lost keeps itself).
void sql_unsettled_keep(sql_db *db, const unsigned char *mark, const work_note *note);
void sql_unsettled_return(sql_db *db, std::vector<unsettled> left);
size_t sql_unsettled_count(sql_db *db);

// The outcome of the transaction that wrote mark, learned on whichever server is the primary
// now, within the thread's deadline; one that did not commit is made never to (committed,
// failed, or unknown when no primary answered in time).
commit_outcome sql_settle(sql_db *db, const unsigned char *mark);

// Marks are written from here on (the schema has their table). Only where the database can
// lose a COMMIT's answer.
void sql_marks_ready(sql_db *db);

// The server this instance writes to as a metric or a health check names it (host:port, or the
// file), and whether it is the primary (writable); empty before any connection.
struct sql_server_info {
    std::string server;
    bool primary = false;
};
sql_server_info sql_server_now(sql_db *db);

// The open transaction's next statement is its last, and it commits whatever that statement
// answers unless the statement fails: a driver that can may send the COMMIT in the same flight,
// a round trip less. A failed statement has the COMMIT refused with it; a flight whose answers
// are lost leaves the outcome to the request mark, as a lost COMMIT's.
void commit_with_next(conn *c);

// A transaction on a leased connection, rolled back unless committed. Every write asks for a
// durable COMMIT and is bounded by the request's deadline.
struct transaction {
    conn *c;
    bool open;
    const work_note *note;
    transaction(conn *owner, const turns *order, const work_note *what = nullptr);
    transaction(const transaction &) = delete;
    transaction &operator=(const transaction &) = delete;
    ~transaction();
    commit_outcome commit();
};

// How an attempt failed, kept past the release of its connection.
struct attempt_failure {
    bool lost = false;
    bool conflict = false;
    bool timed_out = false;
    bool unknown = false;
    bool down = false;
    unsigned since = 0;  // the lease's
    std::string reason;  // the database's words, when the database itself failed
};
// How the attempt on the lease has failed so far.
attempt_failure failure_of(const lease &l);

// Whether an attempt that failed may be run again, after a pause (its connection released, so
// nothing is held while it waits). When the failure was the database's and no attempt is
// left, the thread notes it unreachable, and the database lost when it was its own.
bool may_retry(sql_db *db, const attempt_failure &why, int attempt);

// Runs body(conn *) -> Result on a leased connection (reads, and single statements); an attempt
// that answered failed because it lost to a concurrent writer, or ran on a connection found dead,
// runs again.
template <typename Result, typename Body>
Result run_plain(sql_db *db, Result failed, Body body) {
    for (int attempt = 0;; ++attempt) {
        Result result = failed;
        attempt_failure why;
        {
            lease l(db);
            if (!l.c) return failed;
            result = body(l.c);
            why = failure_of(l);
            // What a body made of a connection that failed under it (a row "not found" by a
            // statement that never answered) is no answer; a COMMIT learned to have taken is.
            if ((why.lost || why.timed_out || why.unknown) && !l.c->learned) result = failed;
        }
        if (result != failed || !may_retry(db, why, attempt)) return result;
    }
}

// The same, with body inside a transaction, committed unless it failed. Values an attempt
// needs (tokens, IDs) are made inside body, so a second attempt never meets the first's. A
// COMMIT whose outcome stays unknown is kept, with note, for the reconciler.
template <typename Result, typename Body>
Result run_transaction(sql_db *db, Result failed, Body body, const turns *order = nullptr,
                       const work_note *note = nullptr) {
    return run_plain(db, failed, [&](conn *c) {
        transaction tx(c, order, note);
        if (!tx.open) return failed;
        Result result = body(c);
        if (result != failed && tx.commit() != commit_outcome::committed) result = failed;
        return result;
    });
}

#endif
