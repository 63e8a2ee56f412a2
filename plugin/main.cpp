// check_brevane: a monitoring plugin (Nagios, Icinga, Naemon) for a Brevane service host.
#include <chrono>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bvproto.h"
#include "plugin_logic.h"
#include "plugin_probe.h"

namespace {

const char usage_text[] =
    "Usage: check_brevane -H HOST [-t SECONDS] [-w RANGE] [-c RANGE] [-P LIST]\n"
    "                     [-m FILE [-W RANGE] [-C RANGE]] [-v]\n"
    "       check_brevane -h | -V\n"
    "\n"
    "Checks a Brevane service host: the HTTP health page and the POP3, SMTP and modem\n"
    "greetings, each timed, and optionally a member's sign-in.\n"
    "\n"
    "  -H, --hostname HOST     host name, IPv4 or IPv6 address of the service\n"
    "  -t, --timeout SECONDS   time for the whole check (default 10); the ports and the\n"
    "                          sign-in are checked at once, each within it\n"
    "  -w, --warning RANGE     response times of a port (and of the sign-in, unless -W)\n"
    "                          that are fine; WARNING outside: 0.5 (up to 0.5 s),\n"
    "                          10: (10 s or more), ~:10 (up to 10 s), 10:20, or @10:20\n"
    "                          (WARNING inside)\n"
    "  -c, --critical RANGE    the same for CRITICAL\n"
    "  -W, --login-warning RANGE   the sign-in's own warning range (it computes a\n"
    "                          password hash, slower than a port's answer)\n"
    "  -C, --login-critical RANGE  the sign-in's own critical range\n"
    "  -P, --ports LIST        ports to check, comma-separated names with an optional\n"
    "                          :PORT (default http:80,pop3:110,smtp:587,modem:5600)\n"
    "  -m, --member-file FILE  sign in with the member whose ID:PASSWORD is the first\n"
    "                          line of FILE (FILE must not be readable by others)\n"
    "  -v, --verbose           a line per check after the status line\n"
    "  -h, --help              this text\n"
    "  -V, --version           the plugin's version\n"
    "\n"
    "Exit codes: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN (also after -h and -V).\n";

// Help and version exit as Debian's monitoring plugins do (check_tcp -h, -V): UNKNOWN, so a
// command line left at --help never reads as a passing check.
const int help_exit = STATE_UNKNOWN;

// The probes end this long before the deadline, so their own reasons ("no greeting") arrive
// before it even on a loaded host.
const long probe_margin_ms = 500;
// The report is written this long before the deadline, so the monitoring core reads it.
const long report_margin_ms = 50;

// What the checks have found so far; the checks run at once, one thread each, so a port that
// never answers takes nothing from the others.
struct probe_board {
    std::mutex lock;
    std::condition_variable changed;
    check_result results[max_checks];
    int done[max_checks];
    int finished;
};

// Static: a check still running when the report is written may finish after it.
probe_board board;

void post_result(int index, const check_result &result) {
    std::lock_guard<std::mutex> hold(board.lock);
    board.results[index] = result;
    board.done[index] = 1;
    ++board.finished;
    board.changed.notify_all();
}

int unknown(const char *text) {
    std::printf("BREVANE UNKNOWN - %s\n", text);
    return STATE_UNKNOWN;
}

// Reads the member file; refuses one that others may read or change, as it holds a password.
int read_member_file(const char *path, member_login *member, char *err, size_t err_cap) {
    // O_NONBLOCK: a FIFO in its place must not hang the check before the backstop is set.
    int fd = open(path, O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (fd < 0) {
        std::snprintf(err, err_cap, "member file %s cannot be read", path);
        return 0;
    }
    struct stat info;
    char text[512];
    ssize_t n = -1;
    if (fstat(fd, &info) != 0 || !S_ISREG(info.st_mode)) {
        std::snprintf(err, err_cap, "member file %s is not a regular file", path);
    } else if (info.st_mode & (S_IROTH | S_IWOTH)) {
        std::snprintf(err, err_cap, "member file %s is open to others (chmod o-rw)", path);
    } else {
        n = read(fd, text, sizeof text);
        if (n < 0) std::snprintf(err, err_cap, "member file %s cannot be read", path);
    }
    close(fd);
    int ok = n >= 0 && parse_member_file(text, static_cast<size_t>(n), member, err, err_cap);
    std::memset(text, 0, sizeof text);
    return ok;
}

}  // namespace

int main(int argc, char **argv) {
    plugin_options options;
    char err[sizeof options.member_file + 256];
    if (!parse_plugin_args(argc, argv, &options, err, sizeof err)) {
        std::printf("BREVANE UNKNOWN - %s\n%s", err, usage_text);
        return STATE_UNKNOWN;
    }
    if (options.show_help) {
        std::fputs(usage_text, stdout);
        return help_exit;
    }
    if (options.show_version) {
        std::printf("check_brevane %s\n", BV_PLUGIN_VERSION);
        return help_exit;
    }

    member_login member;
    int sign_in = options.member_file[0] != '\0';
    if (sign_in && !read_member_file(options.member_file, &member, err, sizeof err))
        return unknown(err);

    if (!bv_net_init()) return unknown("the socket layer did not start");
    std::signal(SIGPIPE, SIG_IGN);
    auto start = std::chrono::steady_clock::now();
    auto deadline = start + std::chrono::seconds(options.timeout_s);
    long budget_ms = options.timeout_s * 1000L - probe_margin_ms;
    int count = options.port_count + sign_in;
    std::vector<std::thread> probes;
    try {
        for (int i = 0; i < options.port_count; ++i) {
            check_target target = options.ports[i];
            probes.emplace_back([&options, target, i, start, budget_ms] {
                // Each port has the whole time-out, less what starting its thread took.
                auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
                    std::chrono::steady_clock::now() - start);
                long left_ms = budget_ms - static_cast<long>(spent.count());
                check_result result;
                probe_port(options.host, target, left_ms > 1 ? static_cast<int>(left_ms) : 1,
                           &result);
                post_result(i, result);
            });
        }
        if (sign_in) {
            int index = options.port_count;
            probes.emplace_back([&options, member, index]() mutable {
                check_result result;
                probe_login(options.host, member, &result);
                std::memset(&member, 0, sizeof member);
                post_result(index, result);
            });
        }
    } catch (const std::system_error &) {
        // Threads already started cannot be joined in time: leave without them.
        std::printf("BREVANE UNKNOWN - the checks could not be started\n");
        std::fflush(stdout);
        _exit(STATE_UNKNOWN);
    }
    std::memset(&member, 0, sizeof member);

    // Whatever has not answered by the deadline is reported as such, beside what has.
    check_result results[max_checks];
    int all_finished = 0;
    {
        std::unique_lock<std::mutex> hold(board.lock);
        board.changed.wait_until(hold, deadline - std::chrono::milliseconds(report_margin_ms),
                                 [count] { return board.finished == count; });
        all_finished = board.finished == count;
        for (int i = 0; i < count; ++i) {
            if (board.done[i]) {
                results[i] = board.results[i];
                continue;
            }
            std::memset(&results[i], 0, sizeof results[i]);
            results[i].target =
                i < options.port_count ? options.ports[i] : check_target{CHECK_LOGIN, 0};
            std::snprintf(results[i].detail, sizeof results[i].detail, "no answer within %d s",
                          options.timeout_s);
        }
    }
    for (std::thread &probe : probes) {
        if (all_finished)
            probe.join();
        else
            probe.detach();
    }
    if (all_finished) bv_net_shutdown();

    plugin_state state = STATE_UNKNOWN;
    std::string report = format_report(options, results, count, &state);
    std::fputs(report.c_str(), stdout);
    if (options.verbose) {
        for (int i = 0; i < count; ++i)
            std::printf("%s: %s\n", check_label(results[i].target.kind),
                        peer_text(results[i].detail).c_str());
    }
    if (!all_finished) {
        // A check still waits on the network: end here rather than on its schedule.
        std::fflush(stdout);
        _exit(state);
    }
    return state;
}
