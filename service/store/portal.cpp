// The member portal in the store: its sign-ins by cookie digest, password changes, failed
// sign-ins a member has not seen yet, and what the member's page shows.
#include <atomic>
#include <cstdio>
#include <cstring>

#include <sodium.h>

#include "base/credentials.h"
#include "store/handle.h"

namespace {

const unsigned SWEEP_EVERY = 64;  // sign-ins between sweeps of expired portal sessions
// One counter for the whole process, atomic because sign-ins may run on several threads at once.
std::atomic<unsigned> opened{0};

// The address of a line: pool 10.50.0.0/16, the index its host part (as the dial assigns).
std::string line_address(long long index) {
    // The high byte comes from the shift and the low byte from the mask: index 258 gives
    // 10.50.1.2.
    char text[32];
    std::snprintf(text, sizeof text, "10.50.%lld.%lld", index >> 8, index & 255);
    return text;
}

// A failed sweep is ignored: portal_find checks the age of a session itself, so a row left behind
// lets nobody in.
void sweep_expired(store *db, const long long *given_now) {
    // fetch_add returns the count before adding, so the sweep runs on the 1st, 65th and 129th
    // sign-in, and so on.
    if (opened.fetch_add(1) % SWEEP_EVERY != 0) return;
    run_plain(db, [&](conn *c) {
        long long now_ms = 0;
        if (!clock_now(c, given_now, &now_ms)) return store_result::failed;
        // The same limits as in portal_find, turned round: seen_ms <= now - idle holds exactly
        // when now - seen_ms >= idle. Change both together.
        return exec(c, "DELETE FROM portal_sessions WHERE seen_ms <= ?1 OR created_ms <= ?2",
                    now_ms - PORTAL_IDLE_MS, now_ms - PORTAL_ABSOLUTE_MS)
                   ? store_result::ok
                   : store_result::failed;
    });
}

bool delete_session(conn *c, const unsigned char *digest) {
    return exec(c, "DELETE FROM portal_sessions WHERE digest = ?1",
                blob_arg{digest, TOKEN_DIGEST_BYTES});
}

// A use less than this after the last one is not written down: most page views cost no write.
const long long SEEN_GRANULARITY_MS = 60 * 1000;

// Makes two tokens: the cookie, stored as a digest, and the form token, stored as text because
// portal_find has to hand it back. given_now is the caller's clock, or null for none. On false,
// csrf is untouched but the cookie buffer may have been filled, and must not be sent.
bool portal_open(store *db, const char *member_id, const long long *given_now, char *cookie,
                 size_t capacity, std::string *csrf) {
    if (capacity < TOKEN_TEXT_MAX) return false;
    // Done before the transaction starts, so the sweep is no part of it and cannot make it fail.
    sweep_expired(db, given_now);
    token_new(cookie, capacity);
    char form_token[TOKEN_TEXT_MAX];
    token_new(form_token, sizeof form_token);
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(cookie, digest);
    bool ok = run_transaction(db, [&](conn *c) {
                  long long now_ms = 0;
                  if (!clock_now(c, given_now, &now_ms)) return store_result::failed;
                  // ?4 fills both times: a new session counts as used at the moment it is made.
                  return exec(c,
                              "INSERT INTO portal_sessions(digest, member_id, csrf, created_ms,"
                              " seen_ms) VALUES(?1, ?2, ?3, ?4, ?4)",
                              blob_arg{digest, sizeof digest}, member_id, form_token, now_ms)
                             ? store_result::ok
                             : store_result::failed;
              }) == store_result::ok;
    if (ok) *csrf = form_token;
    return ok;
}

// Gives ok for a live session, not_found for one that is unknown or expired, and failed when the
// database could not answer. Go by the result and not by out, which may be filled although
// recording the use failed.
store_result portal_find(store *db, const char *cookie, const long long *given_now,
                         portal_session *out) {
    if (!cookie[0]) return store_result::not_found;
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(cookie, digest);
    return run_plain(db, [&](conn *c) {
        long long created = 0, seen = 0, now_ms = 0;
        {
            // The database's clock comes with the row: no trip of its own.
            result r = one(c,
                           "SELECT member_id, csrf, created_ms, seen_ms, bv_now_ms()"
                           " FROM portal_sessions WHERE digest = ?1",
                           blob_arg{digest, sizeof digest});
            if (r.failed()) return store_result::failed;
            if (!r.found()) return store_result::not_found;
            out->member_id = r.text(0);
            out->csrf = r.text(1);
            created = r.integer(2);
            seen = r.integer(3);
            // A caller's clock replaces the database's for the age checks and for the seen_ms
            // written below.
            now_ms = given_now ? *given_now : r.integer(4);
        }
        // Either limit ends the session: the time since its last recorded use, or its whole age,
        // which no amount of use extends.
        if (now_ms - seen >= PORTAL_IDLE_MS || now_ms - created >= PORTAL_ABSOLUTE_MS) {
            // The row was already copied into out, so it is emptied lest an expired session still
            // name a member.
            out->member_id.clear();
            out->csrf.clear();
            // Dropped at once instead of waiting for a sweep. If the delete fails the caller gets
            // failed, but the session is refused either way.
            return delete_session(c, digest) ? store_result::not_found : store_result::failed;
        }
        // With seen_ms at 100000, a view at 150000 writes nothing and one at 160000 does. Idle
        // time thus runs from the last recorded use, which can be up to a minute before the real
        // one.
        if (now_ms - seen < SEEN_GRANULARITY_MS) return store_result::ok;
        return exec(c, "UPDATE portal_sessions SET seen_ms = ?2 WHERE digest = ?1",
                    blob_arg{digest, sizeof digest}, now_ms)
                   ? store_result::ok
                   : store_result::failed;
    });
}

}  // namespace

// Derived and not stored: the same database key gives the same form key, so forms stay valid over
// a restart and between instances sharing the database. Call it after store_open, which loads
// member_key. Changing the subkey number or the context changes the key, and forms already handed
// out stop matching.
void store_form_key(const store *db, unsigned char key[STORE_FORM_KEY_BYTES]) {
    // libsodium derives subkeys only within these lengths; a size outside them stops the build
    // instead of failing at run time.
    static_assert(STORE_FORM_KEY_BYTES >= crypto_kdf_BYTES_MIN &&
                  STORE_FORM_KEY_BYTES <= crypto_kdf_BYTES_MAX);
    static_assert(sizeof db->member_key == crypto_kdf_KEYBYTES);
    // A key of its own for this one use, so nothing signed for the members file's digests
    // passes for a form token.
    crypto_kdf_derive_from_key(key, STORE_FORM_KEY_BYTES, 1, "bvforms_", db->member_key);
}

bool store_portal_open(store *db, const char *member_id, char *cookie, size_t capacity,
                       std::string *csrf) {
    return portal_open(db, member_id, nullptr, cookie, capacity, csrf);
}

// As above, with the caller's clock for the sweep as well as for the new row's times.
bool store_portal_open(store *db, const char *member_id, long long now_ms, char *cookie,
                       size_t capacity, std::string *csrf) {
    return portal_open(db, member_id, &now_ms, cookie, capacity, csrf);
}

store_result store_portal_find(store *db, const char *cookie, portal_session *out) {
    return portal_find(db, cookie, nullptr, out);
}

// now_ms must be on the same scale as the clock the session was opened with, since ages are plain
// differences between the two.
store_result store_portal_find(store *db, const char *cookie, long long now_ms,
                               portal_session *out) {
    return portal_find(db, cookie, &now_ms, out);
}

// Nothing is reported: if the delete fails, the session lasts until one of its time limits ends
// it.
void store_portal_close(store *db, const char *cookie) {
    if (!cookie[0]) return;
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(cookie, digest);
    run_plain(db, [&](conn *c) {
        return delete_session(c, digest) ? store_result::ok : store_result::failed;
    });
}

// Sets the new hash and ends the member's sign-ins in one transaction, so no old sign-in outlives
// a password that was changed. The portal session of keep_cookie stays; bearer tokens and open
// lines end even so. Null or empty keep_cookie names no session to keep.
bool store_change_password(store *db, const char *member_id, const char *password,
                           const char *keep_cookie) {
    char hash[CREDENTIAL_HASH_MAX];
    if (!credential_hash(password, hash, sizeof hash)) return false;  // slow: before the lease
    unsigned char keep[TOKEN_DIGEST_BYTES] = {};
    if (keep_cookie && keep_cookie[0]) token_digest(keep_cookie, keep);
    // Names the member whose turn the transaction takes, because end_signins also closes lines,
    // which heartbeats change under that turn.
    const turns order = {member_id, false};
    return run_transaction(
               db,
               [&](conn *c) {
                   // The members file's password no longer stands: a start with it sets it again.
                   return exec(c, "UPDATE members SET pw_hash = ?2, pw_source = NULL WHERE id = ?1",
                               member_id, hash) &&
                                  end_signins(c, member_id, keep)
                              ? store_result::ok
                              : store_result::failed;
               },
               &order) == store_result::ok;
}

// Counts one failed sign-in. Selecting from members means an ID nobody has inserts nothing, where
// a plain insert would break the foreign key. Adding inside the statement keeps parallel failures
// from overwriting each other: the first makes a row with 1, the third leaves 3.
void store_signin_unseen_add(store *db, const std::string &member_id) {
    run_plain(db, [&](conn *c) {
        return exec(c,
                    "INSERT INTO signin_unseen(member_id, failures) SELECT id, 1 FROM members"
                    " WHERE id = ?1 ON CONFLICT(member_id) DO UPDATE SET"
                    " failures = signin_unseen.failures + 1",
                    member_id)
                   ? store_result::ok
                   : store_result::failed;
    });
}

// Reads and clears the count in one transaction, so a failure is told once and one added later
// starts a new count.
int store_signin_unseen_take(store *db, const char *member_id) {
    int failures = 0;
    run_transaction(db, [&](conn *c) {
        // Reset here because the transaction may be attempted again, and a count from an earlier
        // attempt must not remain when the row is gone by then.
        failures = 0;
        {
            result r = one(c, "SELECT failures FROM signin_unseen WHERE member_id = ?1", member_id);
            if (r.failed()) return store_result::failed;
            if (!r.found()) return store_result::ok;
            failures = static_cast<int>(r.integer(0));
        }
        return exec(c, "DELETE FROM signin_unseen WHERE member_id = ?1", member_id)
                   ? store_result::ok
                   : store_result::failed;
    });
    // The count read is returned even if the delete or the commit failed; the row may then remain
    // and be told again next time.
    return failures;
}

// Fills the member's row, the open line if there is one, and up to recent lines. On false, out may
// be partly filled.
bool store_member_overview(store *db, const char *member_id, int recent, member_overview *out) {
    if (!store_find_member(db, member_id, &out->member)) return false;
    return run_plain(db, [&](conn *c) {
               out->line_open = false;
               out->recent.clear();
               // Active lines sort first, then the newest, so an open line is found however old it
               // is. One row more than asked for is read: with recent at 0 the open line still
               // comes back. A line without an end shows its last beat as its end.
               result r =
                   query(c,
                         "SELECT ip_index, started_at, COALESCE(ended_at, last_beat_at), active,"
                         " rx_bytes, tx_bytes FROM sessions WHERE member_id = ?1"
                         " ORDER BY active DESC, started_at DESC LIMIT ?2",
                         member_id, recent + 1);
               while (r.next()) {
                   line_row row;
                   row.address = line_address(r.integer(0));
                   row.started_at = r.integer(1);
                   row.ended_at = r.integer(2);
                   row.active = r.integer(3) != 0;
                   row.rx_bytes = r.integer(4);
                   row.tx_bytes = r.integer(5);
                   // Takes the first active row, the one started last; the schema keeps active
                   // lines unique by ip_index, not by member.
                   if (row.active && !out->line_open) {
                       out->line_open = true;
                       // A copy, since row may be moved into the list just below; the open line
                       // can therefore appear in both places.
                       out->open_line = row;
                   }
                   // Holds back the extra row: with recent at 5, up to 6 rows are read and 5 kept.
                   if (static_cast<int>(out->recent.size()) < recent)
                       out->recent.push_back(std::move(row));
               }
               return r.failed() ? store_result::failed : store_result::ok;
           }) == store_result::ok;
}
