// Under the SQL seam: the table of functions each database fills in (sqlite.cpp, postgres.cpp).
#ifndef BVS_SQL_DRIVER_H
#define BVS_SQL_DRIVER_H

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <vector>

#include "store/sql/sql.h"

// Every function gets the driver's own connection and statement (a statement's handle is
// non-null: sql.cpp answers for an unprepared one).
struct sql_driver {
    sql_traits traits;
    // Whether where names a database of this kind.
    bool (*takes)(const char *where);
    sql_db *(*open)(const char *where, int pool_size, char *err, size_t err_cap);
    void (*close)(sql_db *db);

    // A connection for one operation and its return; acquire answers null when none can be had,
    // with *down set when that is because the server could not be reached (not a busy pool).
    conn *(*acquire)(sql_db *db, bool *down);
    void (*release)(sql_db *db, conn *c);
    std::string (*connect_error)(sql_db *db);
    std::string (*error_text)(conn *c);
    // The server c is on, as a log may name it: host:port, or the file (never a password).
    std::string (*server)(conn *c);
    bool (*limit_log)(conn *c, long long bytes);

    // BEGIN, in the form for work that takes turns (ordered) or not, then the locks of keys in
    // their order. The driver may send all this with the first statement. It sets c->xid to
    // the transaction's ID where the database has one, before any COMMIT is sent.
    bool (*begin)(conn *c, bool ordered, const long long *keys, int key_count);
    bool (*take_turn)(conn *c, long long key);
    // Whether c's transaction committed, its COMMIT's answer lost: asked on another connection
    // by the answer's deadline. Where marks are written, from c's mark (settle), else from
    // the ID where the server is c's.
    commit_outcome (*outcome)(sql_db *db, conn *c);
    // The outcome of the transaction that wrote mark, on the primary now, within the thread's
    // deadline; one not committed is made never to.
    commit_outcome (*settle)(sql_db *db, const unsigned char *mark);
    // The server written to now and whether it is the primary.
    sql_server_info (*server_now)(sql_db *db);

    // Statements: prepare sets st->handle; finish releases it.
    bool (*prepare)(conn *c, const char *sql, statement *st);
    void (*finish)(statement *st);
    void (*bind_text)(statement *st, int index, const std::string &text);
    void (*bind_integer)(statement *st, int index, long long value);
    void (*bind_blob)(statement *st, int index, const void *data, int length);
    void (*bind_null)(statement *st, int index);
    int (*step)(statement *st);
    bool (*column_null)(statement *st, int index);
    std::string (*column_text)(statement *st, int index);
    long long (*column_integer)(statement *st, int index);
    bool (*exec)(conn *c, const char *sql);
    // An online copy of the database at where into the new file target (sql_backup).
    bool (*backup)(const char *where, const char *target, char *err, size_t err_cap);
};

// What every database has first; each driver's own database record begins with it.
struct sql_db {
    const sql_driver *driver = nullptr;
    // Whether the instance has the database (sql.cpp), and the server it last reached.
    std::atomic<int> reach{0};
    std::atomic<unsigned> reach_changes{0};
    std::mutex server_lock;
    std::string server;
    // Request marks are written (sql_marks_ready), and the transactions still owed an outcome.
    std::atomic<bool> marks{false};
    std::mutex unsettled_lock;
    std::vector<unsettled> unsettled_work;
    size_t settling = 0;  // handed to the reconciler, not back yet
};

extern const sql_driver sqlite_driver;
extern const sql_driver postgres_driver;

#endif
