// check_brevane's pure parts: command line, port list, thresholds, member file and the report.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "plugin_logic.h"

namespace {

// Result of one parse() call, kept by value so a test can read it after the argument array is
// gone. The error text is a std::string copy because the parser writes into a buffer local to
// parse().
struct parsed {
    int ok;
    plugin_options options;
    std::string err;
};

// Runs parse_plugin_args as main would, on a made-up argv. The vector is taken by value so the
// program name can be put in front without touching the caller's list, which the form and case
// tables below still use.
parsed parse(std::vector<const char *> args) {
    // The parser expects argv[0] to be the program, so an empty list still reaches it as argc 1
    // and leads to the "-H HOST is required" case.
    args.insert(args.begin(), "check_brevane");
    parsed p;
    char err[256];
    p.ok =
        parse_plugin_args(static_cast<int>(args.size()), args.data(), &p.options, err, sizeof err);
    // The buffer starts uninitialised and is copied whatever ok says, so the parser has to leave a
    // terminated string in it on success as well as on failure.
    p.err = err;
    return p;
}

// Builds a result as the probes would hand it to the verdict and report code, without any network.
// The memset leaves the detail text empty, and port 0 is what the sign-in results below pass.
check_result answered(check_kind kind, int port, double seconds) {
    check_result r;
    std::memset(&r, 0, sizeof r);
    r.target = check_target{kind, port};
    r.answered = 1;
    r.seconds = seconds;
    return r;
}

// A result for a check that got no answer. It starts from answered() with 0 seconds, so the time
// alone would look fast and only the cleared flag marks the failure. The detail must fit the
// field, since strcpy does not measure it.
check_result silent(check_kind kind, int port, const char *detail) {
    check_result r = answered(kind, port, 0);
    r.answered = 0;
    std::strcpy(r.detail, detail);
    return r;
}

TEST(PluginArgs, DefaultsCheckTheFourPortsWithoutThresholds) {
    parsed p = parse({"-H", "isp.example.net"});
    ASSERT_EQ(p.ok, 1) << p.err;
    EXPECT_STREQ(p.options.host, "isp.example.net");
    EXPECT_EQ(p.options.timeout_s, 10);
    EXPECT_EQ(p.options.warn.set, 0);
    EXPECT_EQ(p.options.crit.set, 0);
    ASSERT_EQ(p.options.port_count, 4);
    // The order matters, not just the set: the loop compares by index, and the report lists its
    // results in array order.
    const int ports[] = {80, 110, 587, 5600};
    const check_kind kinds[] = {CHECK_HTTP, CHECK_POP3, CHECK_SMTP, CHECK_MODEM};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(p.options.ports[i].port, ports[i]);
        EXPECT_EQ(p.options.ports[i].kind, kinds[i]);
    }
    // An empty path stands for "no member file given"; an explicit empty -m is refused in the
    // wrong-usage test.
    EXPECT_EQ(p.options.member_file[0], '\0');
}

TEST(PluginArgs, ShortLongAndAttachedFormsAgree) {
    // Four spellings of one command line: short options with separate values, short with attached
    // values, long with separate values, long with an equals sign. They must give identical
    // options, so an option added here belongs in all four rows.
    const std::vector<std::vector<const char *>> forms = {
        {"-H", "h", "-t", "7", "-w", "0.5", "-c", "2", "-P", "smtp:25", "-m", "/m"},
        {"-Hh", "-t7", "-w0.5", "-c2", "-Psmtp:25", "-m/m"},
        {"--hostname", "h", "--timeout", "7", "--warning", "0.5", "--critical", "2", "--ports",
         "smtp:25", "--member-file", "/m"},
        {"--hostname=h", "--timeout=7", "--warning=0.5", "--critical=2", "--ports=smtp:25",
         "--member-file=/m"}};
    for (const auto &form : forms) {
        parsed p = parse(form);
        ASSERT_EQ(p.ok, 1) << p.err;
        EXPECT_STREQ(p.options.host, "h");
        EXPECT_EQ(p.options.timeout_s, 7);
        EXPECT_DOUBLE_EQ(p.options.warn.end, 0.5);
        // The threshold is kept twice, as a number for comparing and as the typed text, because
        // the performance data repeats the text unchanged.
        EXPECT_STREQ(p.options.warn.text, "0.5");
        EXPECT_DOUBLE_EQ(p.options.crit.end, 2);
        EXPECT_STREQ(p.options.crit.text, "2");
        ASSERT_EQ(p.options.port_count, 1);
        EXPECT_EQ(p.options.ports[0].kind, CHECK_SMTP);
        EXPECT_EQ(p.options.ports[0].port, 25);
        EXPECT_STREQ(p.options.member_file, "/m");
    }
}

TEST(PluginArgs, HelpAndVersionNeedNoHost) {
    // No -H is passed in these first three calls, so the missing-host check must not apply once
    // help or version is asked for.
    EXPECT_EQ(parse({"-h"}).options.show_help, 1);
    EXPECT_EQ(parse({"--version"}).options.show_version, 1);
    EXPECT_EQ(parse({"-V"}).ok, 1);
    // Verbosity counts separate -v arguments. The joined form -vv is not a shorthand for two and
    // is refused below as unknown.
    EXPECT_EQ(parse({"-H", "h", "-v", "-v"}).options.verbose, 2);
}

TEST(PluginArgs, WrongUsageIsRefusedWithAReason) {
    // The reason is a fragment that must occur in the error text, so the wording around it may
    // change. A value is taken even when it starts with a dash: "-w -1" must fail as a bad warning
    // threshold, not as an unknown argument -1.
    const struct {
        std::vector<const char *> args;
        const char *reason;
    } cases[] = {
        {{}, "-H HOST is required"},
        {{"-H"}, "needs a value"},
        {{"-H", ""}, "bad host name"},
        {{"-H", "h", "-t", "0"}, "timeout"},
        {{"-H", "h", "-t", "3601"}, "timeout"},
        {{"-H", "h", "-t", "1.5"}, "timeout"},
        {{"-H", "h", "-w", "-1"}, "warning"},
        {{"-H", "h", "-w", "1s"}, "warning"},
        {{"-H", "h", "-c", "nan"}, "critical"},
        {{"-H", "h", "-c", "inf"}, "critical"},
        {{"-H", "h", "-w", "3", "-c", "2"}, "above the critical"},
        {{"-H", "h", "-w", "20:10"}, "warning threshold must be a range"},
        {{"-H", "h", "-c", "@"}, "critical threshold must be a range"},
        {{"-H", "h", "-x"}, "unknown argument"},
        {{"-H", "h", "--timeout"}, "needs a value"},
        {{"-H", "h", "--verbose=2"}, "takes no value"},
        {{"-H", "h", "-vv"}, "unknown argument"},
        {{"-H", "h", "-m", ""}, "member file"},
        {{"h"}, "unknown argument"},
    };
    for (const auto &c : cases) {
        parsed p = parse(c.args);
        EXPECT_EQ(p.ok, 0) << c.reason;
        EXPECT_NE(p.err.find(c.reason), std::string::npos) << p.err;
    }
}

TEST(PluginPorts, ListsKeepTheirOrderAndOptionalPorts) {
    // The options are not cleared first, so parse_port_list itself has to set the count and
    // entries. A bare name takes its default port (modem gives 5600), while "http:8080" overrides
    // it.
    plugin_options options;
    char err[128];
    ASSERT_EQ(parse_port_list("modem,http:8080", &options, err, sizeof err), 1) << err;
    ASSERT_EQ(options.port_count, 2);
    EXPECT_EQ(options.ports[0].kind, CHECK_MODEM);
    EXPECT_EQ(options.ports[0].port, 5600);
    EXPECT_EQ(options.ports[1].kind, CHECK_HTTP);
    EXPECT_EQ(options.ports[1].port, 8080);

    // Refused here are empty entries at either end, unknown or upper-case names, ports outside 1
    // to 65535, and trailing characters after the digits. "http,http:81" fails because one kind
    // may appear once only, even with different ports.
    const char *bad[] = {"",
                         "http,",
                         ",http",
                         "ftp",
                         "http:0",
                         "http:65536",
                         "http:",
                         "http:8x",
                         "http,http:81",
                         "pop3:-1",
                         "HTTP",
                         "http;pop3",
                         "averyveryverylongportnamethatgoesonandon"};
    for (const char *text : bad)
        EXPECT_EQ(parse_port_list(text, &options, err, sizeof err), 0) << text;
}

TEST(PluginThresholds, SecondsAreNonNegativeFiniteNumbers) {
    // Starting at -1 shows that parsing "0" really stores a value.
    double s = -1;
    EXPECT_EQ(parse_seconds("0", &s), 1);
    EXPECT_DOUBLE_EQ(s, 0);
    EXPECT_EQ(parse_seconds("0.25", &s), 1);
    EXPECT_DOUBLE_EQ(s, 0.25);
    // Only plain decimal digits with an optional fraction pass. Forms that strtod would take, such
    // as "1e2", "0x10", "+1" and " 1", are refused, as is 3601 for being too large.
    for (const char *text :
         {"", "-0.1", "+1", " 1", "1 ", ".5", "1e999", "1e2", "0x10", "1.2.3", "3601", "abc"})
        EXPECT_EQ(parse_seconds(text, &s), 0) << text;
}

TEST(PluginThresholds, EveryRangeFormAlertsWhereTheGuidelinesSay) {
    // Expected fields and verdicts for each threshold form. Where has_start or has_end is 0, the
    // number in that column is only a filler and is not compared. A lone "10" means 0 to 10, so
    // its start counts as present and -0.5 alerts.
    const struct {
        const char *text;
        int inside, has_start, has_end;
        double start, end;
        std::vector<std::pair<double, int>> alerts;  // value, whether it raises the alert
    } cases[] = {
        {"10", 0, 1, 1, 0, 10, {{0, 0}, {5, 0}, {10, 0}, {10.001, 1}, {-0.5, 1}}},
        {"0.25", 0, 1, 1, 0, 0.25, {{0.25, 0}, {0.2501, 1}}},
        {"10:", 0, 1, 0, 10, 0, {{0, 1}, {9.999, 1}, {10, 0}, {3000, 0}}},
        {"~:10", 0, 0, 1, 0, 10, {{-100, 0}, {0, 0}, {10, 0}, {10.001, 1}}},
        {"10:20", 0, 1, 1, 10, 20, {{9.999, 1}, {10, 0}, {15, 0}, {20, 0}, {20.001, 1}}},
        {"@10:20", 1, 1, 1, 10, 20, {{9.999, 0}, {10, 1}, {15, 1}, {20, 1}, {20.001, 0}}},
        {"@10", 1, 1, 1, 0, 10, {{0, 1}, {10, 1}, {10.001, 0}}},
        {"@10:", 1, 1, 0, 10, 0, {{9.999, 0}, {10, 1}, {3000, 1}}},
        {"@~:0.5", 1, 0, 1, 0, 0.5, {{0, 1}, {0.5, 1}, {0.501, 0}}},
        {"-1:1.5", 0, 1, 1, -1, 1.5, {{-1, 0}, {1.5, 0}, {1.6, 1}, {-1.1, 1}}},
        {"2:2", 0, 1, 1, 2, 2, {{2, 0}, {1.999, 1}, {2.001, 1}}},
    };
    for (const auto &c : cases) {
        threshold_range r;
        ASSERT_EQ(parse_range(c.text, &r), 1) << c.text;
        EXPECT_EQ(r.set, 1);
        EXPECT_EQ(r.inside, c.inside) << c.text;
        EXPECT_EQ(r.has_start, c.has_start) << c.text;
        EXPECT_EQ(r.has_end, c.has_end) << c.text;
        if (c.has_start) {
            EXPECT_DOUBLE_EQ(r.start, c.start) << c.text;
        }
        if (c.has_end) {
            EXPECT_DOUBLE_EQ(r.end, c.end) << c.text;
        }
        EXPECT_STREQ(r.text, c.text);
        // Both bounds belong to the range. With "10:20" the values 10 and 20 raise nothing, while
        // 9.999 and 20.001 do; a leading @ turns this round, so "@10:20" alerts at 10, 15 and 20.
        for (const auto &[value, alert] : c.alerts)
            EXPECT_EQ(range_alerts(r, value), alert) << c.text << " at " << value;
    }
    // An all-zero range is one the user did not give, and it must raise no alert however large the
    // value. Runs without -w or -c depend on this.
    threshold_range unset;
    std::memset(&unset, 0, sizeof unset);
    EXPECT_EQ(range_alerts(unset, 1e9), 0);
}

TEST(PluginThresholds, MalformedRangesAreRefusedAndLeaveNothingSet) {
    // 42 characters in all, to cover a text far longer than a real threshold.
    const std::string too_long = "1:" + std::string(40, '1');
    const char *bad[] = {"",      "@",    ":",  "~",    "~:~",   "20:10", "@20:10",
                         "1:2:3", "10:~", "a",  "10s",  "1e2",   "+1",    "@@1",
                         " 10",   "10 ",  "-",  "1:-",  "--1",   "nan",   "inf",
                         "0x10",  "3601", ".5", "1:.5", "10,20", "@ 1",   too_long.c_str()};
    for (const char *text : bad) {
        threshold_range r;
        // Set to 1 beforehand so that a parser which refuses the text but leaves the record
        // untouched fails the next check.
        r.set = 1;
        EXPECT_EQ(parse_range(text, &r), 0) << text;
        EXPECT_EQ(r.set, 0) << text;
        // The other fields may hold nothing useful after a refusal, so range_alerts has to go by
        // the set flag before looking at the bounds.
        EXPECT_EQ(range_alerts(r, 1e6), 0) << text;
    }
}

// Warning and critical get the same text here, which also shows that equal limits are accepted:
// only a warning above the critical one is refused.
TEST(PluginThresholds, EachFormIsAcceptedOnTheCommandLine) {
    for (const char *form : {"10", "10:", "~:10", "10:20", "@10:20", "@~:1"}) {
        parsed p = parse({"-H", "h", "-w", form, "--critical", form});
        ASSERT_EQ(p.ok, 1) << form << ": " << p.err;
        EXPECT_STREQ(p.options.warn.text, form);
        EXPECT_STREQ(p.options.crit.text, form);
    }
    // Ranges other than plain upper bounds may overlap either way.
    EXPECT_EQ(parse({"-H", "h", "-w", "~:3", "-c", "2"}).ok, 1);
    // With a plain "-c 2" this warning of 3 would be refused as above the critical one. "@1:2"
    // also ends at 2 but alerts inside, so the two ends cannot be ranked and the pair stands.
    EXPECT_EQ(parse({"-H", "h", "-w", "3", "-c", "@1:2"}).ok, 1);
}

TEST(PluginMemberFile, FirstLineIsIdColonPassword) {
    // The first colon splits the line, so "a:b:c" gives the password "b:c" and a password may
    // itself contain colons. The line end, LF or CRLF, is not part of the password, and later
    // lines are ignored.
    const struct {
        const char *text;
        const char *id;
        const char *password;
    } good[] = {
        {"mtwzf14:tamblor64", "mtwzf14", "tamblor64"},
        {"mtwzf14:tamblor64\n", "mtwzf14", "tamblor64"},
        {"mtwzf14:tamblor64\r\nsecond:line\n", "mtwzf14", "tamblor64"},
        {"a:b:c", "a", "b:c"},
    };
    for (const auto &c : good) {
        member_login m;
        char err[128];
        ASSERT_EQ(parse_member_file(c.text, std::strlen(c.text), &m, err, sizeof err), 1) << c.text;
        EXPECT_STREQ(m.member_id, c.id);
        EXPECT_STREQ(m.password, c.password);
    }
    // A password of 64 characters must be refused outright; cutting it short would send a wrong
    // password to the service.
    std::string long_password = "id:" + std::string(64, 'p');
    // An empty first line is not skipped: "\nid:password" fails although its second line would be
    // valid.
    const std::string bad[] = {"",    "\n",      "nocolon\n",     ":password",
                               "id:", "id:\r\n", "\nid:password", long_password};
    for (const std::string &text : bad) {
        member_login m;
        char err[128];
        EXPECT_EQ(parse_member_file(text.data(), text.size(), &m, err, sizeof err), 0) << text;
        // substr(3) drops "id:" and leaves the 64 password characters. The error text may end up
        // on a monitoring page or in a log, so it must not quote them.
        EXPECT_EQ(std::string(err).find(long_password.substr(3)), std::string::npos);
    }
    // Only the given length is read: no terminator needed.
    member_login m;
    char err[128];
    // The length passed is 3, so the X lies beyond it; a reader that ran on would return "bX".
    const char unterminated[] = {'a', ':', 'b', 'X'};
    ASSERT_EQ(parse_member_file(unterminated, 3, &m, err, sizeof err), 1);
    EXPECT_STREQ(m.password, "b");
}

TEST(PluginVerdict, StateFollowsAnswerAndThresholds) {
    // "1" is the range 0 to 1: the bound itself is still fine.
    plugin_options options = parse({"-H", "h", "-w", "1", "-c", "2"}).options;
    EXPECT_EQ(check_state(answered(CHECK_HTTP, 80, 0.999), options), STATE_OK);
    EXPECT_EQ(check_state(answered(CHECK_HTTP, 80, 1.0), options), STATE_OK);
    EXPECT_EQ(check_state(answered(CHECK_HTTP, 80, 1.001), options), STATE_WARNING);
    EXPECT_EQ(check_state(answered(CHECK_HTTP, 80, 2.0), options), STATE_WARNING);
    EXPECT_EQ(check_state(answered(CHECK_HTTP, 80, 2.001), options), STATE_CRITICAL);
    // silent() leaves the time at 0, which is inside both ranges, so the state must come from the
    // missing answer and not from the thresholds.
    EXPECT_EQ(check_state(silent(CHECK_HTTP, 80, "x"), options), STATE_CRITICAL);
    plugin_options none = parse({"-H", "h"}).options;
    EXPECT_EQ(check_state(answered(CHECK_HTTP, 80, 500), none), STATE_OK);

    // A lower bound: an answer that came too fast (a cache, a stub) is the alert.
    plugin_options floor = parse({"-H", "h", "-w", "0.01:", "-c", "@~:0.001"}).options;
    EXPECT_EQ(check_state(answered(CHECK_POP3, 110, 0.0005), floor), STATE_CRITICAL);
    EXPECT_EQ(check_state(answered(CHECK_POP3, 110, 0.005), floor), STATE_WARNING);
    EXPECT_EQ(check_state(answered(CHECK_POP3, 110, 0.5), floor), STATE_OK);
    EXPECT_EQ(check_state(silent(CHECK_POP3, 110, "x"), floor), STATE_CRITICAL);
}

TEST(PluginReport, OneStatusLineWithPerfDataForWhatAnswered) {
    // The 9-second timeout is set to differ from the default of 10 so that it can be recognised as
    // the last field of the performance data.
    plugin_options options = parse({"-H", "h", "-w", "0.5", "-c", "2", "-t", "9"}).options;
    check_result results[] = {answered(CHECK_HTTP, 80, 0.0126), answered(CHECK_POP3, 110, 0.75),
                              silent(CHECK_SMTP, 587, "connect failed"),
                              answered(CHECK_LOGIN, 0, 0.25)};
    plugin_state state = STATE_OK;
    std::string line = format_report(options, results, 4, &state);
    EXPECT_EQ(state, STATE_CRITICAL);
    // The headline takes the worst state, here from the silent smtp check. That check has no
    // performance entry, as there is no time to report. Times are rounded to three decimals for
    // people (0.0126 becomes 0.013) and six in the data, and the sign-in is shown without a port.
    EXPECT_EQ(line,
              "BREVANE CRITICAL - http:80 OK 0.013s, pop3:110 WARNING 0.750s, smtp:587 CRITICAL "
              "(connect failed), login OK 0.250s | "
              "http=0.012600s;0.5;2;0.000000;9.000000 "
              "pop3=0.750000s;0.5;2;0.000000;9.000000 "
              "login=0.250000s;0.5;2;0.000000;9.000000\n");

    // The state is preset to something other than the expected result, so format_report must write
    // it. A count of 2 leaves out the silent check, and pop3 at 0.75 over 0.5 makes the whole a
    // warning.
    state = STATE_CRITICAL;
    line = format_report(options, results, 2, &state);
    EXPECT_EQ(state, STATE_WARNING);
    EXPECT_EQ(line.rfind("BREVANE WARNING - ", 0), 0u);

    plugin_options plain = parse({"-H", "h"}).options;
    line = format_report(plain, results, 1, &state);
    EXPECT_EQ(state, STATE_OK);
    // Without thresholds their two fields stay empty but keep their semicolons, since the format
    // goes by position.
    EXPECT_EQ(line, "BREVANE OK - http:80 OK 0.013s | http=0.012600s;;;0.000000;10.000000\n");

    // With nothing checked the state is unknown, so an empty run cannot pass for a healthy
    // service.
    line = format_report(plain, results, 0, &state);
    EXPECT_EQ(state, STATE_UNKNOWN);

    // Ranges go into the perf data as they were given.
    plugin_options ranges = parse({"-H", "h", "-w", "~:0.5", "-c", "@0:0.001"}).options;
    line = format_report(ranges, results, 1, &state);
    // 0.0126 is below 0.5 and lies outside 0 to 0.001, and the @ range alerts only inside, so
    // neither threshold fires.
    EXPECT_EQ(state, STATE_OK);
    EXPECT_EQ(line,
              "BREVANE OK - http:80 OK 0.013s | http=0.012600s;~:0.5;@0:0.001;0.000000;"
              "10.000000\n");
}

TEST(PluginVerdict, TheSignInHasThresholdsOfItsOwn) {
    // Its time is mostly a password hash: a port's "slow" is a sign-in's normal.
    const struct {
        std::vector<const char *> args;
        check_kind kind;
        double seconds;
        plugin_state state;
    } cases[] = {
        {{"-H", "h", "-w", "0.1", "-c", "0.5", "-W", "1", "-C", "3"}, CHECK_LOGIN, 0.3, STATE_OK},
        {{"-H", "h", "-w", "0.1", "-c", "0.5", "-W", "1", "-C", "3"},
         CHECK_LOGIN,
         1.5,
         STATE_WARNING},
        {{"-H", "h", "-w", "0.1", "-c", "0.5", "-W", "1", "-C", "3"},
         CHECK_LOGIN,
         3.5,
         STATE_CRITICAL},
        {{"-H", "h", "-w", "0.1", "-c", "0.5", "-W", "1", "-C", "3"},
         CHECK_HTTP,
         0.3,
         STATE_WARNING},
        {{"-H", "h", "-w", "0.1", "-c", "0.5", "-W", "1", "-C", "3"},
         CHECK_POP3,
         1.5,
         STATE_CRITICAL},
        // Only one of its own given: the other is still the ports'.
        {{"-H", "h", "-w", "0.1", "-c", "2", "-W", "1"}, CHECK_LOGIN, 0.5, STATE_OK},
        {{"-H", "h", "-w", "0.1", "-c", "2", "-W", "1"}, CHECK_LOGIN, 2.5, STATE_CRITICAL},
        {{"-H", "h", "-w", "0.1", "-C", "1"}, CHECK_LOGIN, 0.5, STATE_WARNING},
        // None of its own: the ports' ranges, as before.
        {{"-H", "h", "-w", "0.1", "-c", "0.5"}, CHECK_LOGIN, 0.3, STATE_WARNING},
        {{"-H", "h", "--login-warning", "1", "--login-critical=3"}, CHECK_LOGIN, 2, STATE_WARNING},
        {{"-H", "h", "-W1", "-C3"}, CHECK_HTTP, 10, STATE_OK},
    };
    // -W and -C apply to the sign-in alone, and each falls back on its own to -w or -c. With "-w
    // 0.1 -C 1" a sign-in of 0.5 s passes the borrowed 0.1 but not its own 1, hence a warning.
    // With only -W and -C given, an http answer of 10 s stays OK because the ports have no limits.
    for (const auto &c : cases) {
        parsed p = parse(c.args);
        ASSERT_EQ(p.ok, 1) << p.err;
        EXPECT_EQ(
            check_state(answered(c.kind, c.kind == CHECK_LOGIN ? 0 : 80, c.seconds), p.options),
            c.state)
            << check_label(c.kind) << " " << c.seconds << "s, args " << c.args.size();
    }
    // Generous limits do not help a sign-in that failed: its time is 0, well within 9, yet it must
    // be critical.
    EXPECT_EQ(check_state(silent(CHECK_LOGIN, 0, "refused"),
                          parse({"-H", "h", "-W", "9", "-C", "10"}).options),
              STATE_CRITICAL);

    plugin_options options =
        parse({"-H", "h", "-w", "0.5", "-c", "2", "-W", "1", "-C", "~:3"}).options;
    check_result results[] = {answered(CHECK_HTTP, 80, 0.0126), answered(CHECK_LOGIN, 0, 1.25)};
    plugin_state state = STATE_OK;
    // Each performance entry carries the thresholds that judged it: 0.5 and 2 for http, 1 and
    // "~:3" for the sign-in. At 1.25 s the sign-in is over 1 but not over 3.
    EXPECT_EQ(format_report(options, results, 2, &state),
              "BREVANE WARNING - http:80 OK 0.013s, login WARNING 1.250s | "
              "http=0.012600s;0.5;2;0.000000;10.000000 "
              "login=1.250000s;1;~:3;0.000000;10.000000\n");
    EXPECT_EQ(state, STATE_WARNING);

    // The order check uses the pair that will really apply to the sign-in, borrowed limits
    // included. "-W 3 -c 2" and "-w 3 -C 2" are therefore refused, though neither gives both
    // limits for the same kind of check.
    const struct {
        std::vector<const char *> args;
        const char *reason;
    } wrong[] = {
        {{"-H", "h", "-W", "3", "-C", "2"}, "sign-in's warning threshold is above"},
        {{"-H", "h", "-W", "3", "-c", "2"}, "sign-in's warning threshold is above"},
        {{"-H", "h", "-w", "3", "-C", "2"}, "sign-in's warning threshold is above"},
        {{"-H", "h", "-W", "x"}, "sign-in warning threshold must be a range"},
        {{"-H", "h", "-C", "@"}, "sign-in critical threshold must be a range"},
        {{"-H", "h", "--login-critical"}, "needs a value"},
    };
    for (const auto &c : wrong) {
        parsed p = parse(c.args);
        EXPECT_EQ(p.ok, 0) << c.reason;
        EXPECT_NE(p.err.find(c.reason), std::string::npos) << p.err;
    }
}

TEST(PluginReport, WhatAPeerSaidCannotBreakTheLine) {
    plugin_options options = parse({"-H", "h"}).options;
    // The detail holds bytes that would damage the output: a pipe starts the performance data, CR
    // and LF would split the status line, and a tab and a non-ASCII byte follow.
    check_result r = silent(CHECK_POP3, 110, "-ERR a|b\r\nc\td\x80");
    plugin_state state = STATE_OK;
    std::string line = format_report(options, &r, 1, &state);
    // Each such byte becomes one blank, so CR LF leaves two and the last byte leaves one before
    // the bracket. Since nothing answered, the line also ends without a pipe or performance data.
    EXPECT_EQ(line, "BREVANE CRITICAL - pop3:110 CRITICAL (-ERR a b  c d )\n");
    // Only the escape byte itself is replaced; the printable "[0m" after it stays as harmless
    // text.
    EXPECT_EQ(peer_text("+OK ready|x=1s\x1b[0m\xff"), "+OK ready x=1s [0m ");
    EXPECT_EQ(peer_text(""), "");
}

}  // namespace
