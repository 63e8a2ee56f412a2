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
// Ten hours. top_up_demo() sets the balance to this figure, it does not add it.
const long long DEMO_SECONDS = 36000;
const long long DEMO_REFILL_BELOW = 3600;

// line_address() in portal.cpp turns the stored index into text the same way, so the two must
// change together.
std::string pool_address(long long index) {
    char text[32];
    // Index 258 is 1 * 256 + 2 and gives 10.50.1.2.
    std::snprintf(text, sizeof text, "10.50.%lld.%lld", index >> 8, index & 255);
    return text;
}

// Inside a transaction: charges and closes the member's open lines.
bool close_member_lines(conn *c, const std::string &member, long long now) {
    // The charge has to come before the close: it sums over lines with active = 1, and once they
    // are closed it would find none and charge nothing.
    statement charge;
    // Each line is capped by itself before the sum. At now = 1000, lines last heard at 940 and 500
    // cost 60 and 300, together 360; a balance of 200 then stops at 0. With no open line the SUM
    // is null, and COALESCE makes it 0 so that the balance does not become null.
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

// The member's time left and, when now is wanted, the one clock's time in seconds.
bool read_remaining(conn *c, const std::string &member, long long *remaining,
                    long long *now = nullptr) {
    statement st;
    // The clock is in milliseconds and the division is between integers, so part of a second is
    // dropped: 1,999 ms reads as 1.
    if (!prepare(c, "SELECT remaining_seconds, bv_now_ms() / 1000 FROM members WHERE id = ?1", &st))
        return false;
    bind_text(&st, 1, member);
    // A missing member and a failed read both give false; the callers decide which of the two to
    // report.
    if (step(&st) != DB_ROW) return false;
    *remaining = column_integer(&st, 0);
    if (now) *now = column_integer(&st, 1);
    return true;
}

// Takes seconds already capped by elapsed_since() and stops the balance at 0. close_member_lines()
// does not use it, because it charges several lines in one statement.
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

// From 1000 to 1045 gives 45, from 1000 to 2000 gives 300, and from 1000 back to 990 gives 0, so a
// clock that steps back does not add time to the balance. The SQL in change_line_at_once() and
// bv_heartbeat holds the same rule as least(greatest(...)).
long long elapsed_since(long long then, long long now) {
    long long elapsed = now - then;
    if (elapsed < 0) return 0;
    return elapsed > MAX_CHARGE_SECONDS ? MAX_CHARGE_SECONDS : elapsed;
}

// Inside a transaction: the line of this member, whether it is open and when it last beat, and
// the one clock's time in seconds.
int find_line(conn *c, const char *member, const char *session_id, bool *active,
              long long *last_beat, long long *now) {
    statement st;
    // The member is part of the match, so another member's line looks the same as one that does
    // not exist.
    if (!prepare(c,
                 "SELECT active, last_beat_at, bv_now_ms() / 1000 FROM sessions"
                 " WHERE id = ?1 AND member_id = ?2",
                 &st))
        return DB_ERROR;
    bind_text(&st, 1, session_id);
    bind_text(&st, 2, member);
    int rc = step(&st);
    // DB_DONE (no such line) and an error are passed on as they are, and the three outputs are
    // then left unset.
    if (rc != DB_ROW) return rc;
    *active = column_integer(&st, 0) != 0;
    *last_beat = column_integer(&st, 1);
    *now = column_integer(&st, 2);
    return DB_ROW;
}

// Inside a transaction. The demo account is everyone's to try, so its time never runs out:
// below an hour it is filled up again.
bool top_up_demo(conn *c, const std::string &member) {
    if (member != BV_DEMO_MEMBER_ID) return true;
    statement st;
    // The test sits in the UPDATE itself: 3,599 seconds left become 36,000, while 3,600 match no
    // row and stay, which also counts as success.
    if (!prepare(
            c, "UPDATE members SET remaining_seconds = ?2 WHERE id = ?1 AND remaining_seconds < ?3",
            &st))
        return false;
    bind_text(&st, 1, member);
    bind_integer(&st, 2, DEMO_SECONDS);
    bind_integer(&st, 3, DEMO_REFILL_BELOW);
    return step(&st) == DB_DONE;
}

// Inside a transaction: a dial loop on the demo account leaves no more than kept of its
// ended lines behind, however fast it goes.
bool drop_old_demo_lines(conn *c, const std::string &member, int kept) {
    if (member != BV_DEMO_MEMBER_ID) return true;
    statement st;
    // With five ended lines and kept at 3, the two that ended first are deleted. The ID settles
    // the order of lines that ended in the same second, and open lines are left out of both the
    // count and the delete.
    if (!prepare(c,
                 "DELETE FROM sessions WHERE member_id = ?1 AND active = 0 AND id NOT IN("
                 "SELECT id FROM sessions WHERE member_id = ?1 AND active = 0"
                 " ORDER BY ended_at DESC, id DESC LIMIT ?2)",
                 &st))
        return false;
    bind_text(&st, 1, member);
    bind_integer(&st, 2, kept);
    return step(&st) == DB_DONE;
}

}  // namespace

// The caller fills in the number, modem, speed and transport of row; the time left, session ID and
// address are written here. Open lines of the member are closed before a new one is made, so a
// member who dials again after a crash is not held up by the old line.
store_result store_dial(store *db, const char *member_id, dial_row *row) {
    const turns order = {member_id, true};
    return run_transaction(
        db,
        [&](conn *c) {
            long long now = 0;
            long long remaining = 0;
            // This first read is for the clock and to find out whether the member exists; its
            // balance is read again below. The same now ends the old lines and starts the new one,
            // so no second falls between them or counts for both.
            if (!read_remaining(c, member_id, &remaining, &now)) return store_result::not_found;
            // Filled up before the old lines are charged, so the demo account is not refused over
            // what they cost: 3,000 seconds left become 36,000, and one line silent for long then
            // takes off 300.
            if (!top_up_demo(c, member_id)) return store_result::failed;
            // The charge can use up the balance, so the test below needs the figure read after it.
            if (!close_member_lines(c, member_id, now) || !read_remaining(c, member_id, &remaining))
                return store_result::failed;
            // Set before the refusal, so the caller can show the time left with either answer.
            row->remaining_seconds = remaining;
            if (remaining <= 0) return store_result::refused;
            // The lowest free address: the pool's first, or the first past an address in use. Dials
            // take turns; should two still pick the same, the unique index stops the second.
            statement free_line;
            // With 2, 3 and 5 in use the first address is taken, the candidates are 4 and 6, and 4
            // is picked. If 2 is free it is picked at once. Closed lines do not count, so the
            // address this member has just given up is free again.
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
            // MIN over no candidates is null: every address up to POOL_LAST is in use.
            if (column_null(&free_line, 0)) return store_result::full;
            long long index = column_integer(&free_line, 0);
            free_line.finish();  // no read left open through the COMMIT
            char session_id[SESSION_ID_MAX];
            session_id_new(session_id, sizeof session_id);
            statement insert;
            // ?8 fills started_at and last_beat_at, so the first heartbeat is charged from the
            // moment of the dial. The traffic, ad and heartbeat columns start from their default
            // of 0.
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
            // Runs after the old line was closed, so that line is among the ended ones counted.
            // The new line is active and cannot be deleted by it.
            if (!drop_old_demo_lines(c, member_id, db->limits.demo_lines_kept))
                return store_result::failed;
            // Reached only when each step before has worked, so a refused or failed dial hands out
            // neither ID nor address.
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
    // Without the member's turn, two requests could both read a last beat of 1000 and both charge
    // the same interval.
    const turns order = {member_id, false};
    return run_transaction(
        db,
        [&](conn *c) {
            bool active = false;
            long long last_beat = 0, now = 0;
            int found = find_line(c, member_id, session_id, &active, &last_beat, &now);
            if (found != DB_ROW)
                return found == DB_DONE ? store_result::not_found : store_result::failed;
            // Refused before anything is written, and remaining keeps the caller's value.
            if (!active && must_be_open) return store_result::refused;
            // last_beat was read before change() ran, so a change that moves last_beat_at does not
            // shorten the charge. For a line already closed both calls are skipped: nothing is
            // written or charged and only the balance is read.
            if (active && (!change(c, now) || !charge(c, member_id, elapsed_since(last_beat, now))))
                return store_result::failed;
            return read_remaining(c, member_id, remaining) ? store_result::ok
                                                           : store_result::failed;
        },
        &order);
}

// The same on PostgreSQL as one statement (the change, the charge and the time left read back
// by the one clock), so the whole of it is one round trip with the BEGIN and one for the
// COMMIT. ?1 the line, ?2 the member, ?3 the cap on one charge; change_sql sets the line's
// columns from line.now and the parameters from ?4 on (bind adds them).
template <typename Bind>
store_result change_line_at_once(store *db, const char *member_id, const char *session_id,
                                 bool must_be_open, long long *remaining, const char *change_sql,
                                 Bind bind) {
    const turns order = {member_id, false};
    // PostgreSQL runs the parts of one WITH statement on the same snapshot. So the charge sees the
    // last beat from before the change, and the final SELECT cannot see the new balance in members
    // and takes it from what charged returns. For a closed line charged is empty and members gives
    // the balance. The update in changed runs even though nothing reads from it.
    const std::string sql =
        std::string(
            "WITH line AS (SELECT id, active, last_beat_at, bv_now_ms() / 1000 AS now"
            " FROM sessions WHERE id = ?1 AND member_id = ?2),"
            " changed AS (UPDATE sessions SET ") +
        change_sql +
        " FROM line WHERE sessions.id = line.id AND line.active = 1 RETURNING 1),"
        " charged AS (UPDATE members SET remaining_seconds = greatest(0, remaining_seconds -"
        " least(greatest(line.now - line.last_beat_at, 0), ?3)) FROM line"
        " WHERE members.id = ?2 AND line.active = 1 RETURNING members.remaining_seconds)"
        " SELECT line.active, COALESCE((SELECT remaining_seconds FROM charged),"
        " (SELECT remaining_seconds FROM members WHERE id = ?2)) FROM line";
    // change_sql becomes part of the statement's text, so it has to be fixed SQL; values of a
    // request go in through bind.
    return run_transaction(
        db,
        [&](conn *c) {
            statement st;
            if (!prepare(c, sql.c_str(), &st)) return store_result::failed;
            bind_text(&st, 1, session_id);
            bind_text(&st, 2, member_id);
            bind_integer(&st, 3, MAX_CHARGE_SECONDS);
            bind(&st);
            int rc = step(&st);
            // The final SELECT reads from line, so no row means that this member has no such line.
            if (rc == DB_DONE) return store_result::not_found;
            if (rc != DB_ROW) return store_result::failed;
            // line.active is the value from before the change, so a hang-up that closes the line
            // still reads 1 here. Where it is 0 both updates matched nothing, and the refusal
            // leaves the data as it was.
            if (column_integer(&st, 0) == 0 && must_be_open) return store_result::refused;
            *remaining = column_integer(&st, 1);
            return store_result::ok;
        },
        &order);
}

}  // namespace

store_result store_heartbeat(store *db, const char *member_id, const char *session_id, long long rx,
                             long long tx_bytes, long long ads, long long *remaining) {
    // Both branches have the same effect and the same results, so a column added to one must be
    // added to the other.
    if (server_functions(db))
        return change_line_at_once(
            db, member_id, session_id, true, remaining,
            "rx_bytes = rx_bytes + ?4, tx_bytes = tx_bytes + ?5,"
            " ad_impressions = ad_impressions + ?6, heartbeats = heartbeats + 1,"
            " last_beat_at = line.now",
            [&](statement *st) {
                bind_integer(st, 4, rx);
                bind_integer(st, 5, tx_bytes);
                bind_integer(st, 6, ads);
            });
    // The beat is stored with the same now that the charge uses, so the next interval starts where
    // this one ended: beats at 1000, 1060 and 1100 charge 60 and then 40.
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

store_result store_heartbeat_by_token(store *db, const char *token, std::string *member,
                                      const char *session_id, long long rx, long long tx_bytes,
                                      long long ads, long long *remaining) {
    // Cleared before anything can fail, so a name left from an earlier call is not taken for the
    // owner of this token.
    member->clear();
    // Without the server's functions this takes two steps: the token is looked up first, then the
    // beat runs as its own transaction in the member's turn.
    if (!server_functions(db)) {
        if (!store_token_member(db, token, member)) {
            member->clear();
            return store_result::not_found;
        }
        return store_heartbeat(db, member->c_str(), session_id, rx, tx_bytes, ads, remaining);
    }
    // An empty token is answered without a trip to the database.
    if (!token[0]) return store_result::not_found;
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(token, digest);
    // Read committed with no turn named: the function takes the member's turn itself, once the
    // token has told it who the member is.
    const turns order = {nullptr, false};
    return run_transaction(
        db,
        [&](conn *c) {
            member->clear();
            statement st;
            // The digest and the token lifetime, ?1 and ?2, are left to prepare_token_call(),
            // which is why the binding below starts at 3.
            if (!prepare_token_call(c, "SELECT * FROM bv_heartbeat(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                                    digest, &st))
                return store_result::failed;
            bind_text(&st, 3, session_id);
            bind_integer(&st, 4, rx);
            bind_integer(&st, 5, tx_bytes);
            bind_integer(&st, 6, ads);
            // The function has no cap of its own, so the limit on one charge stays defined in this
            // file.
            bind_integer(&st, 7, MAX_CHARGE_SECONDS);
            int rc = step(&st);
            if (rc == DB_DONE) return store_result::not_found;  // no member: the token
            if (rc != DB_ROW) return store_result::failed;
            *member = column_text(&st, 0);
            // The token was good but the line is not this member's. member stays filled, and that
            // is how a caller can tell this not_found from the one for a bad token.
            if (column_null(&st, 1)) return store_result::not_found;
            // The line is closed. The function changed nothing, and remaining keeps the caller's
            // value.
            if (column_integer(&st, 1) == 0) return store_result::refused;
            *remaining = column_integer(&st, 2);
            return store_result::ok;
        },
        &order);
}

store_result store_hangup(store *db, const char *member_id, const char *session_id,
                          long long *remaining) {
    // A second hang-up finds the line closed and is fine.
    if (server_functions(db))
        return change_line_at_once(db, member_id, session_id, false, remaining,
                                   "active = 0, ended_at = line.now", [](statement *) {});
    // The time since the last beat is charged here too: last heard at 1000 and hung up at 1040
    // costs 40 seconds. On a second hang-up the lambda is not called, so the first ended_at stands
    // and nothing more is charged.
    return change_line(db, member_id, session_id, false, remaining, [&](conn *c, long long now) {
        statement close;
        // The ID alone is enough here, since find_line() has already matched the line to the
        // member.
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
               // An unknown line and a failed read both come back as false, with out untouched.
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
    // Stays 0 when the count cannot be read, so 0 does not prove that no line is open.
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

namespace {

// The folded figures of ended lines, added to the member's totals row (the demo account's go
// uncounted: its lines are everyone's).
const char *const FOLD_SQL =
    "INSERT INTO member_totals(member_id, sessions, seconds, rx_bytes, tx_bytes, ad_impressions,"
    " heartbeats) SELECT member_id, COUNT(*), SUM(greatest(ended_at - started_at, 0)),"
    " SUM(rx_bytes), SUM(tx_bytes), SUM(ad_impressions), SUM(heartbeats) FROM sessions"
    " WHERE active = 0 AND ended_at < ?1 AND member_id <> ?2"
    " GROUP BY member_id ON CONFLICT(member_id) DO UPDATE SET"
    " sessions = member_totals.sessions + excluded.sessions,"
    " seconds = member_totals.seconds + excluded.seconds,"
    " rx_bytes = member_totals.rx_bytes + excluded.rx_bytes,"
    " tx_bytes = member_totals.tx_bytes + excluded.tx_bytes,"
    " ad_impressions = member_totals.ad_impressions + excluded.ad_impressions,"
    " heartbeats = member_totals.heartbeats + excluded.heartbeats";
// ?1 must be the cut that FOLD_SQL was given, or lines would go without being added to the totals.
// The demo account's lines go at ?1 or at its own cut ?3, whichever is reached first, and are not
// folded.
const char *const PRUNE_SQL =
    "DELETE FROM sessions WHERE active = 0 AND (ended_at < ?1 OR (member_id = ?2 AND"
    " ended_at < ?3))";

// The integers take ?1 to ?count in order, and the text, if there is one, takes the place named by
// text_at.
bool run_bound(conn *c, const char *sql, const long long *values, int count,
               const char *text = nullptr, int text_at = 0) {
    statement st;
    if (!prepare(c, sql, &st)) return false;
    for (int i = 0; i < count; ++i) bind_integer(&st, i + 1, values[i]);
    // The text is bound after the integers because it may take the place of one: PRUNE_SQL gets 0
    // for ?2 in the loop and the demo ID here. In the other order the 0 would stand.
    if (text) bind_text(&st, text_at, text);
    int rc = step(&st);
    return rc == DB_DONE || rc == DB_ROW;
}

// Whether this instance has the sweep's turn (another one sweeping: skip).
bool sweep_turn(conn *c, bool *mine) {
    *mine = true;
    // A database that is not shared has no other instance to wait for, so the turn is granted
    // without asking.
    if (!sql_traits_of(c->owner).shared) return true;
    statement st;
    // The try form answers at once instead of waiting, and the lock ends with the transaction, so
    // there is nothing to release on any path.
    if (!prepare(c, "SELECT pg_try_advisory_xact_lock(?1)", &st)) return false;
    bind_integer(&st, 1, TURN_HOUSEKEEPING);
    if (step(&st) != DB_ROW) return false;
    *mine = column_text(&st, 0) == "t" || column_integer(&st, 0) == 1;
    return true;
}

}  // namespace

bool store_housekeeping(store *db) {
    const store_limits &limits = db->limits;
    const turns row_locks = {nullptr, false};
    return run_transaction(
               db,
               [&](conn *c) {
                   bool mine = false;
                   if (!sweep_turn(c, &mine)) return store_result::failed;
                   // Another instance is sweeping, which counts as success: the work is being
                   // done.
                   if (!mine) return store_result::ok;
                   long long now = 0;
                   {
                       statement clock;
                       // The clock is read once and each cut is taken from it, so the fold and the
                       // prune see the same set of ended lines.
                       if (!prepare(c, "SELECT bv_now_ms() / 1000", &clock) ||
                           step(&clock) != DB_ROW)
                           return store_result::failed;
                       now = column_integer(&clock, 0);
                   }
                   // A line whose client went silent ends at its last beat: every beat has
                   // charged the time up to it, so nothing more is charged.
                   const long long silent[] = {now - limits.line_silence_seconds};
                   // The places follow PRUNE_SQL: the general cut, a 0 that the demo ID replaces,
                   // and the demo cut. FOLD_SQL uses only the first.
                   const long long cuts[] = {now - limits.session_retention_seconds, 0,
                                             now - limits.demo_retention_seconds};
                   // The reverse of the test in bv_heartbeat and bv_mail_list, which accept
                   // issued_at > now - lifetime, so a token is deleted only once those two would
                   // turn it down.
                   const long long expired[] = {now - token_lifetime_seconds()};
                   // window_ms is in milliseconds while now is in seconds: at now = 1000 the cut
                   // is 1,000,000 - 120,000 = 880,000. A row is used for one minute, so those
                   // removed are well past it.
                   const long long rate_gone[] = {now * 1000 - 2 * 60 * 1000};
                   // The order matters. Silent lines are closed first, and as they end at their
                   // last beat they may already be old enough to fold in this same sweep. The fold
                   // must come before the prune, which deletes the rows it adds up. The first
                   // failure stops the rest.
                   bool done =
                       run_bound(c,
                                 "UPDATE sessions SET active = 0, ended_at = last_beat_at"
                                 " WHERE active = 1 AND last_beat_at < ?1",
                                 silent, 1) &&
                       run_bound(c, FOLD_SQL, cuts, 1, BV_DEMO_MEMBER_ID, 2) &&
                       run_bound(c, PRUNE_SQL, cuts, 3, BV_DEMO_MEMBER_ID, 2) &&
                       run_bound(c, "DELETE FROM tokens WHERE issued_at <= ?1", expired, 1) &&
                       run_bound(c, "DELETE FROM send_rate WHERE window_ms < ?1", rate_gone, 1);
                   return done ? store_result::ok : store_result::failed;
               },
               &row_locks) == store_result::ok;
}

// Adds what was folded away to the ended lines still in the table. An open line is not counted
// until it has ended.
bool store_member_totals(store *db, const char *member_id, member_totals *out) {
    return run_plain(db, [&](conn *c) {
               statement st;
               // A totals row of 10 sessions and 3 ended lines still kept give 13. No line counts
               // twice, because housekeeping folds and deletes it in one transaction. UNION ALL is
               // needed since UNION would merge two lines with equal figures into one.
               if (!prepare(
                       c,
                       "SELECT COALESCE(SUM(n), 0), COALESCE(SUM(secs), 0), COALESCE(SUM(rx), 0),"
                       " COALESCE(SUM(tx), 0), COALESCE(SUM(ads), 0), COALESCE(SUM(beats), 0)"
                       " FROM (SELECT sessions AS n, seconds AS secs, rx_bytes AS rx,"
                       " tx_bytes AS tx, ad_impressions AS ads, heartbeats AS beats"
                       " FROM member_totals WHERE member_id = ?1 UNION ALL"
                       " SELECT 1, greatest(ended_at - started_at, 0), rx_bytes, tx_bytes,"
                       " ad_impressions, heartbeats FROM sessions"
                       " WHERE member_id = ?1 AND active = 0) AS parts",
                       &st))
                   return store_result::failed;
               bind_text(&st, 1, member_id);
               // A sum without GROUP BY gives one row even over nothing, so a member without ended
               // lines gets zeros and true, and a missing row is a failure.
               if (step(&st) != DB_ROW) return store_result::failed;
               out->sessions = column_integer(&st, 0);
               out->seconds = column_integer(&st, 1);
               out->rx_bytes = column_integer(&st, 2);
               out->tx_bytes = column_integer(&st, 3);
               out->ad_impressions = column_integer(&st, 4);
               out->heartbeats = column_integer(&st, 5);
               return store_result::ok;
           }) == store_result::ok;
}
