// An attacker who has read the code: sign-in holds that a demo or member sign-in cannot reset,
// the demo account kept to itself, one answer for known and unknown recipients, stalled bodies
// and dribbled heads against a separate bvservice process, and the checks at start.
#include <gtest/gtest.h>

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
#include <unistd.h>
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
    // What the portal tells her: the failed sign-ins (held-back tries are not guesses), by the
    // minute; none from before, and none tallied for an ID that is no member.
    EXPECT_EQ(store_signin_failures_since(svc->db, "carol", 0), verified);
    EXPECT_EQ(store_signin_failures_since(svc->db, "carol", wall_ms() + 120000), 0);
    EXPECT_EQ(login_from("127.0.7.12", "no-such-member", "x").status, 401);
    EXPECT_EQ(store_signin_failures_since(svc->db, "no-such-member", 0), 0);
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

}  // namespace
