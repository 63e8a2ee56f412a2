// Mail in the store: folders per member, unread counts, delivery between members.
#include <algorithm>
#include <cstring>

#include "bv_deploy.h"
#include "base/credentials.h"
#include "store/handle.h"

// Delivers, lists, opens and counts messages. A delivery leaves two rows: an unread one in the
// recipient's inbox and a read one in the sender's sent folder. Beside the messages, inbox_usage
// keeps a running total of messages and bytes per owner, which has to change in the same
// transaction as the inbox rows it measures. store_deliver goes through the rate count, the
// recipient check, the inbox's room, the two inserts and the trimming in that order, and a refusal
// ends it there. store_mail_list_by_token makes one server call where the database has the
// functions, and otherwise chains the token, list and count calls.
std::string mail_address(const std::string &member_id) {
    return member_id + "@" + BV_MAIL_DOMAIN;
}

namespace {

// Inside a transaction. The message row alone (its inbox's usage is the caller's); unacked, its
// transaction's mark until the sender is told it was sent (see store_deliver).
bool insert_message_row(conn *c, const std::string &owner, const char *folder,
                        const std::string &sender, const std::string &recipient,
                        const std::string &subject, const std::string &body, int is_read,
                        bool unacked = false) {
    return exec(c,
                "INSERT INTO messages(owner, folder, sender, recipient, subject, body, is_read,"
                " sent_at, unacked) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, bv_now_ms() / 1000, ?8)",
                owner, folder, sender, recipient, subject, body, is_read, mark_arg{c, unacked});
}

// Inside a transaction. A message the sender was never told was sent (answered "try later" but
// delivered after all), sent again in the last RESEND_REMEMBERED_MS: its copy is taken as told
// now, and true, so it is not delivered twice. Any instance finds it, at once: the database
// holds it, not the instance that answered.
bool claim_unacked(conn *c, const char *recipient_id, const std::string &from,
                   const std::string &subject, const std::string &body, bool *claimed) {
    result r = one(c,
                   "UPDATE messages SET unacked = NULL WHERE id = (SELECT id FROM messages"
                   " WHERE owner = ?1 AND unacked IS NOT NULL AND folder = 'inbox'"
                   " AND sender = ?2 AND subject = ?3 AND body = ?4"
                   " AND sent_at > bv_now_ms() / 1000 - ?5 ORDER BY id LIMIT 1) RETURNING id",
                   recipient_id, from, subject, body, RESEND_REMEMBERED_MS / 1000);
    *claimed = r.found();
    return !r.failed();
}

}  // namespace

bool insert_message(conn *c, const std::string &owner, const char *folder,
                    const std::string &sender, const std::string &recipient,
                    const std::string &subject, const std::string &body, int is_read) {
    if (!insert_message_row(c, owner, folder, sender, recipient, subject, body, is_read))
        return false;
    if (std::strcmp(folder, "inbox") != 0) return true;
    return exec(c,
                "INSERT INTO inbox_usage(owner, messages, bytes) VALUES(?1, 1, ?2)"
                " ON CONFLICT(owner) DO UPDATE SET messages = inbox_usage.messages + 1,"
                " bytes = inbox_usage.bytes + ?2",
                owner, subject.size() + body.size());
}

mail_counts store_inbox_counts(store *db, const char *member_id) {
    mail_counts counts;
    run_plain(db, [&](conn *c) {
        result r = one(c,
                       "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END), 0)"
                       " FROM messages WHERE owner = ?1 AND folder = 'inbox'",
                       member_id);
        if (!r.found()) return store_result::failed;
        counts.total = static_cast<int>(r.integer(0));
        counts.unread = static_cast<int>(r.integer(1));
        return store_result::ok;
    });
    return counts;
}

mail_row listed_row(result &r, int first) {
    mail_row row;
    row.id = r.integer(first);
    row.is_read = r.integer(first + 1) != 0 ? 1 : 0;
    row.sender = r.text(first + 2);
    row.recipient = r.text(first + 3);
    row.subject = r.text(first + 4);
    row.sent_at = r.integer(first + 5);
    return row;
}

bool read_mail_page(conn *c, const char *member_id, const char *folder, int offset, int limit,
                    std::vector<mail_row> *rows) {
    rows->clear();
    result r = query(c,
                     "SELECT id, is_read, sender, recipient, subject, sent_at FROM messages"
                     " WHERE owner = ?1 AND folder = ?2 ORDER BY id DESC LIMIT ?3 OFFSET ?4",
                     member_id, folder, limit, offset);
    while (r.next()) rows->push_back(listed_row(r, 0));
    return !r.failed();
}

bool store_list_mail(store *db, const char *member_id, const char *folder, int limit,
                     std::vector<mail_row> *rows) {
    return run_plain(db, [&](conn *c) {
               return read_mail_page(c, member_id, folder, 0, limit, rows) ? store_result::ok
                                                                           : store_result::failed;
           }) == store_result::ok;
}

bool store_mail_list_by_token(store *db, const char *token, std::string *member, const char *folder,
                              int limit, std::vector<mail_row> *rows, mail_counts *counts) {
    member->clear();
    rows->clear();
    *counts = mail_counts();
    if (!server_functions(db)) {
        if (!store_token_member(db, token, member)) {
            member->clear();
            return !store_unreachable();
        }
        if (!store_list_mail(db, member->c_str(), folder, limit, rows)) return false;
        *counts = store_inbox_counts(db, member->c_str());
        return !store_unreachable();
    }
    if (!token[0]) return true;
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(token, digest);
    return run_plain(db, [&](conn *c) {
               member->clear();
               rows->clear();
               result r =
                   query(c, "SELECT * FROM bv_mail_list(?1, ?2, ?3, ?4)",
                         blob_arg{digest, sizeof digest}, TOKEN_LIFETIME_SECONDS, folder, limit);
               // Every row has the member and the counts; a row with id null, no message.
               while (r.next()) {
                   *member = r.text(0);
                   counts->total = static_cast<int>(r.integer(1));
                   counts->unread = static_cast<int>(r.integer(2));
                   if (!r.null(3)) rows->push_back(listed_row(r, 3));
               }
               return r.failed() ? store_result::failed : store_result::ok;
           }) == store_result::ok;
}

store_result store_view_mail(store *db, const char *member_id, long long id, mail_row *row) {
    return run_plain(db, [&](conn *c) {
        result r = one(c,
                       "SELECT id, is_read, sender, recipient, subject, body, sent_at FROM messages"
                       " WHERE id = ?1 AND owner = ?2",
                       id, member_id);
        if (r.failed()) return store_result::failed;
        if (!r.found()) return store_result::not_found;
        row->id = r.integer(0);
        row->is_read = 1;
        row->sender = r.text(2);
        row->recipient = r.text(3);
        row->subject = r.text(4);
        row->body = r.text(5);
        row->sent_at = r.integer(6);
        bool was_read = r.integer(1) != 0;
        r.finish();  // no read left open while the mark is written
        if (was_read) return store_result::ok;
        return exec(c, "UPDATE messages SET is_read = 1 WHERE id = ?1", id) ? store_result::ok
                                                                            : store_result::failed;
    });
}

namespace {

// Inside a transaction. Counts n attempts against key's minute (a sender, or its outside mail),
// first, whatever becomes of them (an unknown recipient and a full inbox count too), and tells
// whether the minute is spent. One row per key, locked by the upsert: senders on other
// instances wait their turn instead of colliding. The window is the one clock's.
bool count_attempts(conn *c, const std::string &key, int per_minute, int n, bool *over) {
    *over = false;
    if (per_minute <= 0) return true;
    result r = one(c,
                   "INSERT INTO send_rate(sender, window_ms, attempts) VALUES(?1, bv_now_ms(), ?2)"
                   " ON CONFLICT(sender) DO UPDATE SET"
                   " attempts = CASE WHEN send_rate.window_ms <= bv_now_ms() - 60000 THEN ?2"
                   " ELSE send_rate.attempts + ?2 END,"
                   " window_ms = CASE WHEN send_rate.window_ms <= bv_now_ms() - 60000"
                   " THEN bv_now_ms() ELSE send_rate.window_ms END"
                   " RETURNING attempts",
                   key, n);
    if (!r.found()) return false;
    *over = r.integer(0) > per_minute;
    return true;
}

bool count_attempt(conn *c, const store_limits &limits, const char *sender, bool *over) {
    return count_attempts(c, sender, limits.sends_per_minute, 1, over);
}

// Inside a transaction. Takes one message's place in the recipient's inbox if it has room: a
// conditional update of its usage row, which waits for the row's lock, so deliveries to one
// inbox go one after another and never collide.
bool take_inbox_place(conn *c, const store_limits &limits, const char *owner, size_t bytes,
                      bool *room) {
    result r = one(c,
                   "INSERT INTO inbox_usage(owner, messages, bytes) SELECT ?1, 1, ?2"
                   " WHERE ?3 >= 1 AND ?2 <= ?4"
                   " ON CONFLICT(owner) DO UPDATE SET messages = inbox_usage.messages + 1,"
                   " bytes = inbox_usage.bytes + excluded.bytes"
                   " WHERE inbox_usage.messages < ?3 AND inbox_usage.bytes + excluded.bytes <= ?4"
                   " RETURNING messages",
                   owner, bytes, limits.mailbox_messages, limits.mailbox_bytes);
    *room = r.found();
    return !r.failed();
}

// Inside a transaction. Drops the oldest copies beyond what a sent folder keeps.
bool trim_sent(conn *c, const store_limits &limits, const char *sender) {
    return exec(c,
                "DELETE FROM messages WHERE owner = ?1 AND folder = 'sent' AND id <= ("
                "SELECT id FROM messages WHERE owner = ?1 AND folder = 'sent'"
                " ORDER BY id DESC LIMIT 1 OFFSET ?2)",
                sender, limits.sent_kept);
}

}  // namespace

store_result store_deliver(store *db, const char *sender, const char *recipient_id,
                           const std::string &subject, const std::string &body) {
    // Read committed with row locks: the sender's rate row, then the recipient's usage row.
    // The attempt is counted and committed even when the message is refused.
    const turns row_locks = {nullptr, false};
    // Where a COMMIT's answer can be lost, the inbox copy keeps its mark until the sender is
    // told it was sent, so one answered "try later" that was delivered after all is found by
    // its resend, and is not delivered again.
    const bool acks = sql_traits_of(db->sql).lost_commits;
    const std::string from = mail_address(sender);
    work_note note;
    note.kind = WORK_SEND;
    bool sent_now = false;
    unsigned char mark[MARK_BYTES] = {};
    const store_result delivered = run_transaction(
        db,
        [&](conn *c) {
            const store_limits &limits = db->limits;
            bool over = false, room = false, claimed = false;
            sent_now = false;
            if (!count_attempt(c, limits, sender, &over)) return store_result::failed;
            if (acks && !claim_unacked(c, recipient_id, from, subject, body, &claimed))
                return store_result::failed;
            if (claimed) return store_result::ok;
            if (over) return store_result::too_fast;
            {
                result member = one(c, "SELECT 1 FROM members WHERE id = ?1", recipient_id);
                if (member.failed()) return store_result::failed;
                if (!member.found()) return store_result::not_found;
            }
            if (!take_inbox_place(c, limits, recipient_id, subject.size() + body.size(), &room))
                return store_result::failed;
            if (!room) return store_result::quota;
            const std::string to = mail_address(recipient_id);
            if (!insert_message_row(c, recipient_id, "inbox", from, to, subject, body, 0, acks) ||
                !insert_message_row(c, sender, "sent", from, to, subject, body, 1) ||
                !trim_sent(c, limits, sender))
                return store_result::failed;
            sent_now = acks && c->marked;
            std::copy(c->mark, c->mark + MARK_BYTES, mark);
            return store_result::ok;
        },
        &row_locks, &note);
    if (delivered != store_result::ok || !sent_now) return delivered;
    // Told now: its resend is a new message. Where that cannot be written in the request's time
    // (its outcome learned late), the reconciler writes it; it was sent all the same.
    if (!store_ack_message(db, mark, recipient_id)) {
        work_note ack;
        ack.kind = WORK_ACK;
        ack.detail = recipient_id;
        sql_unsettled_keep(db->sql, mark, &ack);
        store_unreachable_clear();
    }
    return store_result::ok;
}

bool store_ack_message(store *db, const unsigned char *mark, const std::string &recipient) {
    return run_plain(db, [&](conn *c) {
               return exec(c,
                           "UPDATE messages SET unacked = NULL WHERE unacked = ?1 AND owner = ?2",
                           blob_arg{mark, MARK_BYTES}, recipient)
                          ? store_result::ok
                          : store_result::failed;
           }) == store_result::ok;
}

store_result store_deliver_in(store *db, const std::string &from, const char *recipient_id,
                              const std::string &subject, const std::string &body) {
    // As store_deliver: the recipient's usage row locked while its place is taken.
    const turns row_locks = {nullptr, false};
    return run_transaction(
        db,
        [&](conn *c) {
            bool room = false;
            {
                result member = one(c, "SELECT 1 FROM members WHERE id = ?1", recipient_id);
                if (member.failed()) return store_result::failed;
                if (!member.found()) return store_result::not_found;
            }
            if (!take_inbox_place(c, db->limits, recipient_id, subject.size() + body.size(), &room))
                return store_result::failed;
            if (!room) return store_result::quota;
            if (!insert_message_row(c, recipient_id, "inbox", from, mail_address(recipient_id),
                                    subject, body, 0))
                return store_result::failed;
            return store_result::ok;
        },
        &row_locks);
}

store_result store_count_outside(store *db, const char *sender, int recipients) {
    // The sender's own row first, as a delivery takes it; then its outside mail's, whose key no
    // member ID can be (IDs have no '@').
    const turns row_locks = {nullptr, false};
    const std::string outside = std::string(sender) + "@outside";
    return run_transaction(
        db,
        [&](conn *c) {
            const store_limits &limits = db->limits;
            bool over = false, outside_over = false;
            if (!count_attempts(c, sender, limits.sends_per_minute, recipients, &over) ||
                !count_attempts(c, outside, limits.outside_per_minute, recipients, &outside_over))
                return store_result::failed;
            if (over) return store_result::too_fast;
            if (outside_over) return store_result::refused;
            return store_result::ok;
        },
        &row_locks);
}

store_result store_keep_sent(store *db, const char *sender, const std::string &recipient,
                             const std::string &subject, const std::string &body) {
    const turns row_locks = {nullptr, false};
    return run_transaction(
        db,
        [&](conn *c) {
            if (!insert_message_row(c, sender, "sent", mail_address(sender), recipient, subject,
                                    body, 1) ||
                !trim_sent(c, db->limits, sender))
                return store_result::failed;
            return store_result::ok;
        },
        &row_locks);
}
