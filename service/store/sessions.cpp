// Dial-up lines in the store: address pool, traffic and ad accounting, time counted down.
#include <cstdio>

#include "bv_deploy.h"
#include "base/credentials.h"
#include "store/handle.h"

namespace {

// Addresses 10.50.0.2 to 10.50.255.254; the index is the host part.
const long long POOL_FIRST = 2;
const long long POOL_LAST = 65534;
// Time charged for one interval is capped, so a client that went quiet for a while pays no more
// than this for the gap when it beats again.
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

}  // namespace

// One text for both databases (see store/handle.h).
const line_rule LINE_RULE = {
    .charge =
        "UPDATE members SET remaining_seconds = greatest(0, remaining_seconds - COALESCE(("
        "SELECT least(greatest(?3 - last_beat_at, 0), ?4) FROM sessions"
        " WHERE id = ?2 AND member_id = ?1 AND active = 1), 0)) WHERE id = ?1",
    .beat =
        "UPDATE sessions SET rx_bytes = rx_bytes + ?5, tx_bytes = tx_bytes + ?6,"
        " ad_impressions = ad_impressions + ?7, heartbeats = heartbeats + 1, last_beat_at = ?3"
        " WHERE id = ?2 AND member_id = ?1 AND active = 1",
    .close = "UPDATE sessions SET active = 0, ended_at = last_beat_at WHERE active = 1",
};

namespace {

// The closing rule for the open lines that which picks.
std::string close_lines_sql(const char *which) {
    return std::string(LINE_RULE.close) + " AND " + which;
}

}  // namespace

bool close_member_lines(conn *c, const char *member_id) {
    return exec(c, close_lines_sql("member_id = ?1").c_str(), member_id);
}

namespace {

// A dial closes the member's lines by the one rule, and notes itself (?2) on each.
std::string dial_closing_sql() {
    const std::string rule = LINE_RULE.close;
    const std::string head = "UPDATE sessions SET ";
    return head + "closed_by = ?2, " + rule.substr(head.size()) + " AND member_id = ?1";
}

}  // namespace

namespace {

// Inside a transaction. The demo account is everyone's to try, so its time never runs out:
// below an hour it is filled up again.
bool top_up_demo(conn *c, const std::string &member) {
    if (member != BV_DEMO_MEMBER_ID) return true;
    return exec(
        c, "UPDATE members SET remaining_seconds = ?2 WHERE id = ?1 AND remaining_seconds < ?3",
        member, DEMO_SECONDS, DEMO_REFILL_BELOW);
}

// Inside a transaction: a dial loop on the demo account leaves no more than kept of its
// ended lines behind, however fast it goes.
bool drop_old_demo_lines(conn *c, const std::string &member, int kept) {
    if (member != BV_DEMO_MEMBER_ID) return true;
    return exec(c,
                "DELETE FROM sessions WHERE member_id = ?1 AND active = 0 AND id NOT IN("
                "SELECT id FROM sessions WHERE member_id = ?1 AND active = 0"
                " ORDER BY ended_at DESC, id DESC LIMIT ?2)",
                member, kept);
}

const char *const REMAINING_SQL = "SELECT remaining_seconds FROM members WHERE id = ?1";
// The line of a beat or hang-up, in LINE_RULE's parameters.
const char *const ONE_LINE = "id = ?2 AND member_id = ?1";

// A beat's note: should it take though answered "try later", what it added comes off again.
work_note beat_note(const char *session_id, long long rx, long long tx, long long ads) {
    work_note note;
    note.kind = WORK_BEAT;
    note.detail = std::string(session_id) + " " + std::to_string(rx) + " " + std::to_string(tx) +
                  " " + std::to_string(ads);
    return note;
}

}  // namespace

store_result store_dial(store *db, const char *member_id, dial_row *row) {
    const turns order = {member_id, true};
    // Should its outcome stay unknown, the reconciler finds the line by the mark, and the lines
    // it closed by closed_by.
    work_note note;
    note.kind = WORK_DIAL;
    note.detail = member_id;
    return run_transaction(
        db,
        [&](conn *c) {
            result member =
                one(c, "SELECT bv_now_ms() / 1000 FROM members WHERE id = ?1", member_id);
            if (member.failed()) return store_result::failed;
            if (!member.found()) return store_result::not_found;
            const long long now = member.integer(0);
            member.finish();
            char session_id[SESSION_ID_MAX];
            session_id_new(session_id, sizeof session_id);
            if (!top_up_demo(c, member_id) ||
                !exec(c, dial_closing_sql().c_str(), member_id, session_id))
                return store_result::failed;
            result left = one(c, REMAINING_SQL, member_id);
            if (!left.found()) return store_result::failed;
            row->remaining_seconds = left.integer(0);
            left.finish();
            if (row->remaining_seconds <= 0) return store_result::refused;
            // The lowest free address: the pool's first, or the first past an address in use. Dials
            // take turns; should two still pick the same, the unique index stops the second.
            result free_line =
                one(c,
                    "SELECT CASE WHEN NOT EXISTS(SELECT 1 FROM sessions WHERE active = 1 AND"
                    " ip_index = ?1) THEN ?1 ELSE (SELECT MIN(s.ip_index + 1) FROM sessions s"
                    " WHERE s.active = 1 AND s.ip_index + 1 <= ?2 AND NOT EXISTS(SELECT 1 FROM"
                    " sessions t WHERE t.active = 1 AND t.ip_index = s.ip_index + 1)) END",
                    POOL_FIRST, POOL_LAST);
            if (!free_line.found()) return store_result::failed;
            if (free_line.null(0)) return store_result::full;
            const long long index = free_line.integer(0);
            free_line.finish();  // no read left open through the COMMIT
            if (!exec(c,
                      "INSERT INTO sessions(id, member_id, pop_number, modem_model, baud_rate,"
                      " transport, ip_index, active, started_at, last_beat_at, mark)"
                      " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 1, ?8, ?8, ?9)",
                      session_id, member_id, row->pop_number, row->modem_model, row->baud_rate,
                      row->transport, index, now, mark_arg{c}) ||
                !drop_old_demo_lines(c, member_id, db->limits.demo_lines_kept))
                return store_result::failed;
            row->session_id = session_id;
            row->assigned_ip = pool_address(index);
            return store_result::ok;
        },
        &order, &note);
}

bool store_undo_dial(store *db, const std::string &member_id, const unsigned char *mark) {
    const turns order = {member_id.c_str(), true};
    return run_transaction(
               db,
               [&](conn *c) {
                   // The line the member was never told of ends where it began: uncharged.
                   result line = one(c,
                                     "UPDATE sessions SET active = 0, ended_at = started_at"
                                     " WHERE mark = ?1 AND member_id = ?2 AND active = 1"
                                     " RETURNING id",
                                     blob_arg{mark, MARK_BYTES}, member_id);
                   if (line.failed()) return store_result::failed;
                   if (!line.found()) return store_result::ok;  // ended since, by the member
                   const std::string id = line.text(0);
                   line.finish();
                   // What it closed opens again as it was, unless the member has a line open
                   // since or its address went to another.
                   bool done = exec(c,
                                    "UPDATE sessions SET active = 1, ended_at = NULL,"
                                    " closed_by = NULL WHERE closed_by = ?1 AND active = 0"
                                    " AND NOT EXISTS(SELECT 1 FROM sessions o WHERE o.active = 1"
                                    " AND (o.member_id = ?2 OR o.ip_index = sessions.ip_index))",
                                    id, member_id);
                   return done ? store_result::ok : store_result::failed;
               },
               &order) == store_result::ok;
}

bool store_undo_beat(store *db, const std::string &detail) {
    // "line rx tx ads": the figures last, so a line ID of any text reads back whole.
    long long rx = 0, tx = 0, ads = 0;
    size_t cut = detail.size();
    for (int field = 0; field < 3 && cut != std::string::npos; ++field)
        cut = cut ? detail.rfind(' ', cut - 1) : std::string::npos;
    if (cut == std::string::npos ||
        std::sscanf(detail.c_str() + cut, " %lld %lld %lld", &rx, &tx, &ads) != 3)
        return true;  // nothing to undo that can be read: settled as it is
    const std::string session_id = detail.substr(0, cut);
    // The traffic and the beat it counted come off; the time it charged stays, as the member was
    // on the line then and the next beat would charge it in any case.
    return run_transaction(db, [&](conn *c) {
               return exec(c,
                           "UPDATE sessions SET rx_bytes = rx_bytes - ?2, tx_bytes = tx_bytes - ?3,"
                           " ad_impressions = ad_impressions - ?4, heartbeats = heartbeats - 1"
                           " WHERE id = ?1 AND heartbeats > 0",
                           session_id, rx, tx, ads)
                          ? store_result::ok
                          : store_result::failed;
           }) == store_result::ok;
}

namespace {

// A beat or a hang-up of one member's line by LINE_RULE, and the member's time left read back,
// in the member's turn: not_found when the member has no such line. A heartbeat on a line
// already closed is refused; a hang-up leaves it as it is. Where the database keeps the
// store's functions, all of it is one statement (bv_change_line), so one round trip with the
// BEGIN and one for the COMMIT.
store_result change_line(store *db, const char *member_id, const char *session_id, bool hang_up,
                         long long rx, long long tx, long long ads, long long *remaining) {
    const turns order = {member_id, false};
    const work_note note = beat_note(session_id, rx, tx, ads);
    return run_transaction(
        db,
        [&](conn *c) {
            if (server_functions(db)) {
                result r =
                    one(c,
                        "SELECT line_active, remaining FROM bv_change_line(?1, ?2,"
                        " bv_now_ms() / 1000, ?3, ?4, ?5, ?6, ?7)",
                        member_id, session_id, MAX_CHARGE_SECONDS, rx, tx, ads, hang_up ? 1 : 0);
                if (r.failed()) return store_result::failed;
                if (!r.found()) return store_result::not_found;
                if (r.integer(0) == 0 && !hang_up) return store_result::refused;
                *remaining = r.integer(1);
                return store_result::ok;
            }
            result line = one(c,
                              "SELECT active, bv_now_ms() / 1000 FROM sessions"
                              " WHERE id = ?1 AND member_id = ?2",
                              session_id, member_id);
            if (line.failed()) return store_result::failed;
            if (!line.found()) return store_result::not_found;
            const bool active = line.integer(0) != 0;
            const long long now = line.integer(1);
            line.finish();
            if (!active && !hang_up) return store_result::refused;
            if (active && hang_up &&
                !exec(c, close_lines_sql(ONE_LINE).c_str(), member_id, session_id))
                return store_result::failed;
            if (active && !hang_up &&
                !(exec(c, LINE_RULE.charge, member_id, session_id, now, MAX_CHARGE_SECONDS) &&
                  exec(c, LINE_RULE.beat, member_id, session_id, now, MAX_CHARGE_SECONDS, rx, tx,
                       ads)))
                return store_result::failed;
            result left = one(c, REMAINING_SQL, member_id);
            if (!left.found()) return store_result::failed;
            *remaining = left.integer(0);
            return store_result::ok;
        },
        &order, hang_up ? nullptr : &note);
}

}  // namespace

store_result store_heartbeat(store *db, const char *member_id, const char *session_id, long long rx,
                             long long tx_bytes, long long ads, long long *remaining) {
    return change_line(db, member_id, session_id, false, rx, tx_bytes, ads, remaining);
}

store_result store_heartbeat_by_token(store *db, const char *token, std::string *member,
                                      const char *session_id, long long rx, long long tx_bytes,
                                      long long ads, long long *remaining) {
    member->clear();
    if (!server_functions(db)) {
        if (!store_token_member(db, token, member)) {
            member->clear();
            return store_result::not_found;
        }
        return store_heartbeat(db, member->c_str(), session_id, rx, tx_bytes, ads, remaining);
    }
    if (!token[0]) return store_result::not_found;
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(token, digest);
    // Read committed with no turn named: the function takes the member's turn itself, once the
    // token has told it who the member is.
    const turns order = {nullptr, false};
    const work_note note = beat_note(session_id, rx, tx_bytes, ads);
    return run_transaction(
        db,
        [&](conn *c) {
            member->clear();
            // Every answer but a failure commits: the COMMIT may go with the call.
            commit_with_next(c);
            result r = one(c, "SELECT * FROM bv_heartbeat(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           blob_arg{digest, TOKEN_DIGEST_BYTES}, TOKEN_LIFETIME_SECONDS, session_id,
                           rx, tx_bytes, ads, MAX_CHARGE_SECONDS);
            if (r.failed()) return store_result::failed;
            if (!r.found()) return store_result::not_found;  // no member: the token
            *member = r.text(0);
            if (r.null(1)) return store_result::not_found;
            if (r.integer(1) == 0) return store_result::refused;
            *remaining = r.integer(2);
            return store_result::ok;
        },
        &order, &note);
}

store_result store_hangup(store *db, const char *member_id, const char *session_id,
                          long long *remaining) {
    // A second hang-up finds the line closed and is fine.
    return change_line(db, member_id, session_id, true, 0, 0, 0, remaining);
}

bool store_session_totals(store *db, const char *session_id, session_totals *out) {
    return run_plain(db, [&](conn *c) {
               result r = one(c,
                              "SELECT rx_bytes, tx_bytes, ad_impressions, heartbeats, active"
                              " FROM sessions WHERE id = ?1",
                              session_id);
               if (r.failed()) return store_result::failed;
               if (!r.found()) return store_result::not_found;
               out->rx_bytes = r.integer(0);
               out->tx_bytes = r.integer(1);
               out->ad_impressions = r.integer(2);
               out->heartbeats = r.integer(3);
               out->active = r.integer(4) != 0;
               return store_result::ok;
           }) == store_result::ok;
}

long long store_active_lines(store *db) {
    long long lines = 0;
    run_plain(db, [&](conn *c) {
        result r = one(c, "SELECT COUNT(*) FROM sessions WHERE active = 1");
        if (!r.found()) return store_result::failed;
        lines = r.integer(0);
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

// Whether this instance has the sweep's turn (another one sweeping: skip). Without locks to try
// for, the transaction holds the whole database, and the turn with it.
bool sweep_turn(conn *c, bool *mine) {
    *mine = true;
    if (!sql_traits_of(c->owner).advisory_locks) return true;
    result r = one(c, "SELECT pg_try_advisory_xact_lock(?1)", TURN_HOUSEKEEPING);
    if (!r.found()) return false;
    *mine = r.text(0) == "t" || r.integer(0) == 1;
    return true;
}

// Request marks are kept an hour on the server's own clock (they are written by it), longer
// than the reconciler waits for an outcome.
const long long MARK_KEPT_MS = 60LL * 60 * 1000;

bool prune_marks(conn *c) {
    if (!sql_traits_of(c->owner).lost_commits) return true;
    return exec(c,
                "DELETE FROM bv_request_marks WHERE at_ms <"
                " (extract(epoch FROM clock_timestamp()) * 1000)::bigint - ?1",
                MARK_KEPT_MS);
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
                   if (!mine) return store_result::ok;
                   result clock = one(c, "SELECT bv_now_ms() / 1000");
                   if (!clock.found()) return store_result::failed;
                   const long long now = clock.integer(0);
                   clock.finish();
                   // A line whose client went silent ends by the one closing rule.
                   const long long cut = now - limits.session_retention_seconds;
                   bool done = exec(c, close_lines_sql("last_beat_at < ?1").c_str(),
                                    now - limits.line_silence_seconds) &&
                               exec(c, FOLD_SQL, cut, BV_DEMO_MEMBER_ID) &&
                               exec(c, PRUNE_SQL, cut, BV_DEMO_MEMBER_ID,
                                    now - limits.demo_retention_seconds) &&
                               exec(c, "DELETE FROM tokens WHERE issued_at <= ?1",
                                    now - TOKEN_LIFETIME_SECONDS) &&
                               exec(c, "DELETE FROM send_rate WHERE window_ms < ?1",
                                    now * 1000 - 2 * 60 * 1000) &&
                               prune_marks(c);
                   return done ? store_result::ok : store_result::failed;
               },
               &row_locks) == store_result::ok;
}

bool store_member_totals(store *db, const char *member_id, member_totals *out) {
    return run_plain(db, [&](conn *c) {
               result r =
                   one(c,
                       "SELECT COALESCE(SUM(n), 0), COALESCE(SUM(secs), 0), COALESCE(SUM(rx), 0),"
                       " COALESCE(SUM(tx), 0), COALESCE(SUM(ads), 0), COALESCE(SUM(beats), 0)"
                       " FROM (SELECT sessions AS n, seconds AS secs, rx_bytes AS rx,"
                       " tx_bytes AS tx, ad_impressions AS ads, heartbeats AS beats"
                       " FROM member_totals WHERE member_id = ?1 UNION ALL"
                       " SELECT 1, greatest(ended_at - started_at, 0), rx_bytes, tx_bytes,"
                       " ad_impressions, heartbeats FROM sessions"
                       " WHERE member_id = ?1 AND active = 0) AS parts",
                       member_id);
               if (!r.found()) return store_result::failed;
               out->sessions = r.integer(0);
               out->seconds = r.integer(1);
               out->rx_bytes = r.integer(2);
               out->tx_bytes = r.integer(3);
               out->ad_impressions = r.integer(4);
               out->heartbeats = r.integer(5);
               return store_result::ok;
           }) == store_result::ok;
}
