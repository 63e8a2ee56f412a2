// PostgreSQL under the store: a bounded pool of libpq connections, statements and their errors.
#include <chrono>
#include <cstring>

#include "store/sql/sql.h"

namespace {

const long long WAIT_FOR_CONNECTION_MS = 2000;  // every connection busy: wait this long, no more
const long long CONNECT_BACKOFF_MS = 500;       // after a failed connect, answer at once till then
const long long PROBE_MS = 3500;                // longer than a connect may take (connect_timeout)

// Our defaults come first, so whatever the operator's URI says wins. A statement or transaction
// left hanging by a stalled database ends on the server's side, and a dead one is noticed.
PGconn *connect(const std::string &uri) {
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
    if (PQstatus(c->pg) != CONNECTION_OK || !state || std::strncmp(state, "08", 2) == 0 ||
        std::strcmp(state, "57P01") == 0 || std::strcmp(state, "57P02") == 0 ||
        std::strcmp(state, "57P03") == 0) {
        c->lost = true;
        return;
    }
    // serialization_failure, deadlock_detected, unique_violation (two took the same free line)
    c->conflict = std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0 ||
                  std::strcmp(state, "23505") == 0;
}

}  // namespace

conn *pg_acquire(store *db) {
    std::unique_lock<std::mutex> hold(db->pool_lock);
    long long deadline = monotonic_ms() + WAIT_FOR_CONNECTION_MS;
    for (;;) {
        if (!db->idle.empty()) {
            conn *c = db->idle.back();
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
    PGconn *pg = connect(db->uri);
    if (pg && PQstatus(pg) == CONNECTION_OK) {
        PQsetNoticeProcessor(pg, quiet, nullptr);
        hold.lock();
        db->down_until_ms = 0;
        hold.unlock();
        conn *c = new conn;
        c->owner = db;
        c->pg = pg;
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

void pg_release(store *db, conn *c) {
    std::vector<conn *> dead;
    {
        std::lock_guard<std::mutex> hold(db->pool_lock);
        if (!c->lost && PQtransactionStatus(c->pg) == PQTRANS_IDLE) {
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
    for (conn *gone : dead) {
        PQfinish(gone->pg);
        delete gone;
    }
}

void pg_close_all(store *db) {
    std::lock_guard<std::mutex> hold(db->pool_lock);
    for (conn *c : db->idle) {
        PQfinish(c->pg);
        delete c;
    }
    db->pool_open -= static_cast<int>(db->idle.size());
    db->idle.clear();
}

bool pg_prepare(const char *sql, statement *st) {
    // ?N parameters become $N (no SQL of ours has a question mark anywhere else).
    st->sql = sql;
    for (char &ch : st->sql)
        if (ch == '?') ch = '$';
    st->values.clear();
    st->types.clear();
    st->formats.clear();
    st->row = -1;
    return true;
}

int pg_step(statement *st) {
    conn *c = st->c;
    if (!st->result) {
        std::vector<const char *> values;
        std::vector<int> lengths;
        for (const std::string &value : st->values) {
            values.push_back(value.data());
            lengths.push_back(static_cast<int>(value.size()));
        }
        st->result =
            PQexecParams(c->pg, st->sql.c_str(), static_cast<int>(values.size()), st->types.data(),
                         values.data(), lengths.data(), st->formats.data(), 0);
        ExecStatusType status = st->result ? PQresultStatus(st->result) : PGRES_FATAL_ERROR;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            classify(c, st->result);
            PQclear(st->result);
            st->result = nullptr;
            return DB_ERROR;
        }
    }
    ++st->row;
    return st->row < PQntuples(st->result) ? DB_ROW : DB_DONE;
}

bool pg_exec(conn *c, const char *sql) {
    PGresult *result = PQexec(c->pg, sql);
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
