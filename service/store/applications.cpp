// Applications for membership in the store: filed from the portal (a share per client address,
// which asking for a taken ID uses too, and a cap on those waiting), listed, approved into
// members with their welcome mail, or refused by the operator.
#include "bv_deploy.h"
#include "store/handle.h"

namespace {

// Inside a transaction: applications from the address within the window, and the time.
bool applications_from(conn *c, const std::string &address, const long long *given_now,
                       long long *count, long long *now_ms) {
    // One reading of the time serves the whole operation: it bounds the window here and, handed
    // back through now_ms, becomes the created_ms of the row that apply inserts.
    if (!clock_now(c, given_now, now_ms)) return false;
    // No state is named, so pending, approved, refused and 'taken' rows count alike and a decision
    // gives the address nothing back. The bound is strict: a row filed exactly one window ago has
    // dropped out.
    result r = one(c, "SELECT COUNT(*) FROM applications WHERE address = ?1 AND created_ms > ?2",
                   address, *now_ms - APPLICATION_WINDOW_MS);
    if (!r.found()) return false;
    *count = r.integer(0);
    return true;
}

// Inside a transaction: whether another application may be filed from the address now (ok,
// too_fast or full), and the time.
store_result room_for(conn *c, const store_limits &limits, const std::string &address,
                      const long long *given_now, long long *now_ms) {
    long long count = 0;
    if (!applications_from(c, address, given_now, &count, now_ms)) return store_result::failed;
    // The address's own share is tested before the store's cap, so an address that has used it up
    // hears too_fast even when the store is full as well. The count is of rows already there,
    // hence >=: the one that would exceed the share is turned away.
    if (count >= APPLICATIONS_PER_ADDRESS) return store_result::too_fast;
    // Only pending rows fill the cap, so each decision frees a place and 'taken' rows never use
    // one up.
    result r = one(c, "SELECT COUNT(*) FROM applications WHERE state = 'pending'");
    if (!r.found()) return store_result::failed;
    return r.integer(0) >= limits.applications_pending ? store_result::full : store_result::ok;
}

// Inside a transaction: whether the ID is a member's, or waits in another application.
bool id_taken(conn *c, const std::string &id, bool *taken) {
    // Adds two counts, so one hit in either table is enough. Case is ignored: a pending "Ann"
    // blocks "ann". Approved and refused applications hold nothing here; an approved ID is held by
    // its row in members instead.
    result r = one(c,
                   "SELECT (SELECT COUNT(*) FROM members WHERE lower(id) = lower(?1)) + (SELECT"
                   " COUNT(*) FROM applications WHERE lower(wished_id) = lower(?1)"
                   " AND state = 'pending')",
                   id);
    if (!r.found()) return false;
    *taken = r.integer(0) > 0;
    return true;
}

// Runs inside the approval's transaction, after the member's row is inserted. A false return makes
// decide_application report failed.
bool welcome_mail(conn *c, const std::string &member_id, const std::string &name) {
    const std::string from = std::string("welcome@") + BV_MAIL_DOMAIN;
    const std::string to = mail_address(member_id);
    return insert_message(c, member_id, "inbox", from, to, "Welcome to Brevane Dovetrak 4.0",
                          "Dear " + name + ",\r\n\r\nwelcome aboard! Your mailbox is " + to +
                              ". Sign in with the Dovetrak dialer, or on the member portal, with"
                              " your Member ID " +
                              member_id + " and the password you chose.\r\n\r\n-- The Brevane team",
                          0);
}

// Answers for this moment only and reserves nothing: apply asks room_for again in its own
// transaction, and may get another answer.
store_result application_room(store *db, const std::string &address, const long long *given_now) {
    return run_plain(db, [&](conn *c) {
        long long now_ms = 0;
        return room_for(c, db->limits, address, given_now, &now_ms);
    });
}

// Looks at the address's share alone, not at the cap on pending applications, so true does not
// promise that apply will find room. A failed read counts as no.
bool may_apply(store *db, const std::string &address, const long long *given_now) {
    long long count = 0, now_ms = 0;
    store_result result = run_plain(db, [&](conn *c) {
        return applications_from(c, address, given_now, &count, &now_ms) ? store_result::ok
                                                                         : store_result::failed;
    });
    return result == store_result::ok && count < APPLICATIONS_PER_ADDRESS;
}

// Returns refused both for a malformed ID and for a taken one; *id is written only with ok.
store_result apply(store *db, const application_row &row, const char *pw_hash,
                   const long long *given_now, long long *id) {
    // Tested before the transaction opens, so a malformed ID writes no row and costs the address
    // none of its share.
    if (!member_id_valid(row.wished_id.c_str())) return store_result::refused;
    return run_transaction(db, [&](conn *c) {
        long long now_ms = 0;
        bool taken = false;
        // The room is checked before the ID, so an address past its share gets too_fast whether or
        // not the ID is taken, and learns nothing about it.
        store_result room = room_for(c, db->limits, row.address, given_now, &now_ms);
        if (room != store_result::ok) return room;
        if (!id_taken(c, row.wished_id, &taken)) return store_result::failed;
        // Asking for a taken ID costs the address its share as an application does, so IDs
        // cannot be probed or held off for free. Only the ID and the address are kept of it.
        if (taken)
            return exec(c,
                        "INSERT INTO applications(wished_id, full_name, contact, pw_hash, address,"
                        " state, created_ms) VALUES(?1, '', '', '', ?2, 'taken', ?3)",
                        row.wished_id, row.address, now_ms)
                       ? store_result::refused
                       : store_result::failed;
        result r = one(c,
                       "INSERT INTO applications(wished_id, full_name, contact, pw_hash, address,"
                       " state, created_ms) VALUES(?1, ?2, ?3, ?4, ?5, 'pending', ?6) RETURNING id",
                       row.wished_id, row.full_name, row.contact, pw_hash, row.address, now_ms);
        if (!r.found()) return store_result::failed;
        *id = r.integer(0);
        r.finish();
        return store_result::ok;
    });
}

}  // namespace

store_result store_application_room(store *db, const std::string &address) {
    return application_room(db, address, nullptr);
}

store_result store_application_room(store *db, const std::string &address, long long now_ms) {
    return application_room(db, address, &now_ms);
}

bool store_may_apply(store *db, const std::string &address) {
    return may_apply(db, address, nullptr);
}

bool store_may_apply(store *db, const std::string &address, long long now_ms) {
    return may_apply(db, address, &now_ms);
}

store_result store_apply(store *db, const application_row &row, const char *pw_hash,
                         long long *id) {
    return apply(db, row, pw_hash, nullptr, id);
}

store_result store_apply(store *db, const application_row &row, const char *pw_hash,
                         long long now_ms, long long *id) {
    return apply(db, row, pw_hash, &now_ms, id);
}

// With pending_only false, decided applications are listed too, but 'taken' rows never are. The
// password hash is not selected, so it stays in the store.
bool store_list_applications(store *db, bool pending_only, std::vector<application_row> *rows) {
    return run_plain(db, [&](conn *c) {
               // Cleared inside the callback, so each run of it starts from an empty list.
               rows->clear();
               // decided_ms is not set when an application is filed; COALESCE turns its null into
               // 0, which callers can read as undecided.
               result r = query(c,
                                "SELECT id, wished_id, full_name, contact, address, state,"
                                " created_ms, COALESCE(decided_ms, 0) FROM applications"
                                " WHERE state = 'pending' OR (?1 = 0 AND state <> 'taken')"
                                " ORDER BY id",
                                pending_only);
               while (r.next()) {
                   application_row row;
                   row.id = r.integer(0);
                   row.wished_id = r.text(1);
                   row.full_name = r.text(2);
                   row.contact = r.text(3);
                   row.address = r.text(4);
                   row.state = r.text(5);
                   row.created_ms = r.integer(6);
                   row.decided_ms = r.integer(7);
                   rows->push_back(std::move(row));
               }
               // The loop also ends when a read fails, so failure is asked for here; *rows may
               // then hold only part of the list.
               return r.failed() ? store_result::failed : store_result::ok;
           }) == store_result::ok;
}

namespace {

// Here refused means that an approval met an ID already held by a member; turning an application
// down returns ok. *member_id is filled once the pending row is found, so it can be set even when
// the result is not ok.
store_result decide_application(store *db, long long id, bool approve, const long long *given_now,
                                std::string *member_id) {
    return run_transaction(db, [&](conn *c) {
        std::string name, hash;
        long long now_ms = 0;
        if (!clock_now(c, given_now, &now_ms)) return store_result::failed;
        {
            // Only a pending row matches, so deciding the same application twice gives not_found
            // the second time and cannot make a second member.
            result r = one(c,
                           "SELECT wished_id, full_name, pw_hash FROM applications"
                           " WHERE id = ?1 AND state = 'pending'",
                           id);
            // Asked before found(), or a database error would be reported as not_found.
            if (r.failed()) return store_result::failed;
            if (!r.found()) return store_result::not_found;
            *member_id = r.text(0);
            name = r.text(1);
            hash = r.text(2);
        }
        if (approve) {
            {
                // The ID was free when the application was filed, but a member may have taken it
                // since. Returning here skips the UPDATE below, so the application stays pending
                // and can still be turned down.
                result exists =
                    one(c, "SELECT 1 FROM members WHERE lower(id) = lower(?1)", *member_id);
                if (exists.failed()) return store_result::failed;
                if (exists.found()) return store_result::refused;
            }
            // The member's row goes in before the mail that belongs to it, and a failed insert
            // skips the mail. created_at is in seconds while applications keep milliseconds:
            // 1700000000123 is stored as 1700000000.
            if (!exec(c,
                      "INSERT INTO members(id, pw_hash, display_name, plan, remaining_seconds,"
                      " created_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6)",
                      *member_id, hash, name, NEW_MEMBER_PLAN, NEW_MEMBER_SECONDS, now_ms / 1000) ||
                !welcome_mail(c, *member_id, name))
                return store_result::failed;
        }
        // The hash is not kept once it is a member's, or of nobody.
        return exec(c,
                    "UPDATE applications SET state = ?2, decided_ms = ?3, pw_hash = ''"
                    " WHERE id = ?1",
                    id, approve ? "approved" : "refused", now_ms)
                   ? store_result::ok
                   : store_result::failed;
    });
}

}  // namespace

store_result store_decide_application(store *db, long long id, bool approve,
                                      std::string *member_id) {
    return decide_application(db, id, approve, nullptr, member_id);
}

// The given time becomes both the application's decided_ms and, in whole seconds, the new member's
// created_at.
store_result store_decide_application(store *db, long long id, bool approve, long long now_ms,
                                      std::string *member_id) {
    return decide_application(db, id, approve, &now_ms, member_id);
}
