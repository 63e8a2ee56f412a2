// An attacker who has read the code: sign-in holds that a demo or member sign-in cannot reset,
// the demo account kept to itself, one answer for known and unknown recipients, stalled bodies,
// dribbled heads and full ports against a separate bvservice process, and the checks at start.
#include <gtest/gtest.h>

#include <algorithm>
#include <arpa/inet.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sqlite3.h>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

#include "app/options.h"
#include "base/clock.h"
#include "bv_deploy.h"
#include "contract.h"
#include "svc_client.h"
#include "svc_harness.h"

extern char **environ;

namespace {

const char *const HOST = "127.0.0.140";      // the in-process service
const char *const PROCESS = "127.0.0.141";   // a separate bvservice process
const char *const PROBE_FROM = "127.0.9.1";  // the health probe's own address
const int ADMIN_PORT = 9141;                 // the separate process's metrics
const char *const HEAVY = "127.0.9.40";      // fills a port on its own
const char *const LIGHT = "127.0.9.41";      // a second address against it

raw_reply login_from(const char *source, const std::string &member, const std::string &password) {
    return http_call_from(source, HOST, BV_HTTP_PORT, "POST", BV_PATH_LOGIN, "",
                          login_body(member, password));
}

std::string send_body(const std::string &to, const std::string &subject, const std::string &text) {
    return format_body(BV_BODY_SEND_FMT, to, subject, text);
}

std::string address_of(const char *member) {
    return std::string(member) + "@" + BV_MAIL_DOMAIN;
}

service *start_with(std::vector<std::string> members, int sends_per_minute = 20,
                    const std::string &db = ":memory:") {
    service_options options;
    options.listen = HOST;
    options.db_path = db;
    options.members = std::move(members);
    options.limits.sends_per_minute = sends_per_minute;
    options.log_requests = false;
    return start_service_with(options);
}

// Wrong guesses on victim from one address, with a demo sign-in after every fifth when
// demo_between is set; how many were verified (answered 401 rather than held back with 429).
int guesses_verified(const char *from, const char *victim, int rounds, bool demo_between) {
    int verified = 0;
    for (int round = 0; round < rounds; ++round) {
        for (int i = 0; i < 5; ++i) {
            raw_reply r = login_from(from, victim, "wrong-" + std::to_string(i));
            EXPECT_TRUE(r.status == 401 || r.status == 429) << r.raw;
            if (r.status == 401) ++verified;
        }
        if (demo_between) {
            raw_reply demo = login_from(from, BV_DEMO_MEMBER_ID, BV_DEMO_PASSWORD);
            EXPECT_TRUE(demo.status == 200 || demo.status == 429) << demo.raw;
        }
    }
    return verified;
}

TEST(ServiceAbuse, DemoSignInsBetweenGuessesGiveNoMoreGuesses) {
    service *svc = start_with({"victim1:victim1-pw", "victim2:victim2-pw"});
    ASSERT_NE(svc, nullptr);
    // Four rounds of five guesses: a demo sign-in once cleared the address, so all 20 were
    // verified; now the demo sign-ins change nothing.
    int with_demo = guesses_verified("127.0.7.1", "victim1", 4, true);
    int without = guesses_verified("127.0.7.2", "victim2", 4, false);
    EXPECT_LE(with_demo, without);
    EXPECT_LE(with_demo, 7);  // five free, the sixth earns the first hold (one more on a slow run)
    EXPECT_GE(with_demo, 6);
    // The rightful member, from an address of its own, is only held by the member's count.
    service_stop(svc);
}

TEST(ServiceAbuse, TheMembersOwnSignInGivesAttackersNoFreshGuesses) {
    service *svc = start_with({"carol:carol-pw"});
    ASSERT_NE(svc, nullptr);
    const char *usual = "127.0.7.10";
    ASSERT_EQ(login_from(usual, "carol", "carol-pw").status, 200);
    // Attackers guess from a fresh address each time, so only the member's count holds them;
    // carol signs in from her usual address after every four guesses.
    int verified = 0, attempts = 0, member_in = 0;
    for (int round = 0; round < 4; ++round) {
        for (int i = 0; i < 4; ++i, ++attempts) {
            std::string from = "127.0.8." + std::to_string(attempts + 1);
            raw_reply r = login_from(from.c_str(), "carol", "guess-" + std::to_string(attempts));
            EXPECT_TRUE(r.status == 401 || r.status == 429) << r.raw;
            if (r.status == 401) ++verified;
        }
        if (login_from(usual, "carol", "carol-pw").status == 200) ++member_in;
    }
    // Once 16 guesses were all verified (each sign-in reset the count); now the count holds.
    EXPECT_EQ(member_in, 4) << "the usual address is never held back";
    EXPECT_LE(verified, 7);
    EXPECT_GE(verified, 6);
    // The trade-off: from an address she never used, carol waits like any guesser.
    raw_reply elsewhere = login_from("127.0.7.11", "carol", "carol-pw");
    EXPECT_EQ(elsewhere.status, 429) << elsewhere.raw;
    // What the portal tells her: the failed sign-ins (held-back tries are not guesses), once;
    // none counted for an ID that is no member.
    EXPECT_EQ(store_signin_unseen_take(svc->db, "carol"), verified);
    EXPECT_EQ(store_signin_unseen_take(svc->db, "carol"), 0);
    EXPECT_EQ(login_from("127.0.7.12", "no-such-member", "x").status, 401);
    EXPECT_EQ(store_signin_unseen_take(svc->db, "no-such-member"), 0);
    service_stop(svc);
}

TEST(ServiceAbuse, AMembersTypoFromItsOwnAddressIsTakenBackAndNothingElse) {
    service *svc = start_with({"dave:dave-pw", "erin:erin-pw"});
    ASSERT_NE(svc, nullptr);
    const char *from = "127.0.7.20";
    // Two guesses on erin and three typos of dave's own (five: none held yet), then dave gets
    // in: his three are taken back, erin's two stay. So four more failures pass (the fourth the
    // sixth of the address's count, which earns the hold) and dave is then held back. Clearing
    // the whole address would let dave in; keeping his typos would hold the second.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(login_from(from, "erin", "no").status, 401);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(login_from(from, "dave", "typo").status, 401);
    EXPECT_EQ(login_from(from, "dave", "dave-pw").status, 200);
    std::vector<int> statuses;
    for (int i = 0; i < 4; ++i) statuses.push_back(login_from(from, "dave", "typo").status);
    statuses.push_back(login_from(from, "dave", "dave-pw").status);
    EXPECT_EQ(statuses, (std::vector<int>{401, 401, 401, 401, 429}));
    service_stop(svc);
}

TEST(ServiceAbuse, TheDemoAccountSendsMailOnlyToItself) {
    service *svc = start_with({"frank:frank-pw"});
    ASSERT_NE(svc, nullptr);
    std::string demo = token_of(login_from("127.0.7.30", BV_DEMO_MEMBER_ID, BV_DEMO_PASSWORD));
    std::string frank = token_of(login_from("127.0.7.31", "frank", "frank-pw"));
    ASSERT_FALSE(demo.empty());
    ASSERT_FALSE(frank.empty());
    int demo_inbox = static_cast<int>(
        flat_int(http_call(HOST, "GET", BV_PATH_MAIL_LIST, demo).body, "inbox", -1));
    for (const char *to : {"frank", "nobody"}) {
        raw_reply r = http_call(HOST, "POST", BV_PATH_MAIL_SEND, demo,
                                send_body(address_of(to), "hi", "spam"));
        EXPECT_EQ(r.status, 403) << to;
        std::string error;
        EXPECT_TRUE(flat_string(r.body, "error", &error));
        EXPECT_EQ(error, "The demo account can only send mail to itself.");
    }
    EXPECT_EQ(flat_int(http_call(HOST, "GET", BV_PATH_MAIL_LIST, frank).body, "inbox", -1), 0);
    raw_reply self = http_call(HOST, "POST", BV_PATH_MAIL_SEND, demo,
                               send_body(address_of(BV_DEMO_MEMBER_ID), "note", "to me"));
    EXPECT_EQ(self.status, 200) << self.raw;
    EXPECT_EQ(flat_int(http_call(HOST, "GET", BV_PATH_MAIL_LIST, demo).body, "inbox", -1),
              demo_inbox + 1);
    // What bvcheck does still works: dial and hang up.
    raw_reply dial = http_call(HOST, "POST", BV_PATH_DIAL, demo,
                               format_body(BV_BODY_DIAL_FMT, "555-0100", "Test modem", "tcp"));
    ASSERT_EQ(dial.status, 200) << dial.raw;
    std::string session;
    ASSERT_TRUE(flat_string(dial.body, "session_id", &session));
    EXPECT_EQ(
        http_call(HOST, "POST", BV_PATH_HANGUP, demo, format_body(BV_BODY_HANGUP_FMT, session))
            .status,
        200);
    // A member still mails a member.
    EXPECT_EQ(http_call(HOST, "POST", BV_PATH_MAIL_SEND, frank,
                        send_body(address_of(BV_DEMO_MEMBER_ID), "hello", "from frank"))
                  .status,
              200);
    service_stop(svc);
}

TEST(ServiceAbuse, ANulInAMailIsRefusedAndNothingIsStored) {
    service *svc = start_with({"gina:gina-pw", "hank:hank-pw"});
    ASSERT_NE(svc, nullptr);
    std::string gina = token_of(login_from("127.0.7.40", "gina", "gina-pw"));
    std::string hank = token_of(login_from("127.0.7.41", "hank", "hank-pw"));
    ASSERT_FALSE(gina.empty());
    const struct {
        const char *subject;
        const char *text;
    } cases[] = {{"a\\u0000b", "fine"}, {"fine", "cut\\u0000here"}, {"\\u0000", "\\u0000"}};
    for (const auto &c : cases) {
        raw_reply r = http_call(HOST, "POST", BV_PATH_MAIL_SEND, gina,
                                send_body("hank@" BV_MAIL_DOMAIN, c.subject, c.text));
        EXPECT_EQ(r.status, 400) << c.subject << " " << c.text;
        std::string error;
        EXPECT_TRUE(flat_string(r.body, "error", &error) && error.find("NUL") != std::string::npos)
            << r.body;
    }
    EXPECT_EQ(flat_int(http_call(HOST, "GET", BV_PATH_MAIL_LIST, hank).body, "inbox", -1), 0);
    service_stop(svc);
}

// Once the sending rate is spent, a known and an unknown recipient get the same answer, so the
// rate cannot be used to find out who is a member. (The store checks the rate first.)
TEST(ServiceAbuse, OverTheRateKnownAndUnknownRecipientsGetOneAnswer) {
    service *svc = start_with({"ivan:ivan-pw", "jane:jane-pw"}, 2);
    ASSERT_NE(svc, nullptr);
    std::string ivan = token_of(login_from("127.0.7.50", "ivan", "ivan-pw"));
    ASSERT_FALSE(ivan.empty());
    for (int i = 0; i < 2; ++i)
        ASSERT_EQ(http_call(HOST, "POST", BV_PATH_MAIL_SEND, ivan,
                            send_body(address_of("jane"), "s", "t"))
                      .status,
                  200);
    raw_reply known =
        http_call(HOST, "POST", BV_PATH_MAIL_SEND, ivan, send_body(address_of("jane"), "s", "t"));
    raw_reply unknown = http_call(HOST, "POST", BV_PATH_MAIL_SEND, ivan,
                                  send_body(address_of("no-such-member"), "s", "t"));
    EXPECT_EQ(known.status, 429) << known.raw;
    EXPECT_EQ(unknown.status, known.status) << unknown.raw;
    EXPECT_EQ(unknown.body, known.body);
    service_stop(svc);
}

// A hold look-up that fails for any reason refuses the sign-in (503); it never lets it through.
TEST(ServiceAbuse, AHoldLookUpThatFailsRefusesTheSignIn) {
    std::string db = ::testing::TempDir() + "bvservice_abuse_holds.db";
    for (const char *suffix : {"", "-wal", "-shm"}) std::remove((db + suffix).c_str());
    service *svc = start_with({"kate:kate-pw"}, 20, db);
    ASSERT_NE(svc, nullptr);
    ASSERT_EQ(login_from("127.0.7.60", "kate", "kate-pw").status, 200);
    // The fault: the holds table is gone (an error, not an unreachable database).
    sqlite3 *raw = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &raw), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(raw, "DROP TABLE signin_holds", nullptr, nullptr, nullptr), SQLITE_OK);
    sqlite3_close(raw);
    for (const char *password : {"kate-pw", "wrong"}) {
        raw_reply r = login_from("127.0.7.61", "kate", password);
        EXPECT_EQ(r.status, 503) << password << "\n" << r.raw;
        EXPECT_TRUE(token_of(r).empty());
    }
    service_stop(svc);
    for (const char *suffix : {"", "-wal", "-shm"}) std::remove((db + suffix).c_str());
}

TEST(ServiceAbuse, StartRefusesMembersTheSignInCannotTake) {
    std::string path = ::testing::TempDir() + "bvservice_abuse_members.txt";
    const std::string fits(256, 'p');
    const std::string over(257, 'p');
    const struct {
        std::string text;
        const char *says;  // empty: accepted
    } cases[] = {
        {"ann:" + fits + "\n", ""},
        {"ann:ok\nbob:" + over + "\n", "line 2: the password is longer"},
        {"# c\n\nann:" + std::string(506, 'p') + "\n", "line 3: the password is longer"},
        {"ann:" + std::string(600, 'p') + "\n", "line 1: line too long"},
        {std::string("ann:a\0b\n", 8), "line 1: a NUL character"},
        {"bad id:x\n", "line 1: expected ID:PASSWORD"},
    };
    for (const auto &c : cases) {
        {
            std::ofstream out(path, std::ios::binary);
            out << c.text;
        }
        service_options options;
        options.members_file = path;
        char err[512] = "";
        bool ok = read_members_file(&options, err, sizeof err);
        EXPECT_EQ(ok, c.says[0] == '\0') << c.says << ": " << err;
        if (!ok) {
            EXPECT_NE(std::string(err).find(c.says), std::string::npos) << err;
            EXPECT_EQ(std::string(err).find("ppp"), std::string::npos) << "password in: " << err;
        }
    }
    std::remove(path.c_str());
    // The same rule on the command line.
    for (const std::string &password : {fits, over}) {
        std::string value = "ann:" + password;
        const char *argv[] = {"bvservice", "--add-member", value.c_str()};
        service_options options;
        char err[256] = "";
        EXPECT_EQ(parse_command_line(3, argv, &options, err, sizeof err), password == fits) << err;
    }
}

TEST(ServiceAbuse, TheScrubFindsEveryMemberWhereverItStands) {
    const struct {
        std::vector<std::string> args;
        std::vector<std::string> scrubbed;
    } cases[] = {
        {{"--add-member", "a:secret"}, {"--add-member", "a:xxxxxx"}},
        {{"--listen", "--add-member", "--add-member", "b:pw"},
         {"--listen", "--add-member", "--add-member", "b:xx"}},
        {{"--db", "x:y", "--add-member", "c:pw2", "--quiet", "--add-member", "d:p:q"},
         {"--db", "x:y", "--add-member", "c:xxx", "--quiet", "--add-member", "d:xxx"}},
        {{"--quiet", "--add-member", "e:pw", "--listen"},
         {"--quiet", "--add-member", "e:xx", "--listen"}},
        {{"--add-member"}, {"--add-member"}},
    };
    for (const auto &c : cases) {
        std::vector<std::string> copies = c.args;
        copies.insert(copies.begin(), "bvservice");
        std::vector<char *> argv;
        for (std::string &a : copies) argv.push_back(a.data());
        scrub_member_passwords(static_cast<int>(argv.size()), argv.data());
        std::vector<std::string> after(argv.begin() + 1, argv.end());
        EXPECT_EQ(after, c.scrubbed) << c.args[0];
    }
}

// ---- against a separate bvservice process, whose memory and CPU time are its own

struct running {
    pid_t pid = -1;
    int out = -1;
};

running launch(const std::vector<std::string> &args) {
    running r;
    int fds[2];
    if (pipe(fds) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    std::vector<std::string> copies = args;
    copies.insert(copies.begin(), BVSERVICE_PATH);
    std::vector<char *> argv;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Freed memory is handed back at once, so the resident peak is the program's own.
    std::vector<std::string> env_text = {"ASAN_OPTIONS=quarantine_size_mb=1:detect_leaks=0"};
    std::vector<char *> env;
    for (std::string &e : env_text) env.push_back(e.data());
    for (char **e = environ; *e; ++e)
        if (std::strncmp(*e, "ASAN_OPTIONS=", 13) != 0) env.push_back(*e);
    env.push_back(nullptr);
    if (posix_spawn(&r.pid, copies[0].c_str(), &actions, nullptr, argv.data(), env.data()) != 0)
        r.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    close(fds[1]);
    r.out = fds[0];
    return r;
}

bool wait_listening(const running &r, int timeout_ms) {
    std::string line;
    char c;
    while (line.find("listening") == std::string::npos) {
        pollfd p = {r.out, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0 || read(r.out, &c, 1) != 1) return false;
        line += c;
    }
    return true;
}

void stop(running *r) {
    kill(r->pid, SIGTERM);
    int status = 0;
    waitpid(r->pid, &status, 0);
    close(r->out);
}

long status_kib(pid_t pid, const char *field) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(in, line))
        if (line.compare(0, std::strlen(field), field) == 0) return std::atol(line.c_str() + 7);
    return -1;
}

// User and system CPU time of the process, in clock ticks.
long long cpu_ticks(pid_t pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = all.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(all.substr(paren + 2));
    std::string f;
    long long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && fields >> f; ++i) {
        if (i == 14) utime = std::atoll(f.c_str());
        if (i == 15) stime = std::atoll(f.c_str());
    }
    return utime + stime;
}

void raise_descriptor_limit() {
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
}

double probe_ms() {
    auto start = std::chrono::steady_clock::now();
    raw_reply r =
        http_call_from(PROBE_FROM, PROCESS, BV_HTTP_PORT, "GET", BV_PATH_HEALTH, "", "", 5000);
    double ms =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    return r.status == 200 ? ms : -1;
}

// 1,024 connections from 16 addresses each send a head announcing 64 KiB and all of the body
// but its last byte, then stop. With an 8 MiB budget most are answered 503 at once and the
// service's resident memory grows by about the budget, not by 1,024 bodies (72 MB).
TEST(ServiceAbuseProcess, StalledBodiesStayWithinTheBudget) {
    raise_descriptor_limit();
    const int addresses = 16, per_address = 64, total = addresses * per_address;
    running r = launch({"--listen", PROCESS, "--db", ":memory:", "--quiet", "--request-buffer-mb",
                        "8", "--client-timeout-ms", "20000"});
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(wait_listening(r, 30000));
    ASSERT_GT(probe_ms(), 0);
    long before_kib = status_kib(r.pid, "VmRSS:");
    const std::string head =
        "POST /api/mail/send HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 65536"
        "\r\n\r\n";
    const std::string body(65535, 'x');
    std::vector<int> fds;
    for (int a = 0; a < addresses; ++a)
        for (int i = 0; i < per_address; ++i) {
            std::string from = "127.0.9." + std::to_string(10 + a);
            int fd = raw_connect_from(from.c_str(), PROCESS, BV_HTTP_PORT, 5000);
            if (fd < 0) continue;
            if (send_bytes(fd, head) && send_bytes(fd, body))
                fds.push_back(fd);
            else
                close_socket(fd);
        }
    EXPECT_EQ(static_cast<int>(fds.size()), total);
    double probe = probe_ms();
    // Every connection either holds its place in the budget or was answered 503.
    int refused = 0, silent = 0;
    for (int fd : fds) {
        std::string got = read_some(fd, 50);
        if (got.compare(0, 12, "HTTP/1.1 503") == 0 || got.compare(0, 12, "HTTP/1.0 503") == 0)
            ++refused;
        else if (got.empty())
            ++silent;
    }
    long peak_kib = status_kib(r.pid, "VmHWM:");
    for (int fd : fds) close_socket(fd);
    double after = probe_ms();
    stop(&r);
    std::printf(
        "stalled bodies: %d refused 503, %d held; RSS before %ld kB, peak %ld kB; "
        "probe %.1f ms during, %.1f ms after\n",
        refused, silent, before_kib, peak_kib, probe, after);
    EXPECT_GT(probe, 0) << "the probe was answered during the attack";
    EXPECT_GT(after, 0);
    // 8 MiB holds 146 bodies past each one's head allowance; every other one was refused.
    const int fit = static_cast<int>(8 * 1024 * 1024 / (65536 + head.size() - 8192));
    EXPECT_LE(silent, fit);
    EXPECT_GE(silent, fit - 8);  // the budget is used, not refused early
    EXPECT_EQ(refused + silent, total);
    // Without the budget this grew by some 1,024 x 72 KiB; a loose bound all the same.
    EXPECT_LT(peak_kib - before_kib, 48 * 1024) << "KiB grown";
}

// Sends each head a byte at a time (no Nagle: one segment each) or whole, and returns the
// service's CPU ticks for them.
long long head_cpu(const running &r, int heads, bool bytewise) {
    const std::string head =
        "GET /api/health.json HTTP/1.0\r\nHost: 127.0.0.141\r\n"
        "User-Agent: Brevane-Win32/4.0\r\nAccept: */*\r\n" +
        std::string("X-Padding: ") + std::string(900, 'p') + "\r\n\r\n";
    long long start = cpu_ticks(r.pid);
    for (int i = 0; i < heads; ++i) {
        int fd = raw_connect_from("127.0.9.2", PROCESS, BV_HTTP_PORT, 5000);
        EXPECT_GE(fd, 0);
        if (fd < 0) continue;
        int one = 1;
        setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
        if (bytewise) {
            for (char c : head)
                if (!send_bytes(fd, std::string(1, c))) break;
        } else {
            send_bytes(fd, head);
        }
        std::string reply;
        read_to_close(fd, 5000, &reply);
        EXPECT_EQ(parse_reply(reply).status, 200);
        close_socket(fd);
    }
    return cpu_ticks(r.pid) - start;
}

TEST(ServiceAbuseProcess, AHeadSentAByteAtATimeCostsAboutWhatItCostsWhole) {
    running r = launch({"--listen", PROCESS, "--db", ":memory:", "--quiet"});
    ASSERT_GT(r.pid, 0);
    ASSERT_TRUE(wait_listening(r, 30000));
    const int heads = 64;
    long long whole = head_cpu(r, heads, false);
    long long bytewise = head_cpu(r, heads, true);
    stop(&r);
    long ticks = sysconf(_SC_CLK_TCK);
    std::printf("%d heads: %lld ticks sent whole, %lld a byte at a time (%ld ticks a second)\n",
                heads, whole, bytewise, ticks);
    // Once some 240 times as much; a loose bound, not a speed test: a few reads per head and
    // one parse, plus a tenth of a second of slack for a busy machine.
    EXPECT_LE(bytewise, 4 * whole + ticks / 10);
}

// ---- full ports: a client of a lighter address is seated in place of a waiting connection of
// the address holding the most seats

const std::string STALLED_HEAD =
    "POST /api/mail/send HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 65536"
    "\r\n\r\n";

running launch_full(const std::vector<std::string> &extra) {
    std::vector<std::string> args = {
        "--listen", PROCESS,          "--db",
        ":memory:", "--quiet",        "--client-timeout-ms",
        "30000",    "--admin-listen", std::string(PROCESS) + ":" + std::to_string(ADMIN_PORT)};
    args.insert(args.end(), extra.begin(), extra.end());
    return launch(args);
}

// One sample of the separate process's scrape ("name{labels}"), or -1.
long long metric(const std::string &series) {
    raw_reply r = http_call_from(nullptr, PROCESS, ADMIN_PORT, "GET", "/metrics", "", "", 5000);
    std::string scrape = "\n" + r.body;
    size_t at = scrape.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::atoll(scrape.c_str() + at + series.size() + 2);
}

std::string on_port(const char *name, const char *port) {
    return std::string(name) + "{port=\"" + port + "\"}";
}

// Whether the sample reaches value within a few seconds.
bool settles(const std::string &series, long long value) {
    for (int i = 0; i < 100; ++i) {
        if (metric(series) == value) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::printf("%s is %lld, not %lld\n", series.c_str(), metric(series), value);
    return false;
}

// count connections from one address, each sending bytes first when there are any.
std::vector<int> open_from(const char *from, int port, int count, const std::string &bytes) {
    std::vector<int> fds;
    for (int i = 0; i < count; ++i) {
        int fd = raw_connect_from(from, PROCESS, port, 5000);
        EXPECT_GE(fd, 0) << from << " #" << i;
        if (fd < 0) continue;
        if (!bytes.empty()) {
            EXPECT_TRUE(send_bytes(fd, bytes)) << from << " #" << i;
        }
        fds.push_back(fd);
    }
    return fds;
}

// Of (*fds)[first, last): how many the service closed (each read until it closes, or for
// timeout_ms without a byte), and how many of those were told busy first. The closed ones are
// closed here too and taken out of fds.
std::pair<int, int> take_ended(std::vector<int> *fds, size_t first, size_t last, const char *busy,
                               int timeout_ms) {
    std::pair<int, int> seen{0, 0};
    for (size_t i = first; i < last && i < fds->size(); ++i) {
        std::string told;
        if (!read_to_close((*fds)[i], timeout_ms, &told)) continue;
        ++seen.first;
        if (told.find(busy) != std::string::npos) ++seen.second;
        close_socket((*fds)[i]);
        (*fds)[i] = -1;
    }
    fds->erase(std::remove(fds->begin(), fds->end(), -1), fds->end());
    return seen;
}

void close_all(const std::vector<int> &fds) {
    for (int fd : fds) close_socket(fd);
}

// What a load balancer puts first on a connection from client to the HTTP port.
std::string proxy_header(const char *client) {
    return std::string("PROXY TCP4 ") + client + " " + PROCESS + " 40000 " +
           std::to_string(BV_HTTP_PORT) + "\r\n";
}

// One address fills the HTTP port's 32 seats with stalled 64 KiB bodies and queues more. A
// probe from its own address is seated in place of the oldest of them and answered; its seat
// then goes back to the longest-queued one, so the attacker holds the whole budget throughout
// but cannot keep anybody else out. Before, the probe waited for a seat in the listen backlog.
// The same through a load balancer, whose connections count as the clients its headers name.
TEST(ServiceAbuseProcess, AProbeIsAnsweredWhileOneAddressHoldsTheWholePort) {
    raise_descriptor_limit();
    const char *const balancer = "127.0.9.50";
    for (bool proxied : {false, true}) {
        SCOPED_TRACE(proxied ? "through a load balancer" : "direct");
        std::vector<std::string> extra = {"--max-clients", "32"};
        if (proxied) extra.insert(extra.end(), {"--proxy-from", balancer});
        running r = launch_full(extra);
        ASSERT_GT(r.pid, 0);
        ASSERT_TRUE(wait_listening(r, 30000));
        const std::string connections = on_port("bvservice_connections", "http");
        const std::string queued = on_port("bvservice_queued_connections", "http");
        const std::string evictions = on_port("bvservice_evictions_total", "http");
        const std::string turned_away = "bvservice_refusals_total{limit=\"port_budget\"}";
        const char *from = proxied ? balancer : HEAVY;
        const std::string first = proxied ? proxy_header(HEAVY) : "";
        std::vector<int> held =
            open_from(from, BV_HTTP_PORT, 32, first + STALLED_HEAD + std::string(65535, 'x'));
        ASSERT_TRUE(settles(connections, 32));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all reading bodies
        // A full port and nobody lighter: eight more from the same address queue (a
        // sixteenth of the seats, eight at least), four past those are turned away at once.
        std::vector<int> more = open_from(from, BV_HTTP_PORT, 12, first);
        // (Behind the balancer they are admitted as their headers are read, in any order.)
        EXPECT_TRUE(settles(queued, 8));
        EXPECT_TRUE(settles(turned_away, 4));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(take_ended(&more, 0, 12, " 503 ", 20), std::make_pair(4, 4));

        auto probe = [&] {
            auto start = std::chrono::steady_clock::now();
            int fd = raw_connect_from(proxied ? balancer : PROBE_FROM, PROCESS, BV_HTTP_PORT, 5000);
            std::string reply;
            if (fd >= 0 &&
                send_bytes(fd, (proxied ? proxy_header(PROBE_FROM) : "") +
                                   client_request(PROCESS, "GET", BV_PATH_HEALTH, "", "")))
                read_to_close(fd, 5000, &reply);
            close_socket(fd);
            double ms =
                std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
                    .count();
            return parse_reply(reply).status == 200 ? ms : -1;
        };
        double answered = probe();
        EXPECT_GT(answered, 0) << "the probe was answered 200 while the port was full";
        EXPECT_EQ(metric(evictions), 1);
        // Direct, the oldest is the first connected; behind the balancer, the first admitted.
        if (!proxied) {
            EXPECT_EQ(take_ended(&held, 0, 1, " 503 ", 3000), std::make_pair(1, 1)) << "oldest";
        }
        // The probe's seat went to the longest-queued connection: 32 seated again, 7 queued.
        EXPECT_TRUE(settles(queued, 7));
        EXPECT_TRUE(settles(connections, 32 + 7));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(take_ended(&held, 0, 32, " 503 ", 20),
                  proxied ? std::make_pair(1, 1) : std::make_pair(0, 0))
            << "one seat was taken, no other";
        EXPECT_EQ(take_ended(&more, 0, 8, " 503 ", 20).first, 0) << "the queued still wait";
        double again = probe();
        EXPECT_GT(again, 0);
        EXPECT_EQ(metric(evictions), 2);
        std::printf("full port%s: probes answered in %.1f and %.1f ms\n",
                    proxied ? " behind a load balancer" : "", answered, again);
        close_all(held);
        close_all(more);
        stop(&r);
    }
}

// Two addresses against one full port, on HTTP and on POP3 alike: the second takes seats from
// the first only while the first holds at least two more, so they end at 16 each, and from then
// on neither ends the other's connections: the heavy address's newcomers queue or are turned
// away. (Seats change hands only towards the lighter address, so they never go back and forth.)
TEST(ServiceAbuseProcess, AnAddressHoldingTheMostSeatsGivesWayAndTakesNoneBack) {
    raise_descriptor_limit();
    const struct {
        const char *name;
        int port;
        const char *budget_option;
        std::string first_bytes;  // what the heavy address's first connections send
        const char *busy;         // in the port's busy answer
    } cases[] = {
        {"http", BV_HTTP_PORT, "--max-clients", STALLED_HEAD + std::string(65535, 'x'), " 503 "},
        {"pop3", BV_POP3_PORT, "--max-text-clients", "", "-ERR Brevane POP3 is busy"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        running r = launch_full({c.budget_option, "32"});
        ASSERT_GT(r.pid, 0);
        ASSERT_TRUE(wait_listening(r, 30000));
        const std::string connections = on_port("bvservice_connections", c.name);
        const std::string queued = on_port("bvservice_queued_connections", c.name);
        const std::string evictions = on_port("bvservice_evictions_total", c.name);
        std::vector<int> heavy = open_from(HEAVY, c.port, 32, c.first_bytes);
        ASSERT_TRUE(settles(connections, 32));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all waiting
        // The light address's k-th is seated in place of one of the heavy's while k + 1 <=
        // 33 - k: sixteen times, the heavy's oldest first. Its other four queue.
        std::vector<int> light = open_from(LIGHT, c.port, 20, "");
        EXPECT_TRUE(settles(evictions, 16));
        EXPECT_TRUE(settles(queued, 4));
        EXPECT_EQ(take_ended(&heavy, 0, 16, c.busy, 3000), std::make_pair(16, 16));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(take_ended(&heavy, 0, 16, c.busy, 20).first, 0);
        EXPECT_EQ(take_ended(&light, 0, 20, c.busy, 20).first, 0);
        // Now the heavy address holds no more than the light one: six more of its own end
        // nobody's connection; four fill the queue and two are turned away at once.
        std::vector<int> more = open_from(HEAVY, c.port, 6, "");
        EXPECT_TRUE(settles(queued, 8));
        EXPECT_EQ(take_ended(&more, 4, 6, c.busy, 3000), std::make_pair(2, 2));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        EXPECT_EQ(metric(evictions), 16);
        EXPECT_EQ(take_ended(&light, 0, 20, c.busy, 20).first, 0) << "the light address keeps all";
        EXPECT_EQ(take_ended(&heavy, 0, 16, c.busy, 20).first, 0);
        EXPECT_EQ(take_ended(&more, 0, 4, c.busy, 20).first, 0);
        EXPECT_EQ(metric(connections), 32 + 8);
        close_all(heavy);
        close_all(light);
        close_all(more);
        stop(&r);
    }
}

}  // namespace
