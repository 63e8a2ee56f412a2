// Members in the store: their rows and passwords, bearer tokens, and the access numbers.
#include <cstring>
#include <string>

#include "base/credentials.h"
#include "store/handle.h"

namespace {

const long long TOKEN_LIFETIME_SECONDS = 24 * 60 * 60;
const long long NEW_MEMBER_SECONDS = 36000;
const char *const NEW_MEMBER_PLAN = "Dovetrak Classic";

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
