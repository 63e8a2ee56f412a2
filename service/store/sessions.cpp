// Dial-up lines in the store: address pool, traffic and ad accounting, time counted down.
#include <cstdio>

#include "bv_deploy.h"
#include "base/credentials.h"
#include "store/handle.h"

namespace {

// Addresses 10.50.0.2 to 10.50.255.254; the index is the host part.
const long long POOL_FIRST = 2;
const long long POOL_LAST = 65534;
// Time charged for one interval is capped, so a line left open by a client that vanished
// costs at most this much when it is finally closed.
const long long MAX_CHARGE_SECONDS = 300;
const long long DEMO_SECONDS = 36000;
const long long DEMO_REFILL_BELOW = 3600;

std::string pool_address(long long index) {
    char text[32];
    std::snprintf(text, sizeof text, "10.50.%lld.%lld", index >> 8, index & 255);
    return text;
}

// Inside a transaction: charges and closes the member's open lines.
bool close_member_lines(conn *c, const std::string &member, long long now) {
    statement charge;
    if (!prepare(c,
                 "UPDATE members SET remaining_seconds = greatest(0, remaining_seconds - COALESCE(("
                 "SELECT SUM(least(greatest(?2 - last_beat_at, 0), ?3)) FROM sessions"
                 " WHERE member_id = ?1 AND active = 1), 0)) WHERE id = ?1",
                 &charge))
        return false;
    bind_text(&charge, 1, member);
    bind_integer(&charge, 2, now);
    bind_integer(&charge, 3, MAX_CHARGE_SECONDS);
    if (step(&charge) != DB_DONE) return false;
    statement close;
    if (!prepare(
            c, "UPDATE sessions SET active = 0, ended_at = ?2 WHERE member_id = ?1 AND active = 1",
            &close))
        return false;
    bind_text(&close, 1, member);
    bind_integer(&close, 2, now);
    return step(&close) == DB_DONE;
}

bool read_remaining(conn *c, const std::string &member, long long *remaining) {
    statement st;
    if (!prepare(c, "SELECT remaining_seconds FROM members WHERE id = ?1", &st)) return false;
    bind_text(&st, 1, member);
    if (step(&st) != DB_ROW) return false;
    *remaining = column_integer(&st, 0);
    return true;
}

bool charge(conn *c, const std::string &member, long long seconds) {
    statement st;
    if (!prepare(c,
                 "UPDATE members SET remaining_seconds = greatest(0, remaining_seconds - ?2) WHERE "
                 "id = ?1",
                 &st))
        return false;
    bind_text(&st, 1, member);
    bind_integer(&st, 2, seconds);
    return step(&st) == DB_DONE;
}

long long elapsed_since(long long then, long long now) {
    long long elapsed = now - then;
    if (elapsed < 0) return 0;
    return elapsed > MAX_CHARGE_SECONDS ? MAX_CHARGE_SECONDS : elapsed;
}

// Inside a transaction: the line of this member, whether it is open and when it last beat.
int find_line(conn *c, const char *member, const char *session_id, bool *active,
              long long *last_beat) {
    statement st;
    if (!prepare(c, "SELECT active, last_beat_at FROM sessions WHERE id = ?1 AND member_id = ?2",
                 &st))
        return DB_ERROR;
    bind_text(&st, 1, session_id);
    bind_text(&st, 2, member);
    int rc = step(&st);
    if (rc != DB_ROW) return rc;
    *active = column_integer(&st, 0) != 0;
    *last_beat = column_integer(&st, 1);
    return DB_ROW;
}

// Inside a transaction. The demo account is everyone's to try, so its time never runs out:
// below an hour it is filled up again.
bool top_up_demo(conn *c, const std::string &member) {
    if (member != BV_DEMO_MEMBER_ID) return true;
    statement st;
    if (!prepare(
            c, "UPDATE members SET remaining_seconds = ?2 WHERE id = ?1 AND remaining_seconds < ?3",
            &st))
        return false;
    bind_text(&st, 1, member);
    bind_integer(&st, 2, DEMO_SECONDS);
    bind_integer(&st, 3, DEMO_REFILL_BELOW);
    return step(&st) == DB_DONE;
}

}  // namespace

store_result store_dial(store *db, const char *member_id, dial_row *row) {
    const turns order = {member_id, true};
    return run_transaction(
        db,
        [&](conn *c) {
            long long now = wall_seconds();
            long long remaining = 0;
            if (!read_remaining(c, member_id, &remaining)) return store_result::not_found;
            if (!top_up_demo(c, member_id)) return store_result::failed;
            if (!close_member_lines(c, member_id, now) || !read_remaining(c, member_id, &remaining))
                return store_result::failed;
            row->remaining_seconds = remaining;
            if (remaining <= 0) return store_result::refused;
            // The lowest free address: the pool's first, or the first past an address in use. Dials
            // take turns; should two still pick the same, the unique index stops the second.
            statement free_line;
            if (!prepare(c,
                         "SELECT CASE WHEN NOT EXISTS(SELECT 1 FROM sessions WHERE active = 1 AND"
                         " ip_index = ?1) THEN ?1 ELSE (SELECT MIN(s.ip_index + 1) FROM sessions s"
                         " WHERE s.active = 1 AND s.ip_index + 1 <= ?2 AND NOT EXISTS(SELECT 1 FROM"
                         " sessions t WHERE t.active = 1 AND t.ip_index = s.ip_index + 1)) END",
                         &free_line))
                return store_result::failed;
            bind_integer(&free_line, 1, POOL_FIRST);
            bind_integer(&free_line, 2, POOL_LAST);
            if (step(&free_line) != DB_ROW) return store_result::failed;
            if (column_null(&free_line, 0)) return store_result::full;
            long long index = column_integer(&free_line, 0);
            free_line.finish();  // no read left open through the COMMIT
            char session_id[SESSION_ID_MAX];
            session_id_new(session_id, sizeof session_id);
            statement insert;
            if (!prepare(c,
                         "INSERT INTO sessions(id, member_id, pop_number, modem_model, baud_rate,"
                         " transport, ip_index, active, started_at, last_beat_at)"
                         " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?8)",
                         &insert))
                return store_result::failed;
            bind_text(&insert, 1, session_id);
            bind_text(&insert, 2, member_id);
            bind_text(&insert, 3, row->pop_number);
            bind_text(&insert, 4, row->modem_model);
            bind_integer(&insert, 5, row->baud_rate);
            bind_text(&insert, 6, row->transport);
            bind_integer(&insert, 7, index);
            bind_integer(&insert, 8, now);
            if (step(&insert) != DB_DONE) return store_result::failed;
            row->session_id = session_id;
            row->assigned_ip = pool_address(index);
            return store_result::ok;
        },
        &order);
}

namespace {

// One member's open line changed (change(conn *, long long now) writes to it), the time since
// its last beat charged, and the member's time left read back, in the member's turn. A line
// already closed is refused when must_be_open, else left as it is.
template <typename Change>
store_result change_line(store *db, const char *member_id, const char *session_id,
                         bool must_be_open, long long *remaining, Change change) {
    const turns order = {member_id, false};
    return run_transaction(
        db,
        [&](conn *c) {
            bool active = false;
            long long last_beat = 0;
            long long now = wall_seconds();
            int found = find_line(c, member_id, session_id, &active, &last_beat);
            if (found != DB_ROW)
                return found == DB_DONE ? store_result::not_found : store_result::failed;
            if (!active && must_be_open) return store_result::refused;
            if (active && (!change(c, now) || !charge(c, member_id, elapsed_since(last_beat, now))))
                return store_result::failed;
            return read_remaining(c, member_id, remaining) ? store_result::ok
                                                           : store_result::failed;
        },
        &order);
}

}  // namespace

store_result store_heartbeat(store *db, const char *member_id, const char *session_id, long long rx,
                             long long tx_bytes, long long ads, long long *remaining) {
    return change_line(db, member_id, session_id, true, remaining, [&](conn *c, long long now) {
        statement add;
        if (!prepare(c,
                     "UPDATE sessions SET rx_bytes = rx_bytes + ?2, tx_bytes = tx_bytes + ?3,"
                     " ad_impressions = ad_impressions + ?4, heartbeats = heartbeats + 1,"
                     " last_beat_at = ?5 WHERE id = ?1",
                     &add))
            return false;
        bind_text(&add, 1, session_id);
        bind_integer(&add, 2, rx);
        bind_integer(&add, 3, tx_bytes);
        bind_integer(&add, 4, ads);
        bind_integer(&add, 5, now);
        return step(&add) == DB_DONE;
    });
}

store_result store_hangup(store *db, const char *member_id, const char *session_id,
                          long long *remaining) {
    // A second hang-up finds the line closed and is fine.
    return change_line(db, member_id, session_id, false, remaining, [&](conn *c, long long now) {
        statement close;
        if (!prepare(c, "UPDATE sessions SET active = 0, ended_at = ?2 WHERE id = ?1", &close))
            return false;
        bind_text(&close, 1, session_id);
        bind_integer(&close, 2, now);
        return step(&close) == DB_DONE;
    });
}

bool store_session_totals(store *db, const char *session_id, session_totals *out) {
    return run_plain(db, [&](conn *c) {
               statement st;
               if (!prepare(c,
                            "SELECT rx_bytes, tx_bytes, ad_impressions, heartbeats, active"
                            " FROM sessions WHERE id = ?1",
                            &st))
                   return store_result::failed;
               bind_text(&st, 1, session_id);
               int rc = step(&st);
               if (rc == DB_DONE) return store_result::not_found;
               if (rc != DB_ROW) return store_result::failed;
               out->rx_bytes = column_integer(&st, 0);
               out->tx_bytes = column_integer(&st, 1);
               out->ad_impressions = column_integer(&st, 2);
               out->heartbeats = column_integer(&st, 3);
               out->active = column_integer(&st, 4) != 0;
               return store_result::ok;
           }) == store_result::ok;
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
