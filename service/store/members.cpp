// Members in the store: their rows and passwords, bearer tokens, and the access numbers.
#include <cstring>
#include <string>

#include <sodium.h>

#include "base/credentials.h"
#include "store/handle.h"

namespace {

// As hex in pw_source this takes 64 characters.
const size_t SOURCE_DIGEST_BYTES = 32;

// The members file's password under the database's key (BLAKE2b): equal digests mean the
// member already has this password from the file, so it is neither hashed nor reset again.
// Keyed, so the digest alone is no cheap way to guess the password.
void source_digest(const store *db, const char *password, unsigned char *out) {
    // The key is loaded by store_open, so digests can be compared only within one database: the
    // same password gives another digest under another database's key.
    crypto_generichash(out, SOURCE_DIGEST_BYTES, reinterpret_cast<const unsigned char *>(password),
                       std::strlen(password), db->member_key, sizeof db->member_key);
}

}  // namespace

// Runs inside the caller's transaction, so that a new password and the end of the old sign-ins
// stand or fall together. A member who exists keeps the display name, plan, remaining time and
// creation date; only the hash and the source digest are replaced. Pass a null source for a
// password that did not come from the members file.
bool write_member(conn *c, const char *id, const char *hash, const unsigned char *source) {
    // ?1 is used twice: a new member's display name starts out as the ID.
    return exec(
               c,
               "INSERT INTO members(id, pw_hash, display_name, plan, remaining_seconds, created_at,"
               " pw_source) VALUES(?1, ?2, ?1, ?3, ?4, bv_now_ms() / 1000, ?5)"
               " ON CONFLICT(id) DO UPDATE SET pw_hash = excluded.pw_hash,"
               " pw_source = excluded.pw_source",
               id, hash, NEW_MEMBER_PLAN, NEW_MEMBER_SECONDS,
               source ? to_hex(source, SOURCE_DIGEST_BYTES) : std::string()) &&
           end_signins(c, id, nullptr);
}

// Ends the member's bearer tokens, portal sessions and open lines; keep spares one portal session,
// by its digest, and nothing else. Steps stop at the first failure, so the caller must not commit
// on false.
bool end_signins(conn *c, const char *member_id, const unsigned char *keep) {
    // Used when keep is null. A NULL in the comparison would not do: in SQL, digest <> NULL is
    // never true, and no session would be deleted.
    static const unsigned char NONE[TOKEN_DIGEST_BYTES] = {};
    return exec(c, "DELETE FROM tokens WHERE member_id = ?1", member_id) &&
           exec(c, "DELETE FROM portal_sessions WHERE member_id = ?1 AND digest <> ?2", member_id,
                blob_arg{keep ? keep : NONE, TOKEN_DIGEST_BYTES}) &&
           close_member_lines(c, member_id);
}

// Creates the member or resets the password, unless the stored digest shows that the file's
// password is unchanged. True means the member is in place, whether or not anything was written;
// hashed, which may be null, tells whether the slow hash was made, even if the write then failed.
bool store_put_member(store *db, const char *id, const char *password, bool *hashed) {
    if (hashed) *hashed = false;
    if (!member_id_valid(id)) return false;
    unsigned char source[SOURCE_DIGEST_BYTES];
    source_digest(db, password, source);
    bool same = false;
    // A read of its own, apart from the write, so no connection is held while the password is
    // hashed.
    store_result known = run_plain(db, [&](conn *c) {
        result r = one(c, "SELECT pw_source FROM members WHERE id = ?1", id);
        if (r.failed()) return store_result::failed;
        if (r.found()) {
            const std::string kept = r.text(0), wanted = to_hex(source, sizeof source);
            // The sizes are compared first because sodium_memcmp reads the given length from both
            // sides; a shorter kept text would be read past its end.
            same = kept.size() == wanted.size() &&
                   sodium_memcmp(kept.data(), wanted.data(), wanted.size()) == 0;
        }
        return store_result::ok;
    });
    // A failed read must not pass for a changed password, which would end the member's sign-ins. A
    // member not found is ok here, with same still false, and is created below.
    if (known != store_result::ok) return false;
    if (same) return true;
    char hash[CREDENTIAL_HASH_MAX];
    if (!credential_hash(password, hash, sizeof hash)) return false;  // slow: before the lease
    if (hashed) *hashed = true;
    return run_transaction(db, [&](conn *c) {
               return write_member(c, id, hash, source) ? store_result::ok : store_result::failed;
           }) == store_result::ok;
}

// False means either no such member or a failed read; out is left as it was in both cases.
bool store_find_member(store *db, const char *id, member_row *out) {
    return run_plain(db, [&](conn *c) {
               result r =
                   one(c,
                       "SELECT id, display_name, plan, pw_hash, remaining_seconds FROM members"
                       " WHERE id = ?1",
                       id);
               if (r.failed()) return store_result::failed;
               if (!r.found()) return store_result::not_found;
               out->id = r.text(0);
               out->display_name = r.text(1);
               out->plan = r.text(2);
               out->hash = r.text(3);
               out->remaining_seconds = r.integer(4);
               return store_result::ok;
           }) == store_result::ok;
}

// Expired tokens are dropped by store_housekeeping.
bool store_issue_token(store *db, const char *member_id, char *token, size_t capacity) {
    // Checked before anything is written to the buffer. If the transaction fails later, the buffer
    // may hold a token that no row knows.
    if (capacity < TOKEN_TEXT_MAX) return false;
    return run_transaction(db, [&](conn *c) {
               // A token of this attempt's own: should an attempt run again, it never meets
               // the one before.
               token_new(token, capacity);
               unsigned char digest[TOKEN_DIGEST_BYTES];
               token_digest(token, digest);
               // The table gets the digest alone, so the caller's buffer is the one place the
               // token can be read from.
               return exec(c,
                           "INSERT INTO tokens(digest, member_id, issued_at, turn_key)"
                           " VALUES(?1, ?2, bv_now_ms() / 1000, ?3)",
                           blob_arg{digest, sizeof digest}, member_id, member_lock_key(member_id))
                          ? store_result::ok
                          : store_result::failed;
           }) == store_result::ok;
}

// An unknown token, an expired one and a failed read all give false.
bool store_token_member(store *db, const char *token, std::string *member_id) {
    if (!token[0]) return false;
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(token, digest);
    return run_plain(db, [&](conn *c) {
               // The limit is strict: with a lifetime of 100 seconds and the clock at 1000, a
               // token issued at 901 is valid and one issued at 900 is not.
               result r = one(c,
                              "SELECT member_id FROM tokens WHERE digest = ?1"
                              " AND issued_at > bv_now_ms() / 1000 - ?2",
                              blob_arg{digest, sizeof digest}, TOKEN_LIFETIME_SECONDS);
               if (r.failed()) return store_result::failed;
               if (!r.found()) return store_result::not_found;
               *member_id = r.text(0);
               return store_result::ok;
           }) == store_result::ok;
}

// 0 stands for an empty table and for a failed read alike.
int store_pop_count(store *db) {
    int count = 0;
    run_plain(db, [&](conn *c) {
        result r = one(c, "SELECT COUNT(*) FROM pops");
        if (!r.found()) return store_result::failed;
        count = static_cast<int>(r.integer(0));
        return store_result::ok;
    });
    return count;
}
