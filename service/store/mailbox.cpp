// Mail a member keeps by hand: pages of a folder, deleting messages with the inbox's room given
// back in the same transaction, and the inbox measured against its quota.
#include <cstring>

#include "store/handle.h"

namespace {

// Inside a transaction: takes messages and bytes off the owner's inbox count, never below zero.
bool give_back(conn *c, const char *owner, long long messages, long long bytes) {
    // Spares the update when store_delete_read_mail found nothing to delete.
    if (messages == 0) return true;
    statement st;
    // The floor holds for each column by itself: taking 3 messages and 80 bytes from a usage of 2
    // and 50 leaves 0 and 0. An owner without a usage row matches nothing, which still ends in
    // DB_DONE and counts as success.
    if (!prepare(c,
                 "UPDATE inbox_usage SET messages = greatest(messages - ?2, 0),"
                 " bytes = greatest(bytes - ?3, 0) WHERE owner = ?1",
                 &st))
        return false;
    bind_text(&st, 1, owner);
    bind_integer(&st, 2, messages);
    bind_integer(&st, 3, bytes);
    return step(&st) == DB_DONE;
}

}  // namespace

// total is the size of the whole folder, whatever the offset and limit, so a caller can work out
// how many pages there are. An offset past the end gives true with no rows.
bool store_mail_page(store *db, const char *member_id, const char *folder, int offset, int limit,
                     std::vector<mail_row> *rows, int *total) {
    return run_plain(db, [&](conn *c) {
               rows->clear();
               {
                   statement count;
                   if (!prepare(c, "SELECT COUNT(*) FROM messages WHERE owner = ?1 AND folder = ?2",
                                &count))
                       return store_result::failed;
                   bind_text(&count, 1, member_id);
                   bind_text(&count, 2, folder);
                   if (step(&count) != DB_ROW) return store_result::failed;
                   *total = static_cast<int>(column_integer(&count, 0));
               }
               return read_mail_page(c, member_id, folder, offset, limit, rows)
                          ? store_result::ok
                          : store_result::failed;
           }) == store_result::ok;
}

// Deletes from any folder, but only a message from the inbox gives room back, since the other
// folders are not in inbox_usage.
store_result store_delete_mail(store *db, const char *member_id, long long id) {
    return run_transaction(db, [&](conn *c) {
        std::string folder;
        long long bytes = 0;
        {
            statement st;
            // Folder and sizes are read before the delete, as they are gone with the row. The
            // owner in the condition makes another member's message not_found.
            if (!prepare(c,
                         "SELECT folder, subject, body FROM messages WHERE id = ?1 AND owner = ?2",
                         &st))
                return store_result::failed;
            bind_integer(&st, 1, id);
            bind_text(&st, 2, member_id);
            int rc = step(&st);
            if (rc == DB_DONE) return store_result::not_found;
            if (rc != DB_ROW) return store_result::failed;
            folder = column_text(&st, 0);
            // The same sum that delivery added: a subject of 2 bytes and a body of 5 give back 7.
            bytes = static_cast<long long>(column_text(&st, 1).size() + column_text(&st, 2).size());
        }
        statement del;
        if (!prepare(c, "DELETE FROM messages WHERE id = ?1 AND owner = ?2", &del))
            return store_result::failed;
        bind_integer(&del, 1, id);
        bind_text(&del, 2, member_id);
        if (step(&del) != DB_DONE) return store_result::failed;
        // A failure here undoes the delete as well, so the message and its share of the usage go
        // together or not at all.
        if (folder == "inbox" && !give_back(c, member_id, 1, bytes)) return store_result::failed;
        return store_result::ok;
    });
}

// Unread messages and other folders stay. deleted is set only when the work inside the transaction
// has succeeded, and an inbox with nothing read gives ok with 0.
store_result store_delete_read_mail(store *db, const char *member_id, int *deleted) {
    *deleted = 0;
    return run_transaction(db, [&](conn *c) {
        // Counted as the quota counts them: bytes of subject and text.
        long long messages = 0, bytes = 0;
        {
            statement st;
            // This condition and the DELETE's below must stay the same, or the room given back
            // would not match the rows removed.
            if (!prepare(c,
                         "SELECT subject, body FROM messages"
                         " WHERE owner = ?1 AND folder = 'inbox' AND is_read = 1",
                         &st))
                return store_result::failed;
            bind_text(&st, 1, member_id);
            int rc;
            while ((rc = step(&st)) == DB_ROW) {
                ++messages;
                bytes +=
                    static_cast<long long>(column_text(&st, 0).size() + column_text(&st, 1).size());
            }
            // A read that broke off would give sums that are too small, so nothing is deleted on
            // the strength of it.
            if (rc != DB_DONE) return store_result::failed;
        }
        statement del;
        if (!prepare(c,
                     "DELETE FROM messages WHERE owner = ?1 AND folder = 'inbox' AND is_read = 1",
                     &del))
            return store_result::failed;
        bind_text(&del, 1, member_id);
        if (step(&del) != DB_DONE || !give_back(c, member_id, messages, bytes))
            return store_result::failed;
        *deleted = static_cast<int>(messages);
        return store_result::ok;
    });
}

// Reads the running totals that delivery and deletion maintain, without going through the messages
// themselves. The result of run_plain is not passed on, so a failed read returns the usage fields
// at their starting values.
mailbox_use store_mailbox_use(store *db, const char *member_id) {
    mailbox_use use;
    run_plain(db, [&](conn *c) {
        use.max_messages = db->limits.mailbox_messages;
        use.max_bytes = db->limits.mailbox_bytes;
        statement st;
        if (!prepare(c, "SELECT messages, bytes FROM inbox_usage WHERE owner = ?1", &st))
            return store_result::failed;
        bind_text(&st, 1, member_id);
        int rc = step(&st);
        // An owner without a usage row has had no inbox message counted yet; that is a normal
        // answer, and the fields keep their starting values.
        if (rc == DB_ROW) {
            use.messages = column_integer(&st, 0);
            use.bytes = column_integer(&st, 1);
        }
        return rc == DB_ROW || rc == DB_DONE ? store_result::ok : store_result::failed;
    });
    return use;
}
