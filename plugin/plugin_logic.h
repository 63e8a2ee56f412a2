// check_brevane's pure parts: the command line, the member file, the verdict and the output line.
#ifndef BV_PLUGIN_LOGIC_H
#define BV_PLUGIN_LOGIC_H

#include <cstddef>
#include <string>

// The monitoring plugins' exit codes.
enum plugin_state { STATE_OK = 0, STATE_WARNING = 1, STATE_CRITICAL = 2, STATE_UNKNOWN = 3 };

// What is checked on a port: the HTTP health page or a greeting.
enum check_kind { CHECK_HTTP, CHECK_POP3, CHECK_SMTP, CHECK_MODEM, CHECK_LOGIN };

const int max_checks = 5;  // the four ports and the sign-in

struct check_target {
    check_kind kind;
    int port;  // 0 for the sign-in
};

// A threshold range as the monitoring plugins write it: "10" (0 to 10), "10:" (10 and up),
// "~:10" (up to 10), "10:20"; an alert when the value is outside, or with a leading '@'
// ("@10:20") inside, the bounds included.
struct threshold_range {
    int set;        // 0: no threshold given
    int inside;     // '@': alert inside the range
    int has_start;  // 0: no lower bound ("~")
    int has_end;    // 0: no upper bound ("10:")
    double start;
    double end;
    char text[32];  // as given, for the perf data
};

struct plugin_options {
    char host[256];
    int timeout_s;
    threshold_range warn;  // the ports' (and the sign-in's, unless set apart below)
    threshold_range crit;
    threshold_range login_warn;  // the sign-in's own (-W, -C): its time is mostly a hash
    threshold_range login_crit;
    check_target ports[4];
    int port_count;
    char member_file[1024];  // empty: no sign-in
    int verbose;
    int show_help;
    int show_version;
};

// A member read from the member file.
struct member_login {
    char member_id[64];
    char password[64];
};

// The outcome of one check: answered, and how long it took; detail says what was seen.
struct check_result {
    check_target target;
    int answered;
    double seconds;
    char detail[160];
};

// Fills options from the command line (argv[0] is the program). 1 when it can run (or show help
// or version); 0 with a message in err when the usage is wrong.
int parse_plugin_args(int argc, const char *const *argv, plugin_options *options, char *err,
                      size_t err_cap);

// Reads a comma-separated list of port names (http, pop3, smtp, modem), each with an optional
// ":PORT", into options->ports. 1 on success; 0 with a message in err.
int parse_port_list(const char *text, plugin_options *options, char *err, size_t err_cap);

// A non-negative number of seconds, decimals allowed ("0.5", "2"). 1 on success.
int parse_seconds(const char *text, double *seconds);

// A threshold range (see threshold_range), its numbers seconds with an optional '-'. 1 on
// success; 0 leaves *range unset.
int parse_range(const char *text, threshold_range *range);

// Whether value raises the range's alert; never for an unset range.
int range_alerts(const threshold_range &range, double value);

// Takes the member from the file's first line, "ID:PASSWORD" (the password may hold colons; a
// trailing CR is dropped). 1 on success; 0 with a message in err that never shows the password.
int parse_member_file(const char *text, size_t length, member_login *member, char *err,
                      size_t err_cap);

// The perf data label and the port's usual name: "http", "pop3", "smtp", "modem", "login".
const char *check_label(check_kind kind);

// The warning and critical ranges one check is held to: the sign-in's own where given, else
// those of the ports.
const threshold_range &warning_range(const check_result &result, const plugin_options &options);
const threshold_range &critical_range(const check_result &result, const plugin_options &options);

// The state of one check: CRITICAL when it did not answer or its time raises the critical
// range's alert, WARNING when it raises the warning range's, else OK.
plugin_state check_state(const check_result &result, const plugin_options &options);

// The plugin's output, one status line ending in a newline, and the worst state in *state:
// "BREVANE OK - http:80 OK 0.001s, ... | http=0.001000s;warn;crit;0.000000;timeout ...", the
// thresholds in the perf data as they were given.
// Checks that got no answer carry no perf data.
std::string format_report(const plugin_options &options, const check_result *results, int count,
                          plugin_state *state);

const char *state_name(plugin_state state);

// What a peer said, made safe for the plugin's output: no '|', no control characters, no
// DEL or bytes above 127 (each becomes a space).
std::string peer_text(const char *text);

#endif
