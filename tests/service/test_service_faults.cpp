// The service over PostgreSQL with faults injected between them (tests/service/pg_fault_proxy.py):
// COMMIT answers lost, a connection stalled while it holds the dial turn, a paused database, one
// instance's clock shifted, and a restart with the same members file. Rows are counted exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <functional>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libpq-fe.h>

#include "bv_deploy.h"
#include "contract.h"
#include "app/service.h"
#include "base/credentials.h"
#include "store/handle.h"
#include "store_backends.h"
#include "svc_client.h"
#include "svc_harness.h"

extern char **environ;

namespace {

const char *const PROXY_HOST = "127.0.0.130";
const int PROXY_PORT = 6543;
const int CONTROL_PORT = 6544;
const char *const HOST_A = "127.0.0.131";  // through the proxy
const char *const HOST_B = "127.0.0.132";  // straight to the server
const char *const HOST_C = "127.0.0.133";  // its own process, its clock an hour ahead
const int CLIENT_TIMEOUT_MS = 10000;
const int ADMIN_PORT = 9100;  // each instance's metrics, on its own address

void sleep_ms(long long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Starts args[0], looked up in PATH, so args must not be empty. The child reads /dev/null, and its
// stdout goes to out_fd unless that is negative, when it shares the parent's. Returns the pid,
// which the caller must end with end_process, or -1.
pid_t spawn(const std::vector<std::string> &args, const std::vector<std::string> &env_extra,
            int out_fd) {
    // posix_spawnp wants arrays of writable char pointers ended by a null. The pointers lead into
    // the string copies, so those vectors must not grow after this and must live until the call
    // returns.
    std::vector<char *> argv;
    std::vector<std::string> copies = args;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_copies = env_extra;
    std::vector<char *> envp;
    // The extras come before the inherited environment, so a lookup that takes the first match
    // finds them even when the parent has a variable of the same name.
    for (std::string &e : env_copies) envp.push_back(e.data());
    for (char **e = environ; *e; ++e) envp.push_back(*e);
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
    pid_t pid = -1;
    // posix_spawnp returns an error number and may leave pid undefined on failure, so it is set
    // back to -1, the value end_process takes as nothing to do.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

// Asks the process to end and reaps it, waiting without a limit, so the child has to exit on
// SIGTERM. The guard matters because kill with -1 would signal every process the user may signal.
// Resetting the pid makes a second call do nothing.
void end_process(pid_t *pid) {
    if (*pid <= 0) return;
    kill(*pid, SIGTERM);
    int status = 0;
    waitpid(*pid, &status, 0);
    *pid = -1;
}

// The proxy, started once for the program in front of the shared server's socket.
struct proxy_environment : testing::Environment {
    pid_t pid = -1;
    // Needs shared_pg() to be up already, hence the order in main. With no server directory it
    // starts nothing, and each fixture's SetUp then fails with its own message. A proxy that never
    // answers is not reported here either; the control("pending") check of the fixture catches it.
    void SetUp() override {
        if (shared_pg().dir.empty()) return;
        pid = spawn({"python3", BV_FAULT_PROXY, "--listen",
                     std::string(PROXY_HOST) + ":" + std::to_string(PROXY_PORT), "--unix",
                     shared_pg().dir + "/.s.PGSQL.5432", "--control",
                     std::string(PROXY_HOST) + ":" + std::to_string(CONTROL_PORT)},
                    {}, -1);
        // Being able to connect to the control port is the sign of readiness. There are up to 100
        // tries with 50 ms between them, each connect given 200 ms.
        for (int i = 0; i < 100; ++i) {
            int fd = raw_connect(PROXY_HOST, CONTROL_PORT, 200);
            if (fd >= 0) {
                close_socket(fd);
                return;
            }
            sleep_ms(50);
        }
    }
    void TearDown() override { end_process(&pid); }
};

// One command to the proxy; its answer line.
std::string control(const std::string &command) {
    // Each command uses a connection of its own. A failed connect returns a text rather than
    // failing the test, so the caller's comparison with "ok" fails and prints the cause.
    int fd = raw_connect(PROXY_HOST, CONTROL_PORT, 2000);
    if (fd < 0) return "no proxy";
    send_bytes(fd, command + "\n");
    std::string answer;
    // An answer may arrive in pieces, so reading goes on until a newline. An empty read ends the
    // loop too, and what has arrived so far is returned.
    while (answer.find('\n') == std::string::npos) {
        std::string more = read_some(fd, 2000);
        if (more.empty()) break;
        answer += more;
    }
    close_socket(fd);
    while (!answer.empty() && (answer.back() == '\n' || answer.back() == '\r')) answer.pop_back();
    return answer;
}

// The result of flat_string is not looked at: out stays empty unless the scan fills it, so callers
// that need the value have to check for an empty string.
std::string field(const raw_reply &r, const char *key) {
    std::string out;
    flat_string(r.body, key, &out);
    return out;
}

struct timed_reply {
    raw_reply reply;
    long long ms = 0;
};

timed_reply timed_call(const char *host, const char *method, const char *path,
                       const std::string &token = "", const std::string &body = "") {
    timed_reply t;
    long long start = now_ms();
    // The 15 s allowed here exceed CLIENT_TIMEOUT_MS, so an answer that comes after, say, 11 s is
    // still received and fails the time check with its real figure.
    t.reply = http_call(host, method, path, token, body, 15000);
    t.ms = now_ms() - start;
    return t;
}

class Faults : public testing::Test {
protected:
    std::string name, direct_uri, proxy_uri;
    // Instances still set here are stopped by TearDown. A test that stops one itself must put the
    // pointer back to null, or it would be stopped twice.
    service *a = nullptr;
    service *b = nullptr;
    PGconn *peek = nullptr;  // the test's own look at the rows

    void SetUp() override {
        static int counter = 0;
        name = "bvf" + std::to_string(getpid()) + "_" + std::to_string(++counter);
        ASSERT_FALSE(shared_pg().dir.empty()) << "no PostgreSQL";
        std::string err;
        direct_uri = pg_server_database(&shared_pg(), name, &err);
        ASSERT_FALSE(direct_uri.empty()) << err;
        proxy_uri = "postgresql://bv@" + std::string(PROXY_HOST) + ":" +
                    std::to_string(PROXY_PORT) + "/" + name;
        ASSERT_EQ(control("pending"), "ok 0") << "the proxy is not running, or a rule is left";
        peek = PQconnectdb(direct_uri.c_str());
        ASSERT_EQ(PQstatus(peek), CONNECTION_OK) << PQerrorMessage(peek);
    }
    void TearDown() override {
        service_stop(a);
        service_stop(b);
        PQfinish(peek);
    }
    service *start_at(const char *host, const std::string &uri,
                      const std::vector<std::string> &members) {
        service_options options;
        options.listen = host;
        options.db_path = uri;
        options.db_pool = 4;
        options.members = members;
        options.log_requests = false;
        options.client_timeout_ms = CLIENT_TIMEOUT_MS;
        options.admin_listen = std::string(host) + ":" + std::to_string(ADMIN_PORT);
        service *svc = start_service_with(options);
        EXPECT_NE(svc, nullptr);
        return svc;
    }
    // The first value of a query with text parameters, as a number (-1 on failure).
    long long number(const char *sql, const std::vector<std::string> &params = {}) {
        std::vector<const char *> values;
        for (const std::string &p : params) values.push_back(p.c_str());
        PGresult *r = PQexecParams(peek, sql, static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0);
        long long out = -1;
        if (PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1)
            out = std::atoll(PQgetvalue(r, 0, 0));
        else
            ADD_FAILURE() << sql << ": " << PQerrorMessage(peek);
        PQclear(r);
        return out;
    }
    std::string text(const char *sql, const std::vector<std::string> &params = {}) {
        std::vector<const char *> values;
        for (const std::string &p : params) values.push_back(p.c_str());
        PGresult *r = PQexecParams(peek, sql, static_cast<int>(values.size()), nullptr,
                                   values.data(), nullptr, nullptr, 0);
        std::string out =
            PQresultStatus(r) == PGRES_TUPLES_OK && PQntuples(r) == 1 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        return out;
    }
};

// A refusal is recorded but does not stop the test; the token is then whatever field finds in the
// body, empty if it has none.
std::string sign_in(const char *host, const std::string &member, const std::string &password) {
    raw_reply r = http_call(host, "POST", BV_PATH_LOGIN, "",
                            format_body(BV_BODY_LOGIN_FMT, member, password));
    EXPECT_EQ(r.status, 200) << host << " " << r.raw;
    return field(r, "token");
}

std::string dial_body() {
    return format_body(BV_BODY_DIAL_FMT, "555-0142", "x");
}

// A line dialled for token on HOST_A and beaten once; its ID in *line.
void open_beaten_line(const std::string &token, std::string *line) {
    raw_reply dial = http_call(HOST_A, "POST", BV_PATH_DIAL, token, dial_body());
    ASSERT_EQ(dial.status, 200) << dial.raw;
    *line = field(dial, "session_id");
    ASSERT_EQ(
        http_call(HOST_A, "POST", BV_PATH_HEARTBEAT, token, heartbeat_body(*line, 100, 10)).status,
        200);
}

std::string send_body(const std::string &to, const std::string &subject) {
    return format_body(BV_BODY_SEND_FMT, to + "@" BV_MAIL_DOMAIN, subject, "text");
}

// Each case arms one rule in the proxy, sends one request and counts the rows through peek. A
// service that simply ran the transaction again after losing the answer would leave doubled rows
// or sums; one that gave up would not answer 200.
TEST_F(Faults, ACommitWhoseAnswerIsLostIsLearnedAndNeverRunAgain) {
    a = start_at(HOST_A, proxy_uri, {"alice:pw-alice-1", "bob:pw-bob-1", "carl:pw-carl-1"});
    ASSERT_NE(a, nullptr);
    const std::string alice = sign_in(HOST_A, "alice", "pw-alice-1");
    // Dialled before any rule is armed, because the heartbeat case needs an open session to report
    // on.
    raw_reply dial = http_call(HOST_A, "POST", BV_PATH_DIAL, alice, dial_body());
    ASSERT_EQ(dial.status, 200) << dial.raw;
    const std::string session = field(dial, "session_id");
    std::string bob_token;

    // What each request writes, a text its transaction sends, the request, and the rows it
    // must leave: exactly one of each.
    struct lost_commit {
        const char *what;
        const char *pattern;
        const char *away;  // seconds the database is gone right after the lost answer
        std::function<raw_reply()> request;
        std::function<void()> check;
    };
    // The order counts: the sign-in case fills bob_token, which the dial case and the last send
    // case use. The lambdas capture by reference, so they see the value at the time they run.
    const lost_commit cases[] = {
        {"send", "INTO messages", "0",
         [&] {
             return http_call(HOST_A, "POST", BV_PATH_MAIL_SEND, alice, send_body("bob", "lost-1"),
                              15000);
         },
         [&] {
             // One send writes two message rows, the inbox copy of bob and the sent copy of alice,
             // and raises the usage count. Each send case has its own subject so that the counts
             // do not mix.
             EXPECT_EQ(number("SELECT count(*) FROM messages WHERE subject = 'lost-1'"
                              " AND owner = 'bob' AND folder = 'inbox'"),
                       1);
             EXPECT_EQ(number("SELECT count(*) FROM messages WHERE subject = 'lost-1'"
                              " AND owner = 'alice' AND folder = 'sent'"),
                       1);
             EXPECT_EQ(number("SELECT messages FROM inbox_usage WHERE owner = 'bob'"), 1);
         }},
        {"heartbeat", "bv_heartbeat", "0",
         [&] {
             return http_call(HOST_A, "POST", BV_PATH_HEARTBEAT, alice,
                              heartbeat_body(session, 1000, 10), 15000);
         },
         [&] {
             // The deltas are added to the session, so a heartbeat applied twice would show here
             // as 2000, 20 and 2.
             EXPECT_EQ(number("SELECT rx_bytes FROM sessions WHERE id = $1", {session}), 1000);
             EXPECT_EQ(number("SELECT tx_bytes FROM sessions WHERE id = $1", {session}), 10);
             EXPECT_EQ(number("SELECT heartbeats FROM sessions WHERE id = $1", {session}), 1);
         }},
        {"sign-in", "INTO tokens", "0",
         [&] {
             raw_reply r = http_call(HOST_A, "POST", BV_PATH_LOGIN, "",
                                     format_body(BV_BODY_LOGIN_FMT, "bob", "pw-bob-1"), 15000);
             bob_token = field(r, "token");
             return r;
         },
         [&] {
             EXPECT_EQ(number("SELECT count(*) FROM tokens WHERE member_id = 'bob'"), 1);
             // The row count alone does not tell whether the client was given the token that was
             // stored; using the token does.
             EXPECT_EQ(http_call(HOST_A, "GET", BV_PATH_MAIL_LIST, bob_token).status, 200);
         }},
        {"dial", "INTO sessions", "0",
         [&] { return http_call(HOST_A, "POST", BV_PATH_DIAL, bob_token, dial_body(), 15000); },
         [&] { EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE member_id = 'bob'"), 1); }},
        {"send, the database away 3 s after", "INTO messages", "3",
         [&] {
             return http_call(HOST_A, "POST", BV_PATH_MAIL_SEND, bob_token,
                              send_body("carl", "lost-2"), 15000);
         },
         [&] {
             EXPECT_EQ(number("SELECT count(*) FROM messages WHERE subject = 'lost-2'"
                              " AND owner = 'carl'"),
                       1);
         }},
    };
    for (const lost_commit &c : cases) {
        SCOPED_TRACE(c.what);
        // For the last case this sends "drop_commit 0 3 INTO messages". The pattern goes last
        // because it holds a space.
        ASSERT_EQ(control(std::string("drop_commit 0 ") + c.away + " " + c.pattern), "ok");
        long long start = now_ms();
        raw_reply r = c.request();
        long long took = now_ms() - start;
        // Shows that the rule was used up. Without this check a request whose COMMIT was answered
        // normally would pass as well.
        EXPECT_EQ(control("pending"), "ok 0") << "the COMMIT answer was not dropped";
        // The outcome can be learned here (the database answers on a new connection), so the
        // answer is 200, in the client's time.
        EXPECT_EQ(r.status, 200) << r.raw;
        // In the last case the 3 s without a database count towards this limit too.
        EXPECT_LT(took, CLIENT_TIMEOUT_MS);
        c.check();
    }
}

// Only instance A goes through the proxy, so only its connection stalls. Instance B talks to the
// server directly and competes there for the same turn.
TEST_F(Faults, AConnectionStalledWhileHoldingTheDialTurnIsAnswered503InTime) {
    a = start_at(HOST_A, proxy_uri, {"m1:pw-m1", "m2:pw-m2"});
    // Started second and with no members of its own: m2, who signs in on it, was put into the
    // shared database by the start of A.
    b = start_at(HOST_B, direct_uri, {});
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    const std::string m1 = sign_in(HOST_A, "m1", "pw-m1");
    const std::string m2 = sign_in(HOST_B, "m2", "pw-m2");
    // The dial turn's lock key goes as a parameter of the dial's first flight.
    ASSERT_EQ(control("stall_on 9 4164208"), "ok");
    timed_reply held, waiting;
    // Runs in a thread because the stalled dial blocks. Its head start of 500 ms lets it take the
    // turn before B asks for it. The thread writes held, so held may be read only after the join.
    std::thread first([&] { held = timed_call(HOST_A, "POST", BV_PATH_DIAL, m1, dial_body()); });
    sleep_ms(500);
    waiting = timed_call(HOST_B, "POST", BV_PATH_DIAL, m2, dial_body());
    first.join();
    EXPECT_EQ(held.reply.status, 503) << held.reply.raw;
    EXPECT_LT(held.ms, CLIENT_TIMEOUT_MS);
    // Both answers are right: B may give up waiting for the turn, or get it once the stalled
    // transaction is ended. What is fixed is the time limit.
    EXPECT_TRUE(waiting.reply.status == 503 || waiting.reply.status == 200) << waiting.reply.raw;
    EXPECT_LT(waiting.ms, CLIENT_TIMEOUT_MS);
    if (waiting.reply.status == 503) {
        EXPECT_NE(waiting.reply.body.find("not available right now"), std::string::npos);
    }

    // Once the stalled transaction has ended on the server, both dial again.
    sleep_ms(9000 - held.ms > 0 ? 9000 - held.ms : 0);
    raw_reply again_a, again_b;
    // The moment the server lets go of the stalled transaction is not exact, so m1 tries up to 20
    // times, half a second apart.
    for (int i = 0; i < 20; ++i) {
        again_a = http_call(HOST_A, "POST", BV_PATH_DIAL, m1, dial_body());
        if (again_a.status == 200) break;
        sleep_ms(500);
    }
    again_b = http_call(HOST_B, "POST", BV_PATH_DIAL, m2, dial_body());
    EXPECT_EQ(again_a.status, 200) << again_a.raw;
    EXPECT_EQ(again_b.status, 200) << again_b.raw;
    EXPECT_NE(field(again_a, "assigned_ip"), field(again_b, "assigned_ip"));
    // If B's waiting dial was answered 200, m2 has dialled twice by now, so a count of two also
    // requires that the earlier line is no longer active.
    EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE active = 1"), 2);
}

TEST_F(Faults, APausedDatabaseIsAnswered503AndHealthWithinASecond) {
    a = start_at(HOST_A, proxy_uri, {"p0:pw-p0", "p1:pw-p1"});
    ASSERT_NE(a, nullptr);
    const std::string p0 = sign_in(HOST_A, "p0", "pw-p0");
    for (int i = 0; i < 4; ++i)  // a warm pool
        ASSERT_EQ(http_call(HOST_A, "GET", BV_PATH_MAIL_LIST, p0).status, 200);
    ASSERT_EQ(control("stall_all 6"), "ok");
    // The wait further down is reckoned from here, so the time the requests take in between is
    // part of it.
    long long paused_at = now_ms();

    // Sized before the threads start, so no element moves while a thread writes to its own slot.
    // The four polls equal the db_pool of 4 set in start_at.
    std::vector<timed_reply> polls(4), signins(6), health(3);
    std::vector<std::thread> threads;
    for (size_t i = 0; i < polls.size(); ++i)
        threads.emplace_back(
            [&, i] { polls[i] = timed_call(HOST_A, "GET", BV_PATH_MAIL_LIST, p0); });
    // Gives the polls time to run into the stalled database first, so health is asked while they
    // are waiting.
    sleep_ms(200);
    for (timed_reply &h : health) {
        h = timed_call(HOST_A, "GET", BV_PATH_HEALTH);
        sleep_ms(400);
    }
    // The right password while the member base is away: "try later", never "wrong password",
    // and none of it counts as a failed sign-in.
    for (timed_reply &s : signins)
        s = timed_call(HOST_A, "POST", BV_PATH_LOGIN, "",
                       format_body(BV_BODY_LOGIN_FMT, "p1", "pw-p1"));
    // The polls may be read only after this. Between starting the threads and joining them nothing
    // may leave the function, so no ASSERT belongs there: destroying a thread that is still
    // joinable ends the program.
    for (std::thread &t : threads) t.join();
    for (const timed_reply &h : health) {
        EXPECT_EQ(h.reply.status, 503) << h.reply.raw;
        EXPECT_LT(h.ms, 1000);
    }
    for (const timed_reply &p : polls) {
        EXPECT_EQ(p.reply.status, 503) << p.reply.raw;
        EXPECT_LT(p.ms, CLIENT_TIMEOUT_MS);
    }
    for (const timed_reply &s : signins) {
        EXPECT_EQ(s.reply.status, 503) << s.reply.raw;
        EXPECT_LT(s.ms, CLIENT_TIMEOUT_MS);
    }
    // Read through the direct connection: six refused sign-ins with the right password must have
    // left no hold on anyone.
    EXPECT_EQ(number("SELECT count(*) FROM signin_holds"), 0);

    // Waits out the 6 s pause with half a second to spare. If the requests took 2500 ms, this
    // sleeps about 4000 ms; if they took longer than 6500 ms, not at all.
    sleep_ms(6500 - (now_ms() - paused_at) > 0 ? 6500 - (now_ms() - paused_at) : 0);
    raw_reply back;
    for (int i = 0; i < 30; ++i) {
        back = http_call(HOST_A, "GET", BV_PATH_HEALTH);
        if (back.status == 200) break;
        sleep_ms(200);
    }
    EXPECT_EQ(back.status, 200) << back.raw;
    EXPECT_FALSE(sign_in(HOST_A, "p1", "pw-p1").empty());
}

TEST_F(Faults, ARestartWithTheSameMembersFileKeepsSignInsAndHashesNothing) {
    std::vector<std::string> members;
    for (int i = 0; i < 20; ++i) members.push_back("r" + std::to_string(i) + ":pw-r");
    a = start_at(HOST_B, direct_uri, members);
    ASSERT_NE(a, nullptr);
    const std::string token = sign_in(HOST_B, "r3", "pw-r");
    // Joined in id order, so the text taken before the restart can be compared directly with the
    // one taken after it.
    const std::string hashes = text("SELECT string_agg(pw_hash, ',' ORDER BY id) FROM members");
    service_stop(a);
    a = nullptr;

    a = start_at(HOST_B, direct_uri, members);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(text("SELECT string_agg(pw_hash, ',' ORDER BY id) FROM members"), hashes)
        << "a member was hashed again";
    // The token comes from the instance that was stopped, so it is good here only if sign-ins
    // outlive the process.
    EXPECT_EQ(http_call(HOST_B, "GET", BV_PATH_MAIL_LIST, token).status, 200);
    service_stop(a);
    a = nullptr;

    // A new password in the file: that member alone is hashed again and signed out.
    members[3] = "r3:pw-r-new";
    a = start_at(HOST_B, direct_uri, members);
    ASSERT_NE(a, nullptr);
    EXPECT_EQ(http_call(HOST_B, "GET", BV_PATH_MAIL_LIST, token).status, 401);
    // Counts the members whose hash does not occur in the earlier list. One means that r3 has a
    // new hash and the other 19 kept theirs.
    EXPECT_EQ(number("SELECT count(*) FROM members WHERE position(pw_hash IN $1) = 0", {hashes}),
              1);
}

// The bvservice program with its wall clock an hour ahead (libfaketime), started on HOST_C.
struct shifted_instance {
    // Ended by the destructor, which also runs when an ASSERT leaves the test early, and before
    // the fixture's TearDown.
    pid_t pid = -1;
    bool start(const std::string &uri) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        // Only the wall clock is shifted; the monotonic clock is left alone, so waits measured on
        // it keep their length. The child's stdout goes into the pipe, where its readiness is
        // read.
        pid =
            spawn({BVSERVICE_PATH, "--listen", HOST_C, "--db", uri, "--quiet"},
                  {"LD_PRELOAD=" BV_FAKETIME_LIB, "FAKETIME=+1h", "FAKETIME_DONT_FAKE_MONOTONIC=1",
                   "ASAN_OPTIONS=verify_asan_link_order=0:detect_leaks=0"},
                  fds[1]);
        // The parent must give up its write end, or a child that died would never show as end of
        // file. This covers a failed spawn too: with no writer left, read returns 0 and start
        // returns false.
        close(fds[1]);
        std::string out;
        char c;
        // Reads byte by byte until the word has appeared. It gives up at end of file, on an error,
        // or when 20 s pass without a new byte.
        while (out.find("listening") == std::string::npos) {
            pollfd p = {fds[0], POLLIN, 0};
            if (poll(&p, 1, 20000) <= 0 || read(fds[0], &c, 1) != 1) break;
            out += c;
        }
        close(fds[0]);
        return out.find("listening") != std::string::npos;
    }
    ~shifted_instance() { end_process(&pid); }
};

TEST_F(Faults, AnInstanceWhoseClockIsAnHourAheadGoesByTheDatabasesClock) {
    b = start_at(HOST_B, direct_uri, {"tess:pw-tess"});
    ASSERT_NE(b, nullptr);
    shifted_instance c;
    ASSERT_TRUE(c.start(direct_uri));
    const std::string token = sign_in(HOST_C, "tess", "pw-tess");
    // Mail sent through the shifted instance is dated by the database's clock too.
    ASSERT_EQ(
        http_call(HOST_C, "POST", BV_PATH_MAIL_SEND, token, send_body("tess", "dated")).status,
        200);
    EXPECT_LE(std::llabs(number("SELECT max(sent_at) FROM messages WHERE subject = 'dated'") -
                         number("SELECT extract(epoch FROM now())::bigint")),
              5);

    // A line opened on one instance, beaten and closed on the other, each way round: the beat
    // charged the seconds that really passed, never an hour (capped) nor nothing; the hang-up a
    // second later nothing past the beat.
    struct way {
        const char *dial_on, *beat_on, *hang_up_on;
    };
    for (const way &w : {way{HOST_C, HOST_B, HOST_C}, way{HOST_B, HOST_C, HOST_B}}) {
        SCOPED_TRACE(w.dial_on);
        raw_reply dial = http_call(w.dial_on, "POST", BV_PATH_DIAL, token, dial_body());
        ASSERT_EQ(dial.status, 200) << dial.raw;
        long long at_dial = flat_int(dial.body, "remaining_seconds", -1);
        sleep_ms(2000);
        raw_reply beat = http_call(w.beat_on, "POST", BV_PATH_HEARTBEAT, token,
                                   heartbeat_body(field(dial, "session_id"), 10, 10));
        ASSERT_EQ(beat.status, 200) << beat.raw;
        long long charged = at_dial - flat_int(beat.body, "remaining_seconds", -1);
        EXPECT_GE(charged, 1);
        EXPECT_LE(charged, 4);
        sleep_ms(1000);
        raw_reply hang = http_call(w.hang_up_on, "POST", BV_PATH_HANGUP, token,
                                   format_body(BV_BODY_HANGUP_FMT, field(dial, "session_id")));
        ASSERT_EQ(hang.status, 200) << hang.raw;
        EXPECT_EQ(at_dial - flat_int(hang.body, "remaining_seconds", -1), charged);
    }

    // A portal sign-in made on one instance is a fresh one on the other, an hour ahead: it
    // ends after 30 minutes unused by the database's clock, not by the instance's.
    // The signed-out form's token, as the instance makes it: cookie and field.
    const std::string form_token =
        set_cookie(portal_call_from(nullptr, HOST_B, "GET", "/"), "bvform");
    ASSERT_EQ(form_token.size(), 64u);
    raw_reply signin =
        portal_call_from(nullptr, HOST_B, "POST", "/signin", "bvform=" + form_token,
                         "csrf=" + form_token + "&member_id=tess&password=pw-tess&then=home");
    ASSERT_EQ(signin.status, 303) << signin.raw;
    const std::string session = set_cookie(signin, "bvsession");
    ASSERT_FALSE(session.empty()) << signin.head;
    for (const char *host : {HOST_C, HOST_B}) {
        raw_reply page = portal_call_from(nullptr, host, "GET", "/", "bvsession=" + session);
        EXPECT_NE(page.body.find("value=\"Sign out\""), std::string::npos) << host;
    }
}

// The client's receive time-out: an answer that takes longer is no answer to it.
const int CLIENT_RECEIVE_MS = 6000;

// The figure of one metric line (by its start, labels and all) on the admin port; -1 if absent.
long long metric(const char *host, const std::string &line_start) {
    raw_reply r = http_call_from(nullptr, host, ADMIN_PORT, "GET", "/metrics");
    size_t at = r.body.find("\n" + line_start);
    if (r.status != 200 || at == std::string::npos) return -1;
    return std::atoll(r.body.c_str() + at + 1 + line_start.size());
}

// Waits (loosely bounded) until the instance has no transaction of unknown outcome left.
bool settled(const char *host) {
    for (int i = 0; i < 120; ++i) {
        if (metric(host, "bvservice_unsettled_transactions ") == 0) return true;
        sleep_ms(250);
    }
    return false;
}

std::string mark_literal(const unsigned char *mark) {
    return "\\x" + to_hex(mark, MARK_BYTES);
}

// The outcome of a transaction is read from the mark it wrote, asked of the database as the
// reconciler asks it; one that did not commit is made never to (a tombstone of its key).
TEST_F(Faults, AMarkTellsWhetherItsTransactionCommitted) {
    char err[256] = "";
    store *db = store_open(direct_uri.c_str(), 2, err, sizeof err, true);
    ASSERT_NE(db, nullptr) << err;
    enum class holder { committed, none, commits_while_asked, rolls_back_while_asked };
    struct mark_case {
        const char *what;
        holder by;
        commit_outcome expected;
    };
    const mark_case cases[] = {
        {"committed before", holder::committed, commit_outcome::committed},
        {"never written", holder::none, commit_outcome::failed},
        {"open, then committed", holder::commits_while_asked, commit_outcome::committed},
        {"open, then rolled back", holder::rolls_back_while_asked, commit_outcome::failed},
    };
    PGconn *writer = PQconnectdb(direct_uri.c_str());
    ASSERT_EQ(PQstatus(writer), CONNECTION_OK);
    auto run = [&](const char *sql, const std::string &param) {
        const char *value = param.c_str();
        PGresult *r = PQexecParams(writer, sql, param.empty() ? 0 : 1, nullptr,
                                   param.empty() ? nullptr : &value, nullptr, nullptr, 0);
        const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
        PQclear(r);
        return ok;
    };
    const char *const write_mark = "INSERT INTO bv_request_marks(key, at_ms) VALUES($1::bytea, 0)";
    for (const mark_case &c : cases) {
        SCOPED_TRACE(c.what);
        unsigned char mark[MARK_BYTES];
        random_bytes(mark, sizeof mark);
        const std::string key = mark_literal(mark);
        std::thread ending;
        if (c.by != holder::none) {
            ASSERT_TRUE(run("BEGIN", ""));
            ASSERT_TRUE(run(write_mark, key));
            if (c.by == holder::committed) {
                ASSERT_TRUE(run("COMMIT", ""));
            }
        }
        if (c.by == holder::commits_while_asked || c.by == holder::rolls_back_while_asked)
            ending = std::thread([&] {
                sleep_ms(300);  // the question waits on the open transaction's key
                run(c.by == holder::commits_while_asked ? "COMMIT" : "ROLLBACK", "");
            });
        store_deadline_set(5000);
        EXPECT_EQ(sql_settle(db->sql, mark), c.expected);
        if (ending.joinable()) ending.join();
        // Asked again, the same answer; and a transaction of that key can no longer commit.
        store_deadline_set(5000);
        EXPECT_EQ(sql_settle(db->sql, mark), c.expected);
        EXPECT_EQ(number("SELECT count(*) FROM bv_request_marks WHERE key = $1::bytea", {key}), 1);
        EXPECT_EQ(number("SELECT lost FROM bv_request_marks WHERE key = $1::bytea", {key}),
                  c.expected == commit_outcome::committed ? 0 : 1);
        EXPECT_FALSE(run(write_mark, key));
    }
    store_deadline_set(0);
    PQfinish(writer);
    store_close(db);
}

// A COMMIT whose answer is lost, by how it was lost: it took (the answer dropped on the way
// back), or it never reached the server (its transaction left open there). Either way the
// request is answered in the client's time and its message is delivered exactly once; the
// one that never took leaves a tombstone and ran again.
TEST_F(Faults, ALostCommitIsResolvedByItsMark) {
    a = start_at(HOST_A, proxy_uri, {"amy:pw-amy-1", "ben:pw-ben-1"});
    ASSERT_NE(a, nullptr);
    const std::string amy = sign_in(HOST_A, "amy", "pw-amy-1");
    struct lost_case {
        const char *what;
        const char *rule;
        long long tombstones;  // marks the outcome lookup wrote: one per COMMIT that never took
    };
    const lost_case cases[] = {
        {"answer dropped: it took", "drop_commit 0 0 INTO messages", 0},
        {"COMMIT withheld: it did not take", "withhold_commit INTO messages", 1},
    };
    for (const lost_case &c : cases) {
        SCOPED_TRACE(c.what);
        const std::string subject = std::string("mark ") + c.what;
        const long long tombstones_before =
            number("SELECT count(*) FROM bv_request_marks WHERE lost = 1");
        ASSERT_EQ(control(c.rule), "ok");
        raw_reply r = http_call(HOST_A, "POST", BV_PATH_MAIL_SEND, amy,
                                format_body(BV_BODY_SEND_FMT, "ben@" BV_MAIL_DOMAIN, subject, "t"),
                                CLIENT_RECEIVE_MS);
        EXPECT_EQ(control("pending"), "ok 0") << "the rule did not fire";
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(
            number("SELECT count(*) FROM messages WHERE subject = $1 AND owner = 'ben'", {subject}),
            1);
        EXPECT_EQ(
            number("SELECT count(*) FROM messages WHERE subject = $1 AND owner = 'amy'", {subject}),
            1);
        EXPECT_EQ(number("SELECT count(*) FROM bv_request_marks WHERE lost = 1"),
                  tombstones_before + c.tombstones);
    }
}

// A dial whose COMMIT took while the database went away for longer than the request may wait:
// answered 503 within the client's time, then undone once the database is back. The new line
// ends uncharged, the line it closed is open again as it was, and its heartbeats go on.
TEST_F(Faults, ADialAnswered503ThatTookIsUndone) {
    a = start_at(HOST_A, proxy_uri, {"dora:pw-dora-1"});
    ASSERT_NE(a, nullptr);
    const std::string dora = sign_in(HOST_A, "dora", "pw-dora-1");
    std::string line;
    ASSERT_NO_FATAL_FAILURE(open_beaten_line(dora, &line));
    const long long remaining = number("SELECT remaining_seconds FROM members WHERE id = 'dora'");
    const std::string beat_at = text("SELECT last_beat_at FROM sessions WHERE id = $1", {line});

    ASSERT_EQ(control("drop_commit 0 8 INTO sessions"), "ok");
    raw_reply lost = http_call(HOST_A, "POST", BV_PATH_DIAL, dora, dial_body(), CLIENT_RECEIVE_MS);
    EXPECT_EQ(lost.status, 503) << "no answer in the client's time: " << lost.raw;
    EXPECT_EQ(control("pending"), "ok 0");
    // It did take: the line it closed and the one it made are both there, until undone.
    ASSERT_TRUE(settled(HOST_A));

    EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE member_id = 'dora'"), 2);
    EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE member_id = 'dora' AND active = 1"), 1);
    EXPECT_EQ(number("SELECT active FROM sessions WHERE id = $1", {line}), 1);
    EXPECT_EQ(text("SELECT last_beat_at FROM sessions WHERE id = $1", {line}), beat_at);
    EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE id = $1 AND ended_at IS NULL"
                     " AND closed_by IS NULL",
                     {line}),
              1);
    EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE member_id = 'dora' AND id <> $1"
                     " AND active = 0 AND ended_at = started_at",
                     {line}),
              1);
    EXPECT_EQ(number("SELECT remaining_seconds FROM members WHERE id = 'dora'"), remaining);
    raw_reply beat =
        http_call(HOST_A, "POST", BV_PATH_HEARTBEAT, dora, heartbeat_body(line, 100, 10));
    EXPECT_EQ(beat.status, 200) << beat.raw;
    EXPECT_EQ(number("SELECT heartbeats FROM sessions WHERE id = $1", {line}), 2);
}

// A heartbeat whose COMMIT took but whose answer did not come: answered 503, then the traffic
// and the beat it counted come off its line, and the next heartbeat counts as ever. Lost while
// the database was away too long to ask, or with the call's own answer in the same flight (the
// COMMIT went with the call), when no asking can give the call's answer.
TEST_F(Faults, AHeartbeatAnswered503ThatTookIsUndone) {
    a = start_at(HOST_A, proxy_uri, {"gus:pw-gus-1"});
    ASSERT_NE(a, nullptr);
    const std::string gus = sign_in(HOST_A, "gus", "pw-gus-1");
    std::string line;
    ASSERT_NO_FATAL_FAILURE(open_beaten_line(gus, &line));
    const char *const totals =
        "SELECT rx_bytes * 1000000 + tx_bytes * 10 + heartbeats FROM sessions WHERE id = $1";
    const char *const rules[] = {"drop_commit 0 8 bv_heartbeat", "drop_flight 0 0 bv_heartbeat"};
    for (const char *rule : rules) {
        SCOPED_TRACE(rule);
        const long long before = number(totals, {line});
        ASSERT_EQ(control(rule), "ok");
        raw_reply lost = http_call(HOST_A, "POST", BV_PATH_HEARTBEAT, gus,
                                   heartbeat_body(line, 5000, 500), CLIENT_RECEIVE_MS);
        EXPECT_EQ(lost.status, 503) << "no answer in the client's time: " << lost.raw;
        EXPECT_EQ(control("pending"), "ok 0") << "the rule did not fire";
        ASSERT_TRUE(settled(HOST_A));
        EXPECT_EQ(number(totals, {line}), before);
        raw_reply beat =
            http_call(HOST_A, "POST", BV_PATH_HEARTBEAT, gus, heartbeat_body(line, 7, 3));
        EXPECT_EQ(beat.status, 200) << beat.raw;
        EXPECT_EQ(number(totals, {line}), before + 7 * 1000000 + 3 * 10 + 1);
    }
}

// A message answered 503 that was delivered after all: the member sends it once more and is
// told it was sent, and the recipient has it once, though the resend goes through the other
// instance (which knows nothing of the 503) before the first has learned the outcome. Another
// message goes as ever, and so does the same one sent again once told.
TEST_F(Faults, AMailResentAfterA503ThatTookIsDeliveredOnce) {
    a = start_at(HOST_A, proxy_uri, {"eve:pw-eve-1", "fay:pw-fay-1"});
    ASSERT_NE(a, nullptr);
    b = start_at(HOST_B, direct_uri, {});
    ASSERT_NE(b, nullptr);
    const std::string eve = sign_in(HOST_A, "eve", "pw-eve-1");
    const char *const copies_sql =
        "SELECT count(*) FROM messages WHERE owner = 'fay' AND subject = $1";
    // A's connections stall for 10 s after the lost answer: its outcome waits as long.
    ASSERT_EQ(control("drop_commit 0 10 INTO messages"), "ok");
    const std::string body = send_body("fay", "once");
    raw_reply lost = http_call(HOST_A, "POST", BV_PATH_MAIL_SEND, eve, body, CLIENT_RECEIVE_MS);
    EXPECT_EQ(lost.status, 503) << "no answer in the client's time: " << lost.raw;
    EXPECT_EQ(number(copies_sql, {"once"}), 1) << "the first did not take";
    raw_reply resent = http_call(HOST_B, "POST", BV_PATH_MAIL_SEND, eve, body);
    EXPECT_EQ(resent.status, 200) << resent.raw;
    EXPECT_EQ(number(copies_sql, {"once"}), 1);
    ASSERT_TRUE(settled(HOST_A));
    struct send_case {
        const char *subject;
        long long copies;  // in fay's inbox after it is sent
    };
    const send_case sends[] = {{"once", 2}, {"another", 1}, {"another", 2}};
    for (const send_case &c : sends) {
        SCOPED_TRACE(c.subject);
        raw_reply r =
            http_call(HOST_A, "POST", BV_PATH_MAIL_SEND, eve, send_body("fay", c.subject));
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_EQ(number(copies_sql, {c.subject}), c.copies);
    }
}

// Health and metrics name the server written to and whether it is the primary; a server that
// takes no writes (a standby, here a database set read-only) is never written to: its
// connections are dropped and requests answered 503 until it takes writes again.
TEST_F(Faults, HealthAndMetricsNameTheServerWrittenTo) {
    a = start_at(HOST_A, proxy_uri, {"gus:pw-gus-1"});
    ASSERT_NE(a, nullptr);
    const std::string gus = sign_in(HOST_A, "gus", "pw-gus-1");
    const std::string server = std::string(PROXY_HOST) + ":" + std::to_string(PROXY_PORT);
    const std::string writing = "bvservice_database_server{server=\"" + server + "\",primary=";
    raw_reply health = http_call(HOST_A, "GET", BV_PATH_HEALTH);
    ASSERT_EQ(health.status, 200) << health.raw;
    EXPECT_NE(health.body.find("\"database\":{\"server\":\"" + server + "\",\"primary\":true}"),
              std::string::npos)
        << health.body;
    EXPECT_EQ(metric(HOST_A, writing + "\"1\"} "), 1);

    struct phase {
        const char *what;
        const char *sql;
        int status;
        const char *primary;
    };
    const std::string database = "\"" + name + "\"";
    const phase phases[] = {
        {"read-only", "ALTER DATABASE {} SET default_transaction_read_only = on", 503, "\"0\"} "},
        {"writable again", "ALTER DATABASE {} RESET default_transaction_read_only", 200, "\"1\"} "},
    };
    for (const phase &p : phases) {
        SCOPED_TRACE(p.what);
        std::string sql = p.sql;
        sql.replace(sql.find("{}"), 2, database);
        PGresult *r = PQexec(peek, sql.c_str());
        ASSERT_EQ(PQresultStatus(r), PGRES_COMMAND_OK) << PQerrorMessage(peek);
        PQclear(r);
        ASSERT_EQ(control("reset_all"), "ok");  // the pool connects anew
        raw_reply dial;
        for (int i = 0; i < 40; ++i) {
            dial = http_call(HOST_A, "POST", BV_PATH_DIAL, gus, dial_body());
            if (dial.status == p.status) break;
            sleep_ms(250);
        }
        EXPECT_EQ(dial.status, p.status) << dial.raw;
        EXPECT_EQ(metric(HOST_A, writing + p.primary), 1);
    }
    EXPECT_EQ(number("SELECT count(*) FROM sessions WHERE member_id = 'gus'"), 1);
}
}  // namespace

// googletest sets environments up in the order they are added and tears them down in reverse, so
// the server is there before the proxy and outlasts it. It also deletes them, hence the plain new.
int main(int argc, char **argv) {
    testing::InitGoogleTest(&argc, argv);
    testing::AddGlobalTestEnvironment(new pg_environment);
    testing::AddGlobalTestEnvironment(new proxy_environment);
    return RUN_ALL_TESTS();
}
