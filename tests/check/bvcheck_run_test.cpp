// The check tool run as a program against fake service hosts: its exact output, its exit code
// and the requests the service saw.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bv_deploy.h"
#include "fake_service.h"
#include "run_program.h"

namespace {

namespace fs = std::filesystem;
typedef std::vector<std::string> lines;

const char title_line[] = "Brevane ISP Revival Native VC6 Diagnostic Tool (bvcheck.exe)";
// The module line of a module with both bitmaps; the handle values themselves are the loader's.
const char module_line[] = "[PASS] Loaded bvres.dll (banner={handle}, adstrip={handle})";

// The 12 comes from the health reply that fake_host::start sets up, so the two must change
// together.
const char http_pass[] = "[PASS] HTTP  :80   -> HTTP 200 OK (pops=12)";
// The fake POP3 host greets with "+OK test POP3 here", so this line expects the tool's own fixed
// text and not an echo of the greeting. The SMTP and modem lines below work the same way.
const char pop3_pass[] = "[PASS] POP3  :110  -> +OK Brevane POP3 Ready";
const char smtp_pass[] = "[PASS] SMTP  :587  -> 220 Brevane ESMTP Ready";
const char modem_pass[] = "[PASS] MODEM :5600 -> BVOK 56K V.90 Hayes+PPP NAS Ready";
// Status 0 stands for a request that got no HTTP reply at all.
const char http_fail[] = "[FAIL] HTTP  :80   -> HTTP FAIL (status=0)";
const char pop3_fail[] = "[FAIL] POP3  :110  -> POP3 :110 connect failed";
const char smtp_fail[] = "[FAIL] SMTP  :587  -> SMTP :587 connect failed";
const char modem_fail[] = "[FAIL] MODEM :5600 -> Modem :5600 connect failed";

// The member ID in the reply differs from the configured one: the line names the configured one.
const char login_ok[] =
    "{\"ok\":true,\"token\":\"tok-5150\",\"member_id\":\"someone-else\",\"display_name\":\"Demo\","
    "\"email\":\"dovetrak.demo@mailbox.test\",\"plan\":\"Gold\",\"inbox_unread\":4,\"inbox\":9}";
// The unread count must come from inbox_unread (4); a tool that took the reply's "inbox" field
// would print 9 and fail the comparison.
const std::string login_pass = std::string("[PASS] Demo login ") + BV_DEMO_MEMBER_ID +
                               " OK (email=dovetrak.demo@mailbox.test unread=4)";
// The session ID returns twice: in the printed dial line and in the hang-up body that
// expected_body requires.
const char dial_ok[] = "{\"ok\":true,\"session_id\":\"S-31337\",\"assigned_ip\":\"10.66.0.12\"}";
const char dial_pass[] = "[PASS] 56K Dial-Up session=S-31337 assigned_ip=10.66.0.12";

// These four strings serve both as routing keys in fake_host and as the start of the request lines
// that expect_requests compares.
const char health[] = "GET /api/health.json";
const char login[] = "POST /api/login";
const char dial[] = "POST /api/dial";
const char hangup[] = "POST /api/hangup";

// What one fake host answers; a port that is off does not listen.
struct host_plan {
    // The defaults describe a host where everything works, so a case needs to override just what
    // it breaks.
    bool http = true, pop3 = true, smtp = true, modem = true;
    std::string login_reply = fake_http(200, login_ok);
    std::string dial_reply = fake_http(200, dial_ok);
};

// Owns the fake servers of one address and stops them when it goes out of scope. A copy would hold
// the same pointers and stop them a second time, so keep a single instance per host. The http
// pointer stays null when the plan turns port 80 off, and expect_requests relies on that.
struct fake_host {
    fake_server *http = nullptr;
    std::vector<fake_server *> all;

    // Gives up at the first port that cannot be opened. Servers started before that are already in
    // the list, so the destructor still stops them.
    bool start(const char *address, const host_plan &plan) {
        if (plan.http) {
            http = listen_on(address, 80);
            if (http == nullptr) return false;
            fake_route(http, health,
                       fake_step{"", fake_read::http, fake_http(200, "{\"ok\":true,\"pops\":12}")});
            fake_route(http, login, fake_step{"", fake_read::http, plan.login_reply});
            fake_route(http, dial, fake_step{"", fake_read::http, plan.dial_reply});
            fake_route(http, hangup,
                       fake_step{"", fake_read::http, fake_http(200, "{\"ok\":true}")});
            fake_push(http, fake_step{"", fake_read::http, fake_http(404, "{}", "Not Found")});
        }
        if (plan.pop3 &&
            !greet(address, 110, fake_step{"+OK test POP3 here\r\n", fake_read::line, ""}))
            return false;
        if (plan.smtp &&
            !greet(address, 587, fake_step{"220 test ESMTP here\r\n", fake_read::line, ""}))
            return false;
        // The modem port works the other way round from the two mail ports: it sends nothing on
        // connection, reads a line first and then answers.
        if (plan.modem &&
            !greet(address, 5600, fake_step{"", fake_read::line, "BVOK test modem\r\n"}))
            return false;
        return true;
    }
    fake_server *listen_on(const char *address, int port) {
        fake_server *s = fake_start(address, port);
        // Recorded before the caller sees it, so that cleanup does not depend on what the caller
        // does next.
        if (s != nullptr) all.push_back(s);
        return s;
    }
    bool greet(const char *address, int port, const fake_step &step) {
        fake_server *s = listen_on(address, port);
        if (s != nullptr) fake_push(s, step);
        return s != nullptr;
    }
    ~fake_host() {
        for (fake_server *s : all) fake_stop(s);
    }
};

std::string joined(const lines &expected) {
    // The last line gets a line end too, so output that stops without one does not match.
    std::string text;
    for (const std::string &l : expected) text += l + native_line_end;
    return text;
}

// Accepts eight upper-case hexadecimal digits that are not all zero: "0040A1F0" passes, "0040a1f0"
// and "00000000" do not. The length test comes first, so the loop cannot read past the end of the
// text.
bool is_handle(const std::string &text, size_t at) {
    if (at + 8 > text.size() || text.compare(at, 8, "00000000") == 0) return false;
    for (size_t i = at; i < at + 8; ++i)
        if (!((text[i] >= '0' && text[i] <= '9') || (text[i] >= 'A' && text[i] <= 'F')))
            return false;
    return true;
}

// Replaces two non-zero eight-digit upper-case handles in the module line by "{handle}".
std::string with_handles_marked(std::string out) {
    const std::string banner = "(banner=", adstrip = ", adstrip=";
    size_t at = out.find(banner);
    if (at == std::string::npos) return out;
    // Moves from the start of the label to the first digit of the handle. Within the module line
    // that is offset 32, which puts the second handle at 32 + 8 + 10 = 50.
    at += banner.size();
    size_t second = at + 8 + adstrip.size();
    // On a mismatch the output is returned untouched, so a null or badly printed handle fails the
    // caller's comparison and shows up in its report as it was printed.
    if (!is_handle(out, at) || out.compare(at + 8, adstrip.size(), adstrip) != 0 ||
        !is_handle(out, second))
        return out;
    // The marker is eight characters long, just like the digits it replaces, so neither
    // replacement shifts the other's offset.
    out.replace(second, 8, "{handle}");
    out.replace(at, 8, "{handle}");
    return out;
}

program_run run_check(const lines &args, const std::string &folder = "") {
    // The two strings are joined directly, so the folder must already end in a separator.
    return run_program(this_program_folder() + check_program_name, args, folder);
}

// The body each request of the check must carry, byte for byte.
std::string expected_body(const std::string &request_line) {
    if (request_line == login)
        return std::string("{\"member_id\":\"") + BV_DEMO_MEMBER_ID + "\",\"password\":\"" +
               BV_DEMO_PASSWORD + "\",\"client\":\"vc6-win32\"}";
    if (request_line == dial)
        return "{\"pop_number\":\"212-555-0199\",\"modem_model\":\"VC6-Test-56K\",\"baud_rate\":"
               "50666,"
               "\"transport\":\"vc6\"}";
    if (request_line == hangup) return "{\"session_id\":\"S-31337\"}";
    // The health request is a GET and must carry no body.
    return "";
}

void expect_requests(fake_server *http, const lines &expected) {
    // With port 80 off there is no server to ask, so such a case may not expect requests.
    if (http == nullptr) {
        EXPECT_TRUE(expected.empty());
        return;
    }
    // Waiting before reading the record keeps a request that is still being served from being
    // missed. As this is a helper function, a failed ASSERT leaves just the helper and the calling
    // test goes on.
    ASSERT_TRUE(fake_wait_finished(http, static_cast<int>(expected.size()), 10000));
    std::vector<std::string> seen = fake_requests(http);
    // Needed before the loop, which uses one index for both lists; it also catches a surplus
    // request, such as a hang-up after a refused dial.
    ASSERT_EQ(seen.size(), expected.size());
    for (size_t i = 0; i < seen.size(); ++i) {
        SCOPED_TRACE(expected[i]);
        // Including the version and line end makes the match exact: a longer path such as
        // "/api/login2" would not pass for "/api/login".
        const std::string request_line = expected[i] + " HTTP/1.0\r\n";
        EXPECT_EQ(seen[i].substr(0, request_line.size()), request_line);
        EXPECT_EQ(fake_body_of(seen[i]), expected_body(expected[i]));
        // The token of the sign-in goes with the dial and the hang-up.
        bool bearer = expected[i] == dial || expected[i] == hangup;
        // Compared in both directions: the dial and the hang-up must carry the token, while the
        // health check and the sign-in must not.
        EXPECT_EQ(seen[i].find("\r\nAuthorization: Bearer tok-5150\r\n") != std::string::npos,
                  bearer);
    }
}

struct host_case {
    const char *name;
    // The cases use different loopback addresses, so one case's servers cannot answer for
    // another's.
    const char *address;
    host_plan plan;
    lines extra_args;    // after the host, to be ignored
    lines after_module;  // the lines after the module line
    int exit_code;
    lines http_requests;  // request lines the service saw on port 80, in order
};

host_plan without_any_port() {
    host_plan p;
    // No server is started with this plan, so the stored login and dial replies go unused.
    p.http = p.pop3 = p.smtp = p.modem = false;
    return p;
}

host_plan without_pop3() {
    host_plan p;
    p.pop3 = false;
    return p;
}

host_plan refusing_login() {
    host_plan p;
    // The error text in the body is what the tool has to print after "Demo login failed: ". The
    // status alone would not supply it.
    p.login_reply = fake_http(401, "{\"ok\":false,\"error\":\"Member suspended\"}", "Unauthorized");
    return p;
}

host_plan refusing_dial() {
    host_plan p;
    // A refused dial yields no session ID, so its case expects no hang-up request.
    p.dial_reply = fake_http(503, "{\"ok\":false,\"error\":\"All lines busy\"}", "Busy");
    return p;
}

const host_case host_cases[] = {
    {"working_host",
     "127.0.0.30",
     host_plan(),
     {},
     {http_pass, pop3_pass, smtp_pass, modem_pass, login_pass, dial_pass, "OVERALL: PASS"},
     0,
     {health, login, dial, hangup}},
    {"no_port_answers",
     "127.0.0.31",
     without_any_port(),
     {},
     {http_fail, pop3_fail, smtp_fail, modem_fail, "OVERALL: FAIL"},
     1,
     {}},
    {"pop3_down_still_signs_in",
     "127.0.0.32",
     without_pop3(),
     {"127.0.0.31"},
     {http_pass, pop3_fail, smtp_pass, modem_pass, login_pass, dial_pass, "OVERALL: FAIL"},
     1,
     {health, login, dial, hangup}},
    {"login_refused",
     "127.0.0.33",
     refusing_login(),
     {},
     {http_pass, pop3_pass, smtp_pass, modem_pass, "[FAIL] Demo login failed: Member suspended",
      "OVERALL: FAIL"},
     1,
     {health, login}},
    {"dial_refused",
     "127.0.0.34",
     refusing_dial(),
     {},
     {http_pass, pop3_pass, smtp_pass, modem_pass, login_pass,
      "[FAIL] Dial-Up failed: All lines busy", "OVERALL: FAIL"},
     1,
     {health, login, dial}},
};

// Failure reports name the case instead of dumping its bytes.
void PrintTo(const host_case &c, std::ostream *os) {
    *os << c.name;
}

class check_against_host : public ::testing::TestWithParam<host_case> {};

TEST_P(check_against_host, prints_exact_lines_and_exit_code) {
    const host_case &c = GetParam();
    fake_host host;
    // The ports must be listening before the program starts, or its probes would be refused.
    ASSERT_TRUE(host.start(c.address, c.plan)) << "cannot listen on " << c.address;
    lines args{c.address};
    args.insert(args.end(), c.extra_args.begin(), c.extra_args.end());
    program_run run = run_check(args);

    lines expected{title_line, std::string("Target host: ") + c.address, module_line};
    expected.insert(expected.end(), c.after_module.begin(), c.after_module.end());
    // EXPECT rather than ASSERT, so that wrong output still lets the exit code and the requests be
    // checked and reported.
    EXPECT_EQ(with_handles_marked(run.out), joined(expected));
    EXPECT_EQ(run.exit_code, c.exit_code);
    expect_requests(host.http, c.http_requests);
}

INSTANTIATE_TEST_SUITE_P(hosts, check_against_host, ::testing::ValuesIn(host_cases),
                         [](const ::testing::TestParamInfo<host_case> &param_info) {
                             // The name becomes part of the test's name, so it must be unique and
                             // hold just letters, digits and underscores.
                             return std::string(param_info.param.name);
                         });

// Without a host, or with an empty one, the default host is checked; it does not resolve here.
TEST(check_default_host, no_argument_and_empty_argument) {
    const lines expected{title_line,  std::string("Target host: ") + BV_DEFAULT_HOST,
                         module_line, http_fail,
                         pop3_fail,   smtp_fail,
                         modem_fail,  "OVERALL: FAIL"};
    for (const lines &args : {lines{}, lines{""}}) {
        // The trace shows 0 for the run without arguments and 1 for the run with an empty one.
        SCOPED_TRACE(args.size());
        program_run run = run_check(args);
        EXPECT_EQ(with_handles_marked(run.out), joined(expected));
        EXPECT_EQ(run.exit_code, 1);
    }
}

// A word that starts with '-' is no host: help is the usage and exit 0, anything else a wrong
// command line (exit 2, the usage on standard error); neither probes anything.
TEST(check_command_line, help_and_wrong_options_probe_nothing) {
    const std::string usage = std::string("Usage: bvcheck [HOST]") + native_line_end;
    const struct {
        const char *arg;
        int exit_code;
        bool usage_on_stdout;
    } cases[] = {
        {"--help", 0, true}, {"-h", 0, true}, {"--version", 2, false},
        {"-x", 2, false},    {"-", 2, false},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.arg);
        program_run run = run_check({c.arg});
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_EQ(run.out.find("Target host"), std::string::npos) << run.out;
        if (c.usage_on_stdout) {
            EXPECT_EQ(run.out.rfind(usage, 0), 0u) << run.out;
            EXPECT_NE(run.out.find(BV_DEFAULT_HOST), std::string::npos) << run.out;
        } else {
            EXPECT_EQ(run.out, "");
        }
    }
}

// A folder holding a copy of the program and its library, and nothing else unless added.
struct lone_copy {
    fs::path folder;
    // The process ID in the folder name keeps test programs running at the same time apart.
    // Removing the folder first clears what an earlier process with the same ID may have left,
    // which would also make copy_file fail on an existing target.
    explicit lone_copy(const char *name) {
        folder = fs::temp_directory_path() /
                 (std::string("bvcheck-") + name + "-" + std::to_string(this_process_id()));
        fs::remove_all(folder);
        fs::create_directories(folder);
        const fs::path bin = this_program_folder();
        fs::copy_file(bin / check_program_name, folder / check_program_name);
        fs::copy_file(bin / proto_library_name, folder / proto_library_name);
    }
    ~lone_copy() {
        // The error_code overload reports failure without throwing, which matters because an
        // exception leaving a destructor ends the program.
        std::error_code ignored;
        fs::remove_all(folder, ignored);
    }
    // Runs the copied program, not the one beside the tests, and hands over the copy's folder,
    // which run_check leaves empty by default.
    program_run run(const lines &args) const {
        return run_program((folder / check_program_name).string(), args, folder.string());
    }
};

TEST(check_module, missing_module_ends_the_run) {
    lone_copy copy("missing");
    // Guards the premise: with a module in the folder the test would no longer exercise a failed
    // load.
    ASSERT_FALSE(fs::exists(copy.folder / "bvres.dll"));
    program_run run = copy.run({"127.0.0.36"});
    // No fake host is started, because the run must stop before the first probe: the expected text
    // has no port lines and no OVERALL line.
    EXPECT_EQ(run.out,
              joined({title_line, "Target host: 127.0.0.36", "[FAIL] Could not load bvres.dll"}));
    EXPECT_EQ(run.exit_code, 1);
}

TEST(check_module, module_without_bitmaps_still_passes) {
    lone_copy copy("nobitmaps");
    // A module that loads but holds no bitmaps must be in place before the run, or this would
    // repeat the missing-module case.
    fs::copy_file(fs::path(this_program_folder()) / "nobitmaps" / "bvres.dll",
                  copy.folder / "bvres.dll");
    fake_host host;
    ASSERT_TRUE(host.start("127.0.0.35", host_plan()));
    program_run run = copy.run({"127.0.0.35"});
    // Compared without marking handles, since the eight zeros are themselves the expected text.
    // The exit code shows that missing bitmaps do not count as a failure.
    EXPECT_EQ(run.out,
              joined({title_line, "Target host: 127.0.0.35",
                      "[PASS] Loaded bvres.dll (banner=00000000, adstrip=00000000)", http_pass,
                      pop3_pass, smtp_pass, modem_pass, login_pass, dial_pass, "OVERALL: PASS"}));
    EXPECT_EQ(run.exit_code, 0);
    // The full request sequence confirms that the run went on past the module line as it does for
    // a working host.
    expect_requests(host.http, {health, login, dial, hangup});
}

}  // namespace
