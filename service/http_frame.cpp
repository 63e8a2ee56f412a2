// HTTP/1.0 request framing: request line, headers, announced body length, bearer token.
#include "http_frame.h"

#include <cstring>

namespace {

// Turns raw request bytes into an http_request, and offers two helpers that read values out of its
// text. http_frame splits the head into lines, hands the first to parse_request_line and the later
// ones to parse_header, which passes on the two headers whose values are kept. Inside the parsers,
// "more" means "no objection, carry on"; any other state ends the framing at once, with the reason
// left in why. No state survives between calls, so the caller passes all bytes from the start each
// time.
bool is_tchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also matches the terminating zero of its list, so a NUL byte has to be ruled out
    // first.
    return c != 0 && std::strchr("!#$%&'*+-.^_`|~", c) != nullptr;
}

bool is_token68(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return c != 0 && std::strchr("-._~+/=", c) != nullptr;
}

// Only text is folded to lower case, so lower must be given in lower case already. Lengths are
// compared first because text is a slice of the request with no terminator.
bool same_name(const char *text, size_t length, const char *lower) {
    size_t n = std::strlen(lower);
    if (n != length) return false;
    for (size_t i = 0; i < n; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != lower[i]) return false;
    }
    return true;
}

// Cuts what does not fit and always terminates. Capacity must be at least 1, since capacity - 1
// would wrap at zero.
void copy_span(char *out, size_t capacity, const char *text, size_t length) {
    if (length >= capacity) length = capacity - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

frame_state refuse(http_request *r, frame_state state, const char *why) {
    r->why = why;
    return state;
}

frame_state parse_request_line(const char *line, size_t length, http_request *r) {
    size_t i = 0;
    while (i < length && line[i] >= 'A' && line[i] <= 'Z') ++i;
    // A method as long as its field is refused rather than cut, since the terminator needs the
    // last byte.
    if (i == 0 || i >= sizeof r->method || i >= length || line[i] != ' ')
        return refuse(r, frame_state::bad, "malformed request line");
    copy_span(r->method, sizeof r->method, line, i);
    size_t start = ++i;
    while (i < length && line[i] > 0x20 && line[i] < 0x7f) ++i;
    size_t target_length = i - start;
    if (target_length == 0 || line[start] != '/' || i >= length || line[i] != ' ')
        return refuse(r, frame_state::bad, "malformed request target");
    if (target_length >= FRAME_TARGET_MAX)
        return refuse(r, frame_state::bad, "request target too long");
    copy_span(r->target, sizeof r->target, line + start, target_length);
    const char *version = line + i + 1;
    size_t version_length = length - i - 1;
    if (version_length != 8 ||
        (std::memcmp(version, "HTTP/1.0", 8) != 0 && std::memcmp(version, "HTTP/1.1", 8) != 0))
        return refuse(r, frame_state::bad, "unsupported protocol version");
    // Splits at the first question mark: "/a?x=1" gives path "/a" and query "x=1", while target
    // keeps the whole. Without one, query stays empty from the reset in http_frame.
    const char *question = std::strchr(r->target, '?');
    size_t path_length = question ? static_cast<size_t>(question - r->target) : target_length;
    copy_span(r->path, sizeof r->path, r->target, path_length);
    if (question) copy_span(r->query, sizeof r->query, question + 1, std::strlen(question + 1));
    return frame_state::more;
}

frame_state parse_content_length(const char *value, size_t length, http_request *r, bool *seen) {
    if (length == 0) return refuse(r, frame_state::bad, "malformed Content-Length");
    size_t number = 0;
    for (size_t i = 0; i < length; ++i) {
        if (value[i] < '0' || value[i] > '9')
            return refuse(r, frame_state::bad, "malformed Content-Length");
        number = number * 10 + static_cast<size_t>(value[i] - '0');
        // Tested after every digit, so number stops growing just past the limit and cannot
        // overflow however many digits are sent.
        if (number > FRAME_BODY_MAX)
            return refuse(r, frame_state::too_large, "request body over 64 KiB");
    }
    // A repeated header passes if it names the same number. The seen flag is needed because a
    // length of 0 looks the same as none: "0" followed by "5" must conflict.
    if (*seen && number != r->content_length)
        return refuse(r, frame_state::bad, "conflicting Content-Length");
    *seen = true;
    r->content_length = number;
    return frame_state::more;
}

void parse_authorization(const char *value, size_t length, http_request *r) {
    if (r->has_authorization) {  // two credentials: trust neither
        r->bearer[0] = '\0';
        return;
    }
    // Set before the value is checked, so a malformed first credential still makes a second one
    // count as a duplicate.
    r->has_authorization = true;
    // Eight is the shortest usable value: six letters, a space and one token character. A value
    // that fails here or below leaves bearer empty but does not refuse the request.
    if (length < 8 || !same_name(value, 6, "bearer") || value[6] != ' ') return;
    size_t start = 7;
    while (start < length && value[start] == ' ') ++start;
    size_t token_length = length - start;
    if (token_length == 0 || token_length >= FRAME_TOKEN_MAX) return;
    for (size_t i = start; i < length; ++i)
        if (!is_token68(static_cast<unsigned char>(value[i]))) return;
    copy_span(r->bearer, sizeof r->bearer, value + start, token_length);
}

frame_state parse_header(const char *line, size_t length, http_request *r, bool *seen_length) {
    size_t i = 0;
    while (i < length && is_tchar(static_cast<unsigned char>(line[i]))) ++i;
    if (i == 0 || i >= length || line[i] != ':')
        return refuse(r, frame_state::bad, "malformed header line");
    // Keeps the name's length and steps past the colon in one go.
    size_t name_length = i++;
    for (size_t k = i; k < length; ++k) {
        unsigned char c = static_cast<unsigned char>(line[k]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            return refuse(r, frame_state::bad, "control character in header");
    }
    while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
    size_t end = length;
    while (end > i && (line[end - 1] == ' ' || line[end - 1] == '\t')) --end;
    const char *value = line + i;
    size_t value_length = end - i;
    if (same_name(line, name_length, "content-length"))
        return parse_content_length(value, value_length, r, seen_length);
    // The body is measured by Content-Length alone, so a coded body would have no known end here.
    if (same_name(line, name_length, "transfer-encoding"))
        return refuse(r, frame_state::bad, "transfer codings are not accepted");
    if (same_name(line, name_length, "authorization")) parse_authorization(value, value_length, r);
    return frame_state::more;
}

}  // namespace

frame_state http_frame(const char *data, size_t length, http_request *r) {
    std::memset(r, 0, sizeof *r);
    r->why = "";
    // Line ends are sought only within the first FRAME_HEAD_MAX bytes, so body bytes beyond them
    // never count as head.
    size_t limit = length < FRAME_HEAD_MAX ? length : FRAME_HEAD_MAX;
    size_t pos = 0;
    int lines = 0;
    bool seen_length = false;
    for (;;) {
        const void *found = pos < limit ? std::memchr(data + pos, '\n', limit - pos) : nullptr;
        if (!found) {
            if (length >= FRAME_HEAD_MAX)
                return refuse(r, frame_state::head_too_large, "request head too long");
            return frame_state::more;
        }
        size_t end = static_cast<size_t>(static_cast<const char *>(found) - data);
        const char *line = data + pos;
        size_t line_length = end - pos;
        // Lines may end in CRLF or a bare LF. Just one CR is removed; another left in the line is
        // refused below, as is a NUL, which would cut short the copied strings.
        if (line_length > 0 && line[line_length - 1] == '\r') --line_length;
        pos = end + 1;
        if (std::memchr(line, '\r', line_length) || std::memchr(line, '\0', line_length))
            return refuse(r, frame_state::bad, "stray control character");
        frame_state state;
        if (lines == 0) {
            state = parse_request_line(line, line_length, r);
        } else if (line_length == 0) {
            // Leaves the for loop: the blank line ends the head. A blank first line never gets
            // here, since parse_request_line refuses it.
            break;
        } else if (line[0] == ' ' || line[0] == '\t') {
            return refuse(r, frame_state::bad, "folded header line");
        } else {
            state = parse_header(line, line_length, r, &seen_length);
        }
        if (state != frame_state::more) return state;
        if (++lines > FRAME_HEADERS_MAX)
            return refuse(r, frame_state::bad, "too many header lines");
    }
    r->head_length = pos;
    // pos never exceeds length, so the subtraction cannot wrap. With a 100-byte head and a 20-byte
    // body, 110 bytes give 10 < 20 and more is asked for; 120 are enough.
    if (length - pos < r->content_length) return frame_state::more;
    return frame_state::done;
}

// Finds the first pair with this exact name and copies its value undecoded, cut to capacity.
// "id=7&id=9" gives "7"; "id=" is found with an empty value, while a bare "id" is not found. A
// null query holds nothing.
bool query_param(const char *query, const char *name, char *out, size_t capacity) {
    if (capacity > 0) out[0] = '\0';
    size_t name_length = std::strlen(name);
    const char *p = query;
    while (p && *p) {
        const char *amp = std::strchr(p, '&');
        size_t pair_length = amp ? static_cast<size_t>(amp - p) : std::strlen(p);
        // The length test comes first, so the byte at name_length still lies inside this pair.
        if (pair_length > name_length && p[name_length] == '=' &&
            std::memcmp(p, name, name_length) == 0) {
            if (capacity > 0)
                copy_span(out, capacity, p + name_length + 1, pair_length - name_length - 1);
            return true;
        }
        p = amp ? amp + 1 : nullptr;
    }
    return false;
}

// Zero stands for "no valid id", whether text is empty, has a non-digit, exceeds the int range or
// is "0" itself. Ten digits at most keep value well inside long long, so 2147483648 is computed
// exactly and then refused.
int read_positive_id(const char *text) {
    long long value = 0;
    size_t i = 0;
    for (; text[i]; ++i) {
        if (text[i] < '0' || text[i] > '9' || i >= 10) return 0;
        value = value * 10 + (text[i] - '0');
    }
    if (i == 0 || value > 2147483647LL) return 0;
    return static_cast<int>(value);
}
