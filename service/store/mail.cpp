// Mail in the store: folders per member, unread counts, delivery between members.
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

// Inside a transaction. The message row alone (its inbox's usage is the caller's).
bool insert_message_row(conn *c, const std::string &owner, const char *folder,
                        const std::string &sender, const std::string &recipient,
                        const std::string &subject, const std::string &body, int is_read) {
    // The shared clock gives milliseconds, so the division keeps sent_at in whole seconds: 5999 is
    // stored as 5. An insert without RETURNING yields no row, so DB_DONE is its one good ending.
    statement st;
    if (!prepare(c,
                 "INSERT INTO messages(owner, folder, sender, recipient, subject, body, is_read, "
                 "sent_at)"
                 " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, bv_now_ms() / 1000)",
                 &st))
        return false;
    bind_text(&st, 1, owner);
    bind_text(&st, 2, folder);
    bind_text(&st, 3, sender);
    bind_text(&st, 4, recipient);
    bind_text(&st, 5, subject);
    bind_text(&st, 6, body);
    bind_integer(&st, 7, is_read);
    return step(&st) == DB_DONE;
}

}  // namespace

// Adds to the usage without asking whether there is room; the path that respects the quota is
// take_inbox_place followed by insert_message_row.
bool insert_message(conn *c, const std::string &owner, const char *folder,
                    const std::string &sender, const std::string &recipient,
                    const std::string &subject, const std::string &body, int is_read) {
    if (!insert_message_row(c, owner, folder, sender, recipient, subject, body, is_read))
        return false;
    // Usage is kept for the inbox alone, so a message in another folder needs no second statement.
    if (std::strcmp(folder, "inbox") != 0) return true;
    statement usage;
    if (!prepare(c,
                 "INSERT INTO inbox_usage(owner, messages, bytes) VALUES(?1, 1, ?2)"
                 " ON CONFLICT(owner) DO UPDATE SET messages = inbox_usage.messages + 1,"
                 " bytes = inbox_usage.bytes + ?2",
                 &usage))
        return false;
    bind_text(&usage, 1, owner);
    // Sizes are bytes of subject and body, not characters: "Hi" with "Hello" adds 7.
    // store_delete_mail takes off the same sum, so the two must change together.
    bind_integer(&usage, 2, static_cast<long long>(subject.size() + body.size()));
    return step(&usage) == DB_DONE;
}

// The result of run_plain is dropped: after a failure the caller gets the counts as they were
// constructed, and has to ask store_unreachable() to tell that from an empty inbox.
mail_counts store_inbox_counts(store *db, const char *member_id) {
    mail_counts counts;
    run_plain(db, [&](conn *c) {
        statement st;
        // SUM over no rows is null, hence the COALESCE. Three messages with is_read 0, 1 and 0
        // give a total of 3 and 2 unread.
        if (!prepare(c,
                     "SELECT COUNT(*), COALESCE(SUM(CASE WHEN is_read = 0 THEN 1 ELSE 0 END), 0)"
                     " FROM messages WHERE owner = ?1 AND folder = 'inbox'",
                     &st))
            return store_result::failed;
        bind_text(&st, 1, member_id);
        // An aggregate without GROUP BY answers with one row even for an empty inbox, so the lack
        // of a row is a failure and not a zero.
        if (step(&st) != DB_ROW) return store_result::failed;
        counts.total = static_cast<int>(column_integer(&st, 0));
        counts.unread = static_cast<int>(column_integer(&st, 1));
        return store_result::ok;
    });
    return counts;
}

namespace {

// A message as a list shows it: id, is_read, sender, recipient, subject and sent_at in the
// statement's columns from first on.
mail_row listed_row(statement *st, int first) {
    // The offset lets one reader serve two statements: read_mail_page starts at column 0, while
    // bv_mail_list starts at 3, with the id there and sent_at in 8. Both column lists must keep
    // this order. The body is not set.
    mail_row row;
    row.id = column_integer(st, first);
    row.is_read = column_integer(st, first + 1) != 0 ? 1 : 0;
    row.sender = column_text(st, first + 2);
    row.recipient = column_text(st, first + 3);
    row.subject = column_text(st, first + 4);
    row.sent_at = column_integer(st, first + 5);
    return row;
}

}  // namespace

bool read_mail_page(conn *c, const char *member_id, const char *folder, int offset, int limit,
                    std::vector<mail_row> *rows) {
    // The caller's body may run again after a lost race, so rows of an earlier run are dropped
    // first.
    rows->clear();
    statement st;
    // Ids stand for age here, the highest being the newest. An offset of 20 with a limit of 10
    // gives the 21st to the 30th newest message.
    if (!prepare(c,
                 "SELECT id, is_read, sender, recipient, subject, sent_at FROM messages"
                 " WHERE owner = ?1 AND folder = ?2 ORDER BY id DESC LIMIT ?3 OFFSET ?4",
                 &st))
        return false;
    bind_text(&st, 1, member_id);
    bind_text(&st, 2, folder);
    bind_integer(&st, 3, limit);
    bind_integer(&st, 4, offset);
    int rc;
    while ((rc = step(&st)) == DB_ROW) rows->push_back(listed_row(&st, 0));
    // The loop also ends on an error, and rows then holds only part of the page; DB_DONE alone
    // means it is complete.
    return rc == DB_DONE;
}

bool store_list_mail(store *db, const char *member_id, const char *folder, int limit,
                     std::vector<mail_row> *rows) {
    return run_plain(db, [&](conn *c) {
               return read_mail_page(c, member_id, folder, 0, limit, rows) ? store_result::ok
                                                                           : store_result::failed;
           }) == store_result::ok;
}

// False means the database could not answer. A token that is unknown or expired gives true with
// member left empty, so callers must look at member as well as the result.
bool store_mail_list_by_token(store *db, const char *token, std::string *member, const char *folder,
                              int limit, std::vector<mail_row> *rows, mail_counts *counts) {
    member->clear();
    rows->clear();
    *counts = mail_counts();
    if (!server_functions(db)) {
        if (!store_token_member(db, token, member)) {
            member->clear();
            // store_token_member says false both for an unknown token and for a failed query; the
            // thread's unreachable note tells the two apart.
            return !store_unreachable();
        }
        if (!store_list_mail(db, member->c_str(), folder, limit, rows)) return false;
        *counts = store_inbox_counts(db, member->c_str());
        // store_inbox_counts cannot report a failure itself, so the note is asked once more before
        // its numbers are passed on.
        return !store_unreachable();
    }
    if (!token[0]) return true;
    unsigned char digest[TOKEN_DIGEST_BYTES];
    token_digest(token, digest);
    return run_plain(db, [&](conn *c) {
               // Cleared inside the body too, or a second run would append its messages to those
               // of the first.
               member->clear();
               rows->clear();
               statement st;
               if (!prepare_token_call(c, "SELECT * FROM bv_mail_list(?1, ?2, ?3, ?4)", digest,
                                       &st))
                   return store_result::failed;
               bind_text(&st, 3, folder);
               bind_integer(&st, 4, limit);
               int rc;
               while ((rc = step(&st)) == DB_ROW) {
                   // The row of counts is told by a null where a message has its id. It also
                   // carries the member, so a valid token with an empty folder still names its
                   // owner.
                   if (column_null(&st, 3)) {  // the counts, first
                       *member = column_text(&st, 0);
                       counts->total = static_cast<int>(column_integer(&st, 1));
                       counts->unread = static_cast<int>(column_integer(&st, 2));
                       continue;
                   }
                   rows->push_back(listed_row(&st, 3));
               }
               return rc == DB_DONE ? store_result::ok : store_result::failed;
           }) == store_result::ok;
}

// Opening a message marks it read. A message of another owner gives not_found, just as a missing
// one does.
store_result store_view_mail(store *db, const char *member_id, long long id, mail_row *row) {
    return run_plain(db, [&](conn *c) {
        statement st;
        if (!prepare(c,
                     "SELECT id, is_read, sender, recipient, subject, body, sent_at FROM messages"
                     " WHERE id = ?1 AND owner = ?2",
                     &st))
            return store_result::failed;
        bind_integer(&st, 1, id);
        bind_text(&st, 2, member_id);
        int rc = step(&st);
        if (rc == DB_DONE) return store_result::not_found;
        if (rc != DB_ROW) return store_result::failed;
        row->id = column_integer(&st, 0);
        // Reported as read even on first opening, because the mark is written below; the stored
        // flag is taken separately into was_read to spare a needless update.
        row->is_read = 1;
        row->sender = column_text(&st, 2);
        row->recipient = column_text(&st, 3);
        row->subject = column_text(&st, 4);
        row->body = column_text(&st, 5);
        row->sent_at = column_integer(&st, 6);
        bool was_read = column_integer(&st, 1) != 0;
        st.finish();  // no read left open while the mark is written
        if (was_read) return store_result::ok;
        statement mark;
        // The id alone is enough here, since the SELECT above has already matched it to the owner.
        if (!prepare(c, "UPDATE messages SET is_read = 1 WHERE id = ?1", &mark))
            return store_result::failed;
        bind_integer(&mark, 1, id);
        return step(&mark) == DB_DONE ? store_result::ok : store_result::failed;
    });
}

namespace {

// Inside a transaction. Counts this attempt against the sender's minute, first, whatever
// becomes of it (an unknown recipient and a full inbox count too), and tells whether the minute
// is spent. One row per sender, locked by the upsert: senders on other instances wait their
// turn instead of colliding. The window is the one clock's.
bool count_attempt(conn *c, const store_limits &limits, const char *sender, bool *over) {
    *over = false;
    // A limit of zero or less turns the rate check off, and no row is written.
    if (limits.sends_per_minute <= 0) return true;
    statement st;
    // The minute starts at the first attempt and does not slide. With a limit of 3, attempts 1 to
    // 3 pass and the 4th returns 4, which is over; refused attempts go on counting until 60000 ms
    // after window_ms, when the count starts again at 1.
    if (!prepare(c,
                 "INSERT INTO send_rate(sender, window_ms, attempts) VALUES(?1, bv_now_ms(), 1)"
                 " ON CONFLICT(sender) DO UPDATE SET"
                 " attempts = CASE WHEN send_rate.window_ms <= bv_now_ms() - 60000 THEN 1"
                 " ELSE send_rate.attempts + 1 END,"
                 " window_ms = CASE WHEN send_rate.window_ms <= bv_now_ms() - 60000"
                 " THEN bv_now_ms() ELSE send_rate.window_ms END"
                 " RETURNING attempts",
                 &st))
        return false;
    bind_text(&st, 1, sender);
    if (step(&st) != DB_ROW) return false;
    *over = column_integer(&st, 0) > limits.sends_per_minute;
    return true;
}

// Inside a transaction. Takes one message's place in the recipient's inbox if it has room: a
// conditional update of its usage row, which waits for the row's lock, so deliveries to one
// inbox go one after another and never collide.
bool take_inbox_place(conn *c, const store_limits &limits, const char *owner, size_t bytes,
                      bool *room) {
    statement st;
    // The SELECT's condition guards an inbox without a usage row, the last WHERE one that has it.
    // With limits of 100 messages and 1000 bytes, an inbox at 99 and 900 takes a message of 100
    // bytes (1000 <= 1000) but not one of 101.
    if (!prepare(c,
                 "INSERT INTO inbox_usage(owner, messages, bytes) SELECT ?1, 1, ?2"
                 " WHERE ?3 >= 1 AND ?2 <= ?4"
                 " ON CONFLICT(owner) DO UPDATE SET messages = inbox_usage.messages + 1,"
                 " bytes = inbox_usage.bytes + excluded.bytes"
                 " WHERE inbox_usage.messages < ?3 AND inbox_usage.bytes + excluded.bytes <= ?4"
                 " RETURNING messages",
                 &st))
        return false;
    bind_text(&st, 1, owner);
    bind_integer(&st, 2, static_cast<long long>(bytes));
    bind_integer(&st, 3, limits.mailbox_messages);
    bind_integer(&st, 4, limits.mailbox_bytes);
    int rc = step(&st);
    *room = rc == DB_ROW;
    // No row means the condition refused the message, which is an answer and not an error; room
    // carries it.
    return rc == DB_ROW || rc == DB_DONE;
}

// Inside a transaction. Drops the oldest copies beyond what a sent folder keeps.
bool trim_sent(conn *c, const store_limits &limits, const char *sender) {
    statement st;
    // The subquery finds the newest copy that is one too many. Keeping 3 of the ids 10, 9, 8, 7
    // and 6, OFFSET 3 gives 7, so 7 and 6 go. With 3 or fewer it gives null, and the comparison
    // deletes nothing.
    if (!prepare(c,
                 "DELETE FROM messages WHERE owner = ?1 AND folder = 'sent' AND id <= ("
                 "SELECT id FROM messages WHERE owner = ?1 AND folder = 'sent'"
                 " ORDER BY id DESC LIMIT 1 OFFSET ?2)",
                 &st))
        return false;
    bind_text(&st, 1, sender);
    bind_integer(&st, 2, limits.sent_kept);
    return step(&st) == DB_DONE;
}

}  // namespace

store_result store_deliver(store *db, const char *sender, const char *recipient_id,
                           const std::string &subject, const std::string &body) {
    // Read committed with row locks: the sender's rate row, then the recipient's usage row.
    // The attempt is counted and committed even when the message is refused.
    const turns row_locks = {nullptr, false};
    return run_transaction(
        db,
        [&](conn *c) {
            const store_limits &limits = db->limits;
            bool over = false, room = false;
            if (!count_attempt(c, limits, sender, &over)) return store_result::failed;
            // A refusal is returned as its own result and not as failed, since failed would roll
            // back the attempt just counted.
            if (over) return store_result::too_fast;
            {
                statement member;
                if (!prepare(c, "SELECT 1 FROM members WHERE id = ?1", &member))
                    return store_result::failed;
                bind_text(&member, 1, recipient_id);
                int rc = step(&member);
                if (rc == DB_DONE) return store_result::not_found;
                if (rc != DB_ROW) return store_result::failed;
            }
            // Comes after the recipient check, so that no usage row is made for an id that has no
            // member.
            if (!take_inbox_place(c, limits, recipient_id, subject.size() + body.size(), &room))
                return store_result::failed;
            if (!room) return store_result::quota;
            const std::string from = mail_address(sender);
            const std::string to = mail_address(recipient_id);
            // The inbox place is already counted, so the bare row insert is used; insert_message
            // would count it twice. A failure here rolls back the place and the attempt along with
            // the rows.
            if (!insert_message_row(c, recipient_id, "inbox", from, to, subject, body, 0) ||
                !insert_message_row(c, sender, "sent", from, to, subject, body, 1) ||
                !trim_sent(c, limits, sender))
                return store_result::failed;
            return store_result::ok;
        },
        &row_locks);
}
