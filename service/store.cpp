// The store's handle, schema, first-start seed, members, tokens and access numbers on SQLite.
#include "store.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bv_deploy.h"
#include "credentials.h"
#include "store_internal.h"

namespace {

const long long TOKEN_LIFETIME_SECONDS = 24 * 60 * 60;
// Ten hours, granted when the row is first inserted; a later password change in write_member
// leaves the balance alone.
const long long NEW_MEMBER_SECONDS = 36000;
const char *const NEW_MEMBER_PLAN = "Dovetrak Classic";

// Runs at every start, so each statement has to be harmless on a database that already has it; IF
// NOT EXISTS also means that editing a column here does not change an existing table. The partial
// index sessions_line lets an ip_index belong to one active session at a time, while ended
// sessions may repeat it.
const char *const SCHEMA =
    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL);"
    "CREATE TABLE IF NOT EXISTS members(id TEXT PRIMARY KEY, pw_hash TEXT NOT NULL,"
    " display_name TEXT NOT NULL, plan TEXT NOT NULL, remaining_seconds INTEGER NOT NULL,"
    " created_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS tokens(digest BLOB PRIMARY KEY, member_id TEXT NOT NULL"
    " REFERENCES members(id) ON DELETE CASCADE, issued_at INTEGER NOT NULL);"
    "CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, member_id TEXT NOT NULL"
    " REFERENCES members(id) ON DELETE CASCADE, pop_number TEXT NOT NULL, modem_model TEXT NOT "
    "NULL,"
    " baud_rate INTEGER NOT NULL, transport TEXT NOT NULL, ip_index INTEGER NOT NULL,"
    " active INTEGER NOT NULL, started_at INTEGER NOT NULL, last_beat_at INTEGER NOT NULL,"
    " ended_at INTEGER, rx_bytes INTEGER NOT NULL DEFAULT 0, tx_bytes INTEGER NOT NULL DEFAULT 0,"
    " ad_impressions INTEGER NOT NULL DEFAULT 0, heartbeats INTEGER NOT NULL DEFAULT 0);"
    "CREATE UNIQUE INDEX IF NOT EXISTS sessions_line ON sessions(ip_index) WHERE active = 1;"
    "CREATE INDEX IF NOT EXISTS sessions_member ON sessions(member_id, active);"
    "CREATE TABLE IF NOT EXISTS messages(id INTEGER PRIMARY KEY AUTOINCREMENT, owner TEXT NOT NULL"
    " REFERENCES members(id) ON DELETE CASCADE, folder TEXT NOT NULL, sender TEXT NOT NULL,"
    " recipient TEXT NOT NULL, subject TEXT NOT NULL, body TEXT NOT NULL,"
    " is_read INTEGER NOT NULL DEFAULT 0, sent_at INTEGER NOT NULL);"
    "CREATE INDEX IF NOT EXISTS messages_folder ON messages(owner, folder, id);"
    "CREATE TABLE IF NOT EXISTS pops(number TEXT PRIMARY KEY, city TEXT NOT NULL);"
    // What each inbox holds, kept as messages arrive, so the quota is not a scan of its mail.
    "CREATE TABLE IF NOT EXISTS inbox_usage(owner TEXT PRIMARY KEY REFERENCES members(id)"
    " ON DELETE CASCADE, messages INTEGER NOT NULL, bytes INTEGER NOT NULL);";

// Counts the inboxes of a database made before inbox_usage existed, once.
const char *const COUNT_INBOXES =
    "INSERT INTO inbox_usage(owner, messages, bytes) SELECT owner, COUNT(*),"
    " SUM(length(CAST(subject AS BLOB)) + length(CAST(body AS BLOB))) FROM messages"
    " WHERE folder = 'inbox' AND NOT EXISTS(SELECT 1 FROM meta WHERE key = 'inbox_usage')"
    " GROUP BY owner;"
    "INSERT OR IGNORE INTO meta(key, value) VALUES('inbox_usage', '1');";

// Access numbers offered on first start (fictional 555 numbers).
const char *const SEED_POPS[][2] = {
    {"555-0142", "Springfield"}, {"555-0178", "Riverton"},  {"555-0193", "Lakewood"},
    {"555-0127", "Fairview"},    {"555-0164", "Oak Ridge"},
};

// The demo member must exist first, because messages.owner references members and foreign keys are
// enforced. A failed first message skips the second and fails the seeding.
bool seed_welcome(store *db) {
    const std::string demo = BV_DEMO_MEMBER_ID;
    const std::string from = std::string("welcome@") + BV_MAIL_DOMAIN;
    const std::string to = BV_DEMO_MAILBOX;
    return insert_message(
               db, demo, "inbox", from, to, "Welcome to Brevane Dovetrak 4.0",
               "Welcome aboard!\r\n\r\nYour mailbox is " BV_DEMO_MAILBOX
               ". Keep the bar docked and we will tell you when new mail arrives.\r\n\r\n"
               "-- The Brevane team",
               0) &&
           insert_message(db, demo, "inbox", from, to, "Your access numbers",
                          "Dial any of our local access numbers at 50,666 bps.\r\n"
                          "Pick the one nearest you in the sign-in window.\r\n",
                          0);
}

}  // namespace

// Compiles only the first statement in sql; scripts of several statements, such as SCHEMA, go
// through exec_fixed instead.
bool prepare(store *db, const char *sql, statement *st) {
    return sqlite3_prepare_v2(db->db, sql, -1, &st->handle, nullptr) == SQLITE_OK;
}

// Parameters count from 1, while result columns count from 0. SQLITE_TRANSIENT makes SQLite take
// its own copy, so the caller's string may be gone before the step, and the explicit length keeps
// embedded zero bytes.
void bind_text(statement *st, int index, const std::string &text) {
    sqlite3_bind_text(st->handle, index, text.data(), static_cast<int>(text.size()),
                      SQLITE_TRANSIENT);
}

void bind_integer(statement *st, int index, long long value) {
    sqlite3_bind_int64(st->handle, index, value);
}

void bind_blob(statement *st, int index, const void *data, int length) {
    sqlite3_bind_blob(st->handle, index, data, length, SQLITE_TRANSIENT);
}

// A statement that was never prepared yields SQLITE_MISUSE, which is neither SQLITE_ROW nor
// SQLITE_DONE, so callers comparing with those take their failure path.
int step(statement *st) {
    return st->handle ? sqlite3_step(st->handle) : SQLITE_MISUSE;
}

std::string column_text(statement *st, int index) {
    // The text is fetched before its length: sqlite3_column_text may convert the value, and the
    // byte count must describe the converted form. SQL NULL comes back as an empty string.
    const unsigned char *text = sqlite3_column_text(st->handle, index);
    int length = sqlite3_column_bytes(st->handle, index);
    return text ? std::string(reinterpret_cast<const char *>(text), static_cast<size_t>(length))
                : std::string();
}

long long column_integer(statement *st, int index) {
    return sqlite3_column_int64(st->handle, index);
}

bool exec_fixed(store *db, const char *sql) {
    return sqlite3_exec(db->db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
}

long long now_seconds() {
    return static_cast<long long>(std::time(nullptr));
}

std::string mail_address(const std::string &member_id) {
    return member_id + "@" + BV_MAIL_DOMAIN;
}

// Adds a member or, if the ID exists, replaces only the password hash; name, plan, balance and
// creation time stay. A new member's display name starts as the ID, since ?1 is bound to both
// columns. It takes no lock, because store_put_member already holds the mutex, which cannot be
// locked twice by one thread.
bool write_member(store *db, const char *id, const char *hash) {
    statement st;
    if (!prepare(
            db,
            "INSERT INTO members(id, pw_hash, display_name, plan, remaining_seconds, created_at)"
            " VALUES(?1, ?2, ?1, ?3, ?4, ?5)"
            " ON CONFLICT(id) DO UPDATE SET pw_hash = excluded.pw_hash",
            &st))
        return false;
    bind_text(&st, 1, id);
    bind_text(&st, 2, hash);
    bind_text(&st, 3, NEW_MEMBER_PLAN);
    bind_integer(&st, 4, NEW_MEMBER_SECONDS);
    bind_integer(&st, 5, now_seconds());
    if (step(&st) != SQLITE_DONE) return false;
    statement revoke;  // a new password ends the sign-ins made with the old one
    if (!prepare(db, "DELETE FROM tokens WHERE member_id = ?1", &revoke)) return false;
    bind_text(&revoke, 1, id);
    return step(&revoke) == SQLITE_DONE;
}

// Expects the transaction opened by store_open, so a seeding that fails halfway is rolled back and
// tried afresh at the next start. Once the marker exists nothing is written, so a demo password
// changed later is not reset.
bool seed_first_start(store *db) {
    statement seeded;
    if (!prepare(db, "SELECT 1 FROM meta WHERE key = 'seeded'", &seeded)) return false;
    if (step(&seeded) == SQLITE_ROW) return true;
    for (const auto &pop : SEED_POPS) {
        statement st;
        if (!prepare(db, "INSERT OR IGNORE INTO pops(number, city) VALUES(?1, ?2)", &st))
            return false;
        bind_text(&st, 1, pop[0]);
        bind_text(&st, 2, pop[1]);
        if (step(&st) != SQLITE_DONE) return false;
    }
    char hash[CREDENTIAL_HASH_MAX];
    if (!credential_hash(BV_DEMO_PASSWORD, hash, sizeof hash)) return false;
    if (!write_member(db, BV_DEMO_MEMBER_ID, hash) || !seed_welcome(db)) return false;
    return exec_fixed(db, "INSERT INTO meta(key, value) VALUES('seeded', '1')");
}

// Returns a handle the caller releases with store_close, or nullptr with the reason in err. A null
// or empty path gives an in-memory database, which skips the file checks and is lost on close.
store *store_open(const char *path, char *err, size_t err_cap) {
    if (!credentials_start()) {
        std::snprintf(err, err_cap, "libsodium did not start");
        return nullptr;
    }
    const char *name = (path && path[0]) ? path : ":memory:";
    if (std::strcmp(name, ":memory:") != 0) {
        // It holds password hashes and all mail: owner only. SQLite gives its log and shared
        // memory files the database's own mode.
        int fd = open(name, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        // The mode given to open applies only to a file it creates; fchmod also narrows one that
        // already existed.
        if (fd < 0 || fchmod(fd, 0600) != 0) {
            std::snprintf(err, err_cap, "cannot open database %s: %s", name, std::strerror(errno));
            if (fd >= 0) close(fd);
            return nullptr;
        }
        // Closed before SQLite opens the file: under POSIX, closing any descriptor of a file drops
        // all the locks the process holds on it.
        close(fd);
    }
    store *db = new store;
    // NOMUTEX turns off SQLite's own locking of the connection, so once the handle is shared, each
    // use of it must hold db->lock.
    int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
    // A failed open usually still leaves a handle, which carries the error message and has to be
    // closed; it is null only when memory ran out.
    if (sqlite3_open_v2(name, &db->db, flags, nullptr) != SQLITE_OK) {
        std::snprintf(err, err_cap, "cannot open database %s: %s", name,
                      db->db ? sqlite3_errmsg(db->db) : "no memory");
        store_close(db);
        return nullptr;
    }
    // Set before the first statements, so that they too wait up to five seconds for another
    // connection's lock instead of failing at once.
    sqlite3_busy_timeout(db->db, 5000);
    bool ready =
        exec_fixed(db, "PRAGMA foreign_keys = ON") && exec_fixed(db, "PRAGMA journal_mode = WAL") &&
        exec_fixed(db, "PRAGMA synchronous = NORMAL") &&
        exec_fixed(db, "PRAGMA wal_autocheckpoint = 1000") && exec_fixed(db, "BEGIN IMMEDIATE");
    if (ready) {
        // The order matters: the tables must exist before they are counted or filled, and the
        // one-time inbox count covers only mail stored before this start's seeding.
        bool built = exec_fixed(db, SCHEMA) && exec_fixed(db, COUNT_INBOXES) &&
                     seed_first_start(db) &&
                     exec_fixed(db,
                                "UPDATE sessions SET active = 0, ended_at = strftime('%s','now')"
                                " WHERE active = 1");  // lines drop when the service restarts
        if (built) {
            ready = exec_fixed(db, "COMMIT");
        } else {
            exec_fixed(db, "ROLLBACK");
            ready = false;
        }
    }
    if (!ready) {
        std::snprintf(err, err_cap, "cannot prepare database %s: %s", name, sqlite3_errmsg(db->db));
        store_close(db);
        return nullptr;
    }
    return db;
}

void store_set_limits(store *db, const store_limits &limits) {
    std::lock_guard<std::mutex> guard(db->lock);
    db->limits = limits;
    // After each checkpoint the log is cut back to this size, so it cannot stay large.
    char sql[64];
    std::snprintf(sql, sizeof sql, "PRAGMA journal_size_limit = %lld", limits.wal_limit_bytes);
    exec_fixed(db, sql);
}

// A failed query also gives 0, so callers cannot tell it from no active lines.
long long store_active_lines(store *db) {
    std::lock_guard<std::mutex> guard(db->lock);
    statement st;
    if (!prepare(db, "SELECT COUNT(*) FROM sessions WHERE active = 1", &st) ||
        step(&st) != SQLITE_ROW)
        return 0;
    return column_integer(&st, 0);
}

// Statements must be finished first, since sqlite3_close refuses while one is open. Accepts null.
void store_close(store *db) {
    if (!db) return;
    sqlite3_close(db->db);
    delete db;
}

// Accepts 1 to 32 ASCII letters, digits, dots, underscores and hyphens: "ann_7" passes, "ann 7"
// fails at the space. With no "@" allowed, mail_address stays unambiguous. The ID must not be
// null.
bool member_id_valid(const char *id) {
    size_t length = std::strlen(id);
    if (length == 0 || length > 32) return false;
    for (size_t i = 0; i < length; ++i) {
        char c = id[i];
        bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!plain && c != '.' && c != '_' && c != '-') return false;
    }
    return true;
}

bool store_put_member(store *db, const char *id, const char *password) {
    if (!member_id_valid(id)) return false;
    char hash[CREDENTIAL_HASH_MAX];
    if (!credential_hash(password, hash, sizeof hash)) return false;  // slow: outside the lock
    std::lock_guard<std::mutex> guard(db->lock);
    return write_member(db, id, hash);
}

// False means no such member or a failed query, and out is then untouched. The ID is compared
// exactly, case included.
bool store_find_member(store *db, const char *id, member_row *out) {
    std::lock_guard<std::mutex> guard(db->lock);
    statement st;
    if (!prepare(
            db,
            "SELECT id, display_name, plan, pw_hash, remaining_seconds FROM members WHERE id = ?1",
            &st))
        return false;
    bind_text(&st, 1, id);
    if (step(&st) != SQLITE_ROW) return false;
    out->id = column_text(&st, 0);
    out->display_name = column_text(&st, 1);
    out->plan = column_text(&st, 2);
    out->hash = column_text(&st, 3);
    out->remaining_seconds = column_integer(&st, 4);
    return true;
}

// The caller gets the only copy of the token's text; the table keeps its digest, so a token cannot
// be read back later.
bool store_issue_token(store *db, const char *member_id, char *token, size_t capacity) {
    if (capacity < TOKEN_TEXT_MAX) return false;
    token_new(token, capacity);
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(token, digest);
    std::lock_guard<std::mutex> guard(db->lock);
    long long now = now_seconds();
    statement expire;
    if (!prepare(db, "DELETE FROM tokens WHERE issued_at <= ?1", &expire)) return false;
    // Mirrors the test in store_token_member: a token issued at second 1000 works until 87399, and
    // at 87400 it is both refused there and deleted here.
    bind_integer(&expire, 1, now - TOKEN_LIFETIME_SECONDS);
    // The result may be ignored, as an expired row left behind is still refused by its age.
    step(&expire);
    statement st;
    if (!prepare(db, "INSERT INTO tokens(digest, member_id, issued_at) VALUES(?1, ?2, ?3)", &st))
        return false;
    bind_blob(&st, 1, digest, sizeof digest);
    bind_text(&st, 2, member_id);
    bind_integer(&st, 3, now);
    return step(&st) == SQLITE_DONE;
}

// Using a token does not extend it; its age counts from issue. False covers unknown, expired and
// failed lookups alike, and member_id is then unchanged.
bool store_token_member(store *db, const char *token, std::string *member_id) {
    if (!token[0]) return false;
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(token, digest);
    std::lock_guard<std::mutex> guard(db->lock);
    statement st;
    if (!prepare(db, "SELECT member_id FROM tokens WHERE digest = ?1 AND issued_at > ?2", &st))
        return false;
    bind_blob(&st, 1, digest, sizeof digest);
    bind_integer(&st, 2, now_seconds() - TOKEN_LIFETIME_SECONDS);
    if (step(&st) != SQLITE_ROW) return false;
    *member_id = column_text(&st, 0);
    return true;
}

int store_pop_count(store *db) {
    std::lock_guard<std::mutex> guard(db->lock);
    statement st;
    if (!prepare(db, "SELECT COUNT(*) FROM pops", &st) || step(&st) != SQLITE_ROW) return 0;
    return static_cast<int>(column_integer(&st, 0));
}
