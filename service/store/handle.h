// The store's handle as its topic files share it: the database under the SQL seam, the limits,
// runners that answer in store_result, and helpers one topic lends another.
#ifndef BVS_STORE_HANDLE_H
#define BVS_STORE_HANDLE_H

#include <atomic>
#include <string>
#include <vector>

#include "base/clock.h"
#include "store/sql/sql.h"
#include "store/store.h"

const size_t MEMBER_KEY_BYTES = 32;

struct store {
    sql_db *sql = nullptr;
    store_limits limits;
    std::atomic<unsigned> failures_seen{0};  // sign-in failures here, for occasional pruning
    unsigned char member_key[MEMBER_KEY_BYTES] = {};  // keys the members file's digests
};

// The kinds of work the reconciler undoes, or names, when a "try later" took after all.
inline const char *const WORK_DIAL = "dial";  // the note's detail: the member
inline const char *const WORK_SEND = "send";  // no detail: its inbox copy holds the mark
// the note's detail: the line, and the bytes and ads the beat reported (beat_detail)
inline const char *const WORK_BEAT = "heartbeat";
// A message its sender was told was sent, whose copy could not be marked so in the request's
// time (the note's detail: the recipient); its transaction took.
inline const char *const WORK_ACK = "acknowledgement";

// Runs body(conn *) -> store_result on a leased connection, again after a lost race (see
// run_plain in store/sql/sql.h). A call that fails is the database's failure: the thread is
// noted unreachable, so the request is answered "try later" and never as a missing row.
template <typename Body>
store_result run_plain(store *db, Body body) {
    store_result result = run_plain(db->sql, store_result::failed, body);
    if (result == store_result::failed) sql_note_unreachable();
    return result;
}

// The same, with body inside a transaction, committed unless it failed.
template <typename Body>
store_result run_transaction(store *db, Body body, const turns *order = nullptr,
                             const work_note *note = nullptr) {
    store_result result = run_transaction(db->sql, store_result::failed, body, order, note);
    if (result == store_result::failed) sql_note_unreachable();
    return result;
}

// Whether the database keeps the store's own functions (the busiest requests as one statement
// each): one where every statement is a trip to a shared server.
inline bool server_functions(const store *db) {
    return sql_traits_of(db->sql).server_functions;
}

// The charging rule of a line and the one rule for closing it, one SQL text for both databases
// (sessions.cpp): how a heartbeat charges the member's time, and how a line ends. A database
// without server functions runs the statements in turn; the server functions that do the same
// (bv_change_line, and bv_heartbeat by way of it) are built from this text with the schema
// (schema.cpp), each ?N their Nth parameter. The parameters: ?1 the member, ?2 the line, ?3 now
// in seconds on the one clock, ?4 the cap on one charge, ?5 to ?7 the traffic and ads a
// heartbeat adds.
struct line_rule {
    const char *charge;  // the member pays for the time since the line's last beat, capped
    const char *beat;    // a heartbeat's figures added, now its last beat
    // Every open line ends at its last accepted heartbeat (its start when none came), so it is
    // charged up to there by its beats and never past it. Whoever closes a line closes it by
    // this text, with " AND " and the lines it means after it (none: every open line).
    const char *close;
};
extern const line_rule LINE_RULE;
// Inside a transaction: ends the member's open lines by LINE_RULE.close (sessions.cpp).
bool close_member_lines(conn *c, const char *member_id);

// The inbox copy of the message whose transaction wrote mark, marked as told to its sender
// (mail.cpp).
bool store_ack_message(store *db, const unsigned char *mark, const std::string &recipient);
// "<member_id>@" followed by the mail domain (mail.cpp).
std::string mail_address(const std::string &member_id);
// What a new member starts with, from the members file or an approved application.
const char *const NEW_MEMBER_PLAN = "Dovetrak Classic";
const long long NEW_MEMBER_SECONDS = 36000;

// A message as a list shows it: id, is_read, sender, recipient, subject and sent_at in the
// row's columns from first on (mail.cpp).
mail_row listed_row(result &r, int first);
// A page of a folder, newest first, without bodies (mail.cpp).
bool read_mail_page(conn *c, const char *member_id, const char *folder, int offset, int limit,
                    std::vector<mail_row> *rows);
// Inside a transaction. Puts one message in owner's folder (mail.cpp).
bool insert_message(conn *c, const std::string &owner, const char *folder,
                    const std::string &sender, const std::string &recipient,
                    const std::string &subject, const std::string &body, int is_read);
// Inside a transaction. Writes a member row with an already computed hash and the digest of
// the members file's password it came from (null: not from the file), and ends the member's
// sign-ins (members.cpp).
bool write_member(conn *c, const char *id, const char *hash, const unsigned char *source);
// Inside a transaction. A new password ends the sign-ins made with the old one: the dialer's
// tokens and the portal's sessions, but for the one whose cookie digest is keep (null: none),
// and the member's open lines, by the closing rule.
bool end_signins(conn *c, const char *member_id, const unsigned char *keep);
// The clock every instance shares, bv_now_ms(); a caller's own now (tests play time forward)
// wins when given (guard.cpp).
bool clock_now(conn *c, const long long *given, long long *now_ms);
// How long a token stays valid.
const long long TOKEN_LIFETIME_SECONDS = 24 * 60 * 60;
// Inside a transaction. Creates or upgrades the schema to the newest version, seeding nothing
// (schema.cpp); false with a reason in err when the database is newer than this service.
bool migrate_schema(conn *c, char *err, size_t err_cap);

#endif
