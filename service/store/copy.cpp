// The operator's copies of a store: an online backup of a SQLite file, and a SQLite store copied
// into an empty PostgreSQL database, every table counted and checksummed on both sides.
#include <cstdio>
#include <cstring>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "store/handle.h"

namespace {

enum class kind { text, integer, blob };

struct column {
    std::string name;
    kind type;
};

// Every table of the schema with its columns: ":i" an integer, ":b" bytes, else text. Members
// come first, for the tables that refer to them. A source with a table not named here is not
// copied at all (copy_plan_covers), so a new table cannot be left behind unnoticed.
struct table_plan {
    const char *name;
    const char *columns;
    const char *serial;  // its {SERIAL} key, whose counter goes on past the copied rows
};
const table_plan TABLES[] = {
    {"members", "id pw_hash display_name plan remaining_seconds:i created_at:i pw_source", nullptr},
    {"tokens", "digest:b member_id issued_at:i turn_key:i", nullptr},
    {"sessions",
     "id member_id pop_number modem_model baud_rate:i transport ip_index:i active:i"
     " started_at:i last_beat_at:i ended_at:i rx_bytes:i tx_bytes:i ad_impressions:i"
     " heartbeats:i mark:b closed_by",
     nullptr},
    {"messages", "id:i owner folder sender recipient subject body is_read:i sent_at:i unacked:b",
     "id"},
    {"inbox_usage", "owner messages:i bytes:i", nullptr},
    {"member_totals",
     "member_id sessions:i seconds:i rx_bytes:i tx_bytes:i ad_impressions:i heartbeats:i", nullptr},
    {"portal_sessions", "digest:b member_id csrf created_ms:i seen_ms:i", nullptr},
    {"signin_unseen", "member_id failures:i", nullptr},
    {"pops", "number city", nullptr},
    {"signin_holds", "kind key failures:i until_ms:i last_ms:i", nullptr},
    {"signin_trust", "member address at_ms:i", nullptr},
    {"applications",
     "id:i wished_id full_name contact pw_hash address state created_ms:i decided_ms:i", "id"},
    {"send_rate", "sender window_ms:i attempts:i", nullptr},
    {"meta", "key value", nullptr},
    {"pop3_locks", "owner holder until_ms:i", nullptr},
};

// Values of one statement at most: PostgreSQL takes up to 65535 parameters.
const size_t BATCH_VALUES = 30000;
const size_t BATCH_ROWS = 500;

std::vector<column> columns_of(const table_plan &table) {
    std::vector<column> out;
    const std::string list = table.columns;
    size_t from = 0;
    while (from < list.size()) {
        size_t end = list.find(' ', from);
        if (end == std::string::npos) end = list.size();
        std::string word = list.substr(from, end - from);
        kind type = kind::text;
        if (word.size() > 2 && word[word.size() - 2] == ':') {
            type = word.back() == 'i' ? kind::integer : kind::blob;
            word.resize(word.size() - 2);
        }
        out.push_back({word, type});
        from = end + 1;
    }
    return out;
}

// One value as read, kept for the insert and the checksum.
struct value {
    bool null = false;
    long long number = 0;
    std::string bytes;
};

// FNV-1a over 64 bits: each value's kind, length and bytes, so no two rows run together.
struct row_hash {
    unsigned long long h = 14695981039346656037ull;
    void add(const void *data, size_t length) {
        const unsigned char *p = static_cast<const unsigned char *>(data);
        for (size_t i = 0; i < length; ++i) h = (h ^ p[i]) * 1099511628211ull;
    }
    void add_value(char tag, const std::string &bytes) {
        add(&tag, 1);
        const unsigned long long length = bytes.size();
        add(&length, sizeof length);
        add(bytes.data(), bytes.size());
    }
};

// A table's rows and checksum as the database at c holds them. Bytes are read as hex, which
// both databases write alike, and every value in the same form whichever database gave it.
bool table_digest(conn *c, const table_plan &table, copied_table *out) {
    const bool postgres = sql_traits_of(c->owner).dialect == sql_dialect::postgres;
    const std::vector<column> columns = columns_of(table);
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) {
        if (i) sql += ", ";
        if (columns[i].type == kind::blob)
            // SQLite's hex() of a null is "", not null.
            sql += postgres ? "encode(" + columns[i].name + ", 'hex')"
                            : "CASE WHEN " + columns[i].name +
                                  " IS NULL THEN NULL ELSE lower(hex(" + columns[i].name + ")) END";
        else
            sql += columns[i].name;
    }
    sql += std::string(" FROM ") + table.name;
    out->name = table.name;
    out->rows = 0;
    out->checksum = 0;
    result r = query(c, sql.c_str());
    while (r.next()) {
        row_hash h;
        for (size_t i = 0; i < columns.size(); ++i) {
            const int at = static_cast<int>(i);
            if (r.null(at))
                h.add_value('n', "");
            else if (columns[i].type == kind::integer)
                h.add_value('i', std::to_string(r.integer(at)));
            else
                h.add_value(columns[i].type == kind::blob ? 'b' : 't', r.text(at));
        }
        out->checksum += h.h;
        ++out->rows;
    }
    return !r.failed();
}

// Inserts the rows kept, as one statement.
bool insert_batch(conn *c, const table_plan &table, const std::vector<column> &columns,
                  const std::vector<std::vector<value>> &rows) {
    if (rows.empty()) return true;
    std::string sql = std::string("INSERT INTO ") + table.name + "(";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i].name;
    sql += ") VALUES";
    int index = 0;
    for (size_t r = 0; r < rows.size(); ++r) {
        sql += r ? ", (" : " (";
        for (size_t i = 0; i < columns.size(); ++i)
            sql += (i ? ", ?" : "?") + std::to_string(++index);
        sql += ")";
    }
    statement st;
    if (!prepare(c, sql.c_str(), &st)) return false;
    index = 0;
    for (const std::vector<value> &row : rows) {
        for (size_t i = 0; i < columns.size(); ++i) {
            const value &v = row[i];
            ++index;
            if (v.null)
                bind_null(&st, index);
            else if (columns[i].type == kind::integer)
                bind_integer(&st, index, v.number);
            else if (columns[i].type == kind::blob)
                bind_blob(&st, index, v.bytes.data(), static_cast<int>(v.bytes.size()));
            else
                bind_text(&st, index, v.bytes);
        }
    }
    return step(&st) != DB_ERROR;
}

// Copies one table's rows from the source to the target, in batches.
bool copy_table(conn *from, conn *to, const table_plan &table, char *err, size_t err_cap) {
    const std::vector<column> columns = columns_of(table);
    std::string sql = "SELECT ";
    for (size_t i = 0; i < columns.size(); ++i) sql += (i ? ", " : "") + columns[i].name;
    sql += std::string(" FROM ") + table.name;
    size_t per_batch = BATCH_VALUES / columns.size();
    if (per_batch > BATCH_ROWS) per_batch = BATCH_ROWS;
    std::vector<std::vector<value>> batch;
    result r = query(from, sql.c_str());
    while (r.next()) {
        std::vector<value> row(columns.size());
        for (size_t i = 0; i < columns.size(); ++i) {
            const int at = static_cast<int>(i);
            row[i].null = r.null(at);
            if (row[i].null) continue;
            if (columns[i].type == kind::integer)
                row[i].number = r.integer(at);
            else
                row[i].bytes = r.text(at);
        }
        batch.push_back(std::move(row));
        if (batch.size() < per_batch) continue;
        if (!insert_batch(to, table, columns, batch)) {
            std::snprintf(err, err_cap, "cannot copy %s: %s", table.name,
                          sql_error_text(to).c_str());
            return false;
        }
        batch.clear();
    }
    if (r.failed()) {
        std::snprintf(err, err_cap, "cannot read %s: %s", table.name, sql_error_text(from).c_str());
        return false;
    }
    if (!insert_batch(to, table, columns, batch)) {
        std::snprintf(err, err_cap, "cannot copy %s: %s", table.name, sql_error_text(to).c_str());
        return false;
    }
    if (!table.serial) return true;
    // The next row made there gets the number after the last one copied.
    const std::string next = std::string("SELECT setval(pg_get_serial_sequence('") + table.name +
                             "', '" + table.serial + "'), COALESCE((SELECT MAX(" + table.serial +
                             ") FROM " + table.name + "), 0) + 1, false)";
    if (!exec(to, next.c_str())) {
        std::snprintf(err, err_cap, "cannot set the counter of %s: %s", table.name,
                      sql_error_text(to).c_str());
        return false;
    }
    return true;
}

// Whether the source's table has exactly the plan's columns.
bool columns_match(conn *from, const table_plan &table, char *err, size_t err_cap) {
    std::vector<column> planned = columns_of(table);
    size_t seen = 0;
    result r = query(from, "SELECT name FROM pragma_table_info(?1)", table.name);
    while (r.next()) {
        const std::string name = r.text(0);
        bool known = false;
        for (const column &c : planned) known = known || c.name == name;
        if (!known) {
            std::snprintf(err, err_cap,
                          "the source's table %s has a column this bvservice"
                          " cannot copy: %s",
                          table.name, name.c_str());
            return false;
        }
        ++seen;
    }
    if (r.failed() || seen != planned.size()) {
        std::snprintf(err, err_cap,
                      "the source's table %s lacks columns of this bvservice's schema", table.name);
        return false;
    }
    return true;
}

// Whether every table the source has, and every column, is one this copy knows.
bool copy_plan_covers(conn *from, char *err, size_t err_cap) {
    for (const table_plan &table : TABLES)
        if (!columns_match(from, table, err, err_cap)) return false;
    result r = query(from,
                     "SELECT name FROM sqlite_master WHERE type = 'table'"
                     " AND name NOT LIKE 'sqlite_%'");
    while (r.next()) {
        const std::string name = r.text(0);
        bool known = false;
        for (const table_plan &table : TABLES) known = known || name == table.name;
        if (!known) {
            std::snprintf(err, err_cap, "the source has a table this bvservice cannot copy: %s",
                          name.c_str());
            return false;
        }
    }
    if (r.failed()) {
        std::snprintf(err, err_cap, "cannot read the source's tables: %s",
                      sql_error_text(from).c_str());
        return false;
    }
    return true;
}

// Inside the target's transaction: refuses a database that has any table, then makes the
// schema (no seed: the source's rows are the whole of it).
bool prepare_target(conn *to, char *err, size_t err_cap) {
    if (!take_turn(to, TURN_SCHEMA)) {
        std::snprintf(err, err_cap, "cannot lock the target: %s", sql_error_text(to).c_str());
        return false;
    }
    result tables = one(to,
                        "SELECT count(*) FROM pg_catalog.pg_tables"
                        " WHERE schemaname = current_schema()");
    if (!tables.found()) {
        std::snprintf(err, err_cap, "cannot read the target's tables: %s",
                      sql_error_text(to).c_str());
        return false;
    }
    if (tables.integer(0) != 0) {
        std::snprintf(err, err_cap,
                      "the target is not empty (%lld tables); copy into a new, empty database",
                      tables.integer(0));
        return false;
    }
    tables.finish();
    if (!migrate_schema(to, err, err_cap)) {
        if (!err[0])
            std::snprintf(err, err_cap, "cannot make the schema: %s", sql_error_text(to).c_str());
        return false;
    }
    // The schema's own version row goes: the source's meta rows come instead.
    if (!exec_fixed(to, "DELETE FROM meta")) {
        std::snprintf(err, err_cap, "cannot clear the target's meta: %s",
                      sql_error_text(to).c_str());
        return false;
    }
    return true;
}

// Each table's count and checksum as the source holds them, into *tables.
bool source_digests(conn *from, std::vector<copied_table> *tables, char *err, size_t err_cap) {
    for (const table_plan &table : TABLES) {
        copied_table source;
        if (!table_digest(from, table, &source)) {
            std::snprintf(err, err_cap, "cannot checksum %s in the source: %s", table.name,
                          sql_error_text(from).c_str());
            return false;
        }
        tables->push_back(source);
    }
    return true;
}

// Whether the target holds each table as the source did.
bool verify(conn *to, const std::vector<copied_table> &tables, char *err, size_t err_cap) {
    for (size_t i = 0; i < tables.size(); ++i) {
        const copied_table &source = tables[i];
        copied_table target;
        if (!table_digest(to, TABLES[i], &target)) {
            std::snprintf(err, err_cap, "cannot checksum %s in the target: %s", TABLES[i].name,
                          sql_error_text(to).c_str());
            return false;
        }
        if (source.rows != target.rows || source.checksum != target.checksum) {
            std::snprintf(err, err_cap,
                          "%s differs after the copy: %lld rows (checksum %016llx) in the source,"
                          " %lld (%016llx) in the target",
                          TABLES[i].name, source.rows, source.checksum, target.rows,
                          target.checksum);
            return false;
        }
    }
    return true;
}

bool copy_into(store *source, sql_db *target, std::vector<copied_table> *tables, char *err,
               size_t err_cap) {
    lease from(source->sql);
    lease to(target);
    if (!from.c || !to.c) {
        std::snprintf(err, err_cap, "cannot connect to PostgreSQL: %s",
                      sql_connect_error(target).c_str());
        return false;
    }
    // One read of the source for the whole copy: a writer (there should be none) cannot make
    // the tables disagree with each other.
    if (!exec_fixed(from.c, "BEGIN")) {
        std::snprintf(err, err_cap, "cannot read the source: %s", sql_error_text(from.c).c_str());
        return false;
    }
    // The source is read whole before the target's transaction begins, which the server ends
    // when it stays idle too long.
    bool copied =
        copy_plan_covers(from.c, err, err_cap) && source_digests(from.c, tables, err, err_cap);
    if (copied) {
        const turns alone = {nullptr, false};
        transaction tx(to.c, &alone);
        copied = tx.open && prepare_target(to.c, err, err_cap);
        for (const table_plan &table : TABLES)
            copied = copied && copy_table(from.c, to.c, table, err, err_cap);
        copied = copied && verify(to.c, *tables, err, err_cap);
        if (copied && tx.commit() != commit_outcome::committed) {
            std::snprintf(err, err_cap, "the target's COMMIT failed: %s",
                          sql_error_text(to.c).c_str());
            copied = false;
        }
        if (!copied && !err[0])
            std::snprintf(err, err_cap, "the copy failed: %s", sql_error_text(to.c).c_str());
    }
    exec_fixed(from.c, "COMMIT");
    if (!copied) tables->clear();
    return copied;
}

}  // namespace

bool store_backup(const char *where, const char *target, char *err, size_t err_cap) {
    if (err_cap) err[0] = '\0';
    return sql_backup(where, target, err, err_cap);
}

bool store_in_file(const char *where) {
    return sql_traits_for(where).dialect == sql_dialect::sqlite && where[0] &&
           std::strcmp(where, ":memory:") != 0;
}

bool store_copy(const char *from, const char *to, std::vector<copied_table> *tables, char *err,
                size_t err_cap) {
    if (err_cap) err[0] = '\0';
    tables->clear();
    if (sql_traits_for(to).dialect != sql_dialect::postgres) {
        std::snprintf(err, err_cap, "the target must be a postgresql:// URI");
        return false;
    }
    // The source must be a store already: opening a missing file would make a new one.
    struct stat seen;
    if (!store_in_file(from) || stat(from, &seen) != 0 || !S_ISREG(seen.st_mode)) {
        std::snprintf(err, err_cap, "the source must be a SQLite database file: %s", from);
        return false;
    }
    sql_db *target = sql_open(to, 1, err, err_cap);
    if (!target) return false;
    store *source = store_open(from, 1, err, err_cap, true);
    bool copied = source && copy_into(source, target, tables, err, err_cap);
    store_close(source);
    sql_close(target);
    store_unreachable_clear();
    return copied;
}
