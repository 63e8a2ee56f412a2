// Failed sign-ins in the store: holds per member and per address, and members' usual addresses.
//
// Rows of signin_holds, by kind:
//   address  every failure an address made, on any member: holds the address back
//   member   every failure on a member, from any address: holds the member back (not from its
//            usual address)
//   pair     the failures of one member from one address: all a success of that member from
//            that address takes back out of the two counts above, and nothing else
// Times are the database's clock (bv_now_ms()), so every instance holds back the same guesser.
#include "base/signin_guard.h"
#include "store/handle.h"

namespace {

const unsigned PRUNE_EVERY = 64;  // failures between sweeps of what is long forgotten

struct hold_row {
    bool found = false;
    int failures = 0;
    long long until_ms = 0;
    long long last_ms = 0;
};

bool read_hold(conn *c, const std::string &kind, const std::string &key, hold_row *row) {
    result r = one(c,
                   "SELECT failures, until_ms, last_ms FROM signin_holds WHERE kind = ?1 AND"
                   " key = ?2",
                   kind, key);
    if (r.failed()) return false;
    *row = hold_row();
    if (r.found()) {
        row->found = true;
        row->failures = static_cast<int>(r.integer(0));
        row->until_ms = r.integer(1);
        row->last_ms = r.integer(2);
    }
    return true;
}

bool write_hold(conn *c, const std::string &kind, const std::string &key, const hold_row &row) {
    return exec(c,
                "INSERT INTO signin_holds(kind, key, failures, until_ms, last_ms)"
                " VALUES(?1, ?2, ?3, ?4, ?5) ON CONFLICT(kind, key) DO UPDATE SET"
                " failures = excluded.failures, until_ms = excluded.until_ms,"
                " last_ms = excluded.last_ms",
                kind, key, row.failures, row.until_ms, row.last_ms);
}

bool delete_hold(conn *c, const std::string &kind, const std::string &key) {
    return exec(c, "DELETE FROM signin_holds WHERE kind = ?1 AND key = ?2", kind, key);
}

// Failures quiet for longer than this are forgotten.
bool fresh(const hold_row &row, long long now_ms) {
    return row.found && now_ms - row.last_ms <= SIGNIN_FORGET_MS;
}

// The time a hold still has, 0 when none.
bool hold_left(conn *c, const char *kind, const std::string &key, long long now_ms,
               long long *left) {
    hold_row row;
    if (!read_hold(c, kind, key, &row)) return false;
    *left = row.found && row.until_ms > now_ms ? row.until_ms - now_ms : 0;
    return true;
}

bool count_failure(conn *c, const char *kind, const std::string &key, long long now_ms,
                   long long cap_ms) {
    hold_row row;
    if (!read_hold(c, kind, key, &row)) return false;
    row.failures = fresh(row, now_ms) ? row.failures + 1 : 1;
    row.until_ms = now_ms + signin_delay_ms(row.failures, cap_ms);
    row.last_ms = now_ms;
    return write_hold(c, kind, key, row);
}

// Takes a member's own failures from one address back out of a count; the rest stay, and so
// does the hold they earn, measured from the last failure.
bool take_back(conn *c, const char *kind, const std::string &key, int failures, long long now_ms,
               long long cap_ms) {
    hold_row row;
    if (!read_hold(c, kind, key, &row)) return false;
    if (!fresh(row, now_ms)) return true;
    row.failures = row.failures > failures ? row.failures - failures : 0;
    if (row.failures == 0) return delete_hold(c, kind, key);
    row.until_ms = row.last_ms + signin_delay_ms(row.failures, cap_ms);
    return write_hold(c, kind, key, row);
}

std::string pair_key(const std::string &member, const std::string &address) {
    return member + "\n" + address;
}

// Forgets holds long past, and usual addresses older than a month, so a flood of names cannot
// grow the tables for ever; on its own, so it never makes a sign-in's transaction collide.
void prune(store *db) {
    if (db->failures_seen.fetch_add(1) % PRUNE_EVERY != 0) return;
    run_plain(db, [&](conn *c) {
        long long now_ms = 0;
        if (!clock_now(c, nullptr, &now_ms)) return store_result::failed;
        if (!exec(c, "DELETE FROM signin_holds WHERE last_ms < ?1", now_ms - SIGNIN_FORGET_MS))
            return store_result::failed;
        return exec(c, "DELETE FROM signin_trust WHERE at_ms < ?1", now_ms - SIGNIN_TRUST_MS)
                   ? store_result::ok
                   : store_result::failed;
    });
}

long long signin_wait(store *db, const std::string &address, const std::string &member,
                      const long long *given_now) {
    long long wait = -1;
    run_plain(db, [&](conn *c) {
        long long now_ms = 0, address_left = 0, member_left = 0;
        if (!clock_now(c, given_now, &now_ms) ||
            !hold_left(c, "address", address, now_ms, &address_left))
            return store_result::failed;
        // A member's own usual address is never held back by failures others cause on it.
        result trusted = one(c, "SELECT at_ms FROM signin_trust WHERE member = ?1 AND address = ?2",
                             member, address);
        if (trusted.failed()) return store_result::failed;
        bool usual = trusted.found() && now_ms - trusted.integer(0) < SIGNIN_TRUST_MS;
        if (!usual && !hold_left(c, "member", member, now_ms, &member_left))
            return store_result::failed;
        wait = address_left > member_left ? address_left : member_left;
        return store_result::ok;
    });
    return wait;
}

void signin_failed(store *db, const std::string &address, const std::string &member,
                   const long long *given_now) {
    run_transaction(db, [&](conn *c) {
        long long now_ms = 0;
        return clock_now(c, given_now, &now_ms) &&
                       count_failure(c, "address", address, now_ms, SIGNIN_ADDRESS_CAP_MS) &&
                       count_failure(c, "member", member, now_ms, SIGNIN_MEMBER_CAP_MS) &&
                       count_failure(c, "pair", pair_key(member, address), now_ms, 0)
                   ? store_result::ok
                   : store_result::failed;
    });
    prune(db);
}

void signin_passed(store *db, const std::string &address, const std::string &member,
                   const long long *given_now) {
    run_transaction(db, [&](conn *c) {
        long long now_ms = 0;
        hold_row own;
        const std::string key = pair_key(member, address);
        if (!clock_now(c, given_now, &now_ms) || !read_hold(c, "pair", key, &own))
            return store_result::failed;
        // Only what this member got wrong from this address is taken back: what the address
        // did to other members, and what other addresses did to this one, stay counted.
        int own_failures = fresh(own, now_ms) ? own.failures : 0;
        if (own.found && !delete_hold(c, "pair", key)) return store_result::failed;
        if (own_failures > 0 &&
            (!take_back(c, "address", address, own_failures, now_ms, SIGNIN_ADDRESS_CAP_MS) ||
             !take_back(c, "member", member, own_failures, now_ms, SIGNIN_MEMBER_CAP_MS)))
            return store_result::failed;
        return exec(c,
                    "INSERT INTO signin_trust(member, address, at_ms) VALUES(?1, ?2, ?3)"
                    " ON CONFLICT(member, address) DO UPDATE SET at_ms = excluded.at_ms",
                    member, address, now_ms)
                   ? store_result::ok
                   : store_result::failed;
    });
}

}  // namespace

bool clock_now(conn *c, const long long *given, long long *now_ms) {
    if (given) {
        *now_ms = *given;
        return true;
    }
    result r = one(c, "SELECT bv_now_ms()");
    if (!r.found()) return false;
    *now_ms = r.integer(0);
    return true;
}

long long store_signin_wait(store *db, const std::string &address, const std::string &member) {
    return signin_wait(db, address, member, nullptr);
}

long long store_signin_wait(store *db, const std::string &address, const std::string &member,
                            long long now_ms) {
    return signin_wait(db, address, member, &now_ms);
}

void store_signin_failed(store *db, const std::string &address, const std::string &member) {
    signin_failed(db, address, member, nullptr);
}

void store_signin_failed(store *db, const std::string &address, const std::string &member,
                         long long now_ms) {
    signin_failed(db, address, member, &now_ms);
}

void store_signin_passed(store *db, const std::string &address, const std::string &member) {
    signin_passed(db, address, member, nullptr);
}

void store_signin_passed(store *db, const std::string &address, const std::string &member,
                         long long now_ms) {
    signin_passed(db, address, member, &now_ms);
}
