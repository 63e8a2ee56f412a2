// Failed sign-ins in the store: holds per member and per address, and members' usual addresses.
#include "base/signin_guard.h"
#include "store/handle.h"

namespace {

const unsigned PRUNE_EVERY = 64;  // failures between sweeps of what is long forgotten

// The time a hold still has, 0 when none.
bool hold_left(conn *c, const char *kind, const std::string &key, long long now_ms,
               long long *left) {
    statement st;
    if (!prepare(c, "SELECT until_ms FROM signin_holds WHERE kind = ?1 AND key = ?2", &st))
        return false;
    bind_text(&st, 1, kind);
    bind_text(&st, 2, key);
    int rc = step(&st);
    if (rc == DB_ROW && column_integer(&st, 0) > now_ms) *left = column_integer(&st, 0) - now_ms;
    return rc == DB_ROW || rc == DB_DONE;
}

bool count_failure(conn *c, const char *kind, const std::string &key, long long now_ms,
                   long long cap_ms) {
    int failures = 0;
    {
        statement st;
        if (!prepare(c, "SELECT failures, last_ms FROM signin_holds WHERE kind = ?1 AND key = ?2",
                     &st))
            return false;
        bind_text(&st, 1, kind);
        bind_text(&st, 2, key);
        int rc = step(&st);
        if (rc == DB_ERROR) return false;
        if (rc == DB_ROW && now_ms - column_integer(&st, 1) <= SIGNIN_FORGET_MS)
            failures = static_cast<int>(column_integer(&st, 0));
    }
    ++failures;
    statement put;
    if (!prepare(c,
                 "INSERT INTO signin_holds(kind, key, failures, until_ms, last_ms)"
                 " VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(kind, key) DO UPDATE SET"
                 " failures = excluded.failures, until_ms = excluded.until_ms,"
                 " last_ms = excluded.last_ms",
                 &put))
        return false;
    bind_text(&put, 1, kind);
    bind_text(&put, 2, key);
    bind_integer(&put, 3, failures);
    bind_integer(&put, 4, now_ms + signin_delay_ms(failures, cap_ms));
    bind_integer(&put, 5, now_ms);
    return step(&put) == DB_DONE;
}

bool clear_hold(conn *c, const char *kind, const std::string &key) {
    statement st;
    if (!prepare(c, "DELETE FROM signin_holds WHERE kind = ?1 AND key = ?2", &st)) return false;
    bind_text(&st, 1, kind);
    bind_text(&st, 2, key);
    return step(&st) == DB_DONE;
}

// Forgets holds and usual addresses long past, so a flood of names cannot grow the tables for
// ever; on its own, so it never makes a sign-in's transaction collide.
void prune(store *db, long long now_ms) {
    if (db->failures_seen.fetch_add(1) % PRUNE_EVERY != 0) return;
    run_plain(db, [&](conn *c) {
        statement holds, trust;
        if (!prepare(c, "DELETE FROM signin_holds WHERE last_ms < ?1", &holds))
            return store_result::failed;
        bind_integer(&holds, 1, now_ms - SIGNIN_FORGET_MS);
        if (step(&holds) != DB_DONE ||
            !prepare(c, "DELETE FROM signin_trust WHERE at_ms < ?1", &trust))
            return store_result::failed;
        bind_integer(&trust, 1, now_ms - SIGNIN_TRUST_MS);
        return step(&trust) == DB_DONE ? store_result::ok : store_result::failed;
    });
}

}  // namespace

long long store_signin_wait(store *db, const std::string &address, const std::string &member,
                            long long now_ms) {
    long long wait = 0;
    run_plain(db, [&](conn *c) {
        long long address_left = 0, member_left = 0;
        if (!hold_left(c, "address", address, now_ms, &address_left)) return store_result::failed;
        // A member's own usual address is never held back by failures others cause on it.
        statement trusted;
        if (!prepare(c, "SELECT at_ms FROM signin_trust WHERE member = ?1 AND address = ?2",
                     &trusted))
            return store_result::failed;
        bind_text(&trusted, 1, member);
        bind_text(&trusted, 2, address);
        int rc = step(&trusted);
        if (rc == DB_ERROR) return store_result::failed;
        bool usual = rc == DB_ROW && now_ms - column_integer(&trusted, 0) < SIGNIN_TRUST_MS;
        if (!usual && !hold_left(c, "member", member, now_ms, &member_left))
            return store_result::failed;
        wait = address_left > member_left ? address_left : member_left;
        return store_result::ok;
    });
    return wait;
}

void store_signin_failed(store *db, const std::string &address, const std::string &member,
                         long long now_ms) {
    run_transaction(db, [&](conn *c) {
        return count_failure(c, "address", address, now_ms, SIGNIN_ADDRESS_CAP_MS) &&
                       count_failure(c, "member", member, now_ms, SIGNIN_MEMBER_CAP_MS)
                   ? store_result::ok
                   : store_result::failed;
    });
    prune(db, now_ms);
}

void store_signin_passed(store *db, const std::string &address, const std::string &member,
                         long long now_ms) {
    run_transaction(db, [&](conn *c) {
        statement trust;
        if (!clear_hold(c, "address", address) || !clear_hold(c, "member", member) ||
            !prepare(c,
                     "INSERT INTO signin_trust(member, address, at_ms) VALUES(?1, ?2, ?3)"
                     " ON CONFLICT(member, address) DO UPDATE SET at_ms = excluded.at_ms",
                     &trust))
            return store_result::failed;
        bind_text(&trust, 1, member);
        bind_text(&trust, 2, address);
        bind_integer(&trust, 3, now_ms);
        return step(&trust) == DB_DONE ? store_result::ok : store_result::failed;
    });
}
