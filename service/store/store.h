// What the service keeps in its database: members, tokens, dial-up sessions with their
// accounting, mail, the access numbers and failed sign-ins. SQLite (a file, or memory) serves one
// instance; PostgreSQL serves several instances sharing one member base. Calls are safe from any
// thread; on SQLite they take turns, on PostgreSQL they share a bounded pool of connections.
#ifndef BVS_STORE_H
#define BVS_STORE_H

#include <cstddef>
#include <string>
#include <vector>

struct store;

// quota: the recipient's mailbox is full; too_fast: the sender is over its sending rate.
enum class store_result { ok, not_found, refused, full, failed, quota, too_fast };

// Bounds on what members may keep and send, and on the write-ahead log.
struct store_limits {
    int mailbox_messages = 1000;                  // messages in one inbox
    long long mailbox_bytes = 8LL * 1024 * 1024;  // subject and text bytes in one inbox
    int sends_per_minute = 20;                    // messages one member may send in a minute
    int outside_per_minute = 5;  // of those, to addresses outside Brevane (through the relay)
    int sent_kept = 200;         // copies kept in a sent folder, newest first
    long long wal_limit_bytes = 64LL * 1024 * 1024;
    // Housekeeping (store_housekeeping): a line that has not beaten for this long is closed at
    // its last beat; ended lines go after the retention, their figures kept in the member's
    // totals. The demo account is everyone's: its ended lines go sooner, no more than
    // demo_lines_kept of them are kept at any time (each dial drops the oldest), and they add
    // to no totals.
    long long line_silence_seconds = 180;
    long long session_retention_seconds = 90LL * 24 * 60 * 60;
    long long demo_retention_seconds = 60 * 60;
    int demo_lines_kept = 100;
    // Applications waiting for the operator at once; more are refused until some are decided.
    int applications_pending = 500;
};

// ---- the handle (schema.cpp)
// Opens the database, creates or upgrades its schema, and on first start seeds it. where is a
// SQLite file (a new one is created readable by its owner only), empty or ":memory:" for memory,
// or a postgresql:// connection URI; pool_size bounds the PostgreSQL connections. Null on
// failure, with a reason in err (never the URI, which may hold a password).
// A tool sharing the database with a running service (operator_tool) leaves its lines open.
store *store_open(const char *where, int pool_size, char *err, size_t err_cap,
                  bool operator_tool = false);
void store_close(store *db);
// The newest schema version this service knows (what store_open upgrades a database to).
int store_schema_newest();
void store_set_limits(store *db, const store_limits &limits);

// Whether a store call on this thread, since the last clear, failed for the database's own
// reason: it could not be reached (down, or every connection busy), did not answer within the
// request's time, could not say whether a COMMIT took, or kept losing to concurrent writers.
// The caller answers "try later" (503), whatever the call itself returned.
void store_unreachable_clear();
bool store_unreachable();

// Store calls on this thread between begin and end that must not wait, for a thread that serves
// many connections: begin is false unless the database's reads never cross a network (a SQLite
// file), and then a call that would wait for the connection or a lock fails at once instead.
// end is false when one did: what the calls answered is dropped and they are made again where
// waiting is allowed.
bool store_try_now_begin(store *db);
bool store_reads_local(store *db);  // whether begin would be true
bool store_try_now_end();

// Store calls on this thread from now on end within ms milliseconds (pool waits, statements,
// lock waits and retries); 0 or less: no bound. A request sets it as it starts.
void store_deadline_set(long long ms);

// ---- transactions of unknown outcome (reconcile.cpp)
// Learns, once a primary answers, the outcome of the transactions whose COMMIT's outcome was
// unknown when their request was answered "try later" (kept in this instance's memory only),
// and where one took after all, undoes what the member was told did not happen: a dial's line
// ends uncharged and the line it closed opens again; a heartbeat's figures come off its line.
// A message delivered needs no reconciler: its inbox copy is marked until the sender is told,
// and a resend in the next RESEND_REMEMBERED_MS, on any instance, is answered sent without a
// second copy (store_deliver). Sign-ins and the rest are settled only. Answers how many are
// still unsettled. Bounded by the thread's deadline; every second or so while any are left.
size_t store_reconcile(store *db);
size_t store_unsettled(store *db);
const long long RESEND_REMEMBERED_MS = 10LL * 60 * 1000;
// Undoes a dial that took although answered "try later": the line it made (by its
// transaction's mark) ends uncharged, and the lines it closed open again as they were, unless
// the member has opened another or the address went to another line.
bool store_undo_dial(store *db, const std::string &member_id, const unsigned char *mark);
// Undoes a heartbeat that took although answered "try later" (detail as its note keeps it): the
// traffic, ads and beat it counted come off its line.
bool store_undo_beat(store *db, const std::string &detail);

// The database server this instance writes to (host:port, or the file) and whether it is the
// primary; empty before any connection.
struct store_server {
    std::string server;
    bool primary = false;
};
store_server store_server_now(store *db);

// Closes lines whose client went silent, folds ended lines past their retention into the
// members' totals, and drops expired tokens and old sending counts. One instance at a time does
// it on a shared database (the others skip). Every minute or so.
bool store_housekeeping(store *db);

struct member_totals {
    long long sessions = 0, seconds = 0, rx_bytes = 0, tx_bytes = 0, ad_impressions = 0,
              heartbeats = 0;
};
// What the member's ended lines added up to, pruned or not.
bool store_member_totals(store *db, const char *member_id, member_totals *out);

// ---- the operator's copies (copy.cpp)
// Whether where names a SQLite store in a file (not memory, not a PostgreSQL URI).
bool store_in_file(const char *where);
// An online backup of a SQLite store (where) into the new file target, safe while the service
// writes to it: every write committed before it began is in the copy, which is checked whole.
// False with a reason in err (a PostgreSQL store, target exists, the copy failed).
bool store_backup(const char *where, const char *target, char *err, size_t err_cap);

// What one table came to in a copy: its rows, and a checksum of their values that both
// databases gave alike (a sum of each row's hash, so the order rows come in does not count).
struct copied_table {
    std::string name;
    long long rows = 0;
    unsigned long long checksum = 0;
};
// Copies the SQLite store at from (upgraded to the newest schema first) into the empty
// PostgreSQL database at to: the schema, then every table's rows, in one transaction that
// commits only when each table's count and checksum are the same on both sides. Refuses a
// target that has any table. False with a reason in err; the target is then left as it was.
bool store_copy(const char *from, const char *to, std::vector<copied_table> *tables, char *err,
                size_t err_cap);

// ---- members and tokens (members.cpp)
struct member_row {
    std::string id;
    std::string display_name;
    std::string plan;
    std::string hash;
    long long remaining_seconds = 0;
};

// True when id is acceptable as a member ID (letters, digits, '.', '_', '-'; 1 to 32).
bool member_id_valid(const char *id);
// Adds the member, or sets a new password for one who exists (mail and time are kept; the
// member's tokens end). A password the member already has from the same members file changes
// nothing and costs no hash: a keyed digest of it is kept beside the hash. *hashed (may be
// null) tells whether a hash was made.
bool store_put_member(store *db, const char *id, const char *password, bool *hashed = nullptr);
// not found: false, and the thread is not noted unreachable; a database failure: false with the
// thread noted unreachable (store_unreachable), so a sign-in can tell the two apart.
bool store_find_member(store *db, const char *id, member_row *out);
// Issues a bearer token for the member; only its digest is stored.
bool store_issue_token(store *db, const char *member_id, char *token, size_t capacity);
// The member a token belongs to, while it is valid.
bool store_token_member(store *db, const char *token, std::string *member_id);
int store_pop_count(store *db);

// ---- dial-up lines (sessions.cpp)
struct dial_row {
    std::string session_id;
    std::string assigned_ip;
    std::string pop_number;
    std::string modem_model;
    std::string transport;
    long long baud_rate = 0;
    long long remaining_seconds = 0;
};

// Opens a line for the member (ending any line it still holds) and assigns an address from
// the pool. refused: no time left; full: no address free. The demo account's time is topped
// up here, so it never runs out.
store_result store_dial(store *db, const char *member_id, dial_row *row);
// Adds traffic and ad impressions to an open line and counts down the member's time.
// not_found: no such line of this member; refused: the line is closed.
store_result store_heartbeat(store *db, const char *member_id, const char *session_id, long long rx,
                             long long tx, long long ads, long long *remaining);
// The same for the member whose bearer token this is, looked up in the same work (on a shared
// database, one trip). *member is the token's member: empty, with not_found, when the token is
// not valid.
store_result store_heartbeat_by_token(store *db, const char *token, std::string *member,
                                      const char *session_id, long long rx, long long tx,
                                      long long ads, long long *remaining);
// Closes the line (a second hang-up is fine). not_found: no such line of this member.
store_result store_hangup(store *db, const char *member_id, const char *session_id,
                          long long *remaining);

struct session_totals {
    long long rx_bytes = 0, tx_bytes = 0, ad_impressions = 0, heartbeats = 0;
    bool active = false;
};
bool store_session_totals(store *db, const char *session_id, session_totals *out);
// Dial-up lines open now.
long long store_active_lines(store *db);

// ---- mail (mail.cpp)
struct mail_row {
    long long id = 0;
    int is_read = 0;
    std::string sender;
    std::string recipient;
    std::string subject;
    std::string body;
    long long sent_at = 0;
};

struct mail_counts {
    int total = 0;
    int unread = 0;
};

mail_counts store_inbox_counts(store *db, const char *member_id);
// The newest messages of a folder ("inbox" or "sent"), newest first, without bodies.
bool store_list_mail(store *db, const char *member_id, const char *folder, int limit,
                     std::vector<mail_row> *rows);
// A folder's newest messages and the inbox's counts for the member whose bearer token this is,
// looked up in the same work. *member empty (and true) when the token is not valid; false when
// the store failed.
bool store_mail_list_by_token(store *db, const char *token, std::string *member, const char *folder,
                              int limit, std::vector<mail_row> *rows, mail_counts *counts);
// One of the member's messages, marked read. not_found when it is not the member's.
store_result store_view_mail(store *db, const char *member_id, long long id, mail_row *row);
// Puts the message in the recipient's inbox (unread) and a copy in the sender's sent folder,
// both or neither. Sender and recipient are member IDs; not_found when the recipient is none,
// quota when the recipient's inbox is full, too_fast when the sender is over its rate.
store_result store_deliver(store *db, const char *sender, const char *recipient_id,
                           const std::string &subject, const std::string &body);
// Mail from outside into the recipient's inbox (unread), from being the outside address it shows
// as the sender; no sent folder and no sending rate are the store's to keep for it. not_found
// and quota as for store_deliver.
store_result store_deliver_in(store *db, const std::string &from, const char *recipient_id,
                              const std::string &subject, const std::string &body);
// Counts a message to recipients addresses outside Brevane against the sender's sending rate
// and its outside rate, before it goes to the relay: too_fast when the sending rate is spent,
// refused when the outside rate is.
store_result store_count_outside(store *db, const char *sender, int recipients);
// A copy of a message that went outside in the sender's sent folder (recipient is the address).
store_result store_keep_sent(store *db, const char *sender, const std::string &recipient,
                             const std::string &subject, const std::string &body);

// ---- failed sign-ins (guard.cpp); times are wall-clock milliseconds, shared by instances
// How long a sign-in of member from address must still wait (0 when it may go ahead).
long long store_signin_wait(store *db, const std::string &address, const std::string &member,
                            long long now_ms);
void store_signin_failed(store *db, const std::string &address, const std::string &member,
                         long long now_ms);
// Clears the holds and remembers the address as the member's usual one.
void store_signin_passed(store *db, const std::string &address, const std::string &member,
                         long long now_ms);
// The same three on the database's own clock (bv_now_ms()), which every instance shares: what
// the service uses; the forms above take the caller's now, for tests that play time forward.
// A success takes back only what that member got wrong from that address. The wait is -1 when
// the holds cannot be read: the caller must refuse, never let the sign-in through unheld.
long long store_signin_wait(store *db, const std::string &address, const std::string &member);
void store_signin_failed(store *db, const std::string &address, const std::string &member);
void store_signin_passed(store *db, const std::string &address, const std::string &member);

// ---- the member portal (portal.cpp): its sign-ins, the member's page
// A portal sign-in ends after this long unused, and after this long whatever happens.
const long long PORTAL_IDLE_MS = 30LL * 60 * 1000;
const long long PORTAL_ABSOLUTE_MS = 12LL * 60 * 60 * 1000;

struct portal_session {
    std::string member_id;
    std::string csrf;  // the session's form token
};

// The key that signs the portal's signed-out form tokens: derived from the database's own
// random key (made once, kept in the database), so every instance sharing the database signs
// and checks them alike, and nobody without the database can.
const size_t STORE_FORM_KEY_BYTES = 32;
void store_form_key(const store *db, unsigned char key[STORE_FORM_KEY_BYTES]);

// Opens a portal sign-in for the member: a new cookie (64 hex digits; only its digest is
// stored) and the session's form token. Its times are the database's clock, which every
// instance shares; the forms with now_ms take the caller's, for tests that play time forward.
bool store_portal_open(store *db, const char *member_id, char *cookie, size_t capacity,
                       std::string *csrf);
bool store_portal_open(store *db, const char *member_id, long long now_ms, char *cookie,
                       size_t capacity, std::string *csrf);
// The sign-in a cookie belongs to, its use noted. not_found when unknown or expired (an expired
// one is removed).
store_result store_portal_find(store *db, const char *cookie, portal_session *out);
store_result store_portal_find(store *db, const char *cookie, long long now_ms,
                               portal_session *out);
void store_portal_close(store *db, const char *cookie);
// Sets a new password (hashed here, before any connection is taken) and ends the member's
// tokens and every portal sign-in but keep_cookie's (null: all).
bool store_change_password(store *db, const char *member_id, const char *password,
                           const char *keep_cookie);
// Failed sign-ins of a member since the member last saw them: counted (for members that exist),
// and read and reset at once.
void store_signin_unseen_add(store *db, const std::string &member_id);
int store_signin_unseen_take(store *db, const char *member_id);

struct line_row {
    std::string address;
    long long started_at = 0;
    long long ended_at = 0;  // the last heartbeat while the line is open
    bool active = false;
    long long rx_bytes = 0;  // the traffic its heartbeats reported
    long long tx_bytes = 0;
};

struct member_overview {
    member_row member;
    bool line_open = false;
    line_row open_line;
    std::vector<line_row> recent;  // newest first
};

bool store_member_overview(store *db, const char *member_id, int recent, member_overview *out);

// ---- mail kept by hand (mailbox.cpp): pages of a folder, deletion, the inbox against its quota
struct mailbox_use {
    long long messages = 0;
    long long bytes = 0;
    long long max_messages = 0;
    long long max_bytes = 0;
};

// A page of a folder, newest first, without bodies, and the folder's size.
bool store_mail_page(store *db, const char *member_id, const char *folder, int offset, int limit,
                     std::vector<mail_row> *rows, int *total);
// Deletes one of the member's messages; an inbox message gives its room back in the same
// transaction. not_found when it is not the member's.
store_result store_delete_mail(store *db, const char *member_id, long long id);
// Deletes every read message of the member's inbox, the room given back with them.
store_result store_delete_read_mail(store *db, const char *member_id, int *deleted);
mailbox_use store_mailbox_use(store *db, const char *member_id);

// ---- POP3 (pop3.cpp): the whole inbox, and one session per mailbox over every instance
// The inbox with its texts, oldest first.
bool store_inbox_whole(store *db, const char *member_id, std::vector<mail_row> *rows);
// Holds the member's mailbox for holder (a random text of the session) for hold_ms, unless
// another holds it and its time has not run out: refused then.
store_result store_pop3_lock(store *db, const char *member_id, const char *holder,
                             long long hold_ms);
// Lets the mailbox go, if holder still holds it.
void store_pop3_unlock(store *db, const char *member_id, const char *holder);

// ---- applications for membership (applications.cpp); the operator decides on them
const int APPLICATIONS_PER_ADDRESS = 3;                  // from one client address
const long long APPLICATION_WINDOW_MS = 24LL * 3600000;  // in this long

struct application_row {
    long long id = 0;
    std::string wished_id;
    std::string full_name;
    std::string contact;
    std::string address;
    std::string state;  // pending, approved or refused
    long long created_ms = 0;
    long long decided_ms = 0;
};

// The three calls that read the time do so on the database's clock (bv_now_ms()), shared by
// every instance; their forms with now_ms take the caller's, for tests that play time forward.
// Whether the address may apply now (it has not used its share of the window).
bool store_may_apply(store *db, const std::string &address);
bool store_may_apply(store *db, const std::string &address, long long now_ms);
// Whether an application may be filed now: ok; too_fast when the address has used its share;
// full when the store's limit of pending applications is reached (failed: the store's).
store_result store_application_room(store *db, const std::string &address);
store_result store_application_room(store *db, const std::string &address, long long now_ms);
// Files an application with its password hash. refused: the ID is a member's or is pending
// already, in whatever letters (asking for it uses up the address's share all the same);
// too_fast: the address has used its share; full: as store_application_room.
store_result store_apply(store *db, const application_row &row, const char *pw_hash, long long *id);
store_result store_apply(store *db, const application_row &row, const char *pw_hash,
                         long long now_ms, long long *id);
// Every application (pending_only: those still waiting), oldest first.
bool store_list_applications(store *db, bool pending_only, std::vector<application_row> *rows);
// Approves (the member is made with the chosen password and gets the welcome mail) or refuses
// a pending application. not_found: no pending application of that number; refused: the ID has
// become a member's meanwhile.
store_result store_decide_application(store *db, long long id, bool approve,
                                      std::string *member_id);
store_result store_decide_application(store *db, long long id, bool approve, long long now_ms,
                                      std::string *member_id);

#endif
