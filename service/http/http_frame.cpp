// HTTP/1.0 request framing on Boost.Beast's parser, with the stricter refusals our clients expect.
#include "http/http_frame.h"

#include <cstring>
#include <memory_resource>
#include <string>
#include <tuple>

#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>

namespace http = boost::beast::http;

namespace {

bool is_token68(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    // strchr also finds the zero that ends its list, so without the first test a NUL would pass as
    // a token character.
    return c != 0 && std::strchr("-._~+/=", c) != nullptr;
}

// Only text is folded, so lower must already be in lower case. The folding is plain ASCII and does
// not depend on the locale; text needs no terminator.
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

// The capacity must be at least 1, or capacity - 1 wraps round. Longer text is cut silently, so
// callers that must not shorten a value check its length first.
void copy_span(char *out, size_t capacity, const char *text, size_t length) {
    if (length >= capacity) length = capacity - 1;
    std::memcpy(out, text, length);
    out[length] = '\0';
}

// Keeps the pointer, not a copy, so why must outlive the request; the callers here pass string
// literals.
frame_state refuse(http_request *r, frame_state state, const char *why) {
    r->why = why;
    return state;
}

// A Content-Length of plain digits above the body limit: refused as too large, even before the
// head is complete, so no client waits to send what we would never read.
bool announces_too_much(const char *line, size_t length) {
    const char *colon = static_cast<const char *>(std::memchr(line, ':', length));
    if (!colon || !same_name(line, static_cast<size_t>(colon - line), "content-length"))
        return false;
    size_t i = static_cast<size_t>(colon - line) + 1;
    while (i < length && (line[i] == ' ' || line[i] == '\t')) ++i;
    // Stopping at the first value above the limit also rules out overflow, as number never passes
    // 65536 * 10 + 9. "65536" passes and "65537" is refused at its last digit. Other malformed
    // values are left to the parser.
    size_t number = 0;
    for (; i < length && line[i] >= '0' && line[i] <= '9'; ++i) {
        number = number * 10 + static_cast<size_t>(line[i] - '0');
        if (number > FRAME_BODY_MAX) return true;
    }
    return false;
}

// The parser's refusals as fixed texts (the log and the reply show them).
const char *parser_why(const boost::beast::error_code &ec) {
    if (ec == http::error::bad_method) return "malformed request line";
    if (ec == http::error::bad_target) return "malformed request target";
    if (ec == http::error::bad_version) return "unsupported protocol version";
    if (ec == http::error::bad_field) return "malformed header line";
    if (ec == http::error::bad_value) return "control character in header";
    if (ec == http::error::bad_content_length) return "malformed Content-Length";
    if (ec == http::error::multiple_content_length) return "conflicting Content-Length";
    if (ec == http::error::bad_line_ending) return "stray control character";
    // Also the answer when the parser reports no error but has not finished the head.
    return "malformed request";
}

// Leaves bearer empty, as framer_feed zeroed it, unless the one header sent is a well-formed
// bearer credential.
void read_authorization(const char *value, size_t length, http_request *r) {
    if (r->has_authorization) {  // two credentials: trust neither
        r->bearer[0] = '\0';
        return;
    }
    // Set before the value is checked, so even an unusable first header counts and a second one
    // cannot supply the token.
    r->has_authorization = true;
    // "Bearer " takes 7 characters and the token at least one, hence 8. This test also makes the
    // look at value[6] valid.
    if (length < 8 || !same_name(value, 6, "bearer") || value[6] != ' ') return;
    size_t start = 7;
    while (start < length && value[start] == ' ') ++start;
    size_t token_length = length - start;
    // An over-long token is dropped whole, because copy_span would otherwise cut it to a different
    // one.
    if (token_length == 0 || token_length >= FRAME_TOKEN_MAX) return;
    for (size_t i = start; i < length; ++i)
        if (!is_token68(static_cast<unsigned char>(value[i]))) return;
    copy_span(r->bearer, sizeof r->bearer, value + start, token_length);
}

// The Cookie header, whole or not at all: a second one or an over-long one leaves it empty.
void read_cookie(const char *value, size_t length, bool seen_before, http_request *r) {
    if (seen_before || length >= FRAME_COOKIE_MAX) {
        r->cookie[0] = '\0';
        return;
    }
    copy_span(r->cookie, sizeof r->cookie, value, length);
}

// A header that says where the request came from: kept when sent once and short enough;
// otherwise it cannot be believed.
void read_once(const char *value, size_t length, char *out, size_t capacity, bool *doubtful) {
    if (out[0] || length == 0 || length >= capacity) {
        *doubtful = true;
        return;
    }
    copy_span(out, capacity, value, length);
}

// application/x-www-form-urlencoded, with or without parameters after ';'.
bool is_form_type(const char *value, size_t length) {
    const char *type = "application/x-www-form-urlencoded";
    size_t n = std::strlen(type);
    if (length < n || !same_name(value, n, type)) return false;
    // The length is compared first, so value[n] is read only when it exists. A longer type that
    // merely starts with this text is refused.
    return length == n || value[n] == ';' || value[n] == ' ';
}

// What the parser accepts but the service does not: other methods' spelling, targets that are
// not plain paths, versions other than 1.0 and 1.1, transfer codings.
template <class Fields>
frame_state check_head(const http::request<http::empty_body, Fields> &head, http_request *r) {
    boost::beast::string_view method = head.method_string();
    if (method.empty() || method.size() >= sizeof r->method)
        return refuse(r, frame_state::bad, "malformed request line");
    for (char c : method)
        if (c < 'A' || c > 'Z') return refuse(r, frame_state::bad, "malformed request line");
    copy_span(r->method, sizeof r->method, method.data(), method.size());
    boost::beast::string_view target = head.target();
    if (target.empty() || target[0] != '/')
        return refuse(r, frame_state::bad, "malformed request target");
    for (char c : target)
        if (c <= 0x20 || c >= 0x7f) return refuse(r, frame_state::bad, "malformed request target");
    if (target.size() >= FRAME_TARGET_MAX)
        return refuse(r, frame_state::bad, "request target too long");
    copy_span(r->target, sizeof r->target, target.data(), target.size());
    if (head.version() != 10 && head.version() != 11)
        return refuse(r, frame_state::bad, "unsupported protocol version");
    const char *question = std::strchr(r->target, '?');
    size_t path_length = question ? static_cast<size_t>(question - r->target) : target.size();
    copy_span(r->path, sizeof r->path, r->target, path_length);
    if (question) copy_span(r->query, sizeof r->query, question + 1, std::strlen(question + 1));
    if (head.count(http::field::transfer_encoding) > 0)
        return refuse(r, frame_state::bad, "transfer codings are not accepted");
    bool cookie_seen = false, host_doubtful = false;
    for (const auto &field : head) {
        boost::beast::string_view value = field.value();
        if (field.name() == http::field::authorization) {
            read_authorization(value.data(), value.size(), r);
        } else if (field.name() == http::field::cookie) {
            read_cookie(value.data(), value.size(), cookie_seen, r);
            cookie_seen = true;
        } else if (field.name() == http::field::content_type) {
            r->form_body = is_form_type(value.data(), value.size());
        } else if (field.name_string().size() == 17 &&
                   same_name(field.name_string().data(), 17, "x-forwarded-proto")) {
            r->forwarded_https = value.size() == 5 && same_name(value.data(), 5, "https");
        } else if (field.name() == http::field::host) {
            read_once(value.data(), value.size(), r->host, sizeof r->host, &host_doubtful);
        } else if (field.name() == http::field::origin) {
            read_once(value.data(), value.size(), r->origin, sizeof r->origin, &r->origin_doubtful);
        } else if (field.name_string().size() == 14 &&
                   same_name(field.name_string().data(), 14, "sec-fetch-site")) {
            read_once(value.data(), value.size(), r->fetch_site, sizeof r->fetch_site,
                      &r->origin_doubtful);
        }
    }
    if (host_doubtful) r->host[0] = '\0';  // none to compare an Origin with
    return frame_state::more;
}

}  // namespace

namespace {

// Where the parser keeps a head's fields: on the stack for the usual few, from the heap beyond.
const size_t FIELDS_ROOM = 2048;
using fields_allocator = std::pmr::polymorphic_allocator<char>;

// The whole head (length bytes with CRLF line ends) in Beast's parser, once, then our own checks
// on what it found.
frame_state parse_head(http_framer *f, const char *head, size_t length, http_request *r) {
    alignas(std::max_align_t) char room[FIELDS_ROOM];
    std::pmr::monotonic_buffer_resource arena(room, sizeof room);
    http::request_parser<http::empty_body, fields_allocator> parser(
        std::piecewise_construct, std::make_tuple(), std::make_tuple(fields_allocator(&arena)));
    parser.header_limit(static_cast<std::uint32_t>(2 * FRAME_HEAD_MAX));
    parser.body_limit(FRAME_BODY_MAX);
    parser.eager(false);
    boost::beast::error_code ec;
    parser.put(boost::asio::buffer(head, length), ec);
    std::string().swap(f->head);  // read: a connection holds no copy while its body comes
    if (ec == http::error::body_limit)
        return refuse(r, frame_state::too_large, "request body over 64 KiB");
    if (ec == http::error::header_limit)
        return refuse(r, frame_state::head_too_large, "request head too long");
    if (ec || !parser.is_header_done()) return refuse(r, frame_state::bad, parser_why(ec));
    frame_state state = check_head(parser.get(), r);
    if (state != frame_state::more) return state;
    r->content_length = static_cast<size_t>(parser.content_length().value_or(0));
    if (r->content_length > FRAME_BODY_MAX)
        return refuse(r, frame_state::too_large, "request body over 64 KiB");
    return frame_state::more;
}

// The lines that have ended since the last call, each once. Lines may end in LF alone (old
// clients do); the parser wants CRLF, so once one does it reads a copy of the head with its line
// endings made whole, and otherwise the bytes as they came. Folding, stray CRs and NULs are
// refused here.
frame_state scan_lines(http_framer *f, const char *data, size_t length, http_request *r) {
    size_t limit = length < FRAME_HEAD_MAX ? length : FRAME_HEAD_MAX;
    for (;;) {
        size_t pos = f->scanned;
        const void *found = pos < limit ? std::memchr(data + pos, '\n', limit - pos) : nullptr;
        if (!found) {
            if (length >= FRAME_HEAD_MAX)
                return refuse(r, frame_state::head_too_large, "request head too long");
            return frame_state::more;
        }
        size_t end = static_cast<size_t>(static_cast<const char *>(found) - data);
        const char *line = data + pos;
        size_t line_length = end - pos;
        bool crlf = line_length > 0 && line[line_length - 1] == '\r';
        if (crlf) --line_length;
        if (!crlf && !f->bare_lf) {
            f->bare_lf = true;
            f->head.assign(data, pos);  // the lines before, whole as they came
        }
        f->scanned = end + 1;
        if (std::memchr(line, '\r', line_length) || std::memchr(line, '\0', line_length))
            return refuse(r, frame_state::bad, "stray control character");
        if (f->lines > 0 && line_length == 0) break;
        if (f->lines > 0 && (line[0] == ' ' || line[0] == '\t'))
            return refuse(r, frame_state::bad, "folded header line");
        if (f->lines > 0 && announces_too_much(line, line_length))
            return refuse(r, frame_state::too_large, "request body over 64 KiB");
        if (++f->lines > FRAME_HEADERS_MAX)
            return refuse(r, frame_state::bad, "too many header lines");
        if (f->bare_lf) {
            f->head.append(line, line_length);
            f->head += "\r\n";
        }
    }
    f->head_done = true;
    r->head_length = f->scanned;
    if (!f->bare_lf) return parse_head(f, data, f->scanned, r);
    f->head += "\r\n";
    return parse_head(f, f->head.data(), f->head.size(), r);
}

}  // namespace

void framer_reset(http_framer *f) {
    f->scanned = 0;
    f->lines = 0;
    std::string().swap(f->head);
    f->bare_lf = false;
    f->head_done = false;
    f->state = frame_state::more;
}

frame_state framer_feed(http_framer *f, const char *data, size_t length, http_request *r) {
    if (f->state != frame_state::more) return f->state;
    if (!f->head_done) {
        // True until the first line has ended, so a reused request is cleared before anything is
        // filled in. The zeroing makes why null, hence the empty text after it.
        if (f->scanned == 0 && f->lines == 0) {
            std::memset(r, 0, sizeof *r);
            r->why = "";
        }
        f->state = scan_lines(f, data, length, r);
        if (f->state != frame_state::more) return f->state;
        if (!f->head_done) return f->state;
    }
    // Cannot wrap, since data still holds the whole head. With a head of 100 bytes and a body of
    // 20, the request is done from 120 bytes on; further bytes do not change that.
    if (length - r->head_length >= r->content_length) f->state = frame_state::done;
    return f->state;
}

frame_state http_frame(const char *data, size_t length, http_request *r) {
    http_framer framer;
    return framer_feed(&framer, data, length, r);
}

bool query_param(const char *query, const char *name, char *out, size_t capacity) {
    if (capacity > 0) out[0] = '\0';
    size_t name_length = std::strlen(name);
    const char *p = query;
    while (p && *p) {
        const char *amp = std::strchr(p, '&');
        size_t pair_length = amp ? static_cast<size_t>(amp - p) : std::strlen(p);
        // The name must be followed by '=', so "id" matches neither "id2=5" nor a bare "id". The
        // first match wins.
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

int read_positive_id(const char *text) {
    long long value = 0;
    size_t i = 0;
    for (; text[i]; ++i) {
        // An eleventh digit is refused before it is added, so value stays within 9999999999 and
        // cannot overflow. The int32 limit is then checked once: "2147483648" gives 0, "007" gives
        // 7.
        if (text[i] < '0' || text[i] > '9' || i >= 10) return 0;
        value = value * 10 + (text[i] - '0');
    }
    if (i == 0 || value > 2147483647LL) return 0;
    return static_cast<int>(value);
}
