// What a POP3 session needs of the store: the inbox whole and oldest first, and the mailbox's
// one session at a time over every instance, held by a row whose expiry outlives a killed one.
#include "store/handle.h"

bool store_inbox_whole(store *db, const char *member_id, std::vector<mail_row> *rows) {
    return run_plain(db, [&](conn *c) {
               rows->clear();
               result r = query(c,
                                "SELECT id, is_read, sender, recipient, subject, sent_at, body"
                                " FROM messages WHERE owner = ?1 AND folder = 'inbox'"
                                " ORDER BY id",
                                member_id);
               while (r.next()) {
                   mail_row row = listed_row(r, 0);
                   row.body = r.text(6);
                   rows->push_back(std::move(row));
               }
               return r.failed() ? store_result::failed : store_result::ok;
           }) == store_result::ok;
}

store_result store_pop3_lock(store *db, const char *member_id, const char *holder,
                             long long hold_ms) {
    return run_transaction(db, [&](conn *c) {
        // Taken when nobody holds it or the holder's time has run out.
        result r = one(c,
                       "INSERT INTO pop3_locks(owner, holder, until_ms)"
                       " VALUES(?1, ?2, bv_now_ms() + ?3)"
                       " ON CONFLICT(owner) DO UPDATE SET holder = excluded.holder,"
                       " until_ms = excluded.until_ms WHERE pop3_locks.until_ms < bv_now_ms()"
                       " RETURNING holder",
                       member_id, holder, hold_ms);
        if (r.failed()) return store_result::failed;
        return r.found() ? store_result::ok : store_result::refused;
    });
}

void store_pop3_unlock(store *db, const char *member_id, const char *holder) {
    run_plain(db, [&](conn *c) {
        return exec(c, "DELETE FROM pop3_locks WHERE owner = ?1 AND holder = ?2", member_id, holder)
                   ? store_result::ok
                   : store_result::failed;
    });
}
