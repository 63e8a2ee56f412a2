// PostgreSQL under the SQL seam: a bounded pool of libpq connections, statements and their errors,
// every wait bounded by the request's deadline, and the outcome of a COMMIT whose answer is lost.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cctype>
#include <cstring>
#include <mutex>
#include <poll.h>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "base/clock.h"
#include "store/sql/driver.h"

namespace {

const long long WAIT_FOR_CONNECTION_MS = 2000;  // every connection busy: wait this long, no more
const long long CONNECT_BACKOFF_MS = 500;       // after a failed connect, answer at once till then
const long long PROBE_MS = 3500;                // longer than a connect may take
const long long CONNECT_MS = 3000;              // a connect, at most (and within the deadline)
// A statement that has waited this long while no connection heard anything from the server
// has the server checked with a fresh connect (a lock wait passes; a stalled server does not).
const long long SILENT_MS = 500;
const long long CHECK_MS = 400;               // the check's own connect, at most
const long long POLL_SLICE_MS = 100;          // waits wake this often to look at the clock
const long long OUTCOME_GRACE_MS = 2000;      // an abandoned transaction ends this long past
const long long NO_DEADLINE_IDLE_MS = 60000;  // a transaction left idle ends on the server then
// Statements named on one connection, at most: the store's SQL texts are fewer, and a text made
// at run time beyond them goes unnamed rather than growing the server's memory.
const size_t NAMED_MAX = 256;

// The server's type numbers (pg_type.oid) for the parameters sent.
const Oid PG_BYTEA = 17;
const Oid PG_INT8 = 20;
const Oid PG_TEXT = 25;

// Parameters go as text, but a blob goes as it is (binary format).
const int FORMAT_TEXT = 0;
const int FORMAT_BINARY = 1;

// A BEGIN not sent yet: it goes out with the transaction's first statement, in one flight.
struct pending_begin {
    bool waiting = false;
    bool ordered = false;
    long long keys[2] = {0, 0};
    int key_count = 0;
};

// What became of a COMMIT sent in the first statement's flight, for pg_exec to answer.
enum class early_commit { none, took, refused, lost };

struct pg_conn : conn {
    PGconn *handle = nullptr;
    pending_begin begin;
    early_commit commit_answer = early_commit::none;
    std::string server;  // host:port it found, for a lost COMMIT's outcome
    int backend = 0;     // the server's process for it
    // The statements this connection's server has parsed and planned under their names.
    std::vector<unsigned long long> named;
};

// Up to pool_max connections, opened as needed and kept.
struct pg_db : sql_db {
    std::string uri;
    int pool_max = 8;
    std::mutex pool_lock;
    std::condition_variable pool_changed;
    std::vector<pg_conn *> idle;
    int pool_open = 0;            // connections that exist, idle or lent
    long long down_until_ms = 0;  // after a failed connect or a silent server, none before this
    std::string connect_error;    // libpq's reason for the last failed connect (no password)
    std::atomic<long long> heard_ms{0};      // when any connection last heard from the server
    std::atomic<long long> silent_at_ms{0};  // when a check last found the server silent
    std::atomic<bool> checking{false};
    std::string live_server;    // where the last connect landed (under pool_lock)
    bool live_primary = false;  // and whether that server takes writes
    // A server that forgot a statement named on this connection, or knew one not named here,
    // is a transaction pooler's many: from then on, every statement goes unnamed.
    std::atomic<bool> unnamed_only{false};
};

// A statement is sent whole at its first step; its rows are then read from the result.
struct pg_statement {
    std::string sql;
    std::vector<std::string> values;
    std::vector<Oid> types;
    std::vector<int> formats;
    std::vector<bool> nulls;
    PGresult *result = nullptr;
    int row = -1;
    unsigned long long key = 0;  // the name's number, from the text and the parameters' types
};

pg_conn *pg_of(conn *c) {
    return static_cast<pg_conn *>(c);
}

PGconn *pg_handle_of(conn *c) {
    return pg_of(c)->handle;
}

pg_db *pg_db_of(conn *c) {
    return static_cast<pg_db *>(c->owner);
}

pg_statement *pg_state_of(statement *st) {
    return static_cast<pg_statement *>(st->handle);
}

// The server's notices and the farewell of a restart are not for standard error: the request
// log is there, and a failure is answered by the caller.
void quiet(void *, const char *) {}

// Waits on h's socket for what PQconnectPoll asks, until until_ms. Connected or null.
// One connect, by until_ms: keys and values name every setting; null when the time ran out.
PGconn *pg_connect_params(const char *const *keys, const char *const *values, int expand,
                          long long until_ms) {
    PGconn *pg = PQconnectStartParams(keys, values, expand);
    if (!pg || PQstatus(pg) == CONNECTION_BAD) return pg;
    PostgresPollingStatusType state = PGRES_POLLING_WRITING;
    for (;;) {
        if (state == PGRES_POLLING_OK || state == PGRES_POLLING_FAILED) break;
        long long left = until_ms - monotonic_ms();
        if (left <= 0) {
            PQfinish(pg);
            return nullptr;
        }
        pollfd p = {PQsocket(pg),
                    static_cast<short>(state == PGRES_POLLING_READING ? POLLIN : POLLOUT), 0};
        int ready = poll(&p, 1, static_cast<int>(left < POLL_SLICE_MS ? left : POLL_SLICE_MS));
        if (ready > 0) state = PQconnectPoll(pg);
    }
    if (PQstatus(pg) == CONNECTION_OK) PQsetNoticeProcessor(pg, quiet, nullptr);
    return pg;
}

std::vector<std::string> split_list(const char *text) {
    std::vector<std::string> parts;
    std::string part;
    for (const char *p = text ? text : ""; *p; ++p) {
        if (*p == ',') {
            parts.push_back(part);
            part.clear();
        } else {
            part += *p;
        }
    }
    parts.push_back(part);
    return parts;
}

// Which of a URI's hosts answered last, so the next connect asks it first.
std::mutex last_host_lock;
std::vector<std::pair<std::string, size_t>> last_hosts;

size_t last_host(const std::string &uri) {
    std::lock_guard<std::mutex> hold(last_host_lock);
    for (const auto &known : last_hosts)
        if (known.first == uri) return known.second;
    return 0;
}

void remember_host(const std::string &uri, size_t at) {
    std::lock_guard<std::mutex> hold(last_host_lock);
    for (auto &known : last_hosts)
        if (known.first == uri) {
            known.second = at;
            return;
        }
    if (last_hosts.size() < 16) last_hosts.emplace_back(uri, at);
}

PGconn *pg_connect_until(const std::string &uri, long long until_ms) {
    // Our defaults come first, so whatever the operator's URI says wins. No startup options: a
    // transaction pooler in front takes none; time limits go with each transaction instead.
    const char *const keys[] = {"connect_timeout",
                                "application_name",
                                "keepalives_idle",
                                "keepalives_interval",
                                "keepalives_count",
                                "dbname",
                                nullptr};
    const char *const values[] = {"3", "bvservice", "10", "5", "3", uri.c_str(), nullptr};
    char *parse_error = nullptr;
    PQconninfoOption *options = PQconninfoParse(uri.c_str(), &parse_error);
    PQfreemem(parse_error);
    std::vector<std::string> hosts, addrs, ports;
    for (PQconninfoOption *o = options; o && o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        if (std::strcmp(o->keyword, "host") == 0) hosts = split_list(o->val);
        if (std::strcmp(o->keyword, "hostaddr") == 0) addrs = split_list(o->val);
        if (std::strcmp(o->keyword, "port") == 0) ports = split_list(o->val);
    }
    size_t count = hosts.size() > addrs.size() ? hosts.size() : addrs.size();
    if (!options || count < 2) {
        PQconninfoFree(options);
        return pg_connect_params(keys, values, 1, until_ms);
    }
    // Several hosts: libpq walks them itself, but a connection made without blocking keeps no
    // time limit of its own for each, so a host that takes the connection and never answers (a
    // stopped server, one cut off) would spend the whole deadline. Each host gets its share of
    // what is left instead, the one that answered last first.
    std::vector<const char *> one_keys(keys, keys + 5), one_values(values, values + 5);
    for (PQconninfoOption *o = options; o->keyword; ++o) {
        if (!o->val || !*o->val || std::strcmp(o->keyword, "host") == 0 ||
            std::strcmp(o->keyword, "hostaddr") == 0 || std::strcmp(o->keyword, "port") == 0)
            continue;
        one_keys.push_back(o->keyword);
        one_values.push_back(o->val);
    }
    size_t host_at = one_keys.size();
    one_keys.insert(one_keys.end(), {"host", "hostaddr", "port", nullptr});
    one_values.insert(one_values.end(), {nullptr, nullptr, nullptr, nullptr});
    PGconn *pg = nullptr;  // the last refusal, for its reason
    size_t first = last_host(uri) % count;
    for (size_t tried = 0; tried < count; ++tried) {
        size_t i = (first + tried) % count;
        auto pick = [](const std::vector<std::string> &list, size_t at) -> const char * {
            // One entry stands for every host (a single port, say); a missing one is the default.
            if (list.size() == 1) at = 0;
            if (at >= list.size() || list[at].empty()) return nullptr;
            return list[at].c_str();
        };
        one_values[host_at] = pick(hosts, i);
        one_values[host_at + 1] = pick(addrs, i);
        one_values[host_at + 2] = pick(ports, i);
        long long now = monotonic_ms();
        if (now >= until_ms) break;
        long long share = (until_ms - now) / static_cast<long long>(count - tried);
        PGconn *tried_pg = pg_connect_params(one_keys.data(), one_values.data(), 0, now + share);
        if (tried_pg && PQstatus(tried_pg) == CONNECTION_OK) {
            remember_host(uri, i);
            PQfinish(pg);
            pg = tried_pg;
            break;
        }
        if (tried_pg) {
            PQfinish(pg);
            pg = tried_pg;
        }
    }
    PQconninfoFree(options);
    return pg;
}

// The host (or socket directory) and port of a connection: with several hosts in the URI, the
// one it found.
std::string host_port(PGconn *h) {
    const char *host = h ? PQhost(h) : nullptr;
    const char *port = h ? PQport(h) : nullptr;
    return std::string(host && *host ? host : "?") + ":" + (port && *port ? port : "?");
}

// Whether a connected server takes writes: a standby (or a server set read-only) says so in
// the settings it reports at connect.
bool pg_writable(PGconn *h) {
    const char *standby = PQparameterStatus(h, "in_hot_standby");
    const char *read_only = PQparameterStatus(h, "default_transaction_read_only");
    return !(standby && std::strcmp(standby, "on") == 0) &&
           !(read_only && std::strcmp(read_only, "on") == 0);
}

// A connection to a server that takes writes, by until_ms, or null with the reason in *why.
// One that lands on a standby is dropped: nothing is ever written there.
PGconn *pg_connect_writable(const std::string &uri, long long until_ms, std::string *why,
                            std::string *server) {
    PGconn *pg = pg_connect_until(uri, until_ms);
    if (pg && PQstatus(pg) == CONNECTION_OK) {
        *server = host_port(pg);
        if (pg_writable(pg)) return pg;
        *why = "the server at " + *server + " is a standby (read-only)";
        PQfinish(pg);
        return nullptr;
    }
    server->clear();
    *why = pg ? PQerrorMessage(pg) : "no answer in time";
    PQfinish(pg);
    return nullptr;
}

// Whether the server answers a fresh connect within a short while; one thread asks at a time,
// the others go by its verdict.
void check_server(pg_db *db) {
    if (db->checking.exchange(true)) return;
    PGconn *pg = pg_connect_until(db->uri, monotonic_ms() + CHECK_MS);
    bool answered = pg && PQstatus(pg) == CONNECTION_OK;
    PQfinish(pg);
    std::vector<pg_conn *> dead;
    if (answered) {
        db->heard_ms = monotonic_ms();
    } else {
        // Everyone waiting gives up; the idle ones are as stuck, and new requests answer at
        // once until a connect finds the server back.
        db->silent_at_ms = monotonic_ms();
        std::lock_guard<std::mutex> hold(db->pool_lock);
        dead.swap(db->idle);
        db->pool_open -= static_cast<int>(dead.size());
        db->down_until_ms = monotonic_ms() + CONNECT_BACKOFF_MS;
        db->pool_changed.notify_all();
    }
    for (pg_conn *gone : dead) {
        PQfinish(gone->handle);
        delete gone;
    }
    db->checking = false;
}

// Waits until h has a whole result to give (true), or until until_ms (false). With watch, a
// wait that goes on while the server is silent ends early: a stalled server must not hold
// every worker to its deadline.
bool pg_wait(pg_db *db, PGconn *h, long long until_ms, bool watch) {
    long long since = monotonic_ms();
    for (;;) {
        int flushed = PQflush(h);
        if (flushed < 0) return true;  // the results tell the error
        if (flushed == 0) {
            if (!PQconsumeInput(h) || !PQisBusy(h)) {
                db->heard_ms = monotonic_ms();
                return true;
            }
        }
        long long now = monotonic_ms();
        if (now >= until_ms) return false;
        if (watch && now - since >= SILENT_MS) {
            if (db->silent_at_ms.load() > since) return false;
            if (now - db->heard_ms.load() >= SILENT_MS) {
                check_server(db);
                if (db->silent_at_ms.load() > since) return false;
            }
        }
        long long left = until_ms - now;
        pollfd p = {PQsocket(h), static_cast<short>(POLLIN | (flushed == 1 ? POLLOUT : 0)), 0};
        poll(&p, 1, static_cast<int>(left < POLL_SLICE_MS ? left : POLL_SLICE_MS));
    }
}

long long deadline_or_none() {
    long long at = sql_deadline();
    return at ? at : monotonic_ms() + 24LL * 60 * 60 * 1000;
}

// Sorts a failure: a lost connection, a conflict that another try may not meet, or a wait that
// ran out of time (a statement or lock time-out set from the request's deadline).
void classify(conn *c, PGresult *result) {
    const char *state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (PQstatus(pg_handle_of(c)) != CONNECTION_OK || !state || std::strncmp(state, "08", 2) == 0 ||
        std::strcmp(state, "57P01") == 0 || std::strcmp(state, "57P02") == 0 ||
        std::strcmp(state, "57P03") == 0) {
        c->lost = true;
        return;
    }
    // read_only_sql_transaction: the server became a standby under it; the connection goes
    if (std::strcmp(state, "25006") == 0) {
        c->lost = true;
        return;
    }
    // query_canceled (statement_timeout), lock_not_available (lock_timeout), and an idle
    // transaction ended by the server
    if (std::strcmp(state, "57014") == 0 || std::strcmp(state, "55P03") == 0 ||
        std::strcmp(state, "25P03") == 0) {
        c->timed_out = true;
        return;
    }
    // A named statement the server does not have (invalid_sql_statement_name), or has already
    // (duplicate_prepared_statement): not the server this connection named it on. The work goes
    // again, every statement unnamed.
    if (std::strcmp(state, "26000") == 0 || std::strcmp(state, "42P05") == 0) {
        pg_db_of(c)->unnamed_only = true;
        c->conflict = true;
        return;
    }
    // serialization_failure, deadlock_detected
    c->conflict = std::strcmp(state, "40001") == 0 || std::strcmp(state, "40P01") == 0;
}

// The wait ended before the answer: the connection is in no known state, and goes.
void gave_up(conn *c) {
    c->lost = true;
    c->timed_out = true;
}

// The next result of the connection, waiting within the deadline; null when there is none
// (*late when the wait ran out).
PGresult *pg_next(conn *c, bool *late) {
    *late = false;
    if (!pg_wait(pg_db_of(c), pg_handle_of(c), deadline_or_none(), true)) {
        gave_up(c);
        *late = true;
        return nullptr;
    }
    return PQgetResult(pg_handle_of(c));
}

// Reads every result of one query; the last is returned (the first error, if any, wins).
PGresult *pg_results(conn *c, bool *late) {
    PGresult *kept = nullptr;
    for (;;) {
        PGresult *r = pg_next(c, late);
        if (*late) {
            PQclear(kept);
            return nullptr;
        }
        if (!r) return kept;
        ExecStatusType status = PQresultStatus(r);
        bool failed =
            status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK && status != PGRES_EMPTY_QUERY;
        bool kept_failed = kept && PQresultStatus(kept) != PGRES_TUPLES_OK &&
                           PQresultStatus(kept) != PGRES_COMMAND_OK;
        if (kept_failed && !failed) {
            PQclear(r);
            continue;
        }
        PQclear(kept);
        kept = r;
    }
}

// The name a statement goes by on the server: FNV-1a of its text and its parameters' types, so
// one text bound with a null of no type (inferred) and with a typed value are two statements.
unsigned long long statement_key(const std::string &sql, const Oid *types, int count) {
    unsigned long long hash = 14695981039346656037ull;
    auto add = [&](unsigned char byte) { hash = (hash ^ byte) * 1099511628211ull; };
    for (char ch : sql) add(static_cast<unsigned char>(ch));
    add(0);
    for (int i = 0; i < count; ++i)
        for (int shift = 0; shift < 32; shift += 8)
            add(static_cast<unsigned char>(types[i] >> shift));
    return hash ? hash : 1;
}

struct statement_name {
    char text[24];
};

statement_name name_of(unsigned long long key) {
    statement_name name;
    std::snprintf(name.text, sizeof name.text, "bv%016llx", key);
    return name;
}

bool named_here(const pg_conn *pc, unsigned long long key) {
    for (unsigned long long k : pc->named)
        if (k == key) return true;
    return false;
}

// Sends a statement, by its name where this connection's server has it parsed and planned
// (key 0: unnamed), else whole; results are read by the caller.
bool pg_send(conn *c, unsigned long long key, const char *sql, int count, const Oid *types,
             const char *const *values, const int *lengths, const int *formats) {
    pg_conn *pc = pg_of(c);
    if (key && named_here(pc, key) && !pg_db_of(c)->unnamed_only.load())
        return PQsendQueryPrepared(pc->handle, name_of(key).text, count, values, lengths, formats,
                                   0);
    return PQsendQueryParams(pc->handle, sql, count, types, values, lengths, formats, 0);
}

// Has the server parse and plan the statement under its name, once per connection, so its
// later runs send only the name and the values: true when it may then go by name. Outside a
// pipeline; a failure (the SQL's own, or a pooler's server) is the statement's.
bool pg_name_key(conn *c, unsigned long long key, const std::string &sql, const Oid *types,
                 int count, bool *failed) {
    *failed = false;
    pg_conn *pc = pg_of(c);
    if (pg_db_of(c)->unnamed_only.load()) return false;
    if (named_here(pc, key)) return true;
    if (pc->named.size() >= NAMED_MAX) return false;
    if (!PQsendPrepare(pc->handle, name_of(key).text, sql.c_str(), count, types)) {
        classify(c, nullptr);
        *failed = true;
        return false;
    }
    bool late = false;
    PGresult *r = pg_results(c, &late);
    if (late) {
        *failed = true;
        return false;
    }
    if (!r || PQresultStatus(r) != PGRES_COMMAND_OK) {
        classify(c, r);
        PQclear(r);
        *failed = true;
        return false;
    }
    PQclear(r);
    pc->named.push_back(key);
    return true;
}

bool pg_name(conn *c, pg_statement *state, bool *failed) {
    const int count = static_cast<int>(state->types.size());
    if (!state->key) state->key = statement_key(state->sql, state->types.data(), count);
    return pg_name_key(c, state->key, state->sql, state->types.data(), count, failed);
}

// A statement of the driver's own (BEGIN, a transaction's setup, COMMIT), named like the
// store's: its text, its parameters' types and its key, made once.
struct fixed_statement {
    std::string sql;
    std::vector<Oid> types;
    unsigned long long key = 0;
};

fixed_statement make_fixed(std::string sql, std::vector<Oid> types) {
    fixed_statement fs;
    fs.sql = std::move(sql);
    fs.types = std::move(types);
    fs.key = statement_key(fs.sql, fs.types.data(), static_cast<int>(fs.types.size()));
    return fs;
}

// The key to send fs by on c (0: unnamed), naming it first where it is not yet.
unsigned long long pg_name_fixed(conn *c, const fixed_statement &fs, bool *failed) {
    return pg_name_key(c, fs.key, fs.sql, fs.types.data(), static_cast<int>(fs.types.size()),
                       failed)
               ? fs.key
               : 0;
}

// The time limits of a transaction in milliseconds, from the time the request has left; with no
// deadline, statements are not limited (0) and an idle transaction ends after a minute.
void transaction_limits(long long *statement_ms, long long *idle_ms) {
    if (sql_deadline() == 0) {
        *statement_ms = 0;
        *idle_ms = NO_DEADLINE_IDLE_MS;
        return;
    }
    long long left = sql_time_left_ms();
    if (left < 1) left = 1;
    *statement_ms = left;
    *idle_ms = left + OUTCOME_GRACE_MS;
}

const char *begin_sql(bool ordered) {
    // Taking turns, read committed: each statement after the locks sees what the holder before
    // committed. Otherwise serializable.
    return ordered ? "BEGIN ISOLATION LEVEL READ COMMITTED" : "BEGIN ISOLATION LEVEL SERIALIZABLE";
}

// The transaction's limits, its mark (a CTE, so the key is written in the same flight), its locks
// in order (a target list is evaluated left to right, and lock_timeout is set before the first
// wait) and its ID, in one statement: the ID is last. $1 and $2 the limits, then the mark where
// there is one, then the keys.
std::string setup_text(bool marked, int key_count) {
    std::string sql;
    if (marked)
        sql =
            "WITH mark AS (INSERT INTO bv_request_marks(key, at_ms) VALUES($3,"
            " (extract(epoch FROM clock_timestamp()) * 1000)::bigint) RETURNING 1) ";
    sql +=
        "SELECT set_config('statement_timeout', $1, true), set_config('lock_timeout', $1, true),"
        " set_config('idle_in_transaction_session_timeout', $2, true),"
        " set_config('synchronous_commit', 'on', true)";
    for (int i = 0; i < key_count; ++i)
        sql += ", pg_advisory_xact_lock($" + std::to_string(3 + (marked ? 1 : 0) + i) + ")";
    sql += ", txid_current()";
    if (marked) sql += " FROM mark";
    return sql;
}

// The setup's parameters' types: the two limits, the mark where there is one, then the keys.
std::vector<Oid> setup_types(bool marked, int key_count) {
    std::vector<Oid> types = {PG_TEXT, PG_TEXT};
    if (marked) types.push_back(PG_BYTEA);
    for (int i = 0; i < key_count; ++i) types.push_back(PG_INT8);
    return types;
}

fixed_statement make_setup(bool marked, int key_count) {
    return make_fixed(setup_text(marked, key_count), setup_types(marked, key_count));
}

// Every form of the setup, made once: [marked][key count].
const fixed_statement &setup_statement(bool marked, int key_count) {
    static const fixed_statement forms[2][3] = {
        {make_setup(false, 0), make_setup(false, 1), make_setup(false, 2)},
        {make_setup(true, 0), make_setup(true, 1), make_setup(true, 2)},
    };
    return forms[marked ? 1 : 0][key_count];
}

const fixed_statement &begin_statement(bool ordered) {
    static const fixed_statement forms[2] = {make_fixed(begin_sql(false), {}),
                                             make_fixed(begin_sql(true), {})};
    return forms[ordered ? 1 : 0];
}

const fixed_statement &commit_statement() {
    static const fixed_statement commit = make_fixed("COMMIT", {});
    return commit;
}

// A mark as bytea's text form.
std::string mark_text(const unsigned char *mark) {
    static const char digits[] = "0123456789abcdef";
    std::string out = "\\x";
    for (int i = 0; i < MARK_BYTES; ++i) {
        out += digits[mark[i] >> 4];
        out += digits[mark[i] & 15];
    }
    return out;
}

// The keys a transaction's own statements go by on c (0: unnamed), named where they are not yet.
struct begin_keys {
    unsigned long long begin = 0;
    unsigned long long setup = 0;
    unsigned long long commit = 0;
};

// Names the pending BEGIN's statements, and the COMMIT when it goes in the same flight; false
// when a naming failed (the failure is classified).
bool pg_name_begin(conn *c, bool with_commit, begin_keys *keys) {
    const pending_begin &plan = pg_of(c)->begin;
    bool failed = false;
    keys->begin = pg_name_fixed(c, begin_statement(plan.ordered), &failed);
    if (!failed)
        keys->setup = pg_name_fixed(c, setup_statement(c->marked, plan.key_count), &failed);
    if (!failed && with_commit) keys->commit = pg_name_fixed(c, commit_statement(), &failed);
    return !failed;
}

// Whether the transaction's COMMIT may go in the first statement's flight: the store asked for
// it, and a flight whose answers are lost can be settled by the mark.
bool pg_commit_in_flight(conn *c) {
    const bool asked = c->commit_next;
    c->commit_next = false;
    return asked && c->marked && pg_of(c)->begin.waiting;
}

// Sends the pending BEGIN, its limits, its locks and the transaction's ID ahead of sql (null:
// nothing after them), and with_commit the COMMIT after it, in one flight; the result of sql (or
// of the setup) is returned. The COMMIT's answer is kept for pg_exec: an answer of sql that came
// before the COMMIT's was lost is still returned, the COMMIT's loss left to the mark.
PGresult *pg_begin_with(conn *c, const begin_keys &named, unsigned long long key, const char *sql,
                        int count, const Oid *types, const char *const *values, const int *lengths,
                        const int *formats, bool with_commit, bool *late) {
    pg_conn *pc = pg_of(c);
    PGconn *h = pc->handle;
    pending_begin plan = pc->begin;
    pc->begin.waiting = false;
    with_commit = with_commit && sql;
    long long statement_limit = 0, idle_limit = 0;
    transaction_limits(&statement_limit, &idle_limit);
    const std::string statement_ms = std::to_string(statement_limit);
    const std::string idle_ms = std::to_string(idle_limit);
    std::string keys[2];
    const std::string mark = c->marked ? mark_text(c->mark) : std::string();
    const char *setup_values[5] = {statement_ms.c_str(), idle_ms.c_str(), nullptr, nullptr,
                                   nullptr};
    int setup_count = 2;
    if (c->marked) setup_values[setup_count++] = mark.c_str();
    for (int i = 0; i < plan.key_count; ++i) {
        keys[i] = std::to_string(plan.keys[i]);
        setup_values[setup_count++] = keys[i].c_str();
    }
    const fixed_statement &begin = begin_statement(plan.ordered);
    const fixed_statement &setup = setup_statement(c->marked, plan.key_count);
    *late = false;
    if (!PQenterPipelineMode(h)) return nullptr;
    bool sent = pg_send(c, named.begin, begin.sql.c_str(), 0, nullptr, nullptr, nullptr, nullptr) &&
                pg_send(c, named.setup, setup.sql.c_str(), setup_count, setup.types.data(),
                        setup_values, nullptr, nullptr);
    if (sent && sql) sent = pg_send(c, key, sql, count, types, values, lengths, formats);
    if (sent && with_commit) {
        // From here it may take; until its answer says otherwise, its outcome is the mark's.
        c->commit_sent = true;
        pc->commit_answer = early_commit::lost;
        sent = pg_send(c, named.commit, commit_statement().sql.c_str(), 0, nullptr, nullptr,
                       nullptr, nullptr);
    }
    sent = sent && PQpipelineSync(h);
    if (!sent) {
        classify(c, nullptr);
        return nullptr;
    }
    const int answer_step = sql ? 2 : 1;
    const int steps = answer_step + 1 + (with_commit ? 1 : 0);
    PGresult *first_error = nullptr, *answer = nullptr;
    bool answered = false;  // the answer of sql came whole, before anything was lost
    for (int step = 0; step < steps; ++step) {
        PGresult *r = pg_results(c, late);
        if (*late) break;
        ExecStatusType status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
        if (with_commit && step == answer_step + 1) {
            // A server that answered anything but COMMIT did not commit (after a failed
            // statement, the flight was aborted); a connection gone leaves it to the mark.
            const bool took =
                status == PGRES_COMMAND_OK && std::strcmp(PQcmdStatus(r), "COMMIT") == 0;
            if (took) {
                pc->commit_answer = early_commit::took;
            } else if (r && PQstatus(h) == CONNECTION_OK) {
                pc->commit_answer = early_commit::refused;
                c->commit_sent = false;
            }
        }
        if (status == PGRES_FATAL_ERROR && !first_error) {
            first_error = r;
            continue;
        }
        if (step == 1 && status == PGRES_TUPLES_OK && PQntuples(r) == 1)
            c->xid = std::strtoll(PQgetvalue(r, 0, PQnfields(r) - 1), nullptr, 10);
        if (step == answer_step) {
            answer = r;
            answered = !first_error && PQstatus(h) == CONNECTION_OK;
            continue;
        }
        PQclear(r);
    }
    if (!*late) {
        // The sync's own result ends the flight.
        bool sync_late = false;
        PGresult *sync = pg_next(c, &sync_late);
        *late = sync_late;
        PQclear(sync);
    }
    if (!*late) PQexitPipelineMode(h);
    if (with_commit && answered && pc->commit_answer != early_commit::refused) {
        // The statement's answer came; the COMMIT's answer, or only the flight's end, did not:
        // the connection goes, and the COMMIT is settled as a lost one (or stands, taken).
        if (*late || PQstatus(h) != CONNECTION_OK) c->lost = true;
        *late = false;
        PQclear(first_error);
        return answer;
    }
    if (*late) {
        PQclear(first_error);
        PQclear(answer);
        return nullptr;
    }
    if (first_error) {
        PQclear(answer);
        return first_error;
    }
    return answer;
}

bool pg_exec(conn *c, const char *sql) {
    pg_conn *pc = pg_of(c);
    const early_commit early = pc->commit_answer;
    pc->commit_answer = early_commit::none;
    if (early != early_commit::none && std::strcmp(sql, "COMMIT") == 0) {
        if (early == early_commit::took) {
            // Taken, whatever became of the connection after its answer.
            if (c->lost || c->timed_out) c->learned = true;
            return true;
        }
        if (early == early_commit::lost) c->lost = true;
        return false;
    }
    if (c->lost) return false;
    bool ending = std::strcmp(sql, "COMMIT") == 0 || std::strcmp(sql, "ROLLBACK") == 0;
    if (pc->begin.waiting && ending) {
        pc->begin.waiting = false;  // nothing was sent: nothing to end
        return true;
    }
    bool late = false;
    PGresult *result = nullptr;
    if (pc->begin.waiting) {
        begin_keys named;
        if (!pg_name_begin(c, false, &named)) return false;
        result = pg_begin_with(c, named, 0, nullptr, 0, nullptr, nullptr, nullptr, nullptr, false,
                               &late);
        ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
        if (late) return false;
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) {
            classify(c, result);
            PQclear(result);
            return false;
        }
        PQclear(result);
    }
    if (!PQsendQuery(pc->handle, sql)) {
        classify(c, nullptr);
        return false;
    }
    result = pg_results(c, &late);
    if (late) return false;
    ExecStatusType status = result ? PQresultStatus(result) : PGRES_FATAL_ERROR;
    bool ok = status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK;
    // COMMIT of a transaction an error has spoiled answers "ROLLBACK", not an error.
    if (ok && std::strcmp(sql, "COMMIT") == 0 && std::strcmp(PQcmdStatus(result), "COMMIT") != 0) {
        PQclear(result);
        return false;
    }
    if (!ok) classify(c, result);
    PQclear(result);
    return ok;
}

// libpq's reasons come in several lines; the log takes one line a reason, each with its level.
std::string one_line(const std::string &why) {
    std::string out;
    for (size_t i = 0; i < why.size(); ++i) {
        if (why[i] != '\n' && why[i] != '\r') {
            out += why[i];
            continue;
        }
        while (i + 1 < why.size() && std::isspace(static_cast<unsigned char>(why[i + 1]))) ++i;
        if (i + 1 < why.size()) out += "; ";
    }
    return out;
}

// The reason in one line, with the URI's password, should libpq ever quote it, masked.
std::string without_password(std::string why, const std::string &uri) {
    why = one_line(why);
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

conn *pg_acquire(sql_db *base, bool *down) {
    pg_db *db = static_cast<pg_db *>(base);
    *down = false;
    std::unique_lock<std::mutex> hold(db->pool_lock);
    long long deadline = monotonic_ms() + WAIT_FOR_CONNECTION_MS;
    if (sql_deadline() && sql_deadline() < deadline) deadline = sql_deadline();
    for (;;) {
        if (!db->idle.empty()) {
            pg_conn *c = db->idle.back();
            db->idle.pop_back();
            return c;
        }
        if (monotonic_ms() < db->down_until_ms) {
            *down = true;
            return nullptr;
        }
        if (monotonic_ms() >= deadline) return nullptr;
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
    long long connect_until = monotonic_ms() + CONNECT_MS;
    if (sql_deadline() && sql_deadline() < connect_until) connect_until = sql_deadline();
    std::string why, server;
    PGconn *pg = pg_connect_writable(db->uri, connect_until, &why, &server);
    if (pg) {
        db->heard_ms = monotonic_ms();
        hold.lock();
        db->down_until_ms = 0;
        db->live_server = server;
        db->live_primary = true;
        hold.unlock();
        pg_conn *c = new pg_conn;
        c->owner = db;
        c->handle = pg;
        c->server = server;
        c->backend = PQbackendPID(pg);
        return c;
    }
    hold.lock();
    if (!server.empty()) {
        // It answered, as a standby: that is where this instance is now, and not writing.
        db->live_server = server;
        db->live_primary = false;
    }
    db->connect_error = why;
    *down = true;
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

// The host (or socket directory) and port this connection is on.
std::string pg_server(conn *c) {
    return host_port(pg_handle_of(c));
}

sql_server_info pg_server_now(sql_db *base) {
    pg_db *db = static_cast<pg_db *>(base);
    std::lock_guard<std::mutex> hold(db->pool_lock);
    sql_server_info info;
    info.server = db->live_server;
    info.primary = db->live_primary;
    return info;
}

// The server keeps its own log within its own bounds.
bool pg_limit_log(conn *, long long) {
    return true;
}

// Sent with the first statement (pg_begin_with): one round trip less for every transaction.
bool pg_begin(conn *c, bool ordered, const long long *keys, int key_count) {
    if (c->lost) return false;
    pending_begin &plan = pg_of(c)->begin;
    pg_of(c)->commit_answer = early_commit::none;
    plan.waiting = true;
    plan.ordered = ordered;
    plan.key_count = key_count < 2 ? key_count : 2;
    for (int i = 0; i < plan.key_count; ++i) plan.keys[i] = keys[i];
    return true;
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
        state->nulls.resize(at + 1, false);
    }
    state->values[at] = std::move(value);
    state->types[at] = type;
    state->formats[at] = format;
    state->nulls[at] = false;
}

// A null of no type said: the server infers it from where it goes.
void pg_bind_null(statement *st, int index) {
    pg_bind(st, index, std::string(), 0, FORMAT_TEXT);
    pg_state_of(st)->nulls[static_cast<size_t>(index - 1)] = true;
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
        if (c->lost) return DB_ERROR;
        std::vector<const char *> values;
        std::vector<int> lengths;
        for (size_t i = 0; i < state->values.size(); ++i) {
            values.push_back(state->nulls[i] ? nullptr : state->values[i].data());
            lengths.push_back(static_cast<int>(state->values[i].size()));
        }
        bool late = false;
        const int count = static_cast<int>(values.size());
        bool name_failed = false;
        const unsigned long long key = pg_name(c, state, &name_failed) ? state->key : 0;
        if (name_failed) return DB_ERROR;
        const bool with_commit = pg_commit_in_flight(c);
        if (pg_of(c)->begin.waiting) {
            begin_keys named;
            if (!pg_name_begin(c, with_commit, &named)) return DB_ERROR;
            state->result = pg_begin_with(c, named, key, state->sql.c_str(), count,
                                          state->types.data(), values.data(), lengths.data(),
                                          state->formats.data(), with_commit, &late);
        } else if (pg_send(c, key, state->sql.c_str(), count, state->types.data(), values.data(),
                           lengths.data(), state->formats.data())) {
            state->result = pg_results(c, &late);
        }
        if (late) return DB_ERROR;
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

// One query on a connection of its own, within until_ms: its first value, or empty with
// *answered false. Parameters go as text, of the types given.
std::string ask_once(pg_db *db, PGconn *h, const char *sql, const std::vector<std::string> &params,
                     const std::vector<Oid> &types, long long until_ms, bool *answered,
                     bool *row = nullptr) {
    *answered = false;
    if (row) *row = false;
    std::vector<const char *> values;
    for (const std::string &p : params) values.push_back(p.c_str());
    if (!PQsendQueryParams(h, sql, static_cast<int>(values.size()), types.data(), values.data(),
                           nullptr, nullptr, 0))
        return "";
    std::string first;
    for (;;) {
        if (!pg_wait(db, h, until_ms, false)) {
            *answered = false;
            return "";
        }
        PGresult *r = PQgetResult(h);
        if (!r) break;
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            *answered = true;
            if (row && PQntuples(r) > 0) *row = true;
            if (PQntuples(r) > 0 && !PQgetisnull(r, 0, 0)) first = PQgetvalue(r, 0, 0);
        }
        PQclear(r);
    }
    return first;
}

// What the transaction that lost its COMMIT's answer left to find it by.
struct lost_commit {
    bool marked = false;
    unsigned char mark[MARK_BYTES] = {};
    std::string server;  // where it ran, and its process and ID there (0: not known)
    int backend = 0;
    long long xid = 0;
};

// On the primary found by h: ends the lost transaction's process if it is still there (its
// COMMIT never arrived; ended, it cannot take later), then reads the outcome. With a mark, a
// tombstone of the same key is inserted: it waits for a holder still in progress and goes in
// only if the transaction did not commit, which it then never can; the key found instead says
// which of the two wrote it. Without one, txid_status, but only on the server the transaction
// ran on (a promoted standby may have given the same ID to another).
commit_outcome outcome_on(pg_db *db, PGconn *h, const std::string &server, const lost_commit &lost,
                          long long until, bool *answered) {
    *answered = false;
    const bool same_server = !lost.server.empty() && server == lost.server;
    if (same_server && lost.backend && lost.xid) {
        bool ended = false;
        ask_once(db, h,
                 "SELECT count(pg_terminate_backend(pid)) FROM pg_stat_activity"
                 " WHERE pid = $1 AND backend_xid::text = $2",
                 {std::to_string(lost.backend), std::to_string(lost.xid & 0xFFFFFFFFLL)},
                 {PG_INT8, PG_TEXT}, until, &ended);
        if (!ended) return commit_outcome::unknown;
    }
    if (lost.marked) {
        const std::string key = mark_text(lost.mark);
        bool row = false;
        ask_once(db, h,
                 "INSERT INTO bv_request_marks(key, at_ms, lost) VALUES($1,"
                 " (extract(epoch FROM clock_timestamp()) * 1000)::bigint, 1)"
                 " ON CONFLICT (key) DO NOTHING RETURNING 1",
                 {key}, {PG_BYTEA}, until, answered, &row);
        if (!*answered) return commit_outcome::unknown;
        if (row) return commit_outcome::failed;
        std::string lost_flag = ask_once(db, h, "SELECT lost FROM bv_request_marks WHERE key = $1",
                                         {key}, {PG_BYTEA}, until, answered, &row);
        if (!*answered || !row) {
            *answered = false;
            return commit_outcome::unknown;
        }
        return lost_flag == "0" ? commit_outcome::committed : commit_outcome::failed;
    }
    if (!same_server || !lost.xid) {
        *answered = true;  // nothing here can tell
        return commit_outcome::unknown;
    }
    std::string status = ask_once(db, h, "SELECT txid_status($1)", {std::to_string(lost.xid)},
                                  {PG_INT8}, until, answered);
    if (status == "committed") return commit_outcome::committed;
    if (status == "aborted") return commit_outcome::failed;
    if (*answered && status == "in progress") *answered = false;  // ended just now: ask again
    return commit_outcome::unknown;
}

// Asks, connect after connect to whichever server is the primary now, until one answers or
// until passes.
commit_outcome learn_outcome(pg_db *db, const lost_commit &lost, long long until) {
    while (monotonic_ms() < until) {
        std::string why, server;
        PGconn *h = pg_connect_writable(db->uri, until, &why, &server);
        if (!h) {
            std::this_thread::sleep_for(std::chrono::milliseconds(POLL_SLICE_MS));
            continue;
        }
        bool answered = false;
        commit_outcome learned = outcome_on(db, h, server, lost, until, &answered);
        PQfinish(h);
        if (answered) return learned;
        std::this_thread::sleep_for(std::chrono::milliseconds(POLL_SLICE_MS));
    }
    return commit_outcome::unknown;
}

// The answer to a COMMIT was lost: asked on fresh connections, by the answer's deadline.
commit_outcome pg_outcome(sql_db *base, conn *c) {
    pg_db *db = static_cast<pg_db *>(base);
    pg_conn *pc = pg_of(c);
    lost_commit lost;
    lost.marked = c->marked;
    std::memcpy(lost.mark, c->mark, sizeof lost.mark);
    lost.server = pc->server;
    lost.backend = pc->backend;
    lost.xid = c->xid;
    long long until = sql_answer_deadline() ? sql_answer_deadline() : monotonic_ms() + CONNECT_MS;
    return learn_outcome(db, lost, until);
}

// Later, by the reconciler: the process it ran in is gone with its connection.
commit_outcome pg_settle(sql_db *base, const unsigned char *mark) {
    lost_commit lost;
    lost.marked = true;
    std::memcpy(lost.mark, mark, sizeof lost.mark);
    long long until = sql_answer_deadline() ? sql_answer_deadline() : monotonic_ms() + CONNECT_MS;
    return learn_outcome(static_cast<pg_db *>(base), lost, until);
}

// A server's backups are its own tools' work (pg_basebackup with its WAL archived).
bool pg_backup(const char *, const char *, char *err, size_t err_cap) {
    std::snprintf(err, err_cap,
                  "a PostgreSQL database is backed up by the server's own tools (pg_basebackup, "
                  "pg_dump); bvservice backup copies a SQLite file");
    return false;
}

}  // namespace

const sql_driver postgres_driver = {
    {.name = "PostgreSQL",
     .dialect = sql_dialect::postgres,
     .integer_type = "BIGINT",
     .blob_type = "BYTEA",
     .serial_key_type = "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY",
     .shared = true,
     .server_functions = true,
     .returning = true,
     .advisory_locks = true,
     .lost_commits = true,
     .local_reads = false},
    pg_takes,
    pg_open,
    pg_close,
    pg_acquire,
    pg_release,
    pg_connect_error,
    pg_error_text,
    pg_server,
    pg_limit_log,
    pg_begin,
    pg_take_turn,
    pg_outcome,
    pg_settle,
    pg_server_now,
    pg_prepare,
    pg_finish,
    pg_bind_text,
    pg_bind_integer,
    pg_bind_blob,
    pg_bind_null,
    pg_step,
    pg_column_null,
    pg_column_text,
    pg_column_integer,
    pg_exec,
    pg_backup,
};
