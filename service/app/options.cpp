// The service's command line from one table of options: the parser and --help both read it.
#include "app/options.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "app/applications.h"
#include "app/db_commands.h"
#include "app/service.h"
#include "base/signin_guard.h"
#include "bv_deploy.h"
#include "relay/relay.h"
#include "store/store.h"

namespace {

// Turns argv into a service_options, driven by the OPTIONS table. parse_command_line looks each
// name up with find_option and lets apply store the value, either straight into the field the row
// names or through the row's setter, which may check or convert it. build_usage and option_default
// read the same rows, so the help follows the table. Members arrive in two steps, --add-member
// values during parsing and the file's lines in read_members_file, both checked by
// member_entry_valid and appended to one list. scrub_member_passwords has to run after parsing,
// because it overwrites the argv text the parser reads.
const long MIB = 1024L * 1024L;
const size_t HELP_COLUMN = 28;       // where the help of every option starts
const size_t HELP_WIDTH = 80;        // a default that would pass this goes on a line of its own
const size_t MEMBER_LINE_MAX = 510;  // a members-file line, its line ending not counted

// An "ID:PASSWORD" the service can add and the sign-in can take; why not in *why.
bool member_entry_valid(const char *entry, size_t length, const char **why) {
    *why = "expected ID:PASSWORD";
    // The first colon splits the entry, so a password may hold colons itself: "bob:a:b" is the ID
    // "bob" with the password "a:b". The search is bounded by length because a line from the file
    // still has its line ending after that point.
    const char *colon = static_cast<const char *>(std::memchr(entry, ':', length));
    // A colon in the last place means an empty password, which is refused.
    if (!colon || colon + 1 == entry + length) return false;
    std::string id(entry, static_cast<size_t>(colon - entry));
    if (!member_id_valid(id.c_str())) return false;
    // For "bob:secret" this is 10 - 3 - 1 = 6; the 1 is the colon.
    size_t password = length - id.size() - 1;
    // getline can return a line with a NUL inside it. The members are later handed to the store as
    // C strings, which would end at the NUL and silently store a shorter password.
    if (std::memchr(entry, '\0', length)) {
        *why = "a NUL character in the line";
        return false;
    }
    if (password > SIGNIN_PASSWORD_MAX) {
        *why = "the password is longer than the 256 characters a sign-in takes";
        return false;
    }
    return true;
}

// The reason for a refusal is dropped here; parse_command_line tells only the expected form. The
// entry is kept whole and split again when the members are added to the store.
bool add_member(service_options *options, const char *value, long) {
    const char *why = "";
    if (!member_entry_valid(value, std::strlen(value), &why)) return false;
    options->members.push_back(value);
    return true;
}

// The first --listen takes the default's place; each further one adds an address.
bool add_listen(service_options *options, const char *value, long) {
    if (!server_address_valid(value)) return false;
    if (options->listen_count++ == 0)
        options->listen = value;
    else
        options->listen_more.push_back(value);
    return true;
}

bool set_admin_listen(service_options *options, const char *value, long) {
    std::string address;
    int port = 0;
    // The split serves only as a check; the address is stored as it was typed.
    if (!server_split_address(value, &address, &port)) return false;
    options->admin_listen = value;
    return true;
}

// The relay's "HOST:PORT"; the service names itself by its own domain there.
bool set_relay(service_options *options, const char *value, long) {
    if (!relay_target_parse(value, &options->relay)) return false;
    options->relay.helo = BV_SERVICE_DOMAIN;
    return true;
}

bool set_outside_rate(service_options *options, const char *, long number) {
    // The row's range, 1 to 100000, has been checked by apply before this runs, so the cast loses
    // nothing. The other number setters rely on their rows in the same way.
    options->limits.outside_per_minute = static_cast<int>(number);
    return true;
}
long get_outside_rate(const service_options &options) {
    return options.limits.outside_per_minute;
}

// A load balancer's own address: a wildcard would let every peer send a PROXY header, and the
// balancer's health checks, which send none, would then be refused.
bool add_proxy(service_options *options, const char *value, long) {
    if (!server_address_valid(value) || server_address_wildcard(value)) return false;
    options->proxy_from.push_back(value);
    return true;
}

// "ADDR:PORT", or "unix:PATH" with an absolute path that fits a socket's address.
bool set_lmtp(service_options *options, const char *value, long) {
    std::string address;
    int port = 0;
    const size_t path_max = 107;  // sockaddr_un's sun_path, its NUL kept
    if (std::strncmp(value, "unix:", 5) == 0) {
        // value[5] can be read even for a bare "unix:", where it is the closing NUL and so refused
        // as not being '/'. The length is that of the path alone, without the prefix.
        if (value[5] != '/' || std::strlen(value + 5) > path_max) return false;
    } else if (!server_split_address(value, &address, &port)) {
        return false;
    }
    // The "unix:" prefix stays in the stored text, so the two forms can still be told apart.
    options->lmtp_listen = value;
    return true;
}

bool set_lmtp_any_address(service_options *options, const char *, long) {
    options->lmtp_any_address = true;
    return true;
}

bool set_plain_passwords(service_options *options, const char *, long) {
    options->plain_passwords = true;
    return true;
}

bool set_quiet(service_options *options, const char *, long) {
    options->log_requests = false;
    return true;
}

bool set_mailbox_messages(service_options *options, const char *, long number) {
    options->limits.mailbox_messages = static_cast<int>(number);
    return true;
}
long get_mailbox_messages(const service_options &options) {
    return options.limits.mailbox_messages;
}

bool set_mailbox_kib(service_options *options, const char *, long number) {
    // The product needs 64 bits: the row's highest value, 16777216 KiB, is 17179869184 bytes.
    options->limits.mailbox_bytes = 1024LL * number;
    return true;
}
long get_mailbox_kib(const service_options &options) {
    return static_cast<long>(options.limits.mailbox_bytes / 1024);
}

// A sent folder keeps at least a minute's worth of sending.
bool set_send_rate(service_options *options, const char *, long number) {
    options->limits.sends_per_minute = static_cast<int>(number);
    // sent_kept is raised to the rate when it is lower and is not brought down again: 1000
    // followed by a second --send-per-minute of 10 leaves it at 1000 or more.
    if (options->limits.sent_kept < number) options->limits.sent_kept = static_cast<int>(number);
    return true;
}
long get_send_rate(const service_options &options) {
    return options.limits.sends_per_minute;
}

bool set_wal_mib(service_options *options, const char *, long number) {
    // Widened before multiplying, since long has 32 bits on some platforms and the top of the
    // range, 65536 MiB, is 68719476736 bytes.
    options->limits.wal_limit_bytes = static_cast<long long>(MIB) * number;
    return true;
}
long get_wal_mib(const service_options &options) {
    // Must undo exactly what the setter does, because option_default prints this number in the
    // unit the option takes.
    return static_cast<long>(options.limits.wal_limit_bytes / MIB);
}

bool set_request_buffer_mib(service_options *options, const char *, long number) {
    options->request_buffer_bytes = static_cast<long long>(MIB) * number;
    return true;
}
long get_request_buffer_mib(const service_options &options) {
    return static_cast<long>(options.request_buffer_bytes / MIB);
}

// A row with a value needs one of number, text or set, or the value is accepted and goes nowhere.
// A flag needs set, which the parser calls without testing it; --help alone has none, as it is
// handled earlier. Rows without low and high keep the defaults 0 and -1, an empty range that marks
// them as not numeric. The word PASSWORD in .value also has an effect: it keeps a refused value
// out of the error message.
const option_row OPTIONS[] = {
    {.name = "--listen",
     .value = "ADDR",
     .help = "IPv4 or IPv6 address of the member ports;\n"
             "repeat it for more (0.0.0.0 and :: for dual stack)",
     .fixed_default = "127.0.0.1",
     .set = add_listen},
    {.name = "--http-port",
     .value = "N",
     .low = 1,
     .high = 65535,
     .help = "HTTP API and portal",
     .number = &service_options::http_port},
    {.name = "--pop3-port",
     .value = "N",
     .low = 1,
     .high = 65535,
     .help = "POP3 (STLS with a certificate)",
     .number = &service_options::pop3_port},
    {.name = "--pop3s-port",
     .value = "N",
     .low = 1,
     .high = 65535,
     .help = "POP3 over TLS, with a certificate",
     .number = &service_options::pop3s_port},
    {.name = "--tls-cert",
     .value = "PATH",
     .help = "PEM certificate chain of the mail ports; read\n"
             "again on SIGHUP",
     .fixed_default = "none",
     .text = &service_options::tls_cert},
    {.name = "--tls-key",
     .value = "PATH",
     .help = "PEM private key of that certificate",
     .fixed_default = "none",
     .text = &service_options::tls_key},
    {.name = "--allow-plaintext-passwords",
     .help = "mail passwords before TLS from any address\n"
             "(without it, from loopback only)",
     .set = set_plain_passwords},
    {.name = "--smtp-port",
     .value = "N",
     .low = 1,
     .high = 65535,
     .help = "mail submission (STARTTLS with a certificate)",
     .number = &service_options::smtp_port},
    {.name = "--smtps-port",
     .value = "N",
     .low = 1,
     .high = 65535,
     .help = "mail submission over TLS, with a certificate",
     .number = &service_options::smtps_port},
    {.name = "--relay",
     .value = "HOST:PORT",
     .help = "SMTP relay (the host's Postfix) members' mail to\n"
             "outside addresses is handed to; without it, mail\n"
             "goes to members only",
     .fixed_default = "none",
     .set = set_relay},
    {.name = "--modem-port",
     .value = "N",
     .low = 1,
     .high = 65535,
     .help = "modem port answering BVHELLO",
     .number = &service_options::modem_port},
    {.name = "--lmtp",
     .value = "ADDR:PORT|unix:PATH",
     .help = "LMTP for mail in from the mail transfer agent\n"
             "(Postfix's virtual_transport): a loopback\n"
             "address, or a Unix socket (mode 0666: keep it in\n"
             "a folder only the service and Postfix reach)",
     .fixed_default = "off",
     .refused = "ADDR:PORT, or unix: and an absolute path",
     .set = set_lmtp},
    {.name = "--lmtp-any-address",
     .help = "let --lmtp listen on an address other than\n"
             "loopback (it takes no sign-in: firewall it)",
     .set = set_lmtp_any_address},
    {.name = "--db",
     .value = "PATH|URI",
     .help = "SQLite database file, created owner-only;\n"
             ":memory: keeps it in memory; postgresql://...\n"
             "shares PostgreSQL with other instances (keep\n"
             "its password in ~/.pgpass, not in the URI)",
     .text = &service_options::db_path},
    {.name = "--db-pool",
     .value = "N",
     .low = 1,
     .high = 1000,
     .help = "PostgreSQL connections of this instance",
     .number = &service_options::db_pool},
    {.name = "--admin-listen",
     .value = "ADDR:PORT",
     .help = "Prometheus metrics at /metrics there; keep\n"
             "it on an address members cannot reach",
     .fixed_default = "off",
     .set = set_admin_listen},
    {.name = "--members-file",
     .value = "PATH",
     .help = "members to add or reset, ID:PASSWORD a line, '#' for\n"
             "comments; - reads standard input",
     .text = &service_options::members_file},
    {.name = "--add-member",
     .value = "ID:PASSWORD",
     .help = "one more (repeatable; the password shows in the\n"
             "process list until it is scrubbed at start:\n"
             "prefer the file)",
     .set = add_member},
    {.name = "--client-timeout-ms",
     .value = "N",
     .low = 50,
     .high = 600000,
     .help = "time for a whole request or text-port session",
     .number = &service_options::client_timeout_ms},
    {.name = "--max-clients",
     .value = "N",
     .low = 1,
     .high = 65536,
     .help = "HTTP connections at once",
     .number = &service_options::max_clients},
    {.name = "--max-text-clients",
     .value = "N",
     .low = 1,
     .high = 65536,
     .help = "connections at once on each text port",
     .number = &service_options::max_text_clients},
    {.name = "--max-per-address",
     .value = "N",
     .low = 1,
     .high = 65536,
     .help = "connections at once from one client address",
     .number = &service_options::max_per_address},
    {.name = "--ipv6-prefix",
     .value = "N",
     .low = 32,
     .high = 128,
     .help = "IPv6 clients within one prefix this long count as\n"
             "one client, for connection caps and sign-in holds",
     .number = &service_options::ipv6_prefix},
    {.name = "--signin-threads",
     .value = "N",
     .low = 1,
     .high = SIGNIN_THREADS_MAX,
     .help = "password hashes at once",
     .fixed_default = "number of cores",
     .number = &service_options::signin_threads},
    {.name = "--proxy-from",
     .value = "ADDR",
     .help = "a load balancer's address (repeatable): its\n"
             "connections open with a PROXY header naming the\n"
             "client; no other peer may send one",
     .refused = "a load balancer's own address, not a wildcard",
     .set = add_proxy},
    {.name = "--mailbox-max-messages",
     .value = "N",
     .low = 1,
     .high = 1000000,
     .help = "messages one inbox holds",
     .set = set_mailbox_messages,
     .get = get_mailbox_messages},
    {.name = "--mailbox-max-kb",
     .value = "N",
     .low = 1,
     .high = 16 * 1024 * 1024,
     .help = "KiB of subjects and texts one inbox holds",
     .set = set_mailbox_kib,
     .get = get_mailbox_kib},
    {.name = "--send-per-minute",
     .value = "N",
     .low = 1,
     .high = 100000,
     .help = "messages one member may send a minute",
     .set = set_send_rate,
     .get = get_send_rate},
    {.name = "--outside-per-minute",
     .value = "N",
     .low = 1,
     .high = 100000,
     .help = "of those, messages to addresses outside Brevane\n"
             "(through --relay)",
     .set = set_outside_rate,
     .get = get_outside_rate},
    {.name = "--wal-limit-mb",
     .value = "N",
     .low = 1,
     .high = 65536,
     .help = "MiB of write-ahead log kept after a checkpoint",
     .set = set_wal_mib,
     .get = get_wal_mib},
    {.name = "--request-buffer-mb",
     .value = "N",
     .low = 1,
     .high = 65536,
     .help = "MiB of request bytes held for all clients together;\n"
             "a request that would pass it is answered 503",
     .set = set_request_buffer_mib,
     .get = get_request_buffer_mib},
    {.name = "--quiet", .help = "no request log on standard error", .set = set_quiet},
    {.name = "--help", .help = "this text"},
};
const size_t OPTION_COUNT = sizeof OPTIONS / sizeof OPTIONS[0];

// Shared by the parser and scrub_member_passwords, so both agree on which words are options. Names
// must match in full: neither a shortened name nor the "--name=value" form is found, and the
// result is then null.
const option_row *find_option(const char *name) {
    if (std::strcmp(name, "-h") == 0) name = "--help";
    for (const option_row &row : OPTIONS)
        if (std::strcmp(name, row.name) == 0) return &row;
    return nullptr;
}

bool read_number(const char *text, long low, long high, long *out) {
    char *end = nullptr;
    // strtol reports overflow only through errno and does not clear it on success, so an older
    // error would otherwise refuse a good number.
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // The empty text needs its own test, because strtol then leaves end on the closing NUL as it
    // does after a full read. "80x" is stopped by *end, and 70000 for a port by high. *out is
    // written only on success.
    if (!text[0] || *end || errno || value < low || value > high) return false;
    *out = value;
    return true;
}

// The range is checked first, so a setter sees only numbers its row allows. A setter takes over
// completely: number and text fields of the same row would be ignored. Plain text rows accept
// whatever they are given.
bool apply(const option_row &row, const char *value, service_options *options) {
    long number = 0;
    if (row.is_number() && !read_number(value, row.low, row.high, &number)) return false;
    if (row.set) return row.set(options, value, number);
    if (row.number) options->*row.number = static_cast<int>(number);
    if (row.text) options->*row.text = value;
    return true;
}

std::string build_usage() {
    // The operator's subcommands first, apart from the options, which only the service takes.
    std::string out = "usage: bvservice [OPTION]...\n" + std::string(db_commands_usage()) +
                      subcommands_help("       ") + "\n";
    for (const option_row &row : OPTIONS) {
        std::string head =
            std::string("  ") + row.name + (row.value ? " " : "") + (row.value ? row.value : "");
        // Pads to the help column but keeps at least two spaces. "  --http-port N" is 15 long and
        // gets 13; "  --allow-plaintext-passwords" is 29 long and gets 2, so its help starts
        // further right. The test also keeps the unsigned subtraction from wrapping on such long
        // heads.
        head.append(head.size() + 2 > HELP_COLUMN ? 2 : HELP_COLUMN - head.size(), ' ');
        std::string lines = row.help;
        std::string shown = option_default(row);
        if (!shown.empty()) {
            // Only the last help line matters for the fit, since the default is added to its end.
            size_t last = lines.rfind('\n');
            last = last == std::string::npos ? 0 : last + 1;
            std::string note = "(default " + shown + ")";
            // For --tls-key this is 28 + 35 + 1 + 14 = 78, so "(default none)" stays on the line.
            // For --lmtp it is 28 + 44 + 1 + 13 = 86, so "(default off)" moves to the next one.
            bool fits = HELP_COLUMN + (lines.size() - last) + 1 + note.size() <= HELP_WIDTH;
            lines += (fits ? " " : "\n") + note;
        }
        size_t from = 0;
        for (;;) {
            size_t end = lines.find('\n', from);
            // The head opens the first line and blanks open the rest. On the last line end is
            // npos, and substr cuts the oversized count down to what is left.
            out += (from == 0 ? head : std::string(HELP_COLUMN, ' ')) +
                   lines.substr(from, end - from) + "\n";
            if (end == std::string::npos) break;
            from = end + 1;
        }
    }
    return out;
}

}  // namespace

// hardware_concurrency may return 0 when the number of cores is unknown, which becomes one thread.
// The cap is applied while the count is still unsigned, before the cast.
int default_signin_threads() {
    unsigned cores = std::thread::hardware_concurrency();
    if (cores < 1) return 1;
    return cores > SIGNIN_THREADS_MAX ? SIGNIN_THREADS_MAX : static_cast<int>(cores);
}

// The table is static: the pointer stays valid for the life of the program and the caller does not
// free it.
const option_row *option_table(size_t *count) {
    *count = OPTION_COUNT;
    return OPTIONS;
}

// fixed_default wins, for defaults that are better shown as words. Otherwise the value is read
// from a freshly built service_options, so the help shows what the service would really start with
// and no number is written twice. Flags and repeatable rows such as --add-member have no field or
// getter and give the empty string.
std::string option_default(const option_row &row) {
    if (row.fixed_default) return row.fixed_default;
    const service_options defaults;
    if (row.number) return std::to_string(defaults.*row.number);
    if (row.get) return std::to_string(row.get(defaults));
    if (row.text) return defaults.*row.text;
    return "";
}

const char *usage_text() {
    // Built on the first call and kept, so the returned pointer stays valid until the program
    // exits.
    static const std::string text = build_usage();
    return text.c_str();
}

// Without a members file this succeeds at once. The file's entries go after those already in
// options->members, and entries read before a bad line stay there when it returns false. err is
// written only on failure.
bool read_members_file(service_options *options, char *err, size_t err_cap) {
    if (options->members_file.empty()) return true;
    bool from_stdin = options->members_file == "-";
    // The "e" asks for close-on-exec, so a program started later does not inherit the open file.
    FILE *in = from_stdin ? stdin : std::fopen(options->members_file.c_str(), "re");
    if (!in) {
        std::snprintf(err, err_cap, "cannot read members file %s: %s",
                      options->members_file.c_str(), std::strerror(errno));
        return false;
    }
    char *line = nullptr;
    size_t capacity = 0;
    ssize_t read = 0;
    int number = 0;
    const char *why = nullptr;
    while (!why && (read = getline(&line, &capacity, in)) >= 0) {
        ++number;
        // Strips line feeds and carriage returns, so files with Windows line endings work. Spaces
        // are kept, as they may belong to the password.
        size_t length = static_cast<size_t>(read);
        while (length > 0 && (line[length - 1] == '\n' || line[length - 1] == '\r')) --length;
        if (length > MEMBER_LINE_MAX) {
            why = "line too long";  // refused rather than cut
            break;
        }
        // Skipped lines have already been counted, so the number in an error matches what an
        // editor shows. '#' opens a comment only as the first character; later in a line it is
        // part of the entry.
        if (length == 0 || line[0] == '#') continue;
        if (member_entry_valid(line, length, &why))
            options->members.emplace_back(line, length);
        else
            break;
        // member_entry_valid sets why even when it accepts the entry. Without this reset the loop
        // would stop after the first good line and report it as an error.
        why = nullptr;
    }
    if (line) std::memset(line, 0, capacity);
    std::free(line);
    // Standard input was not opened here, so it is left open.
    if (!from_stdin) std::fclose(in);
    if (why) {
        // the line holds a password: only its number and what is wrong are told
        std::snprintf(err, err_cap, "members file %s, line %d: %s", options->members_file.c_str(),
                      number, why);
        return false;
    }
    return true;
}

// Needs the writable argv. Unlike the parser it does not stop at an unknown option, so a password
// after a mistyped name is still reached.
void scrub_member_passwords(int argc, char **argv) {
    for (int i = 1; i < argc; ++i) {
        const option_row *row = find_option(argv[i]);
        if (!row || !row->value) continue;
        if (i + 1 >= argc) break;
        // The value is stepped over whatever it looks like, in step with the parser; in "--db
        // --add-member" the second word is a path, not an option.
        char *value = argv[++i];
        // The setter's address identifies --add-member; another row using the same setter would be
        // scrubbed too.
        if (row->set != add_member) continue;
        char *colon = std::strchr(value, ':');
        // Written over in place, with the ID and the length kept: "bob:secret" becomes
        // "bob:xxxxxx".
        if (colon)
            for (char *p = colon + 1; *p; ++p) *p = 'x';
    }
}

// Stops at the first problem, with the options before it already stored in *options. A repeated
// option that fills a single field keeps its last value, while --listen, --proxy-from and
// --add-member collect theirs.
bool parse_command_line(int argc, const char *const *argv, service_options *options, char *err,
                        size_t err_cap) {
    for (int i = 1; i < argc; ++i) {
        const char *name = argv[i];
        const option_row *row = find_option(name);
        if (!row) {
            std::snprintf(err, err_cap, "unknown option %s", name);
            return false;
        }
        // Compares the row's name rather than the typed word, so -h is covered as well. It has to
        // come before the flag branch, since this row has no setter to call. The caller gets false
        // with the text "help" in err, which tells it from a mistake.
        if (std::strcmp(row->name, "--help") == 0) {
            std::snprintf(err, err_cap, "help");
            return false;
        }
        if (!row->value) {
            row->set(options, nullptr, 0);
            continue;
        }
        if (i + 1 >= argc) {
            std::snprintf(err, err_cap, "%s needs a value", name);
            return false;
        }
        // The next word is taken as the value even when it starts with '-', which is what lets
        // --members-file take "-" for standard input.
        const char *value = argv[++i];
        if (!apply(*row, value, options)) {
            // a value that holds a password is never echoed, only its expected form
            if (std::strstr(row->value, "PASSWORD"))
                std::snprintf(err, err_cap, "bad value for %s (expected %s)", name, row->value);
            else if (row->refused)
                std::snprintf(err, err_cap, "bad value for %s: %s (expected %s)", name, value,
                              row->refused);
            else
                std::snprintf(err, err_cap, "bad value for %s: %s", name, value);
            return false;
        }
    }
    return true;
}
