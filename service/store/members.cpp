// Members in the store: their rows and passwords, bearer tokens, and the access numbers.
#include <cstring>
#include <string>

#include <sodium.h>

#include "base/credentials.h"
#include "store/handle.h"

namespace {

const long long TOKEN_LIFETIME_SECONDS = 24 * 60 * 60;
const long long NEW_MEMBER_SECONDS = 36000;
const char *const NEW_MEMBER_PLAN = "Dovetrak Classic";

const size_t SOURCE_DIGEST_BYTES = 32;

// The members file's password under the database's key (BLAKE2b): equal digests mean the
// member already has this password from the file, so it is neither hashed nor reset again.
// Keyed, so the digest alone is no cheap way to guess the password.
void source_digest(const store *db, const char *password, unsigned char *out) {
    crypto_generichash(out, SOURCE_DIGEST_BYTES, reinterpret_cast<const unsigned char *>(password),
                       std::strlen(password), db->member_key, sizeof db->member_key);
}

}  // namespace

std::string to_hex(const unsigned char *bytes, size_t size) {
    std::string out(size * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes, size);
    out.pop_back();
    return out;
}

bool from_hex(const std::string &text, unsigned char *bytes, size_t size) {
    size_t got = 0;
    return text.size() == size * 2 &&
           sodium_hex2bin(bytes, size, text.c_str(), text.size(), nullptr, &got, nullptr) == 0 &&
           got == size;
}

void random_bytes(unsigned char *bytes, size_t size) {
    randombytes_buf(bytes, size);
}

bool write_member(conn *c, const char *id, const char *hash, const unsigned char *source) {
    statement st;
    if (!prepare(
            c,
            "INSERT INTO members(id, pw_hash, display_name, plan, remaining_seconds, created_at,"
            " pw_source) VALUES(?1, ?2, ?1, ?3, ?4, bv_now_ms() / 1000, ?5)"
            " ON CONFLICT(id) DO UPDATE SET pw_hash = excluded.pw_hash,"
            " pw_source = excluded.pw_source",
            &st))
        return false;
    bind_text(&st, 1, id);
    bind_text(&st, 2, hash);
    bind_text(&st, 3, NEW_MEMBER_PLAN);
    bind_integer(&st, 4, NEW_MEMBER_SECONDS);
    bind_text(&st, 5, source ? to_hex(source, SOURCE_DIGEST_BYTES) : std::string());
    return step(&st) == DB_DONE && end_signins(c, id, nullptr);
}

bool end_signins(conn *c, const char *member_id, const unsigned char *keep) {
    static const unsigned char NONE[TOKEN_DIGEST_BYTES] = {};
    return exec(c, "DELETE FROM tokens WHERE member_id = ?1", member_id) &&
           exec(c, "DELETE FROM portal_sessions WHERE member_id = ?1 AND digest <> ?2", member_id,
                blob_arg{keep ? keep : NONE, TOKEN_DIGEST_BYTES}) &&
           close_member_lines(c, member_id);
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

bool store_put_member(store *db, const char *id, const char *password, bool *hashed) {
    if (hashed) *hashed = false;
    if (!member_id_valid(id)) return false;
    unsigned char source[SOURCE_DIGEST_BYTES];
    source_digest(db, password, source);
    bool same = false;
    store_result known = run_plain(db, [&](conn *c) {
        statement st;
        if (!prepare(c, "SELECT pw_source FROM members WHERE id = ?1", &st))
            return store_result::failed;
        bind_text(&st, 1, id);
        int rc = step(&st);
        if (rc == DB_ROW) {
            const std::string kept = column_text(&st, 0), wanted = to_hex(source, sizeof source);
            same = kept.size() == wanted.size() &&
                   sodium_memcmp(kept.data(), wanted.data(), wanted.size()) == 0;
        }
        return rc == DB_ROW || rc == DB_DONE ? store_result::ok : store_result::failed;
    });
    if (known != store_result::ok) return false;
    if (same) return true;
    char hash[CREDENTIAL_HASH_MAX];
    if (!credential_hash(password, hash, sizeof hash)) return false;  // slow: before the lease
    if (hashed) *hashed = true;
    return run_transaction(db, [&](conn *c) {
               return write_member(c, id, hash, source) ? store_result::ok : store_result::failed;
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

// Expired tokens are dropped by store_housekeeping.
bool store_issue_token(store *db, const char *member_id, char *token, size_t capacity) {
    if (capacity < TOKEN_TEXT_MAX) return false;
    return run_transaction(db, [&](conn *c) {
               // A token of this attempt's own: should an attempt run again, it never meets
               // the one before.
               token_new(token, capacity);
               unsigned char digest[TOKEN_DIGEST_BYTES];
               token_digest(token, digest);
               statement st;
               if (!prepare(c,
                            "INSERT INTO tokens(digest, member_id, issued_at)"
                            " VALUES(?1, ?2, bv_now_ms() / 1000)",
                            &st))
                   return store_result::failed;
               bind_blob(&st, 1, digest, sizeof digest);
               bind_text(&st, 2, member_id);
               return step(&st) == DB_DONE ? store_result::ok : store_result::failed;
           }) == store_result::ok;
}

long long token_lifetime_seconds() {
    return TOKEN_LIFETIME_SECONDS;
}

bool prepare_token_call(conn *c, const char *sql, const unsigned char *digest, statement *st) {
    if (!prepare(c, sql, st)) return false;
    bind_blob(st, 1, digest, TOKEN_DIGEST_BYTES);
    bind_integer(st, 2, TOKEN_LIFETIME_SECONDS);
    return true;
}

bool store_token_member(store *db, const char *token, std::string *member_id) {
    if (!token[0]) return false;
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(token, digest);
    return run_plain(db, [&](conn *c) {
               statement st;
               if (!prepare(c,
                            "SELECT member_id FROM tokens WHERE digest = ?1"
                            " AND issued_at > bv_now_ms() / 1000 - ?2",
                            &st))
                   return store_result::failed;
               bind_blob(&st, 1, digest, sizeof digest);
               bind_integer(&st, 2, TOKEN_LIFETIME_SECONDS);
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
