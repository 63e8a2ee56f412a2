// The store's schema and its versions, the first-start seed, and the handle's opening and close.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "bv_deploy.h"
#include "base/credentials.h"
#include "store/handle.h"

namespace {

// The schema, one step per version. {INT}, {BLOB} and {SERIAL} become each database's own
// types (its driver names them), so both hold the same tables. Every step can run again over what
// it made, because databases made before the steps were numbered have the tables of step 1 already.
struct migration {
    int version;
    const char *sql;
    const char *sqlite_only;    // run after sql on SQLite
    const char *postgres_only;  // run after sql on PostgreSQL
    // Then, where the database keeps the store's own functions, the ones this step makes,
    // built with the schema (null: none).
    std::string (*functions)();
    // Columns this step adds, each "table column type" (null-ended; null: none), before sql: a
    // column already there is left as it is, so the step can run again.
    const char *const *columns = nullptr;
};

// A dial's line carries its transaction's mark, and a line it closed the dial that closed it.
const char *const LINE_MARK_COLUMNS[] = {"sessions mark {BLOB}", "sessions closed_by TEXT",
                                         nullptr};
// A message's mark, until its sender is told it was sent.
const char *const UNACKED_COLUMNS[] = {"messages unacked {BLOB}", nullptr};
// A token carries its member's turn key (member_lock_key()), so a heartbeat takes the turn
// without computing it; a token issued before the column has none.
const char *const TOKEN_TURN_COLUMNS[] = {"tokens turn_key {INT}", nullptr};

// The SQL of a rule shared with the statements a database without server functions runs, as
// a server function's statement: ?N is the function's Nth parameter ($N).
std::string as_function_sql(const char *sql) {
    std::string out = sql;
    for (char &ch : out)
        if (ch == '?') ch = '$';
    return out;
}

// The busiest requests, a heartbeat and an inbox poll, are one statement each with the bearer
// token looked up inside, whose own statements the server plans once per connection rather than
// once per request: here the inbox poll's (the heartbeat's are line_functions). bv_member_key is
// the key member_lock_key() computes (FNV-1a of the ID's bytes under its tag), so a heartbeat
// takes its turn with a dial or hang-up sent from the service.
std::string member_key_and_mail_functions() {
    return "CREATE OR REPLACE FUNCTION bv_member_key(p_member TEXT) RETURNS BIGINT LANGUAGE plpgsql"
           " IMMUTABLE STRICT AS $$"
           " DECLARE h BIGINT := 2166136261; b BYTEA := convert_to(p_member, 'UTF8');"
           " BEGIN"
           "  FOR i IN 0 .. length(b) - 1 LOOP h := ((h # get_byte(b, i)) * 16777619) & 4294967295;"
           "  END LOOP;"
           "  RETURN (4164209::BIGINT << 32) | h;"
           " END $$;"
           // No row: the token is not valid. Else the inbox's counts first (id null), then the
           // folder's newest messages.
           "CREATE OR REPLACE FUNCTION bv_mail_list(p_digest BYTEA, p_lifetime BIGINT,"
           " p_folder TEXT, p_limit BIGINT)"
           " RETURNS TABLE(member TEXT, inbox BIGINT, unread BIGINT, id BIGINT, is_read BIGINT,"
           " sender TEXT, recipient TEXT, subject TEXT, sent_at BIGINT) LANGUAGE plpgsql STABLE"
           " AS $$"
           " BEGIN"
           "  SELECT t.member_id INTO member FROM tokens t WHERE t.digest = p_digest"
           "   AND t.issued_at > bv_now_ms() / 1000 - p_lifetime;"
           "  IF NOT FOUND THEN RETURN; END IF;"
           "  SELECT COUNT(*), COALESCE(SUM(CASE WHEN m.is_read = 0 THEN 1 ELSE 0 END), 0)"
           "   INTO inbox, unread FROM messages m WHERE m.owner = member AND m.folder = 'inbox';"
           "  RETURN NEXT;"
           "  RETURN QUERY SELECT member, inbox, unread, m.id, m.is_read, m.sender, m.recipient,"
           "   m.subject, m.sent_at FROM messages m WHERE m.owner = member AND m.folder = p_folder"
           "   ORDER BY m.id DESC LIMIT p_limit;"
           " END $$;";
}

// A line's beat or hang-up by LINE_RULE (store/handle.h), the function's parameters in the
// rule's order, and the heartbeat by token by way of it. The caller of bv_change_line holds the
// member's turn; bv_heartbeat takes it once the token has named the member.
std::string line_functions() {
    const std::string charge = as_function_sql(LINE_RULE.charge);
    const std::string beat = as_function_sql(LINE_RULE.beat);
    const std::string close =
        as_function_sql(LINE_RULE.close) + " AND id = p_line AND member_id = p_member";
    // No row: the member has no such line. Else whether it was open, and the time left.
    return "CREATE OR REPLACE FUNCTION bv_change_line(p_member TEXT, p_line TEXT, p_now BIGINT,"
           " p_cap BIGINT, p_rx BIGINT, p_tx BIGINT, p_ads BIGINT, p_hang_up BIGINT)"
           " RETURNS TABLE(line_active BIGINT, remaining BIGINT) LANGUAGE plpgsql AS $$"
           " BEGIN"
           "  SELECT s.active INTO line_active FROM sessions s"
           "   WHERE s.id = p_line AND s.member_id = p_member;"
           "  IF NOT FOUND THEN RETURN; END IF;"
           "  IF line_active = 1 AND p_hang_up = 1 THEN " +
           close + ";  ELSIF line_active = 1 THEN " + charge + "; " + beat +
           "; END IF;"
           "  SELECT m.remaining_seconds INTO remaining FROM members m WHERE m.id = p_member;"
           "  RETURN NEXT;"
           " END $$;"
           // No row: the token is not valid. A row with line_active null: no such line of the
           // member.
           "CREATE OR REPLACE FUNCTION bv_heartbeat(p_digest BYTEA, p_lifetime BIGINT,"
           " p_session TEXT, p_rx BIGINT, p_tx BIGINT, p_ads BIGINT, p_cap BIGINT)"
           " RETURNS TABLE(member TEXT, line_active BIGINT, remaining BIGINT) LANGUAGE plpgsql"
           " AS $$"
           " BEGIN"
           "  SELECT t.member_id INTO member FROM tokens t WHERE t.digest = p_digest"
           "   AND t.issued_at > bv_now_ms() / 1000 - p_lifetime;"
           "  IF NOT FOUND THEN RETURN; END IF;"
           "  PERFORM pg_advisory_xact_lock(bv_member_key(member));"
           "  SELECT l.line_active, l.remaining INTO line_active, remaining"
           "   FROM bv_change_line(member, p_session, bv_now_ms() / 1000, p_cap, p_rx, p_tx,"
           "   p_ads, 0) l;"
           "  RETURN NEXT;"
           " END $$;";
}

// The SQL of a rule shared with the statements a database without server functions runs, as a
// statement of a function's body that names its values: ?N is names[N - 1].
std::string with_names(const char *sql, const char *const *names, int count) {
    std::string out;
    for (const char *p = sql; *p; ++p) {
        const int n = p[0] == '?' && p[1] >= '1' && p[1] <= '9' ? p[1] - '0' : 0;
        if (n < 1 || n > count) {
            out += *p;
            continue;
        }
        out += names[n - 1];
        ++p;
    }
    return out;
}

// The busiest two again, with less work inside, each statement an executor's start on the
// server. The heartbeat takes the member's turn in the token's look-up (by the key the token
// carries, computed only where it has none) and reads the clock there once the turn is taken, then
// runs LINE_RULE's charge and beat as two statements in the rule's order (a statement each costs
// less than one holding both as CTEs under subqueries), with the time left read back from the
// charge, and reads the line only when the beat found it not open. The inbox poll is one
// SQL-language query the server inlines into the caller's own statement (no function call, no
// second executor): every row has the member and the inbox's counts, and a folder without messages
// gives one row with id null; the page's rows come newest first.
std::string busiest_functions() {
    // The rule's ?1 to ?7 as the heartbeat names them.
    const char *const names[] = {"member", "p_session", "v_now", "p_cap", "p_rx", "p_tx", "p_ads"};
    const int count = sizeof names / sizeof names[0];
    const std::string charge = with_names(LINE_RULE.charge, names, count);
    const std::string beat = with_names(LINE_RULE.beat, names, count);
    // No row: the token is not valid. A row with line_active null: no such line of the member.
    return "CREATE OR REPLACE FUNCTION bv_heartbeat(p_digest BYTEA, p_lifetime BIGINT,"
           " p_session TEXT, p_rx BIGINT, p_tx BIGINT, p_ads BIGINT, p_cap BIGINT)"
           " RETURNS TABLE(member TEXT, line_active BIGINT, remaining BIGINT) LANGUAGE plpgsql"
           " AS $$"
           " DECLARE v_now BIGINT; v_turn TEXT;"
           " BEGIN"
           "  SELECT t.member_id,"
           "   pg_advisory_xact_lock(COALESCE(t.turn_key, bv_member_key(t.member_id)))::text,"
           "   bv_now_ms() / 1000 INTO member, v_turn, v_now FROM tokens t"
           "   WHERE t.digest = p_digest AND t.issued_at > bv_now_ms() / 1000 - p_lifetime;"
           "  IF NOT FOUND THEN RETURN; END IF;  " +
           charge + " RETURNING remaining_seconds INTO remaining;  " + beat +
           ";"
           "  IF FOUND THEN line_active := 1; RETURN NEXT; RETURN; END IF;"
           "  SELECT s.active INTO line_active FROM sessions s"
           "   WHERE s.id = p_session AND s.member_id = member;"
           "  IF NOT FOUND THEN remaining := NULL; END IF;"
           "  RETURN NEXT;"
           " END $$;"
           // No row: the token is not valid.
           "CREATE OR REPLACE FUNCTION bv_mail_list(p_digest BYTEA, p_lifetime BIGINT,"
           " p_folder TEXT, p_limit BIGINT)"
           " RETURNS TABLE(member TEXT, inbox BIGINT, unread BIGINT, id BIGINT, is_read BIGINT,"
           " sender TEXT, recipient TEXT, subject TEXT, sent_at BIGINT) LANGUAGE sql STABLE"
           " AS $$"
           " SELECT t.member_id, c.n, c.u, m.id, m.is_read, m.sender, m.recipient, m.subject,"
           "  m.sent_at FROM tokens t"
           "  CROSS JOIN LATERAL (SELECT COUNT(*) AS n,"
           "  COALESCE(SUM(CASE WHEN x.is_read = 0 THEN 1 ELSE 0 END), 0) AS u FROM messages x"
           "  WHERE x.owner = t.member_id AND x.folder = 'inbox') c"
           "  LEFT JOIN LATERAL (SELECT y.id, y.is_read, y.sender, y.recipient, y.subject,"
           "  y.sent_at FROM messages y WHERE y.owner = t.member_id AND y.folder = p_folder"
           "  ORDER BY y.id DESC LIMIT p_limit) m ON true"
           "  WHERE t.digest = p_digest AND t.issued_at > bv_now_ms() / 1000 - p_lifetime"
           // Newest first, as an instance of before this step reads it during an upgrade.
           "  ORDER BY m.id DESC"
           " $$;";
}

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
     nullptr, nullptr, nullptr},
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
     " GROUP BY owner ON CONFLICT DO NOTHING;",
     nullptr},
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
     nullptr, nullptr, nullptr},
    // bv_now_ms(): the one clock of every instance, read inside the SQL. PostgreSQL's is the
    // server's; SQLite registers the process's own at open (one instance owns the file).
    {4, "", nullptr,
     "CREATE OR REPLACE FUNCTION bv_now_ms() RETURNS BIGINT LANGUAGE sql VOLATILE AS"
     " $$ SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint $$;",
     nullptr},
    // The member portal: its sign-ins (a digest of the cookie, as with tokens), failed sign-ins
    // counted per member until the member has seen them, and applications for membership.
    {5,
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
     nullptr, nullptr, nullptr},
    // Restarts and housekeeping: a keyed digest of the members file's password beside its hash
    // (an unchanged file then costs no hash and ends no sign-in); each sender's attempts in its
    // current minute; what pruned lines added up to, per member; indexes for the sweeps.
    {6,
     "ALTER TABLE members ADD COLUMN pw_source TEXT;"
     "CREATE TABLE IF NOT EXISTS send_rate(sender TEXT PRIMARY KEY, window_ms {INT} NOT NULL,"
     " attempts {INT} NOT NULL);"
     "CREATE TABLE IF NOT EXISTS member_totals(member_id TEXT PRIMARY KEY REFERENCES members(id)"
     " ON DELETE CASCADE, sessions {INT} NOT NULL, seconds {INT} NOT NULL,"
     " rx_bytes {INT} NOT NULL, tx_bytes {INT} NOT NULL, ad_impressions {INT} NOT NULL,"
     " heartbeats {INT} NOT NULL);"
     "CREATE INDEX IF NOT EXISTS sessions_beat ON sessions(last_beat_at) WHERE active = 1;"
     "CREATE INDEX IF NOT EXISTS sessions_ended ON sessions(ended_at) WHERE active = 0;"
     "CREATE INDEX IF NOT EXISTS tokens_age ON tokens(issued_at);",
     nullptr, nullptr, nullptr},
    // The busiest requests as functions, where the database keeps them: the inbox poll here, the
    // heartbeat from the next step on.
    {7, "", nullptr, nullptr, member_key_and_mail_functions},
    // A line's beat and hang-up as one function, built from the rule the statements of a
    // database without server functions share; bv_heartbeat by way of it. A change to that
    // rule adds a step here that builds them again, and the heartbeat of step 11 with them.
    {8, "", nullptr, nullptr, line_functions},
    // A hang-up ends the line at its last beat, as every way of closing a line does.
    {9, "", nullptr, nullptr, line_functions},
    // POP3: who holds a mailbox's one session, until when (a killed instance's hold runs out).
    {10,
     "CREATE TABLE IF NOT EXISTS pop3_locks(owner TEXT PRIMARY KEY REFERENCES members(id)"
     " ON DELETE CASCADE, holder TEXT NOT NULL, until_ms {INT} NOT NULL);",
     nullptr, nullptr, nullptr},
    // A dial's line carries its transaction's mark, and a line it closed the dial that closed
    // it, so one answered "try later" that took after all can be undone. Where a COMMIT's answer
    // can be lost, each transaction's mark (lost = 1: a tombstone, it never committed), pruned by
    // housekeeping.
    {11,
     "CREATE INDEX IF NOT EXISTS sessions_mark ON sessions(mark) WHERE mark IS NOT NULL;"
     "CREATE INDEX IF NOT EXISTS sessions_closed_by ON sessions(closed_by)"
     " WHERE closed_by IS NOT NULL;",
     nullptr,
     "CREATE TABLE IF NOT EXISTS bv_request_marks(key BYTEA PRIMARY KEY, at_ms BIGINT NOT NULL,"
     " lost INT NOT NULL DEFAULT 0);"
     "CREATE INDEX IF NOT EXISTS bv_request_marks_age ON bv_request_marks(at_ms);",
     nullptr, LINE_MARK_COLUMNS},
    // The heartbeat and the inbox poll with fewer statements inside.
    {12, "", nullptr, nullptr, busiest_functions},
    // A delivered message's inbox copy keeps its transaction's mark until the sender is told it
    // was sent, so a resend of one answered "try later" is found on any instance.
    {13,
     "CREATE INDEX IF NOT EXISTS messages_unacked ON messages(owner) WHERE unacked IS NOT NULL;",
     nullptr, nullptr, nullptr, UNACKED_COLUMNS},
    // The same two with less work: the heartbeat's charge and beat as statements of their own
    // and its turn's key read from the token, the inbox poll a query the server inlines.
    {14, "", nullptr, nullptr, busiest_functions, TOKEN_TURN_COLUMNS},
};

}  // namespace

int store_schema_newest() {
    return MIGRATIONS[sizeof MIGRATIONS / sizeof MIGRATIONS[0] - 1].version;
}

namespace {

const char *own_step(const migration &m, sql_dialect dialect) {
    return dialect == sql_dialect::postgres ? m.postgres_only : m.sqlite_only;
}

// The schema's SQL with the database's own type words.
std::string with_types(const char *sql, const sql_traits &traits) {
    struct word {
        const char *name, *type;
    };
    const word words[] = {
        {"{INT}", traits.integer_type},
        {"{BLOB}", traits.blob_type},
        {"{SERIAL}", traits.serial_key_type},
    };
    std::string out = sql;
    for (const word &w : words)
        for (size_t at = out.find(w.name); at != std::string::npos; at = out.find(w.name, at))
            out.replace(at, std::strlen(w.name), w.type);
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
    result seeded = one(c, "SELECT 1 FROM meta WHERE key = 'seeded'");
    if (seeded.failed()) return false;
    if (seeded.found()) return true;
    for (const auto &pop : SEED_POPS)
        if (!exec(c, "INSERT INTO pops(number, city) VALUES(?1, ?2) ON CONFLICT DO NOTHING", pop[0],
                  pop[1]))
            return false;
    char hash[CREDENTIAL_HASH_MAX];
    if (!credential_hash(BV_DEMO_PASSWORD, hash, sizeof hash)) return false;
    if (!write_member(c, BV_DEMO_MEMBER_ID, hash, nullptr) || !seed_welcome(c)) return false;
    return exec_fixed(c, "INSERT INTO meta(key, value) VALUES('seeded', '1')");
}

// Adds each "table column type" of columns the table does not have yet.
bool add_columns(conn *c, const char *const *columns, const sql_traits &traits) {
    for (const char *const *added = columns; added && *added; ++added) {
        const std::string text = *added;
        const size_t first = text.find(' '), second = text.find(' ', first + 1);
        const std::string table = text.substr(0, first);
        const std::string column = text.substr(first + 1, second - first - 1);
        result there = one(c,
                           traits.dialect == sql_dialect::postgres
                               ? "SELECT 1 FROM information_schema.columns WHERE table_schema ="
                                 " current_schema() AND table_name = ?1 AND column_name = ?2"
                               : "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2",
                           table, column);
        if (there.failed()) return false;
        if (there.found()) continue;
        there.finish();
        if (!exec_fixed(
                c, with_types(
                       ("ALTER TABLE " + table + " ADD COLUMN " + text.substr(first + 1)).c_str(),
                       traits)
                       .c_str()))
            return false;
    }
    return true;
}

bool set_version(conn *c, int version) {
    return exec(c,
                "INSERT INTO meta(key, value) VALUES('schema_version', ?1)"
                " ON CONFLICT(key) DO UPDATE SET value = excluded.value",
                std::to_string(version));
}

}  // namespace

bool migrate_schema(conn *c, char *err, size_t err_cap) {
    const sql_traits &traits = sql_traits_of(c->owner);
    // The store's writes read back what they made.
    if (!traits.returning) {
        std::snprintf(err, err_cap, "%s cannot read back a write (RETURNING)", traits.name);
        return false;
    }
    // Instances starting together take turns; the lock ends with the transaction.
    if (!take_turn(c, TURN_SCHEMA)) return false;
    if (!exec_fixed(c,
                    "CREATE TABLE IF NOT EXISTS meta(key TEXT PRIMARY KEY, value TEXT NOT NULL)"))
        return false;
    result stored = one(c, "SELECT value FROM meta WHERE key = 'schema_version'");
    if (stored.failed()) return false;
    const int version = stored.found() ? std::atoi(stored.text(0).c_str()) : 0;
    stored.finish();
    const int newest = store_schema_newest();
    if (version > newest) {
        std::snprintf(err, err_cap,
                      "the database has schema version %d; this bvservice knows up to %d", version,
                      newest);
        return false;
    }
    for (const migration &m : MIGRATIONS) {
        if (m.version <= version) continue;
        const char *own = own_step(m, traits.dialect);
        if (!add_columns(c, m.columns, traits) ||
            (m.sql[0] && !exec_fixed(c, with_types(m.sql, traits).c_str())) ||
            (own && !exec_fixed(c, own)) ||
            (m.functions && traits.server_functions && !exec_fixed(c, m.functions().c_str())) ||
            !set_version(c, m.version))
            return false;
    }
    return true;
}

namespace {

// Inside a transaction. Creates or upgrades the schema and seeds the first start.
bool migrate(conn *c, char *err, size_t err_cap) {
    return migrate_schema(c, err, err_cap) && seed_first_start(c);
}

// Lines end (by the closing rule) when the only service restarts; instances sharing a database
// leave each other's lines alone.
bool drop_lines_at_start(conn *c) {
    return sql_traits_of(c->owner).shared || exec_fixed(c, LINE_RULE.close);
}

// The key of the members file's password digests: random, made once per database.
bool load_member_key(conn *c, store *db) {
    unsigned char fresh[MEMBER_KEY_BYTES];
    random_bytes(fresh, sizeof fresh);
    if (!exec(c,
              "INSERT INTO meta(key, value) VALUES('member_file_key', ?1)"
              " ON CONFLICT(key) DO NOTHING",
              to_hex(fresh, sizeof fresh)))
        return false;
    result kept = one(c, "SELECT value FROM meta WHERE key = 'member_file_key'");
    return kept.found() && from_hex(kept.text(0), db->member_key, sizeof db->member_key);
}

}  // namespace

void store_unreachable_clear() {
    sql_unreachable_clear();
}

bool store_unreachable() {
    return sql_unreachable();
}

bool store_try_now_begin(store *db) {
    return sql_try_now_begin(db->sql);
}

bool store_reads_local(store *db) {
    return sql_traits_of(db->sql).local_reads;
}

bool store_try_now_end() {
    return sql_try_now_end();
}

void store_deadline_set(long long ms) {
    sql_deadline_at(ms > 0 ? monotonic_ms() + ms : 0);
}

store *store_open(const char *where, int pool_size, char *err, size_t err_cap, bool operator_tool) {
    if (!credentials_start()) {
        std::snprintf(err, err_cap, "libsodium did not start");
        return nullptr;
    }
    if (err_cap) err[0] = '\0';
    sql_db *sql = sql_open(where, pool_size, err, err_cap);
    if (!sql) return nullptr;
    store *db = new store;
    db->sql = sql;
    bool ready = false;
    // Once more after a conflict: another instance starting at the same time, or a transaction
    // pooler's server that knows a statement this connection names first (another client named
    // it there; from then on every statement goes unnamed).
    for (int attempt = 0; attempt < 2 && !ready; ++attempt) {
        if (err_cap) err[0] = '\0';
        lease l(db->sql);
        conn *c = l.c;
        if (!c) {
            std::snprintf(err, err_cap, "cannot connect to %s: %s", sql_traits_of(db->sql).name,
                          sql_connect_error(db->sql).c_str());
            break;
        }
        {
            const turns first_start = {nullptr, true};
            transaction tx(c, &first_start);
            ready = tx.open && migrate(c, err, err_cap) &&
                    (operator_tool || drop_lines_at_start(c)) && load_member_key(c, db) &&
                    tx.commit() == commit_outcome::committed;
            if (!ready && !err[0]) {
                std::snprintf(err, err_cap, "cannot prepare the database: %s",
                              sql_error_text(c).c_str());
            }
        }
        if (!ready && !failure_of(l).conflict) break;
    }
    store_unreachable_clear();
    if (!ready) {
        store_close(db);
        return nullptr;
    }
    sql_marks_ready(db->sql);
    return db;
}

void store_set_limits(store *db, const store_limits &limits) {
    lease l(db->sql);
    db->limits = limits;
    if (l.c) sql_limit_log(l.c, limits.wal_limit_bytes);
}

void store_close(store *db) {
    if (!db) return;
    sql_close(db->sql);
    delete db;
}
