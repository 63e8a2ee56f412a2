// SQLite under the SQL seam: one connection in write-ahead-log mode, taken in turns by whatever
// thread asks, its statements and their errors, and the online backup of its file.
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <unordered_map>
#include <utility>
#include <vector>

#include <sqlite3.h>

#include "base/clock.h"
#include "store/sql/driver.h"

namespace {

const int BUSY_WAIT_MS = 5000;  // another process's write lock is waited for this long
const int BACKUP_TRIES = 50;    // a backup that meets a lock tries again, this many times
const int BACKUP_PAUSE_MS = 100;

// Prepared statements the connection keeps between uses, by their text, at most this many: the
// store's statements are a fixed set, and a statement is compiled far more slowly than reset.
const size_t KEPT_STATEMENTS = 256;

struct lite_conn : conn {
    sqlite3 *handle = nullptr;
    // Reset and unbound; a statement in use is taken out, so a text used twice at once gets a
    // second one. Keys point into each statement's own copy of its text.
    std::unordered_map<std::string_view, sqlite3_stmt *> kept;
};

// Threads that must not wait read through connections of their own, at most this many.
const size_t READERS_MAX = 4;

// One connection, one statement sequence at a time. A thread that must not wait (a network
// thread, sql_try_now_begin) reads a file through a read-only connection of its own instead,
// opened on its first use, so it never waits for the one connection's turn; a write it tries
// there is refused and made again where waiting is allowed.
struct lite_db : sql_db {
    std::timed_mutex lock;
    lite_conn one;
    std::string name;  // the file, or ":memory:"
    std::mutex readers_lock;
    std::vector<std::pair<std::thread::id, std::unique_ptr<lite_conn>>> readers;
};

sqlite3 *lite_handle_of(conn *c) {
    return static_cast<lite_conn *>(c)->handle;
}

sqlite3_stmt *lite_stmt_of(statement *st) {
    return static_cast<sqlite3_stmt *>(st->handle);
}

bool lite_failed(conn *c, int rc) {
    const int kind = rc & 0xff;
    if (sql_trying_now() &&
        (kind == SQLITE_BUSY || kind == SQLITE_LOCKED || kind == SQLITE_READONLY))
        sql_note_would_wait();
    // Another process holds the write lock past the busy wait: worth another try.
    c->conflict = rc == SQLITE_BUSY || rc == SQLITE_LOCKED;
    // The file itself failed (its disk, its space, its contents): the database is lost.
    const int primary = rc & 0xff;
    c->down = primary == SQLITE_IOERR || primary == SQLITE_CORRUPT || primary == SQLITE_FULL ||
              primary == SQLITE_CANTOPEN || primary == SQLITE_NOTADB;
    return false;
}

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

// bv_now_ms(): the clock the SQL reads. One instance owns a SQLite file, so the process's own
// wall clock is the database's.
void lite_now_ms(sqlite3_context *context, int, sqlite3_value **) {
    sqlite3_result_int64(context, wall_ms());
}

bool lite_exec(conn *c, const char *sql) {
    int rc = sqlite3_exec(lite_handle_of(c), sql, nullptr, nullptr, nullptr);
    return rc == SQLITE_OK || lite_failed(c, rc);
}

// greatest, least and bv_now_ms on a connection.
bool lite_functions(sqlite3 *handle) {
    const int fn = SQLITE_UTF8 | SQLITE_DETERMINISTIC;
    static int greatest_tag = 1;
    return sqlite3_create_function(handle, "greatest", -1, fn, &greatest_tag, lite_extreme, nullptr,
                                   nullptr) == SQLITE_OK &&
           sqlite3_create_function(handle, "least", -1, fn, nullptr, lite_extreme, nullptr,
                                   nullptr) == SQLITE_OK &&
           sqlite3_create_function(handle, "bv_now_ms", 0, SQLITE_UTF8, nullptr, lite_now_ms,
                                   nullptr, nullptr) == SQLITE_OK;
}

bool lite_takes(const char *) {
    return true;
}

void lite_close_conn(lite_conn *c) {
    for (auto &[text, kept] : c->kept) sqlite3_finalize(kept);
    c->kept.clear();
    sqlite3_close(c->handle);
    c->handle = nullptr;
}

void lite_close(sql_db *db) {
    lite_db *lite = static_cast<lite_db *>(db);
    for (auto &[thread, reader] : lite->readers) lite_close_conn(reader.get());
    lite_close_conn(&lite->one);
    delete lite;
}

sql_db *lite_open(const char *where, int, char *err, size_t err_cap) {
    const char *name = where[0] ? where : ":memory:";
    if (std::strcmp(name, ":memory:") != 0) {
        // It holds password hashes and all mail: owner only. SQLite gives its log and shared
        // memory files the database's own mode.
        int fd = ::open(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0 || fchmod(fd, 0600) != 0) {
            std::snprintf(err, err_cap, "cannot open database %s: %s", name, std::strerror(errno));
            if (fd >= 0) ::close(fd);
            return nullptr;
        }
        ::close(fd);
    }
    lite_db *db = new lite_db;
    db->driver = &sqlite_driver;
    db->name = name;
    lite_conn *c = &db->one;
    c->owner = db;
    // SQLite's memory statistics are never read here, and keeping them takes a process-wide
    // lock on every allocation; they can only be turned off before SQLite starts.
    static const int no_memory_statistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    (void)no_memory_statistics;
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(name, &c->handle, flags, nullptr) != SQLITE_OK) {
        std::snprintf(err, err_cap, "cannot open database %s: %s", name,
                      c->handle ? sqlite3_errmsg(c->handle) : "no memory");
        lite_close(db);
        return nullptr;
    }
    sqlite3_busy_timeout(c->handle, BUSY_WAIT_MS);
    bool ready = lite_functions(c->handle) && lite_exec(c, "PRAGMA foreign_keys = ON") &&
                 lite_exec(c, "PRAGMA journal_mode = WAL") &&
                 lite_exec(c, "PRAGMA synchronous = NORMAL") &&
                 lite_exec(c, "PRAGMA wal_autocheckpoint = 1000");
    if (!ready) {
        std::snprintf(err, err_cap, "cannot prepare database %s: %s", name,
                      sqlite3_errmsg(c->handle));
        lite_close(db);
        return nullptr;
    }
    return db;
}

// The calling thread's read-only connection to the file, opened on its first call; null for a
// database in memory (another connection would be another database) or past READERS_MAX.
lite_conn *lite_reader(lite_db *lite) {
    if (lite->name == ":memory:") return nullptr;
    std::lock_guard<std::mutex> hold(lite->readers_lock);
    const std::thread::id me = std::this_thread::get_id();
    for (auto &[thread, reader] : lite->readers)
        if (thread == me) return reader.get();
    if (lite->readers.size() >= READERS_MAX) return nullptr;
    auto reader = std::make_unique<lite_conn>();
    reader->owner = lite;
    const int flags = SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX;
    if (sqlite3_open_v2(lite->name.c_str(), &reader->handle, flags, nullptr) != SQLITE_OK ||
        !lite_functions(reader->handle)) {
        sqlite3_close(reader->handle);
        return nullptr;
    }
    sqlite3_busy_timeout(reader->handle, 0);  // another's lock is never waited for here
    lite->readers.emplace_back(me, std::move(reader));
    return lite->readers.back().second.get();
}

// Within the request's deadline: the turn of the one connection, and another process's lock.
// A thread that must not wait reads through its own connection, or takes the one only if free.
conn *lite_acquire(sql_db *db, bool *down) {
    lite_db *lite = static_cast<lite_db *>(db);
    *down = false;  // only the turn can be missing
    if (sql_trying_now()) {
        if (lite_conn *reader = lite_reader(lite)) return reader;
        if (!lite->lock.try_lock()) {
            sql_note_would_wait();
            return nullptr;
        }
        sqlite3_busy_timeout(lite->one.handle, 0);  // another process's lock: not waited for
        return &lite->one;
    }
    long long left = sql_time_left_ms();
    if (!lite->lock.try_lock_for(std::chrono::milliseconds(left))) return nullptr;
    sqlite3_busy_timeout(lite->one.handle,
                         static_cast<int>(left < BUSY_WAIT_MS ? left : BUSY_WAIT_MS));
    return &lite->one;
}

void lite_release(sql_db *db, conn *c) {
    lite_db *lite = static_cast<lite_db *>(db);
    if (c == &lite->one) lite->lock.unlock();  // a thread's own reader has no turn to give back
}

std::string lite_connect_error(sql_db *) {
    return "no connection";  // never: the one connection is opened with the database
}

std::string lite_error_text(conn *c) {
    return sqlite3_errmsg(lite_handle_of(c));
}

std::string lite_server(conn *c) {
    return static_cast<lite_db *>(c->owner)->name;
}

// After each checkpoint the log is cut back to this size, so it cannot stay large.
bool lite_limit_log(conn *c, long long bytes) {
    char sql[64];
    std::snprintf(sql, sizeof sql, "PRAGMA journal_size_limit = %lld", bytes);
    return lite_exec(c, sql);
}

// The write lock at once, so a transaction cannot fail half-way on a lock another holds.
bool lite_begin(conn *c, bool, const long long *, int) {
    return lite_exec(c, "BEGIN IMMEDIATE");
}

// Never asked: a local COMMIT's answer cannot be lost (it returns with the call, and a failed
// one is rolled back), so no transaction here writes a mark or waits to be settled.
commit_outcome lite_outcome(sql_db *, conn *) {
    return commit_outcome::unknown;
}

commit_outcome lite_settle(sql_db *, const unsigned char *) {
    return commit_outcome::unknown;
}

// The file is the one server, and always written to.
sql_server_info lite_server_now(sql_db *base) {
    sql_server_info info;
    info.server = static_cast<lite_db *>(base)->name;
    info.primary = true;
    return info;
}

// The transaction holds the whole database already.
bool lite_take_turn(conn *, long long) {
    return true;
}

bool lite_prepare(conn *c, const char *sql, statement *st) {
    auto &kept = static_cast<lite_conn *>(c)->kept;
    auto found = kept.find(std::string_view(sql));
    if (found != kept.end()) {
        st->handle = found->second;
        kept.erase(found);
        return true;
    }
    sqlite3_stmt *handle = nullptr;
    int rc = sqlite3_prepare_v2(lite_handle_of(c), sql, -1, &handle, nullptr);
    st->handle = handle;
    return rc == SQLITE_OK || lite_failed(c, rc);
}

// Back to the connection's kept ones, reset (which ends its read) and unbound, when there is room
// and no other of its text is kept; else finalized.
void lite_finish(statement *st) {
    sqlite3_stmt *handle = lite_stmt_of(st);
    if (!handle) return;
    auto &kept = static_cast<lite_conn *>(st->c)->kept;
    const char *text = sqlite3_sql(handle);
    sqlite3_reset(handle);
    sqlite3_clear_bindings(handle);
    if (!text || kept.size() >= KEPT_STATEMENTS || !kept.emplace(text, handle).second)
        sqlite3_finalize(handle);
}

void lite_bind_text(statement *st, int index, const std::string &text) {
    sqlite3_bind_text(lite_stmt_of(st), index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

void lite_bind_integer(statement *st, int index, long long value) {
    sqlite3_bind_int64(lite_stmt_of(st), index, value);
}

void lite_bind_blob(statement *st, int index, const void *data, int length) {
    sqlite3_bind_blob(lite_stmt_of(st), index, data, length, SQLITE_TRANSIENT);
}

void lite_bind_null(statement *st, int index) {
    sqlite3_bind_null(lite_stmt_of(st), index);
}

int lite_step(statement *st) {
    int rc = sqlite3_step(lite_stmt_of(st));
    if (rc == SQLITE_ROW) return DB_ROW;
    if (rc == SQLITE_DONE) return DB_DONE;
    lite_failed(st->c, rc);
    return DB_ERROR;
}

bool lite_column_null(statement *st, int index) {
    return sqlite3_column_type(lite_stmt_of(st), index) == SQLITE_NULL;
}

std::string lite_column_text(statement *st, int index) {
    const unsigned char *text = sqlite3_column_text(lite_stmt_of(st), index);
    int length = sqlite3_column_bytes(lite_stmt_of(st), index);
    return text ? std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(length))
                : std::string();
}

long long lite_column_integer(statement *st, int index) {
    return sqlite3_column_int64(lite_stmt_of(st), index);
}

// Copies source into dest in one step: one read transaction on the source for the whole copy,
// which in write-ahead-log mode neither waits for the service's writes nor holds them up, and
// sees every write committed before it began. A lock met on the way (a checkpoint's) is waited
// out and the copy started again.
bool backup_into(sqlite3 *source, sqlite3 *dest, char *err, size_t err_cap) {
    for (int attempt = 0; attempt < BACKUP_TRIES; ++attempt) {
        sqlite3_backup *copy = sqlite3_backup_init(dest, "main", source, "main");
        if (!copy) {
            std::snprintf(err, err_cap, "cannot start the backup: %s", sqlite3_errmsg(dest));
            return false;
        }
        int rc = sqlite3_backup_step(copy, -1);
        int finished = sqlite3_backup_finish(copy);
        if (rc == SQLITE_DONE && finished == SQLITE_OK) return true;
        if (rc != SQLITE_BUSY && rc != SQLITE_LOCKED) {
            std::snprintf(err, err_cap, "the backup failed: %s", sqlite3_errstr(rc));
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(BACKUP_PAUSE_MS));
    }
    std::snprintf(err, err_cap, "the backup kept meeting a lock; try again");
    return false;
}

// The copy reads back whole: "ok" is integrity_check's only row when nothing is wrong.
bool copy_sound(sqlite3 *dest, char *err, size_t err_cap) {
    sqlite3_stmt *check = nullptr;
    bool sound = false;
    if (sqlite3_prepare_v2(dest, "PRAGMA integrity_check", -1, &check, nullptr) == SQLITE_OK &&
        sqlite3_step(check) == SQLITE_ROW) {
        const unsigned char *verdict = sqlite3_column_text(check, 0);
        sound = verdict && std::strcmp(reinterpret_cast<const char *>(verdict), "ok") == 0;
        if (!sound)
            std::snprintf(err, err_cap, "the copy failed its integrity check: %s",
                          verdict ? reinterpret_cast<const char *>(verdict) : "no answer");
    } else {
        std::snprintf(err, err_cap, "cannot check the copy: %s", sqlite3_errmsg(dest));
    }
    sqlite3_finalize(check);
    return sound;
}

// Into target.part first, made owner-only (it holds password hashes); linked to target only
// when whole and checked, so target never names half a copy, and an existing one is kept.
bool lite_backup(const char *where, const char *target, char *err, size_t err_cap) {
    if (!where[0] || std::strcmp(where, ":memory:") == 0) {
        std::snprintf(err, err_cap, "a database in memory cannot be backed up");
        return false;
    }
    struct stat seen;
    if (lstat(target, &seen) == 0) {
        std::snprintf(err, err_cap, "%s exists; back up into a new file", target);
        return false;
    }
    sqlite3 *source = nullptr;
    if (sqlite3_open_v2(where, &source, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        std::snprintf(err, err_cap, "cannot open database %s: %s", where,
                      source ? sqlite3_errmsg(source) : "no memory");
        sqlite3_close(source);
        return false;
    }
    sqlite3_busy_timeout(source, BUSY_WAIT_MS);
    const std::string part = std::string(target) + ".part";
    int fd = ::open(part.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        std::snprintf(err, err_cap, "cannot create %s: %s", part.c_str(), std::strerror(errno));
        sqlite3_close(source);
        return false;
    }
    ::close(fd);
    sqlite3 *dest = nullptr;
    bool done = sqlite3_open_v2(part.c_str(), &dest, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK;
    if (!done)
        std::snprintf(err, err_cap, "cannot open %s: %s", part.c_str(),
                      dest ? sqlite3_errmsg(dest) : "no memory");
    done = done && backup_into(source, dest, err, err_cap) && copy_sound(dest, err, err_cap);
    sqlite3_close(source);
    // Closing the copy's last connection folds its write-ahead log into the file.
    if (sqlite3_close(dest) != SQLITE_OK && done) {
        std::snprintf(err, err_cap, "cannot close %s", part.c_str());
        done = false;
    }
    if (done && ::link(part.c_str(), target) != 0) {
        std::snprintf(err, err_cap, "cannot name the copy %s: %s", target, std::strerror(errno));
        done = false;
    }
    ::unlink(part.c_str());
    return done;
}

}  // namespace

const sql_driver sqlite_driver = {
    {.name = "SQLite",
     .dialect = sql_dialect::sqlite,
     .integer_type = "INTEGER",
     .blob_type = "BLOB",
     .serial_key_type = "INTEGER PRIMARY KEY AUTOINCREMENT",
     .shared = false,
     .server_functions = false,
     .returning = true,  // from SQLite 3.35
     .advisory_locks = false,
     .lost_commits = false,
     .local_reads = true},
    lite_takes,
    lite_open,
    lite_close,
    lite_acquire,
    lite_release,
    lite_connect_error,
    lite_error_text,
    lite_server,
    lite_limit_log,
    lite_begin,
    lite_take_turn,
    lite_outcome,
    lite_settle,
    lite_server_now,
    lite_prepare,
    lite_finish,
    lite_bind_text,
    lite_bind_integer,
    lite_bind_blob,
    lite_bind_null,
    lite_step,
    lite_column_null,
    lite_column_text,
    lite_column_integer,
    lite_exec,
    lite_backup,
};
