// check_brevane: a monitoring plugin (Nagios, Icinga, Naemon) for a Brevane service host.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "bvproto.h"
#include "plugin_logic.h"
#include "plugin_probe.h"

namespace {

const char usage_text[] =
    "Usage: check_brevane -H HOST [-t SECONDS] [-w SECONDS] [-c SECONDS] [-P LIST]\n"
    "                     [-m FILE] [-v]\n"
    "       check_brevane -h | -V\n"
    "\n"
    "Checks a Brevane service host: the HTTP health page and the POP3, SMTP and modem\n"
    "greetings, each timed, and optionally a member's sign-in.\n"
    "\n"
    "  -H, --hostname HOST     host name or IPv4 address of the service\n"
    "  -t, --timeout SECONDS   time for the whole check (default 10)\n"
    "  -w, --warning SECONDS   response time of a port (or the sign-in) for WARNING\n"
    "  -c, --critical SECONDS  response time of a port (or the sign-in) for CRITICAL\n"
    "  -P, --ports LIST        ports to check, comma-separated names with an optional\n"
    "                          :PORT (default http:80,pop3:110,smtp:587,modem:5600)\n"
    "  -m, --member-file FILE  sign in with the member whose ID:PASSWORD is the first\n"
    "                          line of FILE (FILE must not be readable by others)\n"
    "  -v, --verbose           a line per check after the status line\n"
    "  -h, --help              this text\n"
    "  -V, --version           the plugin's version\n"
    "\n"
    "Exit codes: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN.\n";

// Written by the alarm handler with one write call: nothing else is safe there.
char timeout_line[96];
size_t timeout_line_length;

void on_alarm(int) {
    ssize_t written = write(STDOUT_FILENO, timeout_line, timeout_line_length);
    (void)written;
    _exit(STATE_CRITICAL);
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
        return STATE_OK;
    }
    if (options.show_version) {
        std::printf("check_brevane %s\n", BV_PLUGIN_VERSION);
        return STATE_OK;
    }

    member_login member;
    int sign_in = options.member_file[0] != '\0';
    if (sign_in && !read_member_file(options.member_file, &member, err, sizeof err))
        return unknown(err);

    // A backstop: every send and receive is bounded by the time left, but name lookup is not.
    int length =
        std::snprintf(timeout_line, sizeof timeout_line,
                      "BREVANE CRITICAL - plugin timed out after %d s\n", options.timeout_s);
    timeout_line_length = length > 0 ? static_cast<size_t>(length) : 0;
    std::signal(SIGALRM, on_alarm);
    std::signal(SIGPIPE, SIG_IGN);
    alarm(static_cast<unsigned>(options.timeout_s));

    if (!bv_net_init()) return unknown("the socket layer did not start");
    check_result results[max_checks];
    int count = 0;
    auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < options.port_count; ++i) {
        // Each port gets the time the earlier ones left over.
        auto spent = std::chrono::duration_cast<std::chrono::milliseconds>(
            std::chrono::steady_clock::now() - start);
        // A quarter second is kept back so the checks end, and say why, before the backstop.
        long left_ms = options.timeout_s * 1000L - 250L - static_cast<long>(spent.count());
        probe_port(options.host, options.ports[i], left_ms > 1 ? static_cast<int>(left_ms) : 1,
                   &results[count++]);
    }
    if (sign_in) {
        probe_login(options.host, member, &results[count++]);
        std::memset(&member, 0, sizeof member);
    }
    bv_net_shutdown();
    alarm(0);

    plugin_state state = STATE_UNKNOWN;
    std::string report = format_report(options, results, count, &state);
    std::fputs(report.c_str(), stdout);
    if (options.verbose) {
        for (int i = 0; i < count; ++i)
            std::printf("%s: %s\n", check_label(results[i].target.kind),
                        peer_text(results[i].detail).c_str());
    }
    return state;
}
