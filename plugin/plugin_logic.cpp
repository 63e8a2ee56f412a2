// check_brevane's command line, member file, per-check verdict and output line.
#include "plugin_logic.h"

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// One row ties the name accepted by -P to its check kind and to the port used when the list gives
// no :PORT.
struct port_name {
    const char *name;
    check_kind kind;
    int port;
};

// The service's four ports, in the order they are checked and reported.
const port_name known_ports[] = {{"http", CHECK_HTTP, 80},
                                 {"pop3", CHECK_POP3, 110},
                                 {"smtp", CHECK_SMTP, 587},
                                 {"modem", CHECK_MODEM, 5600}};

const int default_timeout_s = 10;
// Bounds both -t and, through parse_seconds, the size of a threshold bound, so no range can name
// more than an hour.
const int max_timeout_s = 3600;

// Copies length bytes, cut to cap - 1, and terminates them. src need not be terminated, which lets
// callers copy a slice such as one item of a port list or the ID part of a member line.
void copy_text(char *dst, size_t cap, const char *src, size_t length) {
    if (cap == 0) return;
    if (length > cap - 1) length = cap - 1;
    std::memcpy(dst, src, length);
    dst[length] = '\0';
}

// Accepts text only if strtol consumes all of it and the value lies within low to high. *out is
// written on success alone, so a default already stored there survives a failure.
int read_int(const char *text, long low, long high, int *out) {
    char *end = nullptr;
    errno = 0;
    long value = std::strtol(text, &end, 10);
    // The text[0] test catches an empty string, for which strtol reports 0 with nothing left over;
    // errno catches values too large for a long.
    if (!text[0] || *end || errno || value < low || value > high) return 0;
    *out = static_cast<int>(value);
    return 1;
}

// takes_value decides whether parse_plugin_args may consume the next argument as this option's
// value.
struct option_row {
    char short_name;
    const char *long_name;
    int takes_value;
};

const option_row option_table[] = {
    {'H', "hostname", 1}, {'t', "timeout", 1},       {'w', "warning", 1},
    {'c', "critical", 1}, {'W', "login-warning", 1}, {'C', "login-critical", 1},
    {'P', "ports", 1},    {'m', "member-file", 1},   {'v', "verbose", 0},
    {'h', "help", 0},     {'V', "version", 0}};

// Finds the option an argument names; *value points at an attached value ("-t5",
// "--timeout=5") or is null.
const option_row *match_option(const char *arg, const char **value) {
    *value = nullptr;
    // A bare word or a lone "-" is no option, and the caller reports it as an unknown argument.
    if (arg[0] != '-' || arg[1] == '\0') return nullptr;
    if (arg[1] == '-') {
        const char *name = arg + 2;
        const char *equals = std::strchr(name, '=');
        size_t length = equals ? static_cast<size_t>(equals - name) : std::strlen(name);
        for (const option_row &row : option_table) {
            // Lengths are compared first so that only the full name matches: "--time=5" has length
            // 4 against 7 for "timeout" and is refused rather than taken as an abbreviation.
            if (std::strlen(row.long_name) == length &&
                std::strncmp(row.long_name, name, length) == 0) {
                // "--timeout=" yields an empty value, not a null one, so the next argument isn't
                // consumed and the option's own parser rejects the empty text.
                if (equals) *value = equals + 1;
                return &row;
            }
        }
        return nullptr;
    }
    for (const option_row &row : option_table) {
        if (row.short_name == arg[1]) {
            if (arg[2] != '\0') {
                // Flags can't be bundled: "-vv" is refused, and verbosity 2 is written "-v -v".
                if (!row.takes_value) return nullptr;
                *value = arg + 2;
            }
            return &row;
        }
    }
    return nullptr;
}

int apply_option(char name, const char *value, plugin_options *options, char *err, size_t err_cap) {
    switch (name) {
    case 'H':
        if (value[0] == '\0' || std::strlen(value) >= sizeof options->host) {
            std::snprintf(err, err_cap, "bad host name");
            return 0;
        }
        copy_text(options->host, sizeof options->host, value, std::strlen(value));
        return 1;
    case 't':
        if (!read_int(value, 1, max_timeout_s, &options->timeout_s)) {
            std::snprintf(err, err_cap, "timeout must be whole seconds from 1 to %d",
                          max_timeout_s);
            return 0;
        }
        return 1;
    case 'w':
    case 'c':
    case 'W':
    case 'C': {
        threshold_range *range = name == 'w'   ? &options->warn
                                 : name == 'c' ? &options->crit
                                 : name == 'W' ? &options->login_warn
                                               : &options->login_crit;
        if (!parse_range(value, range)) {
            const char *what = name == 'w'   ? "warning"
                               : name == 'c' ? "critical"
                               : name == 'W' ? "sign-in warning"
                                             : "sign-in critical";
            std::snprintf(err, err_cap,
                          "%s threshold must be a range of seconds: 0.5, 10:, ~:10, 10:20 or "
                          "@10:20",
                          what);
            return 0;
        }
        return 1;
    }
    case 'P': return parse_port_list(value, options, err, err_cap);
    case 'm':
        if (value[0] == '\0' || std::strlen(value) >= sizeof options->member_file) {
            std::snprintf(err, err_cap, "bad member file name");
            return 0;
        }
        copy_text(options->member_file, sizeof options->member_file, value, std::strlen(value));
        return 1;
    default: return 0;
    }
}

// A bound of a range: seconds, or their negative.
int parse_bound(const char *text, double *value) {
    // The minus is stripped here because parse_seconds accepts only text starting with a digit;
    // "-5" is read as 5 and then negated, while "--5" fails.
    int negative = text[0] == '-';
    if (!parse_seconds(text + negative, value)) return 0;
    if (negative) *value = -*value;
    return 1;
}

// The plain "N" form: an upper bound alone, alerting above it.
int is_upper_bound_only(const threshold_range &range) {
    // The colon test tells "10" from "0:10", which parse to the same bounds but count here as
    // different forms.
    return range.set && !range.inside && range.has_start && range.start == 0 && range.has_end &&
           std::strchr(range.text, ':') == nullptr;
}

void append_format(std::string &out, const char *format, double value) {
    char piece[64];
    std::snprintf(piece, sizeof piece, format, value);
    out += piece;
}

}  // namespace

int parse_seconds(const char *text, double *seconds) {
    // The first character must be a digit, so ".5", "-1", "+1" and leading blanks fail, while
    // "0.5" and "5." pass.
    if (text == nullptr || text[0] < '0' || text[0] > '9') return 0;
    // Plain decimals only: strtod would also take hexadecimal and exponents.
    int dots = 0;
    for (const char *c = text; *c; ++c) {
        if (*c == '.')
            ++dots;
        else if (*c < '0' || *c > '9')
            return 0;
    }
    if (dots > 1) return 0;
    char *end = nullptr;
    errno = 0;
    double value = std::strtod(text, &end);
    // *seconds is left untouched on failure; a value above max_timeout_s counts as a failure.
    if (*end || errno || !std::isfinite(value) || value < 0 || value > max_timeout_s) return 0;
    *seconds = value;
    return 1;
}

// Parses [@][start:]end, where a missing start means 0 and "~" means no lower bound. For example
// "@10:20" gives inside 1, start 10, end 20, and "~:10" gives has_start 0, end 10. An empty start
// as in ":10" is refused.
int parse_range(const char *text, threshold_range *range) {
    // Cleared before any check, so after a failure the range reads as not set and range_alerts
    // ignores it.
    std::memset(range, 0, sizeof *range);
    if (text == nullptr || std::strlen(text) >= sizeof range->text) return 0;
    // Work goes into a local copy that reaches *range only once everything has passed, so a
    // half-parsed range is never left behind.
    threshold_range r;
    std::memset(&r, 0, sizeof r);
    const char *p = text;
    if (*p == '@') {
        r.inside = 1;
        ++p;
    }
    char bounds[sizeof r.text];
    copy_text(bounds, sizeof bounds, p, std::strlen(p));
    char *colon = std::strchr(bounds, ':');
    const char *end_text = bounds;
    // start is already 0 from the memset, so a plain "10" becomes 0 to 10.
    r.has_start = 1;
    if (colon) {
        *colon = '\0';
        end_text = colon + 1;
        if (std::strcmp(bounds, "~") == 0)
            r.has_start = 0;
        else if (!parse_bound(bounds, &r.start))
            return 0;
    }
    // "10:" has no upper bound; a plain "10" must have one.
    if (colon && end_text[0] == '\0') {
        r.has_end = 0;
    } else {
        if (!parse_bound(end_text, &r.end)) return 0;
        r.has_end = 1;
    }
    // This also refuses a plain negative number: "-5" would mean 0 to -5.
    if (r.has_start && r.has_end && r.start > r.end) return 0;
    r.set = 1;
    // The operator's spelling is kept, "@" included, because format_report prints it unchanged in
    // the perf data.
    copy_text(r.text, sizeof r.text, text, std::strlen(text));
    *range = r;
    return 1;
}

// Both bounds belong to the range: with 10:20 the values 10 and 20 raise no alert and 20.1 does;
// with @10:20 it is the reverse. An unset range never alerts.
int range_alerts(const threshold_range &range, double value) {
    if (!range.set) return 0;
    int below = range.has_start && value < range.start;
    int above = range.has_end && value > range.end;
    int outside = below || above;
    return range.inside ? !outside : outside;
}

int parse_port_list(const char *text, plugin_options *options, char *err, size_t err_cap) {
    // The list replaces the defaults instead of adding to them, and a later -P replaces an earlier
    // one. After a failure the entries parsed so far remain, so options must not be used then.
    options->port_count = 0;
    const char *p = text;
    for (;;) {
        const char *comma = std::strchr(p, ',');
        size_t length = comma ? static_cast<size_t>(comma - p) : std::strlen(p);
        char item[32];
        // An empty item is an error, which covers an empty list, a doubled comma and a trailing
        // one. An item must also fit the 31 characters that the buffer holds.
        if (length == 0 || length >= sizeof item) {
            std::snprintf(err, err_cap, "bad port list (names: http, pop3, smtp, modem)");
            return 0;
        }
        copy_text(item, sizeof item, p, length);
        char *colon = std::strchr(item, ':');
        // Cutting at the colon leaves the bare name in item for the lookup and messages, while
        // colon + 1 still points at the port text.
        if (colon) *colon = '\0';
        const port_name *found = nullptr;
        for (const port_name &known : known_ports)
            if (std::strcmp(known.name, item) == 0) found = &known;
        if (!found) {
            std::snprintf(err, err_cap, "unknown port name '%s' (names: http, pop3, smtp, modem)",
                          item);
            return 0;
        }
        for (int i = 0; i < options->port_count; ++i) {
            // Refusing repeats also bounds the array: port_count can't exceed the number of known
            // ports, which the defaults fill as well.
            if (options->ports[i].kind == found->kind) {
                std::snprintf(err, err_cap, "port '%s' named twice", item);
                return 0;
            }
        }
        int port = found->port;
        // Without a colon the known port stands. "http:" and "http:80:81" both fail, since
        // read_int wants a whole number after the first colon.
        if (colon && !read_int(colon + 1, 1, 65535, &port)) {
            std::snprintf(err, err_cap, "bad port number for '%s'", item);
            return 0;
        }
        options->ports[options->port_count++] = check_target{found->kind, port};
        if (!comma) break;
        p = comma + 1;
    }
    return 1;
}

int parse_plugin_args(int argc, const char *const *argv, plugin_options *options, char *err,
                      size_t err_cap) {
    std::memset(options, 0, sizeof *options);
    options->timeout_s = default_timeout_s;
    for (const port_name &known : known_ports)
        options->ports[options->port_count++] = check_target{known.kind, known.port};
    if (err_cap > 0) err[0] = '\0';

    for (int i = 1; i < argc; ++i) {
        const char *value = nullptr;
        const option_row *row = match_option(argv[i], &value);
        if (!row) {
            std::snprintf(err, err_cap, "unknown argument '%.64s'", argv[i]);
            return 0;
        }
        if (!row->takes_value) {
            if (value) {
                std::snprintf(err, err_cap, "--%s takes no value", row->long_name);
                return 0;
            }
            if (row->short_name == 'v') options->verbose++;
            if (row->short_name == 'h') options->show_help = 1;
            if (row->short_name == 'V') options->show_version = 1;
            continue;
        }
        if (!value) {
            if (i + 1 >= argc) {
                std::snprintf(err, err_cap, "-%c needs a value", row->short_name);
                return 0;
            }
            value = argv[++i];
        }
        if (!apply_option(row->short_name, value, options, err, err_cap)) return 0;
    }
    if (options->show_help || options->show_version) return 1;
    if (options->host[0] == '\0') {
        std::snprintf(err, err_cap, "-H HOST is required");
        return 0;
    }
    // Plain upper bounds in the wrong order would never show WARNING; other ranges may
    // overlap as the operator likes.
    if (is_upper_bound_only(options->warn) && is_upper_bound_only(options->crit) &&
        options->warn.end > options->crit.end) {
        std::snprintf(err, err_cap, "the warning threshold is above the critical one");
        return 0;
    }
    check_result login{};
    login.target.kind = CHECK_LOGIN;
    const threshold_range &login_warn = warning_range(login, *options);
    const threshold_range &login_crit = critical_range(login, *options);
    if (is_upper_bound_only(login_warn) && is_upper_bound_only(login_crit) &&
        login_warn.end > login_crit.end) {
        std::snprintf(err, err_cap, "the sign-in's warning threshold is above its critical one");
        return 0;
    }
    return 1;
}

// Splits the first line at its first colon, so a password may contain colons: "ab:c:d" has length
// 6 and gives ID "ab" and password "c:d". text needs no terminator, as length bounds all the
// scanning.
int parse_member_file(const char *text, size_t length, member_login *member, char *err,
                      size_t err_cap) {
    std::memset(member, 0, sizeof *member);
    size_t line = 0;
    while (line < length && text[line] != '\n' && text[line] != '\0') ++line;
    // Drops the carriage return of a CRLF line end, which would otherwise become part of the
    // password.
    if (line > 0 && text[line - 1] == '\r') --line;
    const char *colon = static_cast<const char *>(std::memchr(text, ':', line));
    // The last two tests refuse an empty ID and an empty password; an empty first line fails
    // because memchr finds no colon in zero bytes.
    if (!colon || colon == text || colon == text + line - 1) {
        std::snprintf(err, err_cap, "member file: the first line must be ID:PASSWORD");
        return 0;
    }
    size_t id_length = static_cast<size_t>(colon - text);
    size_t password_length = line - id_length - 1;
    // Overlong parts are refused, not cut, since a shortened ID or password would turn into a
    // misleading sign-in failure.
    if (id_length >= sizeof member->member_id || password_length >= sizeof member->password) {
        std::snprintf(err, err_cap, "member file: member ID or password too long");
        return 0;
    }
    copy_text(member->member_id, sizeof member->member_id, text, id_length);
    copy_text(member->password, sizeof member->password, colon + 1, password_length);
    return 1;
}

const char *check_label(check_kind kind) {
    switch (kind) {
    case CHECK_HTTP: return "http";
    case CHECK_POP3: return "pop3";
    case CHECK_SMTP: return "smtp";
    case CHECK_MODEM: return "modem";
    case CHECK_LOGIN: return "login";
    }
    // Reached only by a value outside the enumerators, so the result is printable in any case.
    return "?";
}

const char *state_name(plugin_state state) {
    switch (state) {
    case STATE_OK: return "OK";
    case STATE_WARNING: return "WARNING";
    case STATE_CRITICAL: return "CRITICAL";
    case STATE_UNKNOWN: return "UNKNOWN";
    }
    return "UNKNOWN";
}

const threshold_range &warning_range(const check_result &result, const plugin_options &options) {
    bool own = result.target.kind == CHECK_LOGIN && options.login_warn.set;
    return own ? options.login_warn : options.warn;
}

const threshold_range &critical_range(const check_result &result, const plugin_options &options) {
    bool own = result.target.kind == CHECK_LOGIN && options.login_crit.set;
    return own ? options.login_crit : options.crit;
}

plugin_state check_state(const check_result &result, const plugin_options &options) {
    if (!result.answered) return STATE_CRITICAL;
    if (range_alerts(critical_range(result, options), result.seconds)) return STATE_CRITICAL;
    if (range_alerts(warning_range(result, options), result.seconds)) return STATE_WARNING;
    return STATE_OK;
}

// Each replaced byte becomes one space, so the length stays the same; a multi-byte UTF-8 character
// turns into several spaces.
std::string peer_text(const char *text) {
    // The monitoring core reads '|' as the start of perf data, and a line end as a new line.
    std::string out;
    for (const char *c = text; *c; ++c) {
        unsigned char byte = static_cast<unsigned char>(*c);
        out += (byte == '|' || byte < 0x20 || byte > 0x7e) ? ' ' : *c;
    }
    return out;
}

std::string format_report(const plugin_options &options, const check_result *results, int count,
                          plugin_state *state) {
    plugin_state worst = STATE_OK;
    std::string summary;
    std::string perf;
    for (int i = 0; i < count; ++i) {
        const check_result &r = results[i];
        plugin_state s = check_state(r, options);
        if (s > worst) worst = s;
        const char *label = check_label(r.target.kind);
        if (i > 0) summary += ", ";
        summary += label;
        if (r.target.port > 0) {
            summary += ":";
            summary += std::to_string(r.target.port);
        }
        summary += " ";
        summary += state_name(s);
        if (r.answered) append_format(summary, " %.3fs", r.seconds);
        // The detail comes from the peer: keep the line one line and free of the perf separator.
        if (r.detail[0] != '\0' && (!r.answered || s != STATE_OK)) {
            summary += " (";
            summary += peer_text(r.detail);
            summary += ")";
        }
        if (!r.answered) continue;
        if (!perf.empty()) perf += " ";
        perf += label;
        append_format(perf, "=%.6fs;", r.seconds);
        perf += warning_range(r, options).text;
        perf += ";";
        perf += critical_range(r, options).text;
        append_format(perf, ";%.6f", 0.0);
        append_format(perf, ";%.6f", static_cast<double>(options.timeout_s));
    }
    if (count == 0) {
        worst = STATE_UNKNOWN;
        summary = "nothing to check";
    }
    *state = worst;
    std::string line = "BREVANE ";
    line += state_name(worst);
    line += " - ";
    line += summary;
    if (!perf.empty()) {
        line += " | ";
        line += perf;
    }
    line += "\n";
    return line;
}
