// Mail in the store: folders per member, unread counts, delivery between members.
#include <cstring>

#include "store.h"
#include "store_internal.h"

// Stores mail as one row per folder copy and keeps a running per-owner tally of inbox messages and
// bytes beside the rows. Delivery checks the recipient, the sender's rate and the inbox tally,
// then writes both copies and trims the sent folder in one transaction. The tally is changed by
// the same helper that inserts an inbox row, so that helper has to run inside the caller's
// transaction for the two to stay in step. The public calls take the store's mutex themselves; the
// helpers rely on it being held, since it cannot be locked twice by one thread.
bool insert_message(store *db, const std::string &owner, const char *folder,
                    const std::string &sender, const std::string &recipient,
                    const std::string &subject, const std::string &body, int is_read) {
    statement st;
    if (!prepare(db,
                 "INSERT INTO messages(owner, folder, sender, recipient, subject, body, is_read, "
                 "sent_at)"
                 " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                 &st))
        return false;
    bind_text(&st, 1, owner);
    bind_text(&st, 2, folder);
    bind_text(&st, 3, sender);
    bind_text(&st, 4, recipient);
    bind_text(&st, 5, subject);
    bind_text(&st, 6, body);
    bind_integer(&st, 7, is_read);
    bind_integer(&st, 8, now_seconds());
    if (step(&st) != SQLITE_DONE) return false;
    // Sent copies stop here: they take no inbox room and are bounded by trim_sent instead.
    if (std::strcmp(folder, "inbox") != 0) return true;
    statement usage;
    // The first inbox message creates the owner's row; later ones add to it. A 5-byte subject with
    // a 100-byte body adds 1 message and 105 bytes, the same sum inbox_has_room tests.
    if (!prepare(db,
                 "INSERT INTO inbox_usage(owner, messages, bytes) VALUES(?1, 1, ?2)"
                 " ON CONFLICT(owner) DO UPDATE SET messages = messages + 1, bytes = bytes + ?2",
                 &usage))
        return false;
    bind_text(&usage, 1, owner);
    bind_integer(&usage, 2, static_cast<long long>(subject.size() + body.size()));
    return step(&usage) == SQLITE_DONE;
}

// SUM over no rows is NULL, so COALESCE turns an empty inbox into 0 unread. A failed query also
// gives zero counts, because the result has no way to report an error.
mail_counts store_inbox_counts(store *db, const char *member_id) {
    mail_counts counts;
    std::lock_guard<std::mutex> guard(db->lock);
    statement st;
    if (!prepare(db,
                 "SELECT COUNT(*), COALESCE(SUM(is_read = 0), 0) FROM messages"
                 " WHERE owner = ?1 AND folder = 'inbox'",
                 &st))
        return counts;
    bind_text(&st, 1, member_id);
    if (step(&st) == SQLITE_ROW) {
        counts.total = static_cast<int>(column_integer(&st, 0));
        counts.unread = static_cast<int>(column_integer(&st, 1));
    }
    return counts;
}

// Newest first means highest id first, not latest sent_at. The body is not selected, so it stays
// empty in each row.
bool store_list_mail(store *db, const char *member_id, const char *folder, int limit,
                     std::vector<mail_row> *rows) {
    rows->clear();
    std::lock_guard<std::mutex> guard(db->lock);
    statement st;
    if (!prepare(db,
                 "SELECT id, is_read, sender, recipient, subject, sent_at FROM messages"
                 " WHERE owner = ?1 AND folder = ?2 ORDER BY id DESC LIMIT ?3",
                 &st))
        return false;
    bind_text(&st, 1, member_id);
    bind_text(&st, 2, folder);
    bind_integer(&st, 3, limit);
    int rc;
    while ((rc = step(&st)) == SQLITE_ROW) {
        mail_row row;
        row.id = column_integer(&st, 0);
        row.is_read = column_integer(&st, 1) != 0 ? 1 : 0;
        row.sender = column_text(&st, 2);
        row.recipient = column_text(&st, 3);
        row.subject = column_text(&st, 4);
        row.sent_at = column_integer(&st, 5);
        rows->push_back(std::move(row));
    }
    // The loop also ends on an error, so only SQLITE_DONE means the list is complete; on false,
    // rows may hold the part read so far.
    return rc == SQLITE_DONE;
}

// The owner is part of the lookup, so another member's message looks the same as one that does not
// exist.
store_result store_view_mail(store *db, const char *member_id, long long id, mail_row *row) {
    std::lock_guard<std::mutex> guard(db->lock);
    statement st;
    if (!prepare(db,
                 "SELECT id, is_read, sender, recipient, subject, body, sent_at FROM messages"
                 " WHERE id = ?1 AND owner = ?2",
                 &st))
        return store_result::failed;
    bind_integer(&st, 1, id);
    bind_text(&st, 2, member_id);
    int rc = step(&st);
    if (rc == SQLITE_DONE) return store_result::not_found;
    if (rc != SQLITE_ROW) return store_result::failed;
    row->id = column_integer(&st, 0);
    // The row reports the state after this call, not the stored flag.
    row->is_read = 1;
    row->sender = column_text(&st, 2);
    row->recipient = column_text(&st, 3);
    row->subject = column_text(&st, 4);
    row->body = column_text(&st, 5);
    row->sent_at = column_integer(&st, 6);
    st.finish();  // no read left open while the mark is written
    statement mark;
    // The id alone is enough here: the select above has matched the owner, and the lock is still
    // held.
    if (!prepare(db, "UPDATE messages SET is_read = 1 WHERE id = ?1", &mark))
        return store_result::failed;
    bind_integer(&mark, 1, id);
    return step(&mark) == SQLITE_DONE ? store_result::ok : store_result::failed;
}

namespace {

// Caller holds the lock. Whether the recipient's inbox has room for one more message.
bool inbox_has_room(store *db, const char *owner, size_t bytes, bool *room) {
    statement st;
    if (!prepare(db,
                 "SELECT COALESCE(SUM(messages), 0), COALESCE(SUM(bytes), 0) FROM inbox_usage"
                 " WHERE owner = ?1",
                 &st))
        return false;
    bind_text(&st, 1, owner);
    // An aggregate without GROUP BY yields one row even when nothing matches, so an owner with no
    // tally yet reads as 0 messages and 0 bytes. With a limit of 1000 messages, 999 leaves room
    // and 1000 does not; bytes may reach their limit exactly.
    if (step(&st) != SQLITE_ROW) return false;
    *room = column_integer(&st, 0) < db->limits.mailbox_messages &&
            column_integer(&st, 1) + static_cast<long long>(bytes) <= db->limits.mailbox_bytes;
    return true;
}

// Caller holds the lock. Whether the sender has sent its minute's share already.
bool over_rate(store *db, const char *sender, bool *over) {
    *over = false;
    // A limit of zero or less turns the rate check off.
    if (db->limits.sends_per_minute <= 0) return true;
    statement st;
    if (!prepare(db,
                 "SELECT sent_at FROM messages WHERE owner = ?1 AND folder = 'sent'"
                 " ORDER BY id DESC LIMIT 1 OFFSET ?2",
                 &st))
        return false;
    bind_text(&st, 1, sender);
    // Skips to the message that would fill the share: with 20 a minute, offset 19 is the sender's
    // 20th newest. This counts the copies still in the sent folder, so sent_kept must not be below
    // sends_per_minute.
    bind_integer(&st, 2, db->limits.sends_per_minute - 1);
    int rc = step(&st);
    // If that message is under 60 seconds old, so are the newer ones: at second 1000, one sent at
    // 941 blocks and one at 940 does not. No row means fewer messages than the limit.
    if (rc == SQLITE_ROW) *over = column_integer(&st, 0) > now_seconds() - 60;
    return rc == SQLITE_ROW || rc == SQLITE_DONE;
}

// Caller holds the lock and a transaction. Drops the oldest copies beyond what a sent folder
// keeps.
bool trim_sent(store *db, const char *sender) {
    statement st;
    if (!prepare(db,
                 "DELETE FROM messages WHERE owner = ?1 AND folder = 'sent' AND id <= ("
                 "SELECT id FROM messages WHERE owner = ?1 AND folder = 'sent'"
                 " ORDER BY id DESC LIMIT 1 OFFSET ?2)",
                 &st))
        return false;
    bind_text(&st, 1, sender);
    // With 200 kept, offset 200 finds the 201st newest, and it and everything older go. With 200
    // or fewer the subquery is NULL, the comparison matches nothing and no row is deleted.
    bind_integer(&st, 2, db->limits.sent_kept);
    return step(&st) == SQLITE_DONE;
}

}  // namespace

store_result store_deliver(store *db, const char *sender, const char *recipient_id,
                           const std::string &subject, const std::string &body) {
    std::lock_guard<std::mutex> guard(db->lock);
    {
        // The inner scope finalises this lookup before the transaction starts, so no read is left
        // open at COMMIT.
        statement member;
        if (!prepare(db, "SELECT 1 FROM members WHERE id = ?1", &member))
            return store_result::failed;
        bind_text(&member, 1, recipient_id);
        if (step(&member) != SQLITE_ROW) return store_result::not_found;
    }
    bool over = false, room = false;
    if (!over_rate(db, sender, &over)) return store_result::failed;
    if (over) return store_result::too_fast;
    if (!inbox_has_room(db, recipient_id, subject.size() + body.size(), &room))
        return store_result::failed;
    if (!room) return store_result::quota;
    // Declared after the guard, so it is destroyed first: an early return rolls back while the
    // lock is still held.
    transaction tx(db);
    if (!tx.open) return store_result::failed;
    const std::string from = mail_address(sender);
    const std::string to = mail_address(recipient_id);
    // Trimming comes after the sent insert so that the new copy counts among those kept. A failure
    // in any step, the commit included, leaves neither copy nor tally change.
    if (!insert_message(db, recipient_id, "inbox", from, to, subject, body, 0) ||
        !insert_message(db, sender, "sent", from, to, subject, body, 1) || !trim_sent(db, sender) ||
        !tx.commit())
        return store_result::failed;
    return store_result::ok;
}
