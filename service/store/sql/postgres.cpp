// PostgreSQL under the SQL seam: a bounded pool of libpq connections, statements and their errors.
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

#include <libpq-fe.h>

#include "base/clock.h"
#include "store/sql/driver.h"

namespace {

const long long WAIT_FOR_CONNECTION_MS = 2000;  // every connection busy: wait this long, no more
const long long CONNECT_BACKOFF_MS = 500;       // after a failed connect, answer at once till then
const long long PROBE_MS = 3500;                // longer than a connect may take (connect_timeout)

// The server's type numbers (pg_type.oid) for the parameters sent.
const Oid PG_BYTEA = 17;
const Oid PG_INT8 = 20;
const Oid PG_TEXT = 25;

// Parameters go as text, but a blob goes as it is (binary format).
const int FORMAT_TEXT = 0;
const int FORMAT_BINARY = 1;

struct pg_conn : conn {
    PGconn *handle = nullptr;
};

// Up to pool_max connections, opened as needed and kept.
struct pg_db : sql_db {
    std::string uri;
    int pool_max = 8;
    std::mutex pool_lock;
    std::condition_variable pool_changed;
    std::vector<pg_conn *> idle;
    int pool_open = 0;            // connections that exist, idle or lent
    long long down_until_ms = 0;  // after a failed connect, none is tried before this
    std::string connect_error;    // libpq's reason for the last failed connect (no password)
};

// A statement is sent whole at its first step; its rows are then read from the result.
struct pg_statement {
    std::string sql;
    std::vector<std::string> values;
    std::vector<Oid> types;
    std::vector<int> formats;
    PGresult *result = nullptr;
    int row = -1;
};

PGconn *pg_handle_of(conn *c) {
    return static_cast<pg_conn *>(c)->handle;
}

pg_statement *pg_state_of(statement *st) {
    return static_cast<pg_statement *>(st->handle);
}

// Our defaults come first, so whatever the operator's URI says wins. A statement or transaction
// left hanging by a stalled database ends on the server's side, and a dead one is noticed.
PGconn *pg_connect(const std::string &uri) {
    const char *const keys[] = {
        "connect_timeout",     "application_name", "options", "keepalives_idle",
        "keepalives_interval", "keepalives_count", "dbname",  nullptr};
    const char *const values[] = {
        "3",
        "bvservice",
        "-c statement_timeout=5000 -c idle_in_transaction_session_timeout=10000"
        " -c client_min_messages=warning",
        "10",
        "5",
        "3",
        uri.c_str(),
        nullptr};
    return PQconnectdbParams(keys, values, 1);
}

// The server's notices and the farewell of a restart are not for standard error: the request
// log is there, and a failure is answered by the caller.
void quiet(void *, const char *) {}

// Sorts a failure: a lost connection, or a conflict that another try may not meet.
void classify(conn *c, PGresult *result) {
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (PQstatus(pg_handle_of(c)) != CONNECTION_OK || !state || std::strncmp(state, "08", 2) == 0 ||
        std::strcmp(state, "57P01") == 0 || std::strcmp(state, "57P02") == 0 ||
        std::strcmp(state, "57P03") == 0) {
        c->lost = true;
        return;
    }
    // serialization_failure, deadlock_detected, unique_violation (two took the same free line)
    c->conflict = std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0 ||
                  std::strcmp(state, "23505") == 0;
}

// The reason with the URI's password, should libpq ever quote it, masked.
std::string without_password(std::string why, const std::string &uri) {
    size_t start = uri.find("://");
    size_t at = start == std::string::npos ? std::string::npos : uri.find('@', start + 3);
    size_t colon = at == std::string::npos ? std::string::npos : uri.find(':', start + 3);
    if (colon == std::string::npos || colon > at || at == colon + 1) return why;
    const std::string password = uri.substr(colon + 1, at - colon - 1);
    for (size_t p = why.find(password); p != std::string::npos; p = why.find(password, p))
        why.replace(p, password.size(), "***");
    return why;
}

void pg_finish_conn(pg_conn *c) {
    PQfinish(c->handle);
    delete c;
}

bool pg_exec(conn *c, const char *sql) {
    PGresult *result = PQexec(pg_handle_of(c), sql);
    ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    // COMMIT of a transaction an error has spoiled answers "ROLLBACK", not an error.
    if (ok && std::strcmp(sql, "COMMIT") == 0 && std::strcmp(PQcmdStatus(result), "COMMIT") != 0) {
        PQclear(result);
        return false;
    }
    if (!ok) {
        classify(c, result);
    }
    PQclear(result);
    return ok;
}

bool pg_takes(const char *where) {
    return std::strncmp(where, "postgresql://", 13) == 0 ||
           std::strncmp(where, "postgres://", 11) == 0;
}

sql_db *pg_open(const char *where, int pool_size, char *, size_t) {
    pg_db *db = new pg_db;
    db->driver = &postgres_driver;
    db->uri = where;
    db->pool_max = pool_size > 0 ? pool_size : 1;
    return db;
}

void pg_close(sql_db *base) {
    pg_db *db = static_cast<pg_db *>(base);
    {
        std::lock_guard<std::mutex> hold(db->pool_lock);
        for (pg_conn *c : db->idle) pg_finish_conn(c);
        db->pool_open -= static_cast<int>(db->idle.size());
        db->idle.clear();
    }
    delete db;
}

conn *pg_acquire(sql_db *base) {
    pg_db *db = static_cast<pg_db *>(base);
    std::unique_lock<std::mutex> hold(db->pool_lock);
    long long deadline = monotonic_ms() + WAIT_FOR_CONNECTION_MS;
    for (;;) {
        if (!db->idle.empty()) {
            pg_conn *c = db->idle.back();
            db->idle.pop_back();
            return c;
        }
        if (monotonic_ms() < db->down_until_ms) return nullptr;
        if (db->pool_open < db->pool_max) break;
        if (db->pool_changed.wait_until(
                hold, std::chrono::steady_clock::time_point(std::chrono::milliseconds(deadline))) ==
            std::cv_status::timeout)
            return nullptr;
    }
    ++db->pool_open;
    // Once the database has been lost, one connect at a time finds out whether it is back; the
    // others answer at once instead of each waiting out a connect to a host that is gone.
    if (db->down_until_ms != 0) db->down_until_ms = monotonic_ms() + PROBE_MS;
    hold.unlock();
    PGconn *pg = pg_connect(db->uri);
    if (pg && PQstatus(pg) == CONNECTION_OK) {
        PQsetNoticeProcessor(pg, quiet, nullptr);
        hold.lock();
        db->down_until_ms = 0;
        hold.unlock();
        pg_conn *c = new pg_conn;
        c->owner = db;
        c->handle = pg;
        return c;
    }
    std::string why = pg ? PQerrorMessage(pg) : "out of memory";
    PQfinish(pg);
    hold.lock();
    db->connect_error = why;
    --db->pool_open;
    db->down_until_ms = monotonic_ms() + CONNECT_BACKOFF_MS;
    db->pool_changed.notify_one();
    return nullptr;
}

void pg_release(sql_db *base, conn *lent) {
    pg_db *db = static_cast<pg_db *>(base);
    pg_conn *c = static_cast<pg_conn *>(lent);
    std::vector<pg_conn *> dead;
    {
        std::lock_guard<std::mutex> hold(db->pool_lock);
        if (!c->lost && PQtransactionStatus(c->handle) == PQTRANS_IDLE) {
            db->idle.push_back(c);
        } else {
            dead.push_back(c);
            // The others idle beside it most likely went the same way (a restart).
            if (c->lost) {
                dead.insert(dead.end(), db->idle.begin(), db->idle.end());
                db->idle.clear();
            }
        }
        db->pool_open -= static_cast<int>(dead.size());
        db->pool_changed.notify_all();
    }
    for (pg_conn *gone : dead) pg_finish_conn(gone);
}

std::string pg_connect_error(sql_db *base) {
    pg_db *db = static_cast<pg_db *>(base);
    std::lock_guard<std::mutex> hold(db->pool_lock);
    std::string why = without_password(db->connect_error, db->uri);
    while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
    return why;
}

std::string pg_error_text(conn *c) {
    return without_password(PQerrorMessage(pg_handle_of(c)), static_cast<pg_db *>(c->owner)->uri);
}

// The server keeps its own log within its own bounds.
bool pg_limit_log(conn *, long long) {
    return true;
}

bool pg_begin(conn *c, bool ordered) {
    // Taking turns, read committed: each statement after the locks sees what the holder before
    // committed. Otherwise serializable.
    return pg_exec(
        c, ordered ? "BEGIN ISOLATION LEVEL READ COMMITTED" : "BEGIN ISOLATION LEVEL SERIALIZABLE");
}

bool pg_prepare(conn *, const char *sql, statement *st) {
    pg_statement *state = new pg_statement;
    // ?N parameters become $N (no SQL of ours has a question mark anywhere else).
    state->sql = sql;
    for (char &ch : state->sql)
        if (ch == '?') ch = '$';
    st->handle = state;
    return true;
}

void pg_finish(statement *st) {
    pg_statement *state = pg_state_of(st);
    PQclear(state->result);
    delete state;
}

void pg_bind(statement *st, int index, std::string value, Oid type, int format) {
    pg_statement *state = pg_state_of(st);
    size_t at = static_cast<size_t>(index - 1);
    if (state->values.size() <= at) {
        state->values.resize(at + 1);
        state->types.resize(at + 1, 0);
        state->formats.resize(at + 1, FORMAT_TEXT);
    }
    state->values[at] = std::move(value);
    state->types[at] = type;
    state->formats[at] = format;
}

void pg_bind_text(statement *st, int index, const std::string &text) {
    pg_bind(st, index, text, PG_TEXT, FORMAT_TEXT);
}

void pg_bind_integer(statement *st, int index, long long value) {
    pg_bind(st, index, std::to_string(value), PG_INT8, FORMAT_TEXT);
}

void pg_bind_blob(statement *st, int index, const void *data, int length) {
    pg_bind(st, index, std::string(static_cast<const char *>(data), static_cast<size_t>(length)),
            PG_BYTEA, FORMAT_BINARY);
}

int pg_step(statement *st) {
    pg_statement *state = pg_state_of(st);
    conn *c = st->c;
    if (!state->result) {
        std::vector<const char *> values;
        std::vector<int> lengths;
        for (const std::string &value : state->values) {
            values.push_back(value.data());
            lengths.push_back(static_cast<int>(value.size()));
        }
        state->result = PQexecParams(pg_handle_of(c), state->sql.c_str(),
                                     static_cast<int>(values.size()), state->types.data(),
                                     values.data(), lengths.data(), state->formats.data(), 0);
        ExecStatusType status = state->result ? PQresultStatus(state->result) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            classify(c, state->result);
            PQclear(state->result);
            state->result = nullptr;
            return DB_ERROR;
        }
    }
    ++state->row;
    return state->row < PQntuples(state->result) ? DB_ROW : DB_DONE;
}

bool pg_column_null(statement *st, int index) {
    pg_statement *state = pg_state_of(st);
    return !state->result || PQgetisnull(state->result, state->row, index);
}

std::string pg_column_text(statement *st, int index) {
    if (pg_column_null(st, index)) return std::string();
    pg_statement *state = pg_state_of(st);
    return std::string(PQgetvalue(state->result, state->row, index),
                       static_cast<size_t>(PQgetlength(state->result, state->row, index)));
}

long long pg_column_integer(statement *st, int index) {
    if (pg_column_null(st, index)) return 0;
    pg_statement *state = pg_state_of(st);
    return std::strtoll(PQgetvalue(state->result, state->row, index), nullptr, 10);
}

bool pg_take_turn(conn *c, long long key) {
    statement lock;
    if (!prepare(c, "SELECT pg_advisory_xact_lock(?1)", &lock)) return false;
    bind_integer(&lock, 1, key);
    return step(&lock) == DB_ROW;
}

}  // namespace

const sql_driver postgres_driver = {
    {"PostgreSQL", sql_dialect::postgres, "BIGINT", "BYTEA",
     "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY", true},
    pg_takes,
    pg_open,
    pg_close,
    pg_acquire,
    pg_release,
    pg_connect_error,
    pg_error_text,
    pg_limit_log,
    pg_begin,
    pg_take_turn,
    pg_prepare,
    pg_finish,
    pg_bind_text,
    pg_bind_integer,
    pg_bind_blob,
    pg_step,
    pg_column_null,
    pg_column_text,
    pg_column_integer,
    pg_exec,
};
