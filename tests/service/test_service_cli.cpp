// The bvservice program itself: command line and its table of options, listening line, log,
// signals, sign-in hashes at once and a database file that keeps members and mail across restarts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "app/options.h"
#include "app/store_owner.h"
#include "base/credentials.h"
#include "bv_deploy.h"
#include "contract.h"
#include "net/request_log.h"
#include "svc_client.h"
#include "svc_harness.h"

// launch() passes this to posix_spawn, so the child runs with the environment of the test process.
extern char **environ;

namespace {

// The tests leave the ports at their defaults, so an instance on this address has to end before
// the next one can bind, except where a test wants the clash.
const char *const HOST = "127.0.0.63";

// One child process started by launch(). Each one needs a single call of finish(), which reaps the
// process and closes out.
struct running {
    pid_t pid = -1;
    int out = -1;          // read end of the program's standard output
    std::string err_path;  // its standard error goes to this file
};

// Runs the real program with its standard output on a pipe, its standard error in err_path and,
// when in_path is given, its standard input from that file. On failure pid stays -1, and out is -1
// as well if the pipe itself could not be made.
running launch(const std::vector<std::string> &args, const std::string &err_path,
               const std::string &in_path = "") {
    running r;
    r.err_path = err_path;
    int pipe_fds[2];
    if (pipe(pipe_fds) != 0) return r;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries out these actions in the order they are added: the write end must become
    // descriptor 1 before both original pipe descriptors are closed.
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
    posix_spawn_file_actions_addclose(&actions, pipe_fds[1]);
    // O_TRUNC empties the file at each launch, so a path used again holds only the latest run. Two
    // processes alive at the same time need separate paths.
    posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                     0600);
    // Without in_path the child inherits the standard input of the test.
    if (!in_path.empty())
        posix_spawn_file_actions_addopen(&actions, 0, in_path.c_str(), O_RDONLY, 0);
    std::vector<char *> argv;
    std::string program = BVSERVICE_PATH;
    argv.push_back(program.data());
    // argv needs writable character pointers, so the arguments are copied first. The copies must
    // neither change nor go away between taking the pointers and the spawn.
    std::vector<std::string> copies = args;
    for (std::string &a : copies) argv.push_back(a.data());
    argv.push_back(nullptr);
    // posix_spawn returns an error number, and pid has no defined value after a failure, so it is
    // put back to -1.
    if (posix_spawn(&r.pid, program.c_str(), &actions, nullptr, argv.data(), environ) != 0)
        r.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    // The parent must give up its write end. While any copy stays open, a reader that runs to the
    // end of the output, as in HelpListsEveryOption, would never see that end.
    close(pipe_fds[1]);
    r.out = pipe_fds[0];
    return r;
}

// The first line on standard output, waiting at most timeout_ms (seeding hashes a password).
std::string first_line(const running &r, int timeout_ms) {
    std::string line;
    char c;
    // Reading byte by byte leaves whatever follows the newline in the pipe for a later reader.
    while (line.find('\n') == std::string::npos) {
        pollfd p = {r.out, POLLIN, 0};
        // The timeout counts anew for every byte. A timeout, an error or the end of the output
        // stops the loop, and the caller gets what has arrived so far, possibly an empty string.
        if (poll(&p, 1, timeout_ms) <= 0 || read(r.out, &c, 1) != 1) break;
        line += c;
    }
    return line;
}

// Waits for the program to end; its exit status, or -1 when it died of a signal.
int finish(running *r) {
    int status = 0;
    // This waits without a limit, so the child must be about to end by itself or must have been
    // sent a signal.
    waitpid(r->pid, &status, 0);
    // The pipe is closed only after the child has ended, since a child that writes to a pipe
    // without a reader gets SIGPIPE.
    close(r->out);
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// A file that cannot be opened gives an empty string, so the restart test can add the text of the
// -wal file whether or not it exists.
std::string file_text(const std::string &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// The path is the same in every run of the tests, so a database left by an earlier run would be
// found again. The database tests remove theirs first.
std::string temp_path(const char *name) {
    return ::testing::TempDir() + "bvservice_cli_" + name;
}

// Hands back the reply body alone, without the HTTP status; callers judge the sign-in by the
// fields in it.
std::string login(const char *member, const char *password) {
    char body[256];
    std::snprintf(body, sizeof body, BV_BODY_LOGIN_FMT, member, password);
    return http_call(HOST, "POST", BV_PATH_LOGIN, "", body).body;
}

TEST(ServiceCli, WrongCommandLinesAreRefusedWithoutEchoingPasswords) {
    const struct {
        std::vector<std::string> args;
        int status;
        const char *says;
    } cases[] = {
        {{"--bogus"}, 2, "unknown option --bogus"},
        {{"--http-port", "0"}, 2, "bad value for --http-port"},
        {{"--http-port"}, 2, "--http-port needs a value"},
        {{"--add-member", "bad id:hunter2"},
         2,
         "bad value for --add-member (expected ID:PASSWORD)"},
        {{"--listen", "nowhere", "--db", ""}, 2, "bad value for --listen: nowhere"},
        {{"--listen", "::1", "--listen", "1.2.3"}, 2, "bad value for --listen: 1.2.3"},
        {{"--admin-listen", "::1"}, 2, "bad value for --admin-listen: ::1"},
        {{"--proxy-from", "0.0.0.0"},
         2,
         "bad value for --proxy-from: 0.0.0.0 (expected a load balancer's own address"},
        {{"--proxy-from", "::"}, 2, "bad value for --proxy-from: :: (expected"},
        {{"--proxy-from", "::ffff:0.0.0.0"}, 2, "bad value for --proxy-from: ::ffff:0.0.0.0"},
        {{"--proxy-from", "[::]"}, 2, "bad value for --proxy-from: [::]"},
    };
    std::string err = temp_path("args.err");
    for (const auto &c : cases) {
        running r = launch(c.args, err);
        ASSERT_GT(r.pid, 0);
        EXPECT_EQ(finish(&r), c.status) << c.says;
        std::string text = file_text(err);
        EXPECT_NE(text.find(c.says), std::string::npos) << text;
        EXPECT_EQ(text.find("hunter2"), std::string::npos) << text;
        // Filed as an error by journald, whose level prefix opens the line.
        EXPECT_EQ(text.rfind("<3>bvservice: ", 0), 0u) << text;
        // One line that says where the help is, not the help itself.
        EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 1) << text;
        EXPECT_NE(text.find("see bvservice --help"), std::string::npos) << text;
    }
    running help = launch({"--help"}, err);
    EXPECT_NE(first_line(help, 5000).find("usage: bvservice"), std::string::npos);
    EXPECT_EQ(finish(&help), 0);
}

// libpq explains itself in several lines: each reaches the log as a line with its level, and
// the password of the URI never does.
TEST(ServiceCli, ADatabaseThatCannotBeReachedIsToldInLinesWithTheirLevel) {
    std::string err = temp_path("pg.err");
    running r = launch({"--db", "postgresql://bv:pw-secret-1@127.0.0.63:1/none"}, err);
    ASSERT_GT(r.pid, 0);
    EXPECT_EQ(finish(&r), 1);
    std::string text = file_text(err);
    ASSERT_FALSE(text.empty());
    EXPECT_EQ(text.find("pw-secret-1"), std::string::npos) << text;
    size_t at = 0;
    while (at < text.size()) {
        size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        const std::string line = text.substr(at, end - at);
        EXPECT_TRUE(line.size() > 3 && line[0] == '<' && line[2] == '>') << "[" << line << "] in\n"
                                                                         << text;
        at = end + 1;
    }
}

// IPv4 and IPv6 side by side; a second copy that cannot bind says so as an error; access lines
// are information.
TEST(ServiceCli, ListensOnIpv6AndDualStackAndLogsAtSyslogLevels) {
    std::string err = temp_path("dual.err");
    // The second instance runs while the first is still logging, so sharing one path would
    // truncate the first log.
    std::string second_err = temp_path("dual2.err");
    running r = launch({"--listen", HOST, "--listen", "::1", "--db", ":memory:"}, err);
    // A failed spawn leaves pid at -1, which kill() below would take as every process it may
    // signal, so the test stops here.
    ASSERT_GT(r.pid, 0);
    // Waiting for this line is what lets the calls below connect at once, without retries.
    std::string listening = first_line(r, 60000);
    EXPECT_NE(listening.find("listening on 127.0.0.63 ::1"), std::string::npos) << listening;
    EXPECT_EQ(http_call(HOST, "GET", BV_PATH_HEALTH).status, 200);
    raw_reply v6 = http_call("::1", "GET", BV_PATH_HEALTH);
    EXPECT_EQ(v6.status, 200) << v6.raw;
    int pop3 = raw_connect("::1", BV_POP3_PORT, 2000);
    ASSERT_GE(pop3, 0);
    // A POP3 server speaks first, so the greeting arrives without any command being sent.
    EXPECT_EQ(read_some(pop3, 2000).rfind("+OK", 0), 0u);
    close_socket(pop3);

    // Only the IPv6 address is asked for, so the refusal must come from that one. The message puts
    // it in brackets to keep it apart from the port.
    running second = launch({"--listen", "::1", "--db", ":memory:"}, second_err);
    ASSERT_GT(second.pid, 0);
    EXPECT_EQ(finish(&second), 1);
    std::string refused = file_text(second_err);
    EXPECT_EQ(refused.rfind("<3>bvservice: cannot listen on [::1]:", 0), 0u) << refused;

    kill(r.pid, SIGTERM);
    EXPECT_EQ(finish(&r), 0);
    // The log is read after finish(), when the lines written during shutdown are in it too.
    std::string log = file_text(err);
    EXPECT_NE(log.find("<6>bvservice "), std::string::npos) << log;
    EXPECT_NE(log.find("[::1]:"), std::string::npos) << log;  // the IPv6 client, as logged
    EXPECT_NE(log.find("<5>bvservice: SIGTERM, stopping"), std::string::npos) << log;
    // A stop by signal is a notice, level 5, so a normal run leaves no line at the error level.
    EXPECT_EQ(log.find("<3>"), std::string::npos) << log;
}

TEST(ServiceCli, DatabaseFileKeepsMembersAndMailAcrossRestarts) {
    std::string db = temp_path("store.db");
    std::string err = temp_path("run.err");
    std::remove(db.c_str());
    const std::vector<std::string> base = {"--listen", HOST, "--db", db, "--client-timeout-ms",
                                           "500"};

    // The members are named for the first run only. The second run starts from base alone, so pal
    // can sign in there only if the file kept the account.
    std::vector<std::string> first_args = base;
    first_args.insert(first_args.end(),
                      {"--add-member", "pal:pal-secret-9", "--add-member", "pen:pen-secret-8"});
    running first = launch(first_args, err);
    ASSERT_GT(first.pid, 0);
    // The whole line is compared, newline included, which also pins the four default ports.
    ASSERT_EQ(first_line(first, 20000),
              "bvservice listening on 127.0.0.63 (http 80, pop3 110, smtp 587, modem 5600)\n");

    // A second copy cannot take the same ports and says so.
    running clash = launch(base, temp_path("clash.err"));
    // Status 1 stands for a failure to start, as against 2 for a wrong command line.
    EXPECT_EQ(finish(&clash), 1);
    EXPECT_NE(file_text(temp_path("clash.err")).find("cannot listen on 127.0.0.63:80"),
              std::string::npos);

    std::string demo = login(BV_DEMO_MEMBER_ID, BV_DEMO_PASSWORD);
    EXPECT_TRUE(flat_ok(demo)) << demo;
    // The demo account mails only itself: another member writes to pal.
    std::string pen = login("pen", "pen-secret-8");
    std::string token;
    ASSERT_TRUE(flat_string(pen, "token", &token)) << pen;
    char body[256];
    std::snprintf(body, sizeof body, BV_BODY_SEND_FMT, "pal@" BV_MAIL_DOMAIN, "kept",
                  "across restarts");
    EXPECT_EQ(http_call(HOST, "POST", BV_PATH_MAIL_SEND, token, body).status, 200);
    EXPECT_EQ(raw_exchange(HOST, BV_MODEM_PORT, BV_MODEM_HELLO "QUIT\r\n").compare(0, 5, "BVOK "),
              0);
    ASSERT_EQ(kill(first.pid, SIGTERM), 0);
    // The first process must be gone before the second starts, since both use the same ports and
    // database file.
    EXPECT_EQ(finish(&first), 0);
    std::string log = file_text(err);
    EXPECT_NE(log.find("\"POST /api/login\" 200"), std::string::npos) << log;
    // The two commands are the hello and the QUIT sent in the one exchange above.
    EXPECT_NE(log.find("modem 2 command(s), quit"), std::string::npos) << log;
    EXPECT_EQ(log.find(BV_DEMO_PASSWORD), std::string::npos) << "password in the log";
    EXPECT_EQ(log.find("pal-secret-9"), std::string::npos) << "password in the log";
    EXPECT_EQ(log.find("pen-secret-8"), std::string::npos) << "password in the log";
    EXPECT_EQ(log.find(token), std::string::npos) << "token in the log";

    // This truncates the log of the first run, which has already been copied into log.
    running second = launch(base, err);
    ASSERT_GT(second.pid, 0);
    ASSERT_NE(first_line(second, 20000).find("listening"), std::string::npos);
    std::string pal = login("pal", "pal-secret-9");
    EXPECT_TRUE(flat_ok(pal)) << pal;
    // The one unread message is the mail pen sent before the restart.
    EXPECT_EQ(flat_int(pal, "inbox_unread", -1), 1);
    // A second seeding would add to the two messages the demo member already has.
    EXPECT_EQ(flat_int(login(BV_DEMO_MEMBER_ID, BV_DEMO_PASSWORD), "inbox", -1), 2)
        << "seeded once only";
    // The old token was kept only as a digest, and still works until it expires.
    EXPECT_EQ(http_call(HOST, "GET", BV_PATH_MAIL_LIST, token).status, 200);
    // This is read while the service still runs. SQLite may hold recent writes only in the -wal
    // file, and it normally removes that file when the last connection closes.
    EXPECT_EQ((file_text(db) + file_text(db + "-wal")).find(token), std::string::npos)
        << "token stored in the clear";
    // The first run was ended with SIGTERM and this one with SIGINT, so both signals are shown to
    // end the program with status 0.
    ASSERT_EQ(kill(second.pid, SIGINT), 0);
    EXPECT_EQ(finish(&second), 0);
    std::remove(db.c_str());
}

// The request log names a query's parameters and leaves their values out, whatever they hold.
TEST(ServiceCli, TheRequestLogShowsATargetWithoutItsQueryValues) {
    const struct {
        const char *target;
        const char *shown;
    } cases[] = {
        {"/api/health.json", "/api/health.json"},
        {"/api/mail?folder=inbox&token=0123abcd", "/api/mail?folder&token"},
        {"/mail?folder=sent&page=2&id=7", "/mail?folder&page&id"},
        {"/x?", "/x?"},
        {"/x?flag", "/x?flag"},
        {"/x?=secret&b=", "/x?&b"},
        {"/x?a=1=2&&b=c?d=e", "/x?a&&b"},
        {"/x?token=a%26b%3Dc", "/x?token"},
    };
    for (const auto &c : cases) EXPECT_EQ(request_log_target(c.target), c.shown) << c.target;
}

// A token or password a client puts in a query is nowhere in the log; the request's line is.
TEST(ServiceCli, QueryValuesStayOutOfTheRequestLog) {
    std::string err = temp_path("query.err");
    running r = launch({"--listen", HOST, "--db", ":memory:"}, err);
    ASSERT_GT(r.pid, 0);
    ASSERT_NE(first_line(r, 60000).find("listening"), std::string::npos);
    std::string demo = login(BV_DEMO_MEMBER_ID, BV_DEMO_PASSWORD);
    std::string token;
    ASSERT_TRUE(flat_string(demo, "token", &token)) << demo;
    const struct {
        std::string target;
        const char *logged;
    } cases[] = {
        {BV_PATH_MAIL_LIST "&token=" + token, "\"GET /api/mail?folder&token\" 200 "},
        {BV_PATH_HEALTH "?token=" + token + "&then=more",
         "\"GET /api/health.json?token&then\" 200 "},
        {"/api/no-such-route?member=demo&password=" BV_DEMO_PASSWORD,
         "\"GET /api/no-such-route?member&password\" 404 "},
    };
    for (const auto &c : cases) http_call(HOST, "GET", c.target.c_str(), token);
    ASSERT_EQ(kill(r.pid, SIGTERM), 0);
    EXPECT_EQ(finish(&r), 0);
    std::string log = file_text(err);
    for (const auto &c : cases) EXPECT_NE(log.find(c.logged), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << "token in the log";
    EXPECT_EQ(log.find(BV_DEMO_PASSWORD), std::string::npos) << "password in the log";
}

TEST(ServiceCli, HelpListsEveryOption) {
    std::string err = temp_path("help.err");
    running help = launch({"--help"}, err);
    std::string text;
    char c;
    while (read(help.out, &c, 1) == 1) text += c;
    EXPECT_EQ(finish(&help), 0);
    const char *const options[] = {"--listen",
                                   "--http-port",
                                   "--pop3-port",
                                   "--smtp-port",
                                   "--modem-port",
                                   "--db",
                                   "--admin-listen",
                                   "--members-file",
                                   "--add-member",
                                   "--client-timeout-ms",
                                   "--max-clients",
                                   "--max-text-clients",
                                   "--max-per-address",
                                   "--signin-threads",
                                   "--mailbox-max-messages",
                                   "--mailbox-max-kb",
                                   "--send-per-minute",
                                   "--wal-limit-mb",
                                   "--quiet",
                                   "--help"};
    for (const char *option : options) {
        EXPECT_NE(text.find(std::string("  ") + option + " "), std::string::npos) << option;
        // and the parser knows it; the stray --bogus after it stops every run before it starts
        running probe = launch({option, "1", "--bogus"}, err);
        finish(&probe);
        EXPECT_EQ(file_text(err).find(std::string("unknown option ") + option), std::string::npos)
            << option;
    }
    EXPECT_NE(text.find(":memory:"), std::string::npos);
    // The operator's subcommands, each with what it does.
    for (const char *form :
         {"bvservice applications [--all] [--db PATH|URI]\n",
          "bvservice approve ID [--db PATH|URI]\n", "bvservice refuse ID [--db PATH|URI]\n"}) {
        size_t at = text.find(form);
        ASSERT_NE(at, std::string::npos) << form;
        size_t next = text.find('\n', at + std::strlen(form));
        EXPECT_GT(next - at - std::strlen(form), 12u) << form << " says nothing of what it does";
    }
}

// Parses args (the program name is added) into options; the error text, empty on success.
std::string parse(std::vector<std::string> args, service_options *options) {
    // The name goes in before any pointer is taken, as an insertion may move the strings. args is
    // a copy, so the caller's list stays as it was.
    args.insert(args.begin(), "bvservice");
    std::vector<const char *> argv;
    for (const std::string &a : args) argv.push_back(a.c_str());
    char err[256] = "";
    bool ok =
        parse_command_line(static_cast<int>(argv.size()), argv.data(), options, err, sizeof err);
    // A request for help also counts as not ok and comes back as the text "help".
    return ok ? "" : std::string(err);
}

// The number a numeric row's field holds now.
long row_number(const option_row &row, const service_options &options) {
    // A row either points straight at a field or goes through a getter and setter. The getter
    // gives the value in the units of the command line, so it can be compared with what was typed.
    return row.get ? row.get(options) : options.*row.number;
}

// A wildcard proxy address would take every peer for a load balancer (and refuse the
// balancer's own health checks): the service does not start with one, however it is given.
TEST(ServiceCli, AWildcardIsNoLoadBalancersAddress) {
    const struct {
        const char *address;
        bool starts;
    } cases[] = {
        {"0.0.0.0", false},  {"::", false}, {"::ffff:0.0.0.0", false},
        {"127.0.0.1", true}, {"::1", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.address);
        service_options options;
        EXPECT_EQ(parse({"--proxy-from", c.address}, &options).empty(), c.starts);
        options = service_options();
        options.listen = HOST;
        options.db_path = ":memory:";
        options.proxy_from = {c.address};
        char err[256] = "";
        service *svc = service_start(options, err, sizeof err);
        EXPECT_EQ(svc != nullptr, c.starts) << err;
        if (!c.starts) {
            EXPECT_NE(std::string(err).find(c.address), std::string::npos) << err;
        }
        service_stop(svc);
    }
}

TEST(ServiceCli, EveryNumericRowTakesItsRangeAndRefusesPastIt) {
    size_t count = 0;
    // The loop runs over the program's own table, so a row added there is tested without a change
    // here.
    const option_row *table = option_table(&count);
    int numeric = 0;
    for (size_t i = 0; i < count; ++i) {
        const option_row &row = table[i];
        std::string name = row.name;
        service_options untouched;
        // row.value is the placeholder shown in the help; it is null for an option that takes no
        // value.
        if (row.value) {
            EXPECT_EQ(parse({name}, &untouched), name + " needs a value");
        }
        if (!row.is_number()) continue;
        ++numeric;
        ASSERT_TRUE(row.number || (row.set && row.get)) << name;
        // Both ends of the range are themselves allowed, and the field must afterwards hold
        // exactly the number typed.
        for (long edge : {row.low, row.high}) {
            service_options options;
            EXPECT_EQ(parse({name, std::to_string(edge)}, &options), "") << name;
            EXPECT_EQ(row_number(row, options), edge) << name;
        }
        // One below the range, one above it, digits with a letter after them, and nothing at all.
        // For the empty value the message simply ends after the colon and space.
        for (std::string bad : {std::to_string(row.low - 1), std::to_string(row.high + 1),
                                std::string("12x"), std::string("")}) {
            service_options options;
            EXPECT_EQ(parse({name, bad}, &options), "bad value for " + name + ": " + bad);
        }
    }
    // Without this floor the test would pass even if the table were empty or no row counted as
    // numeric.
    EXPECT_GE(numeric, 14);  // the ports, budgets, deadline, pool, hashes and mail limits
}

TEST(ServiceCli, SettersConvertAndTouchWhatTheirOptionSays) {
    const service_options defaults;
    const struct {
        std::vector<std::string> args;
        bool (*holds)(const service_options &);
    } cases[] = {
        {{"--mailbox-max-kb", "3"},
         [](const service_options &o) { return o.limits.mailbox_bytes == 3 * 1024; }},
        {{"--wal-limit-mb", "2"},
         [](const service_options &o) { return o.limits.wal_limit_bytes == 2 * 1024 * 1024; }},
        {{"--send-per-minute", "500"},
         [](const service_options &o) {
             return o.limits.sends_per_minute == 500 && o.limits.sent_kept == 500;
         }},
        {{"--send-per-minute", "5"},
         [](const service_options &o) {
             return o.limits.sends_per_minute == 5 &&
                    o.limits.sent_kept == store_limits{}.sent_kept;
         }},
        {{"--mailbox-max-messages", "7"},
         [](const service_options &o) { return o.limits.mailbox_messages == 7; }},
        {{"--quiet"}, [](const service_options &o) { return !o.log_requests; }},
        {{"--add-member", "ann:pw-1", "--add-member", "bob:pw:2"},
         [](const service_options &o) {
             return o.members == std::vector<std::string>{"ann:pw-1", "bob:pw:2"};
         }},
        {{"--db", ":memory:", "--listen", "127.0.0.9", "--members-file", "-"},
         [](const service_options &o) {
             return o.db_path == ":memory:" && o.listen == "127.0.0.9" && o.members_file == "-";
         }},
        {{"--admin-listen", "127.0.0.9:9100", "--signin-threads", "3"},
         [](const service_options &o) {
             return o.admin_listen == "127.0.0.9:9100" && o.signin_threads == 3;
         }},
        {{"--relay", "127.0.0.1:25", "--outside-per-minute", "7"},
         [](const service_options &o) {
             return o.relay.host == "127.0.0.1" && o.relay.port == "25" &&
                    o.relay.helo == BV_SERVICE_DOMAIN && o.limits.outside_per_minute == 7;
         }},
        {{"--relay", "[::1]:2525"},
         [](const service_options &o) { return o.relay.host == "::1" && o.relay.port == "2525"; }},
        {{"--relay", "mail-out.internal:587"},
         [](const service_options &o) { return o.relay.host == "mail-out.internal"; }},
    };
    for (const auto &c : cases) {
        service_options options;
        EXPECT_EQ(parse(c.args, &options), "") << c.args[0];
        EXPECT_TRUE(c.holds(options)) << c.args[0];
    }
    EXPECT_TRUE(defaults.log_requests);
    EXPECT_TRUE(defaults.members.empty());
    unsigned cores = std::thread::hardware_concurrency();
    EXPECT_EQ(defaults.signin_threads,
              cores == 0 ? 1 : std::min<int>(static_cast<int>(cores), SIGNIN_THREADS_MAX));
    service_options options;
    EXPECT_EQ(parse({"--add-member", "ann"}, &options),
              "bad value for --add-member (expected ID:PASSWORD)");
    EXPECT_EQ(parse({"--add-member", "bad id:secret"}, &options),
              "bad value for --add-member (expected ID:PASSWORD)");
    for (const char *relay :
         {"postfix", "host:", ":25", "host:0", "host:65536", "bad host:25", "[::1:25", "host:2x5"})
        EXPECT_EQ(parse({"--relay", relay}, &options),
                  std::string("bad value for --relay: ") + relay);
    EXPECT_EQ(parse({"-h"}, &options), "help");
    EXPECT_EQ(parse({"--quiet", "--nope"}, &options), "unknown option --nope");
}

TEST(ServiceCli, HelpShowsEachRowWithTheDefaultOfItsField) {
    std::string text = usage_text();
    size_t count = 0;
    const option_row *table = option_table(&count);
    // The defaults the fields start with, as an operator reads them.
    const struct {
        const char *name;
        const char *shown;
    } expected[] = {
        {"--listen", "127.0.0.1"},
        {"--http-port", "80"},
        {"--db", BVS_DEFAULT_DB},
        {"--admin-listen", "off"},
        {"--members-file", ""},
        {"--add-member", ""},
        {"--mailbox-max-kb", "8192"},
        {"--wal-limit-mb", "64"},
        {"--send-per-minute", "20"},
        {"--outside-per-minute", "5"},
        {"--relay", "none"},
        {"--signin-threads", "number of cores"},
        {"--quiet", ""},
    };
    for (const auto &e : expected) {
        const option_row *row = nullptr;
        for (size_t i = 0; i < count; ++i)
            if (std::string(table[i].name) == e.name) row = &table[i];
        ASSERT_NE(row, nullptr) << e.name;
        EXPECT_EQ(option_default(*row), e.shown) << e.name;
    }
    size_t at = 0;
    for (size_t i = 0; i < count; ++i) {
        const option_row &row = table[i];
        std::string head = std::string("\n  ") + row.name + (row.value ? " " : "") +
                           (row.value ? row.value : "") + "  ";
        size_t here = text.find(head, at);
        ASSERT_NE(here, std::string::npos) << head;
        at = here + 1;  // in the table's order
        size_t next = text.find("\n  -", at);
        std::string block = text.substr(here, next == std::string::npos ? next : next - here);
        std::string shown = option_default(row);
        EXPECT_EQ(block.find("(default " + shown + ")") != std::string::npos, !shown.empty())
            << block;
    }
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) EXPECT_LE(line.size(), 80u) << line;
}

// Hashes at once follow the service's option, up and down, and never pass it.
TEST(ServiceCli, SignInThreadsBoundTheHashesRunningAtOnce) {
    const int counts[] = {1, 3, 2};
    for (int parallel : counts) {
        service_options options;
        options.listen = HOST;
        options.db_path = ":memory:";
        options.signin_threads = parallel;
        options.log_requests = false;
        service *svc = start_service_with(options);
        ASSERT_NE(svc, nullptr);
        EXPECT_EQ(credentials_parallel(), parallel);
        credentials_peak_reset();
        std::vector<std::thread> hashers;
        for (int i = 0; i < 2 * parallel + 1; ++i)
            hashers.emplace_back([] {
                char hash[CREDENTIAL_HASH_MAX];
                EXPECT_TRUE(credential_hash("a password of the test", hash, sizeof hash));
                EXPECT_TRUE(credential_verify(hash, "a password of the test"));
            });
        for (std::thread &t : hashers) t.join();
        int peak = credentials_peak_reset();
        EXPECT_LE(peak, parallel);
        // each hash takes tens of milliseconds, so the threads started together overlap
        EXPECT_EQ(peak, parallel);
        service_stop(svc);
    }
}

TEST(ServiceCli, MembersComeFromStandardInputOrAFileAndPasswordsLeaveTheProcessList) {
    std::string members = temp_path("members.txt");
    {
        std::ofstream out(members);
        // The comment line and the empty line must be skipped. The enclosing block closes the
        // stream, so the text is on disk before the child opens the file.
        out << "# members of the test\n\nstdin1:first-secret-1\nstdin2:second-secret-2\n";
    }
    std::string err = temp_path("members.err");
    // The "-" makes the program read members from standard input, which launch() connects to the
    // file. Members from both sources must end up in the same service.
    running r = launch({"--listen", HOST, "--db", ":memory:", "--members-file", "-", "--add-member",
                        "argv1:argv-secret-3"},
                       err, members);
    ASSERT_GT(r.pid, 0);
    ASSERT_NE(first_line(r, 20000).find("listening"), std::string::npos) << file_text(err);
    EXPECT_TRUE(flat_ok(login("stdin1", "first-secret-1")));
    EXPECT_TRUE(flat_ok(login("stdin2", "second-secret-2")));
    EXPECT_TRUE(flat_ok(login("argv1", "argv-secret-3")));
    // On Linux this file shows the argument memory of the running process, so it has to be read
    // before the process is stopped.
    std::string cmdline = file_text("/proc/" + std::to_string(r.pid) + "/cmdline");
    // Finding the ID proves that the command line was really read; on an empty text the next check
    // would pass without meaning anything.
    EXPECT_NE(cmdline.find("argv1:"), std::string::npos);
    EXPECT_EQ(cmdline.find("argv-secret-3"), std::string::npos) << "password in the process list";
    ASSERT_EQ(kill(r.pid, SIGTERM), 0);
    EXPECT_EQ(finish(&r), 0);

    // A wrong line is refused by its number, without its text.
    {
        std::ofstream out(members);
        out << "good:good-secret\nbad id:leaky-secret\n";
    }
    running bad = launch({"--listen", HOST, "--db", ":memory:", "--members-file", members}, err);
    // The command line itself is well formed here, so the refusal of the file's content ends with
    // 1 and not with 2.
    EXPECT_EQ(finish(&bad), 1);
    std::string text = file_text(err);
    EXPECT_NE(text.find("line 2: expected ID:PASSWORD"), std::string::npos) << text;
    EXPECT_EQ(text.find("leaky-secret"), std::string::npos) << text;
    std::remove(members.c_str());
}

// Root running an operator's command on the service's own store would leave it, or its log,
// owned by root; the service's user could not open it afterwards.
TEST(ServiceCli, RootKeepsOffAStoreThatAnotherUserOwns) {
    const struct {
        bool exists;
        unsigned owner, euid;
        bool fine;
    } cases[] = {
        {true, 0, 0, true},          // root's own store
        {true, 61234, 0, false},     // the unit's user's store, run as root
        {false, 0, 0, true},         // no store yet: the command says so itself
        {true, 61234, 61234, true},  // the owner itself
        {true, 0, 61234, true},      // another user: the file's permissions decide
    };
    for (const auto &c : cases)
        EXPECT_EQ(store_owner_fine(c.exists, c.owner, c.euid), c.fine)
            << c.exists << " " << c.owner << " " << c.euid;
    char err[256] = "";
    for (const char *where : {":memory:", "", "postgresql://bv@db.example.net/bv"})
        EXPECT_TRUE(store_owner_check(where, err, sizeof err)) << where;
}

TEST(ServiceCli, NewDatabaseFilesAreOwnerOnly) {
    std::string db = temp_path("mode.db");
    std::remove(db.c_str());
    std::string err = temp_path("mode.err");
    // A file left readable by an older version is tightened too.
    { std::ofstream touch(db); }
    // The mode is set explicitly because the umask decides what a newly created file gets.
    chmod(db.c_str(), 0644);
    running r = launch({"--listen", HOST, "--db", db}, err);
    ASSERT_NE(first_line(r, 20000).find("listening"), std::string::npos) << file_text(err);
    struct stat st;
    // The -wal and -shm files of SQLite exist while the database is open, so the modes are checked
    // before the service is told to stop.
    for (const char *suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(stat((db + suffix).c_str(), &st), 0) << suffix;
        // The mask drops the file type bits and leaves only the permissions.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << suffix;
    }
    ASSERT_EQ(kill(r.pid, SIGTERM), 0);
    EXPECT_EQ(finish(&r), 0);
    std::remove(db.c_str());
}

}  // namespace
