// Dial-up lines in the store: address pool, traffic and ad accounting, time counted down.
#include <cstdio>

#include "bv_deploy.h"
#include "credentials.h"
#include "store.h"
#include "store_internal.h"

namespace {

// Addresses 10.50.0.2 to 10.50.255.254; the index is the host part.
const long long POOL_FIRST = 2;
const long long POOL_LAST = 65534;
// Time charged for one interval is capped, so a line left open by a client that vanished
// costs at most this much when it is finally closed.
const long long MAX_CHARGE_SECONDS = 300;
// Ten hours. A refill sets the balance to this value; it is not added to what is left.
const long long DEMO_SECONDS = 36000;
const long long DEMO_REFILL_BELOW = 3600;

std::string pool_address(long long index) {
    char text[32];
    std::snprintf(text, sizeof text, "10.50.%lld.%lld", index >> 8, index & 255);
    return text;
}

// Caller holds the lock and a transaction: charges and closes the member's open lines.
bool close_member_lines(store *db, const std::string &member, long long now) {
    // The charge has to run before the lines are closed, because its sum covers active lines only;
    // in the other order it would find none and charge nothing.
    statement charge;
    // Each line is capped on its own: last beats 40 and 900 seconds ago cost 40 + 300 = 340
    // seconds. COALESCE covers a member with no open line, where SUM is NULL and would turn the
    // whole balance into NULL.
    if (!prepare(db,
                 "UPDATE members SET remaining_seconds = MAX(0, remaining_seconds - COALESCE(("
                 "SELECT SUM(MIN(MAX(?2 - last_beat_at, 0), ?3)) FROM sessions"
                 " WHERE member_id = ?1 AND active = 1), 0)) WHERE id = ?1",
                 &charge))
        return false;
    bind_text(&charge, 1, member);
    bind_integer(&charge, 2, now);
    bind_integer(&charge, 3, MAX_CHARGE_SECONDS);
    if (step(&charge) != SQLITE_DONE) return false;
    // The same time that ended the charge becomes ended_at, so no second is lost between the two
    // statements.
    statement close;
    if (!prepare(
            db, "UPDATE sessions SET active = 0, ended_at = ?2 WHERE member_id = ?1 AND active = 1",
            &close))
        return false;
    bind_text(&close, 1, member);
    bind_integer(&close, 2, now);
    return step(&close) == SQLITE_DONE;
}

// False means either no such member or a failed read. The caller decides which by its place:
// store_dial takes its first read as not_found and its second as failed.
bool read_remaining(store *db, const std::string &member, long long *remaining) {
    statement st;
    if (!prepare(db, "SELECT remaining_seconds FROM members WHERE id = ?1", &st)) return false;
    bind_text(&st, 1, member);
    if (step(&st) != SQLITE_ROW) return false;
    *remaining = column_integer(&st, 0);
    return true;
}

// The balance stops at 0: with 10 seconds left, a charge of 30 leaves 0. An unknown member changes
// no row and still gives true, so the callers' read_remaining is what notices it.
bool charge(store *db, const std::string &member, long long seconds) {
    statement st;
    if (!prepare(
            db,
            "UPDATE members SET remaining_seconds = MAX(0, remaining_seconds - ?2) WHERE id = ?1",
            &st))
        return false;
    bind_text(&st, 1, member);
    bind_integer(&st, 2, seconds);
    return step(&st) == SQLITE_DONE;
}

// The same rule as MIN(MAX(...)) in close_member_lines, so change both together. From 100 to 130
// is 30, from 100 to 900 is capped at 300, and a clock set back, 200 to 150, gives 0.
long long elapsed_since(long long then, long long now) {
    long long elapsed = now - then;
    if (elapsed < 0) return 0;
    return elapsed > MAX_CHARGE_SECONDS ? MAX_CHARGE_SECONDS : elapsed;
}

// Caller holds the lock: the line of this member, whether it is open and when it last beat.
bool find_line(store *db, const char *member, const char *session_id, bool *active,
               long long *last_beat) {
    statement st;
    // Both ids must match, so a line that belongs to another member looks the same as one that
    // does not exist.
    if (!prepare(db, "SELECT active, last_beat_at FROM sessions WHERE id = ?1 AND member_id = ?2",
                 &st))
        return false;
    bind_text(&st, 1, session_id);
    bind_text(&st, 2, member);
    if (step(&st) != SQLITE_ROW) return false;
    *active = column_integer(&st, 0) != 0;
    *last_beat = column_integer(&st, 1);
    return true;
}

// Caller holds the lock. The demo account is everyone's to try, so its time never runs out:
// below an hour it is filled up again.
bool top_up_demo(store *db, const std::string &member) {
    // Other members pass through as a success, which lets store_dial call this without checking
    // who is dialling.
    if (member != BV_DEMO_MEMBER_ID) return true;
    statement st;
    // The threshold sits in the UPDATE itself: 3599 seconds become 36000, while exactly 3600 are
    // left alone.
    if (!prepare(
            db,
            "UPDATE members SET remaining_seconds = ?2 WHERE id = ?1 AND remaining_seconds < ?3",
            &st))
        return false;
    bind_text(&st, 1, member);
    bind_integer(&st, 2, DEMO_SECONDS);
    bind_integer(&st, 3, DEMO_REFILL_BELOW);
    return step(&st) == SQLITE_DONE;
}

}  // namespace

store_result store_dial(store *db, const char *member_id, dial_row *row) {
    std::lock_guard<std::mutex> guard(db->lock);
    transaction tx(db);
    // One reading of the clock serves the closing of old lines and the start of the new one.
    long long now = now_seconds();
    long long remaining = 0;
    if (!tx.open) return store_result::failed;
    // This read only tells an unknown member apart; its value is replaced after the refill and the
    // charge below.
    if (!read_remaining(db, member_id, &remaining)) return store_result::not_found;
    if (!top_up_demo(db, member_id)) return store_result::failed;
    // Dialling again replaces the member's open lines. Closing them costs time, so the balance is
    // read afresh before it is judged.
    if (!close_member_lines(db, member_id, now) || !read_remaining(db, member_id, &remaining))
        return store_result::failed;
    row->remaining_seconds = remaining;
    // A refusal still commits, to keep the charge and the closed lines. The row already holds the
    // balance, so the caller can report it.
    if (remaining <= 0) return tx.commit() ? store_result::refused : store_result::failed;
    // Picks the lowest free index: the first one if unused, otherwise the smallest used index
    // whose successor is free. With 2, 3 and 5 in use the candidates are 4 and 6, so 4 is taken.
    statement free_line;
    if (!prepare(
            db,
            "SELECT CASE WHEN NOT EXISTS(SELECT 1 FROM sessions WHERE active = 1 AND ip_index = ?1)"
            " THEN ?1 ELSE (SELECT MIN(s.ip_index + 1) FROM sessions s WHERE s.active = 1"
            " AND s.ip_index + 1 <= ?2 AND NOT EXISTS(SELECT 1 FROM sessions t"
            " WHERE t.active = 1 AND t.ip_index = s.ip_index + 1)) END",
            &free_line))
        return store_result::failed;
    bind_integer(&free_line, 1, POOL_FIRST);
    bind_integer(&free_line, 2, POOL_LAST);
    if (step(&free_line) != SQLITE_ROW) return store_result::failed;
    // With no free successor up to POOL_LAST, MIN yields NULL. It must be told apart here, since
    // SQLite reads NULL as 0 when asked for an integer.
    if (sqlite3_column_type(free_line.handle, 0) == SQLITE_NULL) return store_result::full;
    long long index = column_integer(&free_line, 0);
    free_line.finish();  // no read left open through the COMMIT
    char session_id[SESSION_ID_MAX];
    session_id_new(session_id, sizeof session_id);
    statement insert;
    if (!prepare(
            db,
            "INSERT INTO sessions(id, member_id, pop_number, modem_model, baud_rate, transport,"
            " ip_index, active, started_at, last_beat_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, "
            "?8, ?8)",
            &insert))
        return store_result::failed;
    bind_text(&insert, 1, session_id);
    bind_text(&insert, 2, member_id);
    bind_text(&insert, 3, row->pop_number);
    bind_text(&insert, 4, row->modem_model);
    bind_integer(&insert, 5, row->baud_rate);
    bind_text(&insert, 6, row->transport);
    bind_integer(&insert, 7, index);
    // Used for both started_at and last_beat_at, so the first heartbeat charges from the moment of
    // dialling.
    bind_integer(&insert, 8, now);
    if (step(&insert) != SQLITE_DONE || !tx.commit()) return store_result::failed;
    // Filled in only after the commit, so a failed dial hands out neither a session nor an
    // address.
    row->session_id = session_id;
    row->assigned_ip = pool_address(index);
    return store_result::ok;
}

store_result store_heartbeat(store *db, const char *member_id, const char *session_id, long long rx,
                             long long tx_bytes, long long ads, long long *remaining) {
    // The traffic and ad figures are increments since the previous beat, not running totals.
    std::lock_guard<std::mutex> guard(db->lock);
    transaction tx(db);
    bool active = false;
    long long last_beat = 0;
    long long now = now_seconds();
    if (!tx.open) return store_result::failed;
    // The old beat time must be read before the UPDATE overwrites it, because the charge is the
    // gap between the two: last beat at 1000 and now 1060 cost 60 seconds.
    if (!find_line(db, member_id, session_id, &active, &last_beat)) return store_result::not_found;
    // A line already closed, for instance by a newer dial of the same member, gets no more traffic
    // and costs nothing.
    if (!active) return store_result::refused;
    statement add;
    if (!prepare(
            db,
            "UPDATE sessions SET rx_bytes = rx_bytes + ?2, tx_bytes = tx_bytes + ?3,"
            " ad_impressions = ad_impressions + ?4, heartbeats = heartbeats + 1, last_beat_at = ?5"
            " WHERE id = ?1",
            &add))
        return store_result::failed;
    bind_text(&add, 1, session_id);
    bind_integer(&add, 2, rx);
    bind_integer(&add, 3, tx_bytes);
    bind_integer(&add, 4, ads);
    bind_integer(&add, 5, now);
    // The chain stops at the first failure, so the commit is reached only when counters, charge
    // and balance all went through.
    if (step(&add) != SQLITE_DONE || !charge(db, member_id, elapsed_since(last_beat, now)) ||
        !read_remaining(db, member_id, remaining) || !tx.commit())
        return store_result::failed;
    return store_result::ok;
}

store_result store_hangup(store *db, const char *member_id, const char *session_id,
                          long long *remaining) {
    std::lock_guard<std::mutex> guard(db->lock);
    transaction tx(db);
    bool active = false;
    long long last_beat = 0;
    long long now = now_seconds();
    if (!tx.open) return store_result::failed;
    if (!find_line(db, member_id, session_id, &active, &last_beat)) return store_result::not_found;
    // Hanging up twice is harmless: a closed line is not charged again, and the call still reports
    // the balance with ok.
    if (active) {
        statement close;
        if (!prepare(db, "UPDATE sessions SET active = 0, ended_at = ?2 WHERE id = ?1", &close))
            return store_result::failed;
        bind_text(&close, 1, session_id);
        bind_integer(&close, 2, now);
        if (step(&close) != SQLITE_DONE || !charge(db, member_id, elapsed_since(last_beat, now)))
            return store_result::failed;
    }
    if (!read_remaining(db, member_id, remaining) || !tx.commit()) return store_result::failed;
    return store_result::ok;
}

bool store_session_totals(store *db, const char *session_id, session_totals *out) {
    // A single SELECT gives a consistent row, so the lock is enough without a transaction. Closed
    // lines are found too, with active false.
    std::lock_guard<std::mutex> guard(db->lock);
    statement st;
    if (!prepare(db,
                 "SELECT rx_bytes, tx_bytes, ad_impressions, heartbeats, active FROM sessions "
                 "WHERE id = ?1",
                 &st))
        return false;
    bind_text(&st, 1, session_id);
    if (step(&st) != SQLITE_ROW) return false;
    out->rx_bytes = column_integer(&st, 0);
    out->tx_bytes = column_integer(&st, 1);
    out->ad_impressions = column_integer(&st, 2);
    out->heartbeats = column_integer(&st, 3);
    out->active = column_integer(&st, 4) != 0;
    return true;
}
