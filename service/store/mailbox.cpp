// Mail a member keeps by hand: pages of a folder, deleting messages with the inbox's room given
// back in the same transaction, and the inbox measured against its quota.
#include <cstring>

#include "store/handle.h"

namespace {

// Inside a transaction: takes messages and bytes off the owner's inbox count, never below zero.
bool give_back(conn *c, const char *owner, long long messages, long long bytes) {
    // With no messages there are no bytes to give back either, since both callers add them up
    // together, so the write is skipped.
    if (messages == 0) return true;
    // Each column is floored on its own: a count of 2 messages and 500 bytes, less 3 and 400,
    // becomes 0 and 100.
    return exec(c,
                "UPDATE inbox_usage SET messages = greatest(messages - ?2, 0),"
                " bytes = greatest(bytes - ?3, 0) WHERE owner = ?1",
                owner, messages, bytes);
}

}  // namespace

// The total covers the whole folder whatever offset and limit are, so a caller can work out the
// number of pages from it. On false, rows and total may already have been changed.
bool store_mail_page(store *db, const char *member_id, const char *folder, int offset, int limit,
                     std::vector<mail_row> *rows, int *total) {
    return run_plain(db, [&](conn *c) {
               rows->clear();
               {
                   // The inner block destroys this result before read_mail_page uses the same
                   // connection.
                   result count =
                       one(c, "SELECT COUNT(*) FROM messages WHERE owner = ?1 AND folder = ?2",
                           member_id, folder);
                   // COUNT(*) gives a row even for an empty folder, so having none means the query
                   // failed.
                   if (!count.found()) return store_result::failed;
                   *total = static_cast<int>(count.integer(0));
               }
               return read_mail_page(c, member_id, folder, offset, limit, rows)
                          ? store_result::ok
                          : store_result::failed;
           }) == store_result::ok;
}

// A message of another member gives not_found, just like an ID that does not exist, because both
// statements match on the owner too.
store_result store_delete_mail(store *db, const char *member_id, long long id) {
    return run_transaction(db, [&](conn *c) {
        std::string folder;
        long long bytes = 0;
        {
            // Read before the delete, as the folder and the sizes cannot be had once the row is
            // gone.
            result r =
                one(c, "SELECT folder, subject, body FROM messages WHERE id = ?1 AND owner = ?2",
                    id, member_id);
            if (r.failed()) return store_result::failed;
            if (!r.found()) return store_result::not_found;
            folder = r.text(0);
            // Sizes are in bytes, not characters: a subject of 2 bytes and a body of 10 give back
            // 12.
            bytes = static_cast<long long>(r.text(1).size() + r.text(2).size());
        }
        if (!exec(c, "DELETE FROM messages WHERE id = ?1 AND owner = ?2", id, member_id))
            return store_result::failed;
        // The usage row counts inbox mail alone, so a message deleted from another folder gives
        // nothing back.
        if (folder == "inbox" && !give_back(c, member_id, 1, bytes)) return store_result::failed;
        return store_result::ok;
    });
}

// Read deleted only when the result is ok: it is set before the transaction commits.
store_result store_delete_read_mail(store *db, const char *member_id, int *deleted) {
    *deleted = 0;
    return run_transaction(db, [&](conn *c) {
        // Counted as the quota counts them: bytes of subject and text.
        long long messages = 0, bytes = 0;
        {
            // The condition must stay the same as the DELETE's below, or the room given back would
            // not match the messages removed.
            result r = query(c,
                             "SELECT subject, body FROM messages"
                             " WHERE owner = ?1 AND folder = 'inbox' AND is_read = 1",
                             member_id);
            while (r.next()) {
                ++messages;
                bytes += static_cast<long long>(r.text(0).size() + r.text(1).size());
            }
            // next() ends the loop on an error as well as after the last row; without this check a
            // partial sum would go on to the delete.
            if (r.failed()) return store_result::failed;
        }
        if (!exec(c, "DELETE FROM messages WHERE owner = ?1 AND folder = 'inbox' AND is_read = 1",
                  member_id) ||
            !give_back(c, member_id, messages, bytes))
            return store_result::failed;
        *deleted = static_cast<int>(messages);
        return store_result::ok;
    });
}

// A failed read is not reported: the counts then keep the values mailbox_use starts with.
mailbox_use store_mailbox_use(store *db, const char *member_id) {
    mailbox_use use;
    run_plain(db, [&](conn *c) {
        // Set before the query, so the limits are filled in even when reading the counts fails.
        use.max_messages = db->limits.mailbox_messages;
        use.max_bytes = db->limits.mailbox_bytes;
        result r = one(c, "SELECT messages, bytes FROM inbox_usage WHERE owner = ?1", member_id);
        if (r.failed()) return store_result::failed;
        // A member without a usage row is no error; the starting counts stand.
        if (r.found()) {
            use.messages = r.integer(0);
            use.bytes = r.integer(1);
        }
        return store_result::ok;
    });
    return use;
}
