// The store's schema and its versions, the first-start seed, members, tokens and access numbers.
#include "store/store.h"

#include <cstdio>
#include <cstring>
#include <ctime>
#include <cstdlib>
#include <mutex>
#include <string>

#include "bv_deploy.h"
#include "base/credentials.h"
#include "store/sql/sql.h"

namespace {

const long long TOKEN_LIFETIME_SECONDS = 24 * 60 * 60;
const long long NEW_MEMBER_SECONDS = 36000;
const char *const NEW_MEMBER_PLAN = "Dovetrak Classic";

// The schema, one step per version. {INT}, {BLOB} and {SERIAL} become each database's own
// types, so both hold the same tables. Every step can run again over what it made, because
// databases made before the steps were numbered have the tables of step 1 already.
struct migration {
    int version;
    const char *sql;
    const char *sqlite_only;    // run after sql on SQLite
    const char *postgres_only;  // run after sql on PostgreSQL
};

const migration MIGRATIONS[] = {
    {1,
     "CREATE TABLE IF NOT EXISTS members(id TEXT PRIMARY KEY, pw_hash TEXT NOT NULL,"
     " display_name TEXT NOT NULL, plan TEXT NOT NULL, remaining_seconds {INT} NOT NULL,"
     " created_at {INT} NOT NULL);"
     "CREATE TABLE IF NOT EXISTS tokens(digest {BLOB} PRIMARY KEY, member_id TEXT NOT NULL"
     " REFERENCES members(id) ON DELETE CASCADE, issued_at {INT} NOT NULL);"
     "CREATE TABLE IF NOT EXISTS sessions(id TEXT PRIMARY KEY, member_id TEXT NOT NULL"
     " REFERENCES members(id) ON DELETE CASCADE, pop_number TEXT NOT NULL,"
     " modem_model TEXT NOT NULL, baud_rate {INT} NOT NULL, transport TEXT NOT NULL,"
     " ip_index {INT} NOT NULL, active {INT} NOT NULL, started_at {INT} NOT NULL,"
     " last_beat_at {INT} NOT NULL, ended_at {INT}, rx_bytes {INT} NOT NULL DEFAULT 0,"
     " tx_bytes {INT} NOT NULL DEFAULT 0, ad_impressions {INT} NOT NULL DEFAULT 0,"
     " heartbeats {INT} NOT NULL DEFAULT 0);"
     "CREATE UNIQUE INDEX IF NOT EXISTS sessions_line ON sessions(ip_index) WHERE active = 1;"
     "CREATE INDEX IF NOT EXISTS sessions_member ON sessions(member_id, active);"
     "CREATE TABLE IF NOT EXISTS messages(id {SERIAL}, owner TEXT NOT NULL"
     " REFERENCES members(id) ON DELETE CASCADE, folder TEXT NOT NULL, sender TEXT NOT NULL,"
     " recipient TEXT NOT NULL, subject TEXT NOT NULL, body TEXT NOT NULL,"
     " is_read {INT} NOT NULL DEFAULT 0, sent_at {INT} NOT NULL);"
     "CREATE INDEX IF NOT EXISTS messages_folder ON messages(owner, folder, id);"
     "CREATE TABLE IF NOT EXISTS pops(number TEXT PRIMARY KEY, city TEXT NOT NULL);",
     nullptr, nullptr},
    // What each inbox holds, kept as messages arrive, so the quota is not a scan of its mail;
    // a database that had mail before is counted once.
    {2,
     "CREATE TABLE IF NOT EXISTS inbox_usage(owner TEXT PRIMARY KEY REFERENCES members(id)"
     " ON DELETE CASCADE, messages {INT} NOT NULL, bytes {INT} NOT NULL);",
     "INSERT INTO inbox_usage(owner, messages, bytes) SELECT owner, COUNT(*),"
     " SUM(length(CAST(subject AS BLOB)) + length(CAST(body AS BLOB))) FROM messages"
     " WHERE folder = 'inbox' AND NOT EXISTS(SELECT 1 FROM meta WHERE key = 'inbox_usage')"
     " GROUP BY owner ON CONFLICT DO NOTHING;"
     "INSERT INTO meta(key, value) VALUES('inbox_usage', '1') ON CONFLICT DO NOTHING;",
     "INSERT INTO inbox_usage(owner, messages, bytes) SELECT owner, COUNT(*),"
     " SUM(octet_length(subject) + octet_length(body)) FROM messages WHERE folder = 'inbox'"
     " GROUP BY owner ON CONFLICT DO NOTHING;"},
    // Failed sign-ins, per member and per client address, and each member's usual addresses:
    // in the database, so every instance holds back the same guesser.
    {3,
     "CREATE TABLE IF NOT EXISTS signin_holds(kind TEXT NOT NULL, key TEXT NOT NULL,"
     " failures {INT} NOT NULL, until_ms {INT} NOT NULL, last_ms {INT} NOT NULL,"
     " PRIMARY KEY(kind, key));"
     "CREATE INDEX IF NOT EXISTS signin_holds_age ON signin_holds(last_ms);"
     "CREATE TABLE IF NOT EXISTS signin_trust(member TEXT NOT NULL, address TEXT NOT NULL,"
     " at_ms {INT} NOT NULL, PRIMARY KEY(member, address));"
     "CREATE INDEX IF NOT EXISTS signin_trust_age ON signin_trust(at_ms);",
     nullptr, nullptr},
    // The member portal: its sign-ins (a digest of the cookie, as with tokens), failed sign-ins
    // counted per member until the member has seen them, and applications for membership.
    {4,
     "CREATE TABLE IF NOT EXISTS portal_sessions(digest {BLOB} PRIMARY KEY, member_id TEXT"
     " NOT NULL REFERENCES members(id) ON DELETE CASCADE, csrf TEXT NOT NULL,"
     " created_ms {INT} NOT NULL, seen_ms {INT} NOT NULL);"
     "CREATE INDEX IF NOT EXISTS portal_sessions_member ON portal_sessions(member_id);"
     "CREATE INDEX IF NOT EXISTS portal_sessions_age ON portal_sessions(seen_ms);"
     "CREATE TABLE IF NOT EXISTS signin_unseen(member_id TEXT PRIMARY KEY REFERENCES members(id)"
     " ON DELETE CASCADE, failures {INT} NOT NULL);"
     "CREATE TABLE IF NOT EXISTS applications(id {SERIAL}, wished_id TEXT NOT NULL,"
     " full_name TEXT NOT NULL, contact TEXT NOT NULL, pw_hash TEXT NOT NULL,"
     " address TEXT NOT NULL, state TEXT NOT NULL, created_ms {INT} NOT NULL, decided_ms {INT});"
     "CREATE INDEX IF NOT EXISTS applications_address ON applications(address, created_ms);"
     "CREATE INDEX IF NOT EXISTS applications_state ON applications(state, id);",
     nullptr, nullptr},
};

std::string dialect(const char *sql, bool postgres) {
    struct word {
        const char *name, *lite, *pg;
    };
    const word words[] = {
        {"{INT}", "INTEGER", "BIGINT"},
        {"{BLOB}", "BLOB", "BYTEA"},
        {"{SERIAL}", "INTEGER PRIMARY KEY AUTOINCREMENT",
         "BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY"},
    };
    std::string out = sql;
    for (const word &w : words)
        for (size_t at = out.find(w.name); at != std::string::npos; at = out.find(w.name, at))
            out.replace(at, std::strlen(w.name), postgres ? w.pg : w.lite);
    return out;
}

// Access numbers offered on first start (fictional 555 numbers).
const char *const SEED_POPS[][2] = {
    {"555-0142", "Springfield"}, {"555-0178", "Riverton"},  {"555-0193", "Lakewood"},
    {"555-0127", "Fairview"},    {"555-0164", "Oak Ridge"},
};

bool seed_welcome(conn *c) {
    const std::string demo = BV_DEMO_MEMBER_ID;
    const std::string from = std::string("welcome@") + BV_MAIL_DOMAIN;
    const std::string to = BV_DEMO_MAILBOX;
    return insert_message(
               c, demo, "inbox", from, to, "Welcome to Brevane Dovetrak 4.0",
               "Welcome aboard!\r\n\r\nYour mailbox is " BV_DEMO_MAILBOX
               ". Keep the bar docked and we will tell you when new mail arrives.\r\n\r\n"
               "-- The Brevane team",
               0) &&
           insert_message(c, demo, "inbox", from, to, "Your access numbers",
                          "Dial any of our local access numbers at 50,666 bps.\r\n"
                          "Pick the one nearest you in the sign-in window.\r\n",
                          0);
}

bool seed_first_start(conn *c) {
    statement seeded;
    if (!prepare(c, "SELECT 1 FROM meta WHERE key = 'seeded'", &seeded)) return false;
    int rc = step(&seeded);
    if (rc == DB_ROW) return true;
    if (rc != DB_DONE) return false;
    for (const auto &pop : SEED_POPS) {
        statement st;
        if (!prepare(c, "INSERT INTO pops(number, city) VALUES(?1, ?2) ON CONFLICT DO NOTHING",
                     &st))
            return false;
        bind_text(&st, 1, pop[0]);
        bind_text(&st, 2, pop[1]);
        if (step(&st) != DB_DONE) return false;
    }
    char hash[CREDENTIAL_HASH_MAX];
    if (!credential_hash(BV_DEMO_PASSWORD, hash, sizeof hash)) return false;
    if (!write_member(c, BV_DEMO_MEMBER_ID, hash) || !seed_welcome(c)) return false;
    return exec_fixed(c, "INSERT INTO meta(key, value) VALUES('seeded', '1')");
}

bool set_version(conn *c, int version) {
    statement st;
    if (!prepare(c,
                 "INSERT INTO meta(key, value) VALUES('schema_version', ?1)"
                 " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                 &st))
        return false;
    bind_text(&st, 1, std::to_string(version));
    return step(&st) == DB_DONE;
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

bool is_postgres_uri(const char *where) {
    return std::strncmp(where, "postgresql://", 13) == 0 ||
           std::strncmp(where, "postgres://", 11) == 0;
}

}  // namespace

bool write_member(conn *c, const char *id, const char *hash) {
    statement st;
    if (!prepare(
            c,
            "INSERT INTO members(id, pw_hash, display_name, plan, remaining_seconds, created_at)"
            " VALUES(?1, ?2, ?1, ?3, ?4, ?5)"
            " ON CONFLICT(id) DO UPDATE SET pw_hash = excluded.pw_hash",
            &st))
        return false;
    bind_text(&st, 1, id);
    bind_text(&st, 2, hash);
    bind_text(&st, 3, NEW_MEMBER_PLAN);
    bind_integer(&st, 4, NEW_MEMBER_SECONDS);
    bind_integer(&st, 5, wall_seconds());
    if (step(&st) != DB_DONE) return false;
    statement revoke;  // a new password ends the sign-ins made with the old one
    if (!prepare(c, "DELETE FROM tokens WHERE member_id = ?1", &revoke)) return false;
    bind_text(&revoke, 1, id);
    return step(&revoke) == DB_DONE;
}

bool migrate(conn *c, char *err, size_t err_cap) {
    bool postgres = c->pg != nullptr;
    // Instances starting together take turns; the lock ends with the transaction.
    if (postgres && !take_turn(c, TURN_SCHEMA)) return false;
    if (!exec_fixed(c,
                    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)"))
        return false;
    int version = 0;
    {
        statement st;
        if (!prepare(c, "SELECT value FROM meta WHERE key = 'schema_version'", &st)) return false;
        int rc = step(&st);
        if (rc == DB_ROW) version = std::atoi(column_text(&st, 0).c_str());
        if (rc == DB_ERROR) return false;
    }
    const int newest = MIGRATIONS[sizeof MIGRATIONS / sizeof MIGRATIONS[0] - 1].version;
    if (version > newest) {
        std::snprintf(err, err_cap,
                      "the database has schema version %d; this bvservice knows up to %d", version,
                      newest);
        return false;
    }
    for (const migration &m : MIGRATIONS) {
        if (m.version <= version) continue;
        const char *own = postgres ? m.postgres_only : m.sqlite_only;
        if (!exec_fixed(c, dialect(m.sql, postgres).c_str()) || (own && !exec_fixed(c, own)) ||
            !set_version(c, m.version))
            return false;
    }
    return seed_first_start(c);
}

store *store_open(const char *where, int pool_size, char *err, size_t err_cap, bool operator_tool) {
    if (!credentials_start()) {
        std::snprintf(err, err_cap, "libsodium did not start");
        return nullptr;
    }
    if (err_cap) err[0] = '\0';
    store *db = new store;
    db->postgres = where && is_postgres_uri(where);
    if (db->postgres) {
        db->uri = where;
        db->pool_max = pool_size > 0 ? pool_size : 1;
    } else if (!lite_open(db, where, err, err_cap)) {
        store_close(db);
        return nullptr;
    }
    conn *c = nullptr;
    bool ready = false;
    {
        lease l(db);
        c = l.c;
        if (c) {
            const turns first_start = {nullptr, true};
            transaction tx(c, &first_start);
            ready = tx.open && migrate(c, err, err_cap);
            // Lines drop when the only service restarts; instances sharing PostgreSQL leave
            // each other's lines alone.
            if (ready && !db->postgres && !operator_tool) {
                statement drop;
                ready = prepare(c, "UPDATE sessions SET active = 0, ended_at = ?1 WHERE active = 1",
                                &drop);
                bind_integer(&drop, 1, wall_seconds());
                ready = ready && step(&drop) == DB_DONE;
            }
            ready = ready && tx.commit();
            if (!ready && !err[0]) {
                std::string why = c->pg ? without_password(PQerrorMessage(c->pg), db->uri)
                                        : sqlite3_errmsg(c->lite);
                std::snprintf(err, err_cap, "cannot prepare the database: %s", why.c_str());
            }
        } else {
            std::lock_guard<std::mutex> hold(db->pool_lock);
            std::string why = without_password(db->connect_error, db->uri);
            while (!why.empty() && (why.back() == '\n' || why.back() == ' ')) why.pop_back();
            std::snprintf(err, err_cap, "cannot connect to PostgreSQL: %s", why.c_str());
        }
    }
    store_unreachable_clear();
    if (!ready) {
        store_close(db);
        return nullptr;
    }
    return db;
}

void store_set_limits(store *db, const store_limits &limits) {
    lease l(db);
    db->limits = limits;
    if (db->postgres || !l.c) return;
    // After each checkpoint the log is cut back to this size, so it cannot stay large.
    char sql[64];
    std::snprintf(sql, sizeof sql, "PRAGMA journal_size_limit = %lld", limits.wal_limit_bytes);
    exec_fixed(l.c, sql);
}

long long store_active_lines(store *db) {
    long long lines = 0;
    run_plain(db, [&](conn *c) {
        statement st;
        if (!prepare(c, "SELECT COUNT(*) FROM sessions WHERE active = 1", &st) ||
            step(&st) != DB_ROW)
            return store_result::failed;
        lines = column_integer(&st, 0);
        return store_result::ok;
    });
    return lines;
}

void store_close(store *db) {
    if (!db) return;
    if (db->postgres)
        pg_close_all(db);
    else
        lite_close(db);
    delete db;
}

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
    if (!credential_hash(password, hash, sizeof hash)) return false;  // slow: before the lease
    return run_transaction(db, [&](conn *c) {
               return write_member(c, id, hash) ? store_result::ok : store_result::failed;
           }) == store_result::ok;
}

bool store_find_member(store *db, const char *id, member_row *out) {
    return run_plain(db, [&](conn *c) {
               statement st;
               if (!prepare(c,
                            "SELECT id, display_name, plan, pw_hash, remaining_seconds FROM members"
                            " WHERE id = ?1",
                            &st))
                   return store_result::failed;
               bind_text(&st, 1, id);
               int rc = step(&st);
               if (rc == DB_DONE) return store_result::not_found;
               if (rc != DB_ROW) return store_result::failed;
               out->id = column_text(&st, 0);
               out->display_name = column_text(&st, 1);
               out->plan = column_text(&st, 2);
               out->hash = column_text(&st, 3);
               out->remaining_seconds = column_integer(&st, 4);
               return store_result::ok;
           }) == store_result::ok;
}

bool store_issue_token(store *db, const char *member_id, char *token, size_t capacity) {
    if (capacity < TOKEN_TEXT_MAX) return false;
    token_new(token, capacity);
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(token, digest);
    long long now = wall_seconds();
    // Expired tokens go first, on their own: inside the transaction the sweep would collide
    // with every sign-in on another instance.
    run_plain(db, [&](conn *c) {
        statement expire;
        if (!prepare(c, "DELETE FROM tokens WHERE issued_at <= ?1", &expire))
            return store_result::failed;
        bind_integer(&expire, 1, now - TOKEN_LIFETIME_SECONDS);
        return step(&expire) == DB_DONE ? store_result::ok : store_result::failed;
    });
    return run_transaction(db, [&](conn *c) {
               statement st;
               if (!prepare(c,
                            "INSERT INTO tokens(digest, member_id, issued_at) VALUES(?1, ?2, ?3)",
                            &st))
                   return store_result::failed;
               bind_blob(&st, 1, digest, sizeof digest);
               bind_text(&st, 2, member_id);
               bind_integer(&st, 3, now);
               return step(&st) == DB_DONE ? store_result::ok : store_result::failed;
           }) == store_result::ok;
}

bool store_token_member(store *db, const char *token, std::string *member_id) {
    if (!token[0]) return false;
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(token, digest);
    return run_plain(db, [&](conn *c) {
               statement st;
               if (!prepare(c, "SELECT member_id FROM tokens WHERE digest = ?1 AND issued_at > ?2",
                            &st))
                   return store_result::failed;
               bind_blob(&st, 1, digest, sizeof digest);
               bind_integer(&st, 2, wall_seconds() - TOKEN_LIFETIME_SECONDS);
               int rc = step(&st);
               if (rc == DB_DONE) return store_result::not_found;
               if (rc != DB_ROW) return store_result::failed;
               *member_id = column_text(&st, 0);
               return store_result::ok;
           }) == store_result::ok;
}

int store_pop_count(store *db) {
    int count = 0;
    run_plain(db, [&](conn *c) {
        statement st;
        if (!prepare(c, "SELECT COUNT(*) FROM pops", &st) || step(&st) != DB_ROW)
            return store_result::failed;
        count = static_cast<int>(column_integer(&st, 0));
        return store_result::ok;
    });
    return count;
}
