// The service's command line: exact option names the run scripts rely on.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "app/service.h"
#include "store/store.h"

namespace {

bool read_number(const char *text, long low, long high, int *out) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    if (!text[0] || *end || errno || value < low || value > high) return false;
    *out = static_cast<int>(value);
    return true;
}

}  // namespace

const char *usage_text() {
    return "usage: bvservice [OPTION]...\n"
           "  --listen ADDR             IPv4 address of the member ports (127.0.0.1)\n"
           "  --http-port N             HTTP API and portal (80)\n"
           "  --pop3-port N             POP3 greeting (110)\n"
           "  --smtp-port N             SMTP greeting (587)\n"
           "  --modem-port N            modem port answering BVHELLO (5600)\n"
           "  --db PATH|URI             SQLite database file, created owner-only\n"
           "                            (" BVS_DEFAULT_DB
           "); :memory: keeps it in memory;\n"
           "                            postgresql://... shares PostgreSQL with other instances\n"
           "                            (keep its password in ~/.pgpass, not in the URI)\n"
           "  --db-pool N               PostgreSQL connections of this instance (8)\n"
           "  --admin-listen ADDR:PORT  Prometheus metrics at /metrics there (off by default;\n"
           "                            keep it on an address members cannot reach)\n"
           "  --members-file PATH       members to add or reset, ID:PASSWORD a line, '#' for\n"
           "                            comments; - reads standard input\n"
           "  --add-member ID:PASSWORD  one more (repeatable; the password shows in the process\n"
           "                            list until it is scrubbed at start: prefer the file)\n"
           "  --client-timeout-ms N     time for a whole request or text-port session (10000)\n"
           "  --max-clients N           HTTP connections at once (4096)\n"
           "  --max-text-clients N      connections at once on each text port (256)\n"
           "  --max-per-address N       connections at once from one client address (64)\n"
           "  --signin-threads N        password hashes at once (2)\n"
           "  --proxy-from ADDR         a load balancer's IPv4 address (repeatable): its\n"
           "                            connections must open with a PROXY header (v1 or v2),\n"
           "                            whose client address is then the one seen; no other\n"
           "                            peer may send one\n"
           "  --mailbox-max-messages N  messages one inbox holds (1000)\n"
           "  --mailbox-max-kb N        KiB of subjects and texts one inbox holds (8192)\n"
           "  --send-per-minute N       messages one member may send a minute (20)\n"
           "  --wal-limit-mb N          write-ahead log size kept after a checkpoint (64)\n"
           "  --quiet                   no request log on standard error\n"
           "  --help                    this text\n";
}

bool read_members_file(service_options *options, char *err, size_t err_cap) {
    if (options->members_file.empty()) return true;
    bool from_stdin = options->members_file == "-";
    FILE *in = from_stdin ? stdin : std::fopen(options->members_file.c_str(), "re");
    if (!in) {
        std::snprintf(err, err_cap, "cannot read members file %s: %s",
                      options->members_file.c_str(), std::strerror(errno));
        return false;
    }
    char line[512];
    int number = 0;
    bool ok = true;
    while (ok && std::fgets(line, sizeof line, in)) {
        ++number;
        size_t length = std::strlen(line);
        bool whole = length > 0 && line[length - 1] == '\n';
        if (!whole && !std::feof(in)) {
            ok = false;  // over-long: refused rather than cut
            break;
        }
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
        line[length] = '\0';
        if (length == 0 || line[0] == '#') continue;
        const char *colon = std::strchr(line, ':');
        std::string id(line, colon ? static_cast<size_t>(colon - line) : length);
        ok = colon && colon[1] && member_id_valid(id.c_str());
        if (ok) options->members.push_back(line);
    }
    std::memset(line, 0, sizeof line);
    if (!from_stdin) std::fclose(in);
    if (!ok) {
        // the line holds a password: only its number is told
        std::snprintf(err, err_cap, "members file %s, line %d: expected ID:PASSWORD",
                      options->members_file.c_str(), number);
        return false;
    }
    return true;
}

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
        static const char *const valued[] = {"--listen",           "--db",
                                             "--db-pool",          "--http-port",
                                             "--pop3-port",        "--smtp-port",
                                             "--modem-port",       "--client-timeout-ms",
                                             "--max-clients",      "--add-member",
                                             "--admin-listen",     "--members-file",
                                             "--max-text-clients", "--max-per-address",
                                             "--signin-threads",   "--mailbox-max-messages",
                                             "--mailbox-max-kb",   "--send-per-minute",
                                             "--wal-limit-mb",     "--proxy-from"};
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
        const char *value = argv[++i];
        bool ok = true;
        if (std::strcmp(name, "--listen") == 0) {
            options->listen = value;
        } else if (std::strcmp(name, "--db") == 0) {
            options->db_path = value;
        } else if (std::strcmp(name, "--db-pool") == 0) {
            ok = read_number(value, 1, 1000, &options->db_pool);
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
            ok = read_number(value, 1, 65536, &options->max_clients);
        } else if (std::strcmp(name, "--max-text-clients") == 0) {
            ok = read_number(value, 1, 65536, &options->max_text_clients);
        } else if (std::strcmp(name, "--max-per-address") == 0) {
            ok = read_number(value, 1, 65536, &options->max_per_address);
        } else if (std::strcmp(name, "--signin-threads") == 0) {
            ok = read_number(value, 1, 64, &options->signin_threads);
        } else if (std::strcmp(name, "--mailbox-max-messages") == 0) {
            ok = read_number(value, 1, 1000000, &options->limits.mailbox_messages);
        } else if (std::strcmp(name, "--mailbox-max-kb") == 0) {
            int kib = 0;
            ok = read_number(value, 1, 16 * 1024 * 1024, &kib);
            options->limits.mailbox_bytes = 1024LL * kib;
        } else if (std::strcmp(name, "--send-per-minute") == 0) {
            ok = read_number(value, 1, 100000, &options->limits.sends_per_minute);
            if (ok && options->limits.sent_kept < options->limits.sends_per_minute)
                options->limits.sent_kept = options->limits.sends_per_minute;
        } else if (std::strcmp(name, "--wal-limit-mb") == 0) {
            int mib = 0;
            ok = read_number(value, 1, 65536, &mib);
            options->limits.wal_limit_bytes = 1024LL * 1024 * mib;
        } else if (std::strcmp(name, "--proxy-from") == 0) {
            unsigned char address[4];
            ok = inet_pton(AF_INET, value, address) == 1;
            if (ok) options->proxy_from.push_back(value);
        } else if (std::strcmp(name, "--admin-listen") == 0) {
            options->admin_listen = value;
        } else if (std::strcmp(name, "--members-file") == 0) {
            options->members_file = value;
        } else if (std::strcmp(name, "--add-member") == 0) {
            const char *colon = std::strchr(value, ':');
            std::string id(value, colon ? static_cast<size_t>(colon - value) : std::strlen(value));
            ok = colon && colon[1] && member_id_valid(id.c_str());
            if (ok) options->members.push_back(value);
        }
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
