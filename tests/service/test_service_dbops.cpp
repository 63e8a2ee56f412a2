// The database's operations: its loss and return logged once each with the server named, the
// online backup of a SQLite store under a write load, and a SQLite store made by the running
// service copied into PostgreSQL, where a service started on the copy serves its members.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "app/service.h"
#include "bv_deploy.h"
#include "contract.h"
#include "store/store.h"
#include "store_backends.h"
#include "svc_client.h"
#include "svc_harness.h"

// Runs the service's operations end to end and checks what they leave behind. The `program` and
// `run_command` helpers start the bvservice binary and catch its exit status and output, while
// other services run inside the test process through `start_service_with`. The tests drive them
// over HTTP and POP3, then read the results with their own SQLite and libpq connections, so the
// service's word is not taken for it. The tests over PostgreSQL share one server, which the outage
// test stops and starts again. Order matters throughout: a process is ended before its log or
// store is judged, and writers are joined before their records are read.
extern char **environ;

namespace {

// The services get separate loopback addresses, so that the same port numbers, such as 110 for
// POP3 below, can be used on each without one service meeting another's sockets.
const char *const HOST_LOG = "127.0.0.150";     // a bvservice program over PostgreSQL
const char *const HOST_BACKUP = "127.0.0.151";  // in-process, on a SQLite file
const char *const HOST_LITE = "127.0.0.152";    // in-process, making the store to copy
const char *const HOST_COPY = "127.0.0.153";    // in-process, on the PostgreSQL copy

void sleep_ms(long long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A file that is missing or cannot be opened reads as an empty string, so a caller may poll a log
// before the program has written to it.
std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A folder of its own under $TMPDIR for one test, removed after it.
struct scratch {
    std::string dir;
    scratch() {
        const char *tmp = std::getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bvops.XXXXXX";
        // mkdtemp writes the final name over the X's in place, which is why it gets the string's
        // own buffer. On failure dir becomes empty: the tests assert on that, and the destructor
        // then has nothing to remove.
        if (!mkdtemp(dir.data())) dir.clear();
    }
    ~scratch() {
        // The quotes keep a TMPDIR with spaces in one piece, and the test for an empty dir keeps
        // rm from being run with no folder name.
        if (!dir.empty()) std::system(("rm -rf -- '" + dir + "'").c_str());
    }
};

// The bvservice program, its standard output and error each to a file.
struct program {
    // The child this object still has to reap, or -1 when there is none. It goes back to -1 as
    // soon as the child is reaped, because the system may give the number to another process,
    // which a later kill would then hit.
    pid_t pid = -1;
    std::string out_path, err_path;
    // Spawns the binary with args after its own path as argv[0]. The tag names the two output
    // files in dir, so two programs sharing a folder need different tags or the later one
    // truncates the earlier one's files.
    bool start(const std::vector<std::string> &args, const std::string &dir, const char *tag) {
        out_path = dir + "/" + tag + ".out";
        err_path = dir + "/" + tag + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        // These strings own the memory that argv points into. The vector is filled completely
        // before the pointers are taken, since a later insertion could move the strings, and it
        // lives until posix_spawn has returned.
        std::vector<std::string> all{BVSERVICE_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        // posix_spawn reports failure through its return value and leaves pid unspecified then, so
        // pid is set back to -1 by hand.
        if (posix_spawn(&pid, BVSERVICE_PATH, &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid > 0;
    }
    // Its exit status, waiting at most timeout_ms (then it is killed: -1).
    int wait(long long timeout_ms) {
        if (pid <= 0) return -1;
        long long until = now_ms() + timeout_ms;
        int status = 0;
        // With WNOHANG, waitpid returns 0 while the child still runs, so the loop polls every 20
        // ms and can give up at the deadline, which a blocking wait could not. After the SIGKILL a
        // second, blocking waitpid collects the child, so no zombie is left.
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (now_ms() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return -1;
            }
            sleep_ms(20);
        }
        pid = -1;
        // Death by a signal gives -1, just as a timeout does; only a normal exit gives a status of
        // 0 or more. The copy test counts on this after it kills its service.
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    // Asks for an orderly end with SIGTERM and allows 20 seconds for it. A result of 0 therefore
    // means that the program handled the signal and exited by itself.
    int stop() {
        if (pid > 0) kill(pid, SIGTERM);
        return wait(20000);
    }
    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }
    // A failing ASSERT returns from the test at once, past any call to stop. This keeps the child
    // from outliving the test and holding its address and files.
    ~program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

// Runs a bvservice command to its end: its exit status (-1 when it did not end in time).
struct command_run {
    int status = -1;
    std::string out, err;
};
command_run run_command(const std::vector<std::string> &args, const std::string &dir) {
    // Numbers the output files cmd1, cmd2 and so on, so that several commands run in one folder
    // keep separate output. It has no lock: the tests call this from their main thread only.
    static int counter = 0;
    program p;
    command_run r;
    // When the program cannot be spawned, status stays -1 and both texts stay empty, which fails a
    // caller's check for 0, 1 or 2.
    if (!p.start(args, dir, ("cmd" + std::to_string(++counter)).c_str())) return r;
    r.status = p.wait(30000);
    // The files are read only after wait has returned, when the child can write nothing more to
    // them.
    r.out = p.out();
    r.err = p.err();
    return r;
}

std::string field(const raw_reply &r, const char *key) {
    std::string out;
    flat_string(r.body, key, &out);
    return out;
}

std::string sign_in(const char *host, const std::string &member, const std::string &password) {
    raw_reply r = http_call(host, "POST", BV_PATH_LOGIN, "", login_body(member, password));
    // EXPECT rather than ASSERT, because GoogleTest's ASSERT macros return without a value and so
    // cannot be used in a function that returns a string.
    EXPECT_EQ(r.status, 200) << host << " " << member << " " << r.raw;
    return token_of(r);
}

std::string dial_body() {
    return format_body(BV_BODY_DIAL_FMT, "555-0142", "x");
}

// Takes a bare member name and adds the mail domain itself. The text repeats the subject, so a
// mail can be told apart by either.
std::string send_body(const std::string &to, const std::string &subject) {
    return format_body(BV_BODY_SEND_FMT, to + "@" BV_MAIL_DOMAIN, subject, "text of " + subject);
}

// The lines of text that hold needle, in order.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

// ---- the database's loss and return, logged

TEST(DatabaseReach, EachLossAndReturnIsLoggedOnceNamingTheServerAndNoPassword) {
    ASSERT_FALSE(shared_pg().dir.empty()) << "no PostgreSQL";
    scratch tmp;
    ASSERT_FALSE(tmp.dir.empty());
    std::string err;
    std::string uri = pg_server_database(&shared_pg(), "bvops_reach", &err);
    ASSERT_FALSE(uri.empty()) << err;
    // The socket trusts anyone: a password in the URI is ignored there, and must show nowhere.
    const std::string secret = "Sekrit-Pw-91";
    uri.replace(uri.find(":///"), 4, "://bv:" + secret + "@/");
    program svc;
    ASSERT_TRUE(svc.start({"--listen", HOST_LOG, "--db", uri, "--add-member", "lena:pw-lena",
                           "--client-timeout-ms", "10000", "--quiet"},
                          tmp.dir, "svc"));
    // Waits up to about 10 seconds (200 times 50 ms) for the program to say that it listens. A
    // request sent earlier could be refused merely because the port was not open yet.
    for (int i = 0; i < 200 && svc.out().find("listening") == std::string::npos; ++i) sleep_ms(50);
    ASSERT_NE(svc.out().find("listening"), std::string::npos) << svc.err();
    const std::string token = sign_in(HOST_LOG, "lena", "pw-lena");
    ASSERT_EQ(http_call(HOST_LOG, "GET", BV_PATH_MAIL_LIST, token).status, 200);

    // Two rounds tell "once per outage" from "once per process": a notice given only the first
    // time would pass with a single round. Two outages must give four lines in the log.
    const int outages = 2;
    for (int round = 0; round < outages; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pg_server_stop(&shared_pg(), &err)) << err;
        // Many requests fail while it is away, from several threads at once.
        std::vector<int> statuses(8, 0);
        std::vector<std::thread> threads;
        // Even numbers dial and odd ones list mail, so four writes and four reads meet the outage
        // together. Each thread stores into its own element of a vector that no longer grows, so
        // no lock is needed.
        for (size_t i = 0; i < statuses.size(); ++i)
            threads.emplace_back([&, i] {
                statuses[i] =
                    i % 2 ? http_call(HOST_LOG, "GET", BV_PATH_MAIL_LIST, token).status
                          : http_call(HOST_LOG, "POST", BV_PATH_DIAL, token, dial_body()).status;
            });
        // The threads are joined before the server comes back, so that each of the eight answers
        // belongs to the outage and 503 is the one right status.
        for (std::thread &t : threads) t.join();
        for (int status : statuses) EXPECT_EQ(status, 503);
        EXPECT_EQ(http_call(HOST_LOG, "GET", BV_PATH_HEALTH).status, 503);
        ASSERT_TRUE(pg_server_start(&shared_pg(), &err)) << err;
        int status = 0;
        // The service may need a moment to connect again, so failures are accepted for up to 100
        // tries with 100 ms between them. The loop ends at the first 200.
        for (int i = 0; i < 100 && status != 200; ++i) {
            status = http_call(HOST_LOG, "GET", BV_PATH_MAIL_LIST, token).status;
            if (status != 200) sleep_ms(100);
        }
        ASSERT_EQ(status, 200) << "the instance did not get its database back";
        // More successes after the first one: they must not add another "is back" line, which the
        // count of the log lines would show.
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(http_call(HOST_LOG, "GET", BV_PATH_MAIL_LIST, token).status, 200);
    }
    // The program is stopped before its log is read, so the file holds everything it wrote,
    // including what it says while shutting down.
    EXPECT_EQ(svc.stop(), 0);

    const std::string log = svc.err();
    const std::vector<std::string> changes = lines_with(log, "the database is ");
    ASSERT_EQ(changes.size(), 2u * outages) << log;
    const std::string server = "PostgreSQL at " + shared_pg().dir + ":5432";
    // Losses and returns must alternate, starting with a loss: indexes 0 and 2 are losses, 1 and 3
    // are returns. The prefixes are syslog priorities, 4 for a warning and 5 for a notice. A loss
    // must also open a parenthesis after the server's name.
    for (size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(changes[i]);
        const bool lost = i % 2 == 0;
        EXPECT_EQ(changes[i].rfind(lost ? "<4>" : "<5>", 0), 0u) << "its level";
        EXPECT_NE(changes[i].find(lost ? "the database is lost: " + server + " ("
                                       : "the database is back: " + server),
                  std::string::npos);
    }
    // The whole log is searched, not just the lines about the database, because the password could
    // slip out in any message that quotes the URI.
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

// ---- the online backup of a SQLite store

// A SQLite file's tables as the test reads them itself.
struct lite_file {
    sqlite3 *db = nullptr;
    explicit lite_file(const std::string &path) {
        // Read-only mode means that looking at a missing file cannot create it. SQLite may hand
        // out a handle even when opening fails, so it is closed here; the null left behind is
        // harmless to the destructor, as sqlite3_close accepts null.
        if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
            sqlite3_close(db);
            db = nullptr;
        }
    }
    ~lite_file() { sqlite3_close(db); }
    // Returns the first column of the first row. A database that did not open, SQL that does not
    // compile and a query without rows all give "(failed)", while an SQL NULL gives an empty
    // string. An empty param is not bound at all, so a ?1 in the SQL would then be NULL.
    std::string text(const std::string &sql, const std::string &param = "") {
        sqlite3_stmt *st = nullptr;
        std::string out = "(failed)";
        if (db && sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
            if (!param.empty()) sqlite3_bind_text(st, 1, param.c_str(), -1, SQLITE_TRANSIENT);
            if (sqlite3_step(st) == SQLITE_ROW) {
                // The text belongs to the statement and is gone after sqlite3_finalize, so it is
                // copied into out first.
                const unsigned char *t = sqlite3_column_text(st, 0);
                out = t ? reinterpret_cast<const char *>(t) : "";
            }
        }
        sqlite3_finalize(st);
        return out;
    }
    // Text that does not start with a number, "(failed)" included, comes out as 0. Callers that
    // need a real row therefore compare with a value above 0.
    long long number(const std::string &sql, const std::string &param = "") {
        return std::atoll(text(sql, param).c_str());
    }
};

// An acknowledged write under the backups, with when its answer came.
struct backup_ack {
    std::string what;  // a mail's subject, or a line's ID
    bool line;
    // Taken after the answer arrived, so it is never earlier than the moment the service
    // acknowledged the write. A time before a backup's start thus proves that the write was
    // acknowledged before it.
    long long at;
};

// One backup taken while the writers ran: a sound database of its own, holding every write
// acknowledged before it started, in one snapshot.
void check_backup(const std::string &copy, const command_run &backup,
                  const std::vector<backup_ack> &acks, long long started, long long ended) {
    ASSERT_EQ(backup.status, 0) << backup.out << backup.err;
    EXPECT_NE(backup.out.find("integrity check ok"), std::string::npos) << backup.out;
    struct stat seen;
    ASSERT_EQ(stat(copy.c_str(), &seen), 0);
    EXPECT_EQ(seen.st_mode & 0777, 0600u) << "the copy holds password hashes";
    EXPECT_NE(stat((copy + ".part").c_str(), &seen), 0) << "the work file is left";

    lite_file restored(copy);
    ASSERT_NE(restored.db, nullptr);
    EXPECT_EQ(restored.text("PRAGMA integrity_check"), "ok");
    size_t before = 0, during = 0;
    for (const backup_ack &a : acks) {
        // With a backup from 1000 to 1400, a write acknowledged at 999 must be in the copy. One at
        // 1000 to 1400 may or may not be, and is only counted as overlapping; one at 1401 is
        // passed over. A tie with the start is not demanded, since milliseconds cannot tell which
        // came first.
        if (a.at >= started) {
            during += a.at <= ended;
            continue;
        }
        ++before;
        if (a.line)
            EXPECT_EQ(restored.number("SELECT count(*) FROM sessions WHERE id = ?1", a.what), 1)
                << "line " << a.what;
        else
            EXPECT_EQ(restored.number("SELECT count(*) FROM messages WHERE subject = ?1", a.what),
                      2)
                << "mail " << a.what << ": its inbox and sent copies";
    }
    // Guards against an empty proof: without enough earlier writes the loop above would have
    // checked next to nothing, and without overlapping ones the backup would have met no load.
    EXPECT_GT(before, 20u);
    EXPECT_GT(during, 0u) << "no write was answered while the backup ran";
    // One snapshot: every message it holds is there with its sent copy, and each inbox's count.
    EXPECT_EQ(restored.number("SELECT count(*) FROM messages WHERE folder = 'inbox'"
                              " AND subject LIKE 'b%'"),
              restored.number("SELECT count(*) FROM messages WHERE folder = 'sent'"));
    // The usage table is a running count kept beside the messages. A copy that caught the two at
    // different moments would differ here. COALESCE turns the sum over an empty table from NULL
    // into 0.
    EXPECT_EQ(restored.number("SELECT COALESCE(SUM(messages), 0) FROM inbox_usage"),
              restored.number("SELECT count(*) FROM messages WHERE folder = 'inbox'"));
    // The copy serves as a store of its own.
    char store_err[256] = "";
    store *db = store_open(copy.c_str(), 1, store_err, sizeof store_err, true);
    ASSERT_NE(db, nullptr) << store_err;
    member_row member;
    EXPECT_TRUE(store_find_member(db, "w1", &member));
    store_close(db);
}

TEST(SqliteBackup, CopiesTakenUnderWritesAreSoundAndHoldEveryWriteAcknowledgedBefore) {
    scratch tmp;
    ASSERT_FALSE(tmp.dir.empty());
    const std::string path = tmp.dir + "/live.db";
    const int writers = 4;
    const int backups = 3;
    service_options options;
    options.listen = HOST_BACKUP;
    options.db_path = path;
    options.log_requests = false;
    // The limits are set far above what the writers can reach, because a send refused for its rate
    // or a full mailbox would count as an unexpected answer.
    options.limits.sends_per_minute = 100000;
    options.limits.mailbox_messages = 100000;
    options.limits.sent_kept = 100000;  // every sent copy stays, to be counted
    for (int i = 0; i < writers; ++i) options.members.push_back("w" + std::to_string(i) + ":pw-w");
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    std::vector<std::string> tokens;
    for (int i = 0; i < writers; ++i)
        tokens.push_back(sign_in(HOST_BACKUP, "w" + std::to_string(i), "pw-w"));

    std::mutex acks_lock;
    std::vector<backup_ack> acks;
    std::atomic<bool> stop{false};
    std::atomic<int> unexpected{0}, answered{0};
    std::vector<std::thread> threads;
    for (int w = 0; w < writers; ++w)
        threads.emplace_back([&, w] {
            // Every fifth request, at n = 4, 9, 14 and so on, dials a line, and the others send
            // mail. The writer and n together make a subject such as b2-7 that is used once, so
            // the check can demand exactly two rows for it.
            for (int n = 0; !stop; ++n) {
                const bool dial = n % 5 == 4;
                const std::string subject = "b" + std::to_string(w) + "-" + std::to_string(n);
                raw_reply r =
                    dial ? http_call(HOST_BACKUP, "POST", BV_PATH_DIAL, tokens[w], dial_body())
                         : http_call(HOST_BACKUP, "POST", BV_PATH_MAIL_SEND, tokens[w],
                                     send_body("w" + std::to_string((w + 1) % writers), subject));
                ++answered;
                if (r.status != 200) {
                    ++unexpected;
                    continue;
                }
                // The lock covers only the shared list, not the request, so the writers really do
                // overlap. Waiting for it can make the recorded time a little late, which at worst
                // moves a write from "before" to "during" and never demands too much of a backup.
                std::lock_guard<std::mutex> hold(acks_lock);
                acks.push_back({dial ? field(r, "session_id") : subject, dial, now_ms()});
            }
        });
    // Several backups one after another, the writers going on all the while: each backup reads
    // the file while writes commit to it, the two sides waiting out each other's locks.
    struct taken {
        std::string copy;
        command_run run;
        long long started = 0, ended = 0;
    };
    std::vector<taken> copies(backups);
    for (int b = 0; b < backups; ++b) {
        // The first pause lets the writers build up the more than 20 acknowledged writes that
        // check_backup asks for. The shorter ones give the store time to grow between two copies.
        sleep_ms(b == 0 ? 1000 : 300);
        copies[b].copy = tmp.dir + "/copy" + std::to_string(b) + ".db";
        // The clock is read before the command is spawned and again after it has ended, so the
        // span encloses the whole backup, process start included.
        copies[b].started = now_ms();
        copies[b].run = run_command({"backup", copies[b].copy, "--db", path}, tmp.dir);
        copies[b].ended = now_ms();
    }
    sleep_ms(200);
    // The writers are stopped and joined before the service. The other way round, their last
    // requests would find no service and be counted as unexpected. After the join, acks can be
    // read without its lock.
    stop = true;
    for (std::thread &t : threads) t.join();
    service_stop(svc);

    EXPECT_EQ(unexpected, 0) << "of " << answered << " requests";
    // Every answered request must have left a record. Together with the zero above, this shows
    // that the checks below work on the full list of writes.
    EXPECT_EQ(acks.size(), size_t(answered));
    for (const taken &t : copies) {
        SCOPED_TRACE(t.copy);
        check_backup(t.copy, t.run, acks, t.started, t.ended);
    }
    // Each later backup holds more than the one before it.
    for (int b = 1; b < backups; ++b)
        EXPECT_GT(lite_file(copies[b].copy).number("SELECT count(*) FROM messages"),
                  lite_file(copies[b - 1].copy).number("SELECT count(*) FROM messages"));
}

TEST(SqliteBackup, RefusesWhatItCannotCopySafely) {
    scratch tmp;
    ASSERT_FALSE(tmp.dir.empty());
    const std::string live = tmp.dir + "/live.db";
    char store_err[256] = "";
    // A real store is made first, so that the refusals below come from the fault each case names
    // and not from an unusable source.
    store *db = store_open(live.c_str(), 1, store_err, sizeof store_err);
    ASSERT_NE(db, nullptr) << store_err;
    store_close(db);
    const std::string kept = tmp.dir + "/kept.db";
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before a command looks at it.
    std::ofstream(kept) << "an earlier backup";
    struct refusal {
        const char *what;
        std::vector<std::string> args;
        const char *says;
    };
    const refusal cases[] = {
        {"an existing target", {"backup", kept, "--db", live}, "exists"},
        {"a database in memory", {"backup", tmp.dir + "/m.db", "--db", ":memory:"}, "memory"},
        {"a missing source",
         {"backup", tmp.dir + "/n.db", "--db", tmp.dir + "/none.db"},
         "cannot open"},
        {"PostgreSQL", {"backup", tmp.dir + "/p.db", "--db", "postgresql:///x"}, "pg_basebackup"},
        {"no target", {"backup", "--db", live}, "usage"},
    };
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        const command_run r = run_command(c.args, tmp.dir);
        // Wrong usage exits with 2 and a refused operation with 1, so a script can tell a mistyped
        // command from a backup that was not made.
        EXPECT_EQ(r.status, std::string(c.says) == "usage" ? 2 : 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
    // A refusal must leave the earlier backup byte for byte as it was. The names checked after it
    // include none.db, the missing source, which opening must not have created.
    EXPECT_EQ(read_file(kept), "an earlier backup");
    struct stat seen;
    for (const char *name : {"/m.db", "/n.db", "/p.db", "/none.db"})
        EXPECT_NE(stat((tmp.dir + name).c_str(), &seen), 0) << name << " was made";
}

// ---- a SQLite store copied into PostgreSQL

// The test's own look at the PostgreSQL copy.
struct pg_peek {
    PGconn *pg = nullptr;
    // PQconnectdb returns an object even when the connection fails, so the caller has to ask
    // PQstatus, and PQfinish is due in either case.
    explicit pg_peek(const std::string &uri) { pg = PQconnectdb(uri.c_str()); }
    ~pg_peek() { PQfinish(pg); }
    std::string text(const std::string &sql) {
        PGresult *r = PQexec(pg, sql.c_str());
        // Only a result of exactly one row counts, and NULL reads as an empty string, as it does
        // in lite_file. A failure gives "(failed: ...)" with the server's message, which never
        // equals lite_file's "(failed)", so a query that breaks on both sides cannot pass as a
        // match.
        std::string out = PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1
                              ? PQgetvalue(r, 0, 0)
                              : "(failed: " + std::string(PQerrorMessage(pg)) + ")";
        PQclear(r);
        return out;
    }
};

// Every table of the store, and the same rows in the same form from either database.
const char *const TABLE_ROWS[][3] = {
    {"members",
     "SELECT group_concat(id || '/' || pw_hash || '/' || remaining_seconds, ',')"
     " FROM (SELECT * FROM members ORDER BY id)",
     "SELECT string_agg(id || '/' || pw_hash || '/' || remaining_seconds, ',' ORDER BY id)"
     " FROM members"},
    {"tokens",
     "SELECT group_concat(lower(hex(digest)) || member_id, ',')"
     " FROM (SELECT * FROM tokens ORDER BY 1)",
     "SELECT string_agg(encode(digest, 'hex') || member_id, ',' ORDER BY digest) FROM tokens"},
    {"sessions",
     "SELECT group_concat(id || active || rx_bytes || '/' || IFNULL(ended_at, 'open'),"
     " ',') FROM (SELECT * FROM sessions ORDER BY id)",
     "SELECT string_agg(id || active || rx_bytes || '/' || COALESCE(ended_at::text, 'open'),"
     " ',' ORDER BY id) FROM sessions"},
    {"messages",
     "SELECT group_concat(id || owner || folder || subject || body, ',')"
     " FROM (SELECT * FROM messages ORDER BY id)",
     "SELECT string_agg(id || owner || folder || subject || body, ',' ORDER BY id) FROM messages"},
    {"inbox_usage", "SELECT count(*) || '/' || SUM(messages) FROM inbox_usage",
     "SELECT count(*) || '/' || SUM(messages) FROM inbox_usage"},
    {"member_totals", "SELECT count(*) FROM member_totals", "SELECT count(*) FROM member_totals"},
    {"portal_sessions", "SELECT count(*) FROM portal_sessions",
     "SELECT count(*) FROM portal_sessions"},
    {"signin_unseen", "SELECT count(*) FROM signin_unseen", "SELECT count(*) FROM signin_unseen"},
    {"pops", "SELECT group_concat(number, ',') FROM (SELECT * FROM pops ORDER BY number)",
     "SELECT string_agg(number, ',' ORDER BY number) FROM pops"},
    {"signin_holds", "SELECT count(*) || '/' || SUM(failures) FROM signin_holds",
     "SELECT count(*) || '/' || SUM(failures) FROM signin_holds"},
    {"signin_trust", "SELECT count(*) FROM signin_trust", "SELECT count(*) FROM signin_trust"},
    {"applications",
     "SELECT group_concat(id || wished_id || state || IFNULL(decided_ms, '-'),"
     " ',') FROM (SELECT * FROM applications ORDER BY id)",
     "SELECT string_agg(id || wished_id || state || COALESCE(decided_ms::text, '-'), ','"
     " ORDER BY id) FROM applications"},
    {"send_rate", "SELECT count(*) FROM send_rate", "SELECT count(*) FROM send_rate"},
    {"pop3_locks",
     "SELECT group_concat(owner || '/' || holder || '/' || until_ms, ',')"
     " FROM (SELECT * FROM pop3_locks ORDER BY owner)",
     "SELECT string_agg(owner || '/' || holder || '/' || until_ms, ',' ORDER BY owner)"
     " FROM pop3_locks"},
    {"meta", "SELECT group_concat(key || '=' || value, ',') FROM (SELECT * FROM meta ORDER BY key)",
     "SELECT string_agg(key || '=' || value, ',' ORDER BY key) FROM meta"},
};

TEST(CopyToPostgres, AStoreMadeByTheServiceServesItsMembersFromTheCopy) {
    ASSERT_FALSE(shared_pg().dir.empty()) << "no PostgreSQL";
    scratch tmp;
    ASSERT_FALSE(tmp.dir.empty());
    const std::string path = tmp.dir + "/small-isp.db";

    // The running service makes the store: members, sign-ins, mail, lines, a held guesser, an
    // application; then it dies, holding a POP3 session's lock on a mailbox.
    program lite;
    ASSERT_TRUE(lite.start(
        {"--listen", HOST_LITE, "--db", path, "--add-member", "cora:pw-cora-1", "--add-member",
         "dan:pw-dan-2", "--add-member", "eve:pw-eve-3", "--client-timeout-ms", "60000", "--quiet"},
        tmp.dir, "lite"));
    for (int i = 0; i < 200 && lite.out().find("listening") == std::string::npos; ++i) sleep_ms(50);
    ASSERT_NE(lite.out().find("listening"), std::string::npos) << lite.err();
    const std::string cora = sign_in(HOST_LITE, "cora", "pw-cora-1");
    const std::string dan = sign_in(HOST_LITE, "dan", "pw-dan-2");
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(http_call(HOST_LITE, "POST", BV_PATH_MAIL_SEND, cora,
                            send_body("dan", "to dan " + std::to_string(i)))
                      .status,
                  200);
        ASSERT_EQ(http_call(HOST_LITE, "POST", BV_PATH_MAIL_SEND, dan,
                            send_body("eve", "to eve " + std::to_string(i)))
                      .status,
                  200);
    }
    // This line is dialled, used and hung up, to be copied as a closed session with its byte
    // count: the 4000 here is the rx_bytes read from the copy at the end. The line dan dials next
    // stays open, so the copy must hold exactly one active session.
    raw_reply ended = http_call(HOST_LITE, "POST", BV_PATH_DIAL, cora, dial_body());
    ASSERT_EQ(ended.status, 200) << ended.raw;
    ASSERT_EQ(http_call(HOST_LITE, "POST", BV_PATH_HEARTBEAT, cora,
                        heartbeat_body(field(ended, "session_id"), 4000, 300))
                  .status,
              200);
    ASSERT_EQ(http_call(HOST_LITE, "POST", BV_PATH_HANGUP, cora,
                        format_body(BV_BODY_HANGUP_FMT, field(ended, "session_id")))
                  .status,
              200);
    ASSERT_EQ(http_call(HOST_LITE, "POST", BV_PATH_DIAL, dan, dial_body()).status, 200);
    // One wrong password leaves a row in signin_holds under eve's name, which the copy must carry
    // over. It does not keep her out: she signs in on the copy later with the right one.
    EXPECT_EQ(http_call(HOST_LITE, "POST", BV_PATH_LOGIN, "", login_body("eve", "wrong")).status,
              401);
    // An application waiting for the operator, with the password its applicant chose.
    const std::string form = set_cookie(portal_call_from(nullptr, HOST_LITE, "GET", "/"), "bvform");
    raw_reply applied = portal_call_from(nullptr, HOST_LITE, "POST", "/signup", "bvform=" + form,
                                         "csrf=" + form +
                                             "&wished_id=fay&full_name=Fay+Example&contact=fay"
                                             "%40example.net&password=pw-fay-4&password2=pw-fay-4");
    ASSERT_EQ(applied.status, 200) << applied.raw;
    {
        int fd = raw_connect(HOST_LITE, 110, 10000);
        ASSERT_GE(fd, 0);
        std::string said = read_some(fd, 10000);
        send_bytes(fd, "USER cora\r\n");
        said += read_some(fd, 10000);
        send_bytes(fd, "PASS pw-cora-1\r\n");
        std::string signed_in;
        // The answer to PASS may take longer than one read, so up to 20 reads of a second each are
        // joined until a full line has come.
        for (int i = 0; i < 20 && signed_in.find("\r\n") == std::string::npos; ++i)
            signed_in += read_some(fd, 1000);
        EXPECT_EQ(signed_in.rfind("+OK", 0), 0u) << said << signed_in;
        // The kill comes while the POP3 connection is still open, and SIGKILL leaves the service
        // no chance to clean up, so cora's row stays in pop3_locks. Closing the socket first would
        // let the session end in the ordinary way.
        kill(lite.pid, SIGKILL);
        EXPECT_EQ(lite.wait(10000), -1) << "it was killed";
        close_socket(fd);
    }
    long long application = 0;
    {
        lite_file made(path);
        // The ID is read from the file itself, to approve the application on the copy later. A
        // failed query would give 0, which the assertion after this block turns away.
        application = made.number("SELECT id FROM applications WHERE wished_id = 'fay'");
        EXPECT_EQ(made.text("SELECT owner FROM pop3_locks"), "cora");
    }
    ASSERT_GT(application, 0);

    std::string err;
    const std::string uri = pg_server_database(&shared_pg(), "bvops_copy", &err);
    ASSERT_FALSE(uri.empty()) << err;
    const command_run copied = run_command({"copy-to", uri, "--db", path}, tmp.dir);
    ASSERT_EQ(copied.status, 0) << copied.out << copied.err;
    EXPECT_NE(copied.out.find("counts and checksums the same"), std::string::npos) << copied.out;

    // Every table holds on PostgreSQL what it held on SQLite.
    {
        lite_file source(path);
        pg_peek target(uri);
        ASSERT_EQ(PQstatus(target.pg), CONNECTION_OK);
        for (const auto &table : TABLE_ROWS) {
            SCOPED_TRACE(table[0]);
            // The newline before the name and the space after it tie the match to a line's first
            // word, so a longer name that merely contains this one cannot satisfy it.
            EXPECT_NE(copied.out.find(std::string("\n") + table[0] + " "), std::string::npos)
                << "the command does not report it";
            EXPECT_EQ(target.text(table[2]), source.text(table[1]));
        }
        // Every table is copied, but the request marks: PostgreSQL's own, none in a SQLite file.
        EXPECT_EQ(target.text("SELECT count(*) FROM pg_tables WHERE schemaname = current_schema()"
                              " AND tablename <> 'bv_request_marks'"),
                  std::to_string(sizeof TABLE_ROWS / sizeof TABLE_ROWS[0]));
        EXPECT_EQ(target.text("SELECT count(*) FROM bv_request_marks"), "0");
        EXPECT_EQ(target.text("SELECT count(*) FROM sessions WHERE active = 1"), "1");
        EXPECT_EQ(target.text("SELECT count(*) FROM signin_holds WHERE key = 'eve'"), "1");
    }

    // A second copy finds the target taken, and leaves it as it is.
    const command_run again = run_command({"copy-to", uri, "--db", path}, tmp.dir);
    EXPECT_EQ(again.status, 1);
    EXPECT_NE(again.err.find("not empty"), std::string::npos) << again.err;
    // So does a database holding anything else; and a missing source is not made.
    const std::string other = pg_server_database(&shared_pg(), "bvops_other", &err);
    ASSERT_FALSE(other.empty()) << err;
    {
        pg_peek target(other);
        PQclear(PQexec(target.pg, "CREATE TABLE notes(t TEXT)"));
    }
    const command_run foreign = run_command({"copy-to", other, "--db", path}, tmp.dir);
    EXPECT_EQ(foreign.status, 1);
    EXPECT_NE(foreign.err.find("not empty"), std::string::npos) << foreign.err;
    // The one table is still notes: the refusal came before any of the store's own tables were
    // created beside it.
    EXPECT_EQ(pg_peek(other).text("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
              "1");
    const command_run missing =
        run_command({"copy-to", other, "--db", tmp.dir + "/none.db"}, tmp.dir);
    EXPECT_EQ(missing.status, 1);
    struct stat seen;
    EXPECT_NE(stat((tmp.dir + "/none.db").c_str(), &seen), 0);

    // A service on the copy: the members sign in with their passwords and find their mail, a
    // sign-in made before the move still holds, and new rows follow the copied ones.
    service_options options;
    options.listen = HOST_COPY;
    options.db_path = uri;
    options.log_requests = false;
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    // The mailbox cora's lost session held is still held on the copy, until its time runs out.
    struct pop3_case {
        const char *member, *password, *says;
    };
    const pop3_case pop3_cases[] = {
        {"cora", "pw-cora-1", "-ERR [IN-USE] Another session has this mailbox open"},
        {"dan", "pw-dan-2", "+OK"},
    };
    // The three commands go out in one piece and the answers come back one line each: the
    // greeting, the reply to USER, then the reply to PASS, which is the one judged. These checks
    // come first after the start, as cora's hold lasts only for a time.
    for (const pop3_case &c : pop3_cases) {
        SCOPED_TRACE(c.member);
        const std::string said = raw_exchange(
            HOST_COPY, 110,
            std::string("USER ") + c.member + "\r\nPASS " + c.password + "\r\nQUIT\r\n");
        std::istringstream lines(said);
        std::string greeting, user, pass;
        std::getline(lines, greeting);
        std::getline(lines, user);
        std::getline(lines, pass);
        EXPECT_EQ(pass.rfind(c.says, 0), 0u) << said;
    }
    const std::string dan_again = sign_in(HOST_COPY, "dan", "pw-dan-2");
    raw_reply mail = http_call(HOST_COPY, "GET", BV_PATH_MAIL_LIST, dan_again);
    EXPECT_EQ(mail.status, 200);
    for (int i = 0; i < 3; ++i)
        EXPECT_NE(mail.body.find("to dan " + std::to_string(i)), std::string::npos) << mail.body;
    raw_reply eve_mail =
        http_call(HOST_COPY, "GET", BV_PATH_MAIL_LIST, sign_in(HOST_COPY, "eve", "pw-eve-3"));
    EXPECT_NE(eve_mail.body.find("to eve 2"), std::string::npos) << eve_mail.body;
    // The password of another member must fail, which shows that each hash stayed with its own
    // member in the copy.
    EXPECT_EQ(
        http_call(HOST_COPY, "POST", BV_PATH_LOGIN, "", login_body("cora", "pw-dan-2")).status,
        401);
    // This token was issued by the killed service on the SQLite store, and nobody has signed in as
    // cora on the copy. It works only because the tokens' digests were copied too. Her held POP3
    // mailbox does not stand in the way of HTTP.
    EXPECT_EQ(http_call(HOST_COPY, "GET", BV_PATH_MAIL_LIST, cora).status, 200);
    EXPECT_EQ(
        http_call(HOST_COPY, "POST", BV_PATH_MAIL_SEND, cora, send_body("eve", "after")).status,
        200);
    std::string approved;
    {
        char pg_err[256] = "";
        // The store is opened directly, beside the running service, to approve the application as
        // an operator would. The service has to see the new member without a restart.
        store *pg = store_open(uri.c_str(), 1, pg_err, sizeof pg_err, true);
        ASSERT_NE(pg, nullptr) << pg_err;
        EXPECT_EQ(store_decide_application(pg, application, true, &approved), store_result::ok);
        session_totals line;
        EXPECT_TRUE(store_session_totals(pg, field(ended, "session_id").c_str(), &line));
        EXPECT_EQ(line.rx_bytes, 4000);
        EXPECT_FALSE(line.active);
        store_close(pg);
    }
    EXPECT_EQ(approved, "fay");
    // Fay never had an account on the SQLite store. Her password travelled inside the application,
    // and approving it on the copy has to turn it into a working sign-in.
    sign_in(HOST_COPY, "fay", "pw-fay-4");
    service_stop(svc);
}

// Runs SQL on a SQLite file, as an operator's own tool might have.
bool lite_exec(const std::string &path, const char *sql) {
    sqlite3 *db = nullptr;
    // sqlite3_exec runs a whole series of statements, which the first case below needs for its
    // CREATE and INSERT. The handle is closed whether or not opening worked, since SQLite may
    // allocate one in either case.
    bool ok = sqlite3_open(path.c_str(), &db) == SQLITE_OK &&
              sqlite3_exec(db, sql, nullptr, nullptr, nullptr) == SQLITE_OK;
    sqlite3_close(db);
    return ok;
}

TEST(CopyToPostgres, RefusesWhatItCannotCopyWholeAndLeavesTheTargetAsItWas) {
    ASSERT_FALSE(shared_pg().dir.empty()) << "no PostgreSQL";
    scratch tmp;
    ASSERT_FALSE(tmp.dir.empty());
    struct refusal {
        const char *what;
        const char *change;  // made to a fresh store before the copy; null: none
        const char *source;  // null: the store
        const char *target;  // null: an empty PostgreSQL database
        const char *says;
    };
    // Each case departs from a working copy in one point only, a change to the store, the source
    // or the target, and leaves the rest null, so the message it expects can come only from that
    // point.
    const refusal cases[] = {
        {"a table the schema lacks", "CREATE TABLE extra(x TEXT); INSERT INTO extra VALUES('k')",
         nullptr, nullptr, "cannot copy: extra"},
        {"a column the schema lacks", "ALTER TABLE members ADD COLUMN nickname TEXT", nullptr,
         nullptr, "cannot copy: nickname"},
        {"a SQLite target", nullptr, nullptr, "/other.db", "must be a postgresql://"},
        {"a missing source", nullptr, "/none.db", nullptr, "must be a SQLite database file"},
    };
    int n = 0;
    for (const refusal &c : cases) {
        SCOPED_TRACE(c.what);
        // The number gives each case a store and a database of its own, such as store1.db with
        // bvops_refused_1, so a change made for one case cannot reach the next.
        const std::string path = tmp.dir + "/store" + std::to_string(++n) + ".db";
        char store_err[256] = "";
        store *db = store_open(path.c_str(), 1, store_err, sizeof store_err);
        ASSERT_NE(db, nullptr) << store_err;
        store_close(db);
        if (c.change) {
            ASSERT_TRUE(lite_exec(path, c.change));
        }
        std::string err;
        const std::string uri =
            pg_server_database(&shared_pg(), "bvops_refused_" + std::to_string(n), &err);
        ASSERT_FALSE(uri.empty()) << err;
        const std::string target = c.target ? tmp.dir + c.target : uri;
        const std::string source = c.source ? tmp.dir + c.source : path;
        const command_run r = run_command({"copy-to", target, "--db", source}, tmp.dir);
        EXPECT_EQ(r.status, 1);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // Checked in every case, also where the target is a file and this database was not named.
        // For the two changed stores it shows that a refused copy leaves not even empty tables
        // behind.
        EXPECT_EQ(pg_peek(uri).text("SELECT count(*) FROM pg_tables WHERE schemaname = 'public'"),
                  "0");
        struct stat seen;
        // A file is looked for only where the case names one. Both commands got a path that did
        // not exist, and a plain SQLite open would have created it.
        if (c.target) {
            EXPECT_NE(stat(target.c_str(), &seen), 0) << "the target file was made";
        }
        if (c.source) {
            EXPECT_NE(stat(source.c_str(), &seen), 0) << "the source file was made";
        }
    }
}

}  // namespace

int main(int argc, char **argv) {
    return run_with_postgres(argc, argv);
}
