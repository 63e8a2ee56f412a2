// The service's command line: exact option names the run scripts rely on.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "service.h"
#include "store.h"

namespace {

// Turns the arguments into service_options in one pass, stopping at the first one it cannot
// accept. Each name is checked against a fixed list, then its value is taken and either stored as
// text or put through read_number, which writes its result only when the whole text is a number
// within the given bounds. Failures come back as false with the reason in err, and --help travels
// the same way.
bool read_number(const char *text, long low, long high, int *out) {
    char *end = nullptr;
    // strtol sets errno on overflow but never clears it, so an older error would otherwise reject
    // a good number.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // "80x" leaves end at the x and is refused. An empty text needs its own test, because end then
    // points at the terminator just as it does after a complete number.
    if (!text[0] || *end || errno || value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

const char *usage_text() {
    return "usage: bvservice [--listen ADDR] [--db PATH] [--http-port N] [--pop3-port N]\n"
           "                 [--smtp-port N] [--modem-port N] [--client-timeout-ms N]\n"
           "                 [--max-clients N] [--quiet] [--add-member ID:PASSWORD]...\n"
           "  --listen ADDR            IPv4 address to serve on (127.0.0.1)\n"
           "  --db PATH                SQLite database file (default: in memory)\n"
           "  --http-port N            HTTP API and portal (80)\n"
           "  --pop3-port N            POP3 greeting (110)\n"
           "  --smtp-port N            SMTP greeting (587)\n"
           "  --modem-port N           modem port answering BVHELLO (5600)\n"
           "  --client-timeout-ms N    time a client has to send a request (10000)\n"
           "  --max-clients N          connections served at once (256)\n"
           "  --quiet                  no request log on standard error\n"
           "  --add-member ID:PASSWORD add a member or reset its password (repeatable)\n";
}

// Options are stored as they are read, so after a false return those before the bad one have
// already been changed. A repeated option overwrites the earlier value, except --add-member, which
// adds to the list.
bool parse_command_line(int argc, const char *const *argv, service_options *options, char *err,
                        size_t err_cap) {
    for (int i = 1; i < argc; ++i) {
        const char *name = argv[i];
        if (std::strcmp(name, "--help") == 0 || std::strcmp(name, "-h") == 0) {
            std::snprintf(err, err_cap, "help");
            return false;
        }
        if (std::strcmp(name, "--quiet") == 0) {
            options->log_requests = false;
            continue;
        }
        // A new option with a value needs an entry here and a branch below. With the entry alone,
        // its value would be accepted and dropped, since ok starts as true.
        static const char *const valued[] = {
            "--listen",    "--db",         "--http-port",         "--pop3-port",
            "--smtp-port", "--modem-port", "--client-timeout-ms", "--max-clients",
            "--add-member"};
        bool known = false;
        for (const char *option : valued) known = known || std::strcmp(name, option) == 0;
        if (!known) {
            std::snprintf(err, err_cap, "unknown option %s", name);
            return false;
        }
        if (i + 1 >= argc) {
            std::snprintf(err, err_cap, "%s needs a value", name);
            return false;
        }
        // Whatever follows is taken as the value, even another option name: "--db --quiet" sets
        // the path to "--quiet".
        const char *value = argv[++i];
        bool ok = true;
        if (std::strcmp(name, "--listen") == 0) {
            options->listen = value;
        } else if (std::strcmp(name, "--db") == 0) {
            options->db_path = value;
        } else if (std::strcmp(name, "--http-port") == 0) {
            ok = read_number(value, 1, 65535, &options->http_port);
        } else if (std::strcmp(name, "--pop3-port") == 0) {
            ok = read_number(value, 1, 65535, &options->pop3_port);
        } else if (std::strcmp(name, "--smtp-port") == 0) {
            ok = read_number(value, 1, 65535, &options->smtp_port);
        } else if (std::strcmp(name, "--modem-port") == 0) {
            ok = read_number(value, 1, 65535, &options->modem_port);
        } else if (std::strcmp(name, "--client-timeout-ms") == 0) {
            ok = read_number(value, 50, 600000, &options->client_timeout_ms);
        } else if (std::strcmp(name, "--max-clients") == 0) {
            ok = read_number(value, 1, 4096, &options->max_clients);
        } else if (std::strcmp(name, "--add-member") == 0) {
            // The first colon ends the ID, so a password may contain more of them: "ID:a:b" has
            // the password "a:b".
            const char *colon = std::strchr(value, ':');
            std::string id(value, colon ? static_cast<size_t>(colon - value) : std::strlen(value));
            ok = colon && colon[1] && member_id_valid(id.c_str());
            if (ok) options->members.push_back(value);
        }
        // "--http-port 0" gives "bad value for --http-port: 0".
        if (!ok) {
            // the value of --add-member holds a password: never echo it
            std::snprintf(err, err_cap, "bad value for %s%s%s", name,
                          std::strcmp(name, "--add-member") ? ": " : "",
                          std::strcmp(name, "--add-member") ? value : " (expected ID:PASSWORD)");
            return false;
        }
    }
    return true;
}
