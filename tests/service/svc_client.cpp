// Raw HTTP/1.0 and line clients for the service tests, with the Dovetrak client's flat reading.
#include "svc_client.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "contract.h"

// Reads the steady clock, so a change of system time can't disturb a measured wait; just the
// difference between two readings means anything.
long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int raw_connect(const char *address, int port, int timeout_ms) {
    return raw_connect_from(nullptr, address, port, timeout_ms);
}

// Returns a connected socket that the caller must close, or -1 on any failure, with nothing left
// open. A null source lets the system choose the local address.
int raw_connect_from(const char *source, const char *address, int port, int timeout_ms) {
    // IPv4 or IPv6, whichever the address text is.
    sockaddr_storage where{};
    socklen_t where_length = 0;
    auto *v4 = reinterpret_cast<sockaddr_in *>(&where);
    auto *v6 = reinterpret_cast<sockaddr_in6 *>(&where);
    // Both views overlay the same zeroed storage. IPv4 is tried first, and the family is set once
    // the text has parsed; text that is neither form is refused, so host names are not looked up.
    if (inet_pton(AF_INET, address, &v4->sin_addr) == 1) {
        v4->sin_family = AF_INET;
        v4->sin_port = htons(static_cast<uint16_t>(port));
        where_length = sizeof *v4;
    } else if (inet_pton(AF_INET6, address, &v6->sin6_addr) == 1) {
        v6->sin6_family = AF_INET6;
        v6->sin6_port = htons(static_cast<uint16_t>(port));
        where_length = sizeof *v6;
    } else {
        return -1;
    }
    int fd = socket(where.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 s and 500000 us. Set
    // before connect, because on Linux the send timeout bounds connecting too.
    timeval limit = {timeout_ms / 1000, (timeout_ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);
    if (source) {
        sockaddr_storage from{};
        socklen_t from_length = 0;
        auto *f4 = reinterpret_cast<sockaddr_in *>(&from);
        auto *f6 = reinterpret_cast<sockaddr_in6 *>(&from);
        // The source must be of the same family as the destination, otherwise from_length stays 0
        // and the call fails. Its port stays 0, so the system picks a free one.
        if (where.ss_family == AF_INET && inet_pton(AF_INET, source, &f4->sin_addr) == 1) {
            f4->sin_family = AF_INET;
            from_length = sizeof *f4;
        } else if (where.ss_family == AF_INET6 &&
                   inet_pton(AF_INET6, source, &f6->sin6_addr) == 1) {
            f6->sin6_family = AF_INET6;
            from_length = sizeof *f6;
        }
        if (from_length == 0 || bind(fd, reinterpret_cast<sockaddr *>(&from), from_length) != 0) {
            close(fd);
            return -1;
        }
    }
    if (connect(fd, reinterpret_cast<sockaddr *>(&where), where_length) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// send may take just part of the bytes, so this loops until all are gone. False means an error or
// a timeout, and some bytes may already have been sent.
bool send_bytes(int fd, const std::string &bytes) {
    size_t sent = 0;
    while (sent < bytes.size()) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error return; without it SIGPIPE
        // would end the test program.
        ssize_t n = send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        sent += static_cast<size_t>(n);
    }
    return true;
}

void close_socket(int fd) {
    if (fd >= 0) close(fd);
}

// Makes one read of at most 4096 bytes. A timeout, a close by the peer and an error all give an
// empty string.
std::string read_some(int fd, int timeout_ms) {
    pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, timeout_ms) <= 0) return "";
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string();
}

// Appends to *out without clearing it, and what arrived before a failure stays there. The timeout
// applies to each wait, not to the whole reply, so a slow but steady sender can take longer.
bool read_to_close(int fd, int timeout_ms, std::string *out) {
    char buffer[8192];
    for (;;) {
        pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, timeout_ms) <= 0) return false;
        ssize_t n = recv(fd, buffer, sizeof buffer, 0);
        if (n == 0) return true;
        // A reset counts as the peer having closed; other errors count as failure.
        if (n < 0) return errno == ECONNRESET;
        out->append(buffer, static_cast<size_t>(n));
    }
}

std::string raw_exchange(const char *address, int port, const std::string &bytes, int timeout_ms) {
    return raw_exchange_from(nullptr, address, port, bytes, timeout_ms);
}

std::string raw_exchange_from(const char *source, const char *address, int port,
                              const std::string &bytes, int timeout_ms) {
    int fd = raw_connect_from(source, address, port, timeout_ms);
    if (fd < 0) return "";
    std::string reply;
    // The result of the read is ignored, so a reply cut short by a timeout is returned as far as
    // it came. A failed connect or send gives an empty string.
    if (send_bytes(fd, bytes)) read_to_close(fd, timeout_ms, &reply);
    close(fd);
    return reply;
}

raw_reply parse_reply(const std::string &raw) {
    raw_reply reply;
    reply.raw = raw;
    size_t blank = raw.find("\r\n\r\n");
    // With no blank line, blank is npos and the whole text becomes the head, leaving the body
    // empty.
    reply.head = raw.substr(0, blank);
    if (blank != std::string::npos) reply.body = raw.substr(blank + 4);
    if (raw.compare(0, 5, "HTTP/") == 0) {
        size_t space = raw.find(' ');
        // The status follows the first space: "HTTP/1.0 200 OK" gives 200.
        if (space != std::string::npos) reply.status = std::atoi(raw.c_str() + space + 1);
    }
    return reply;
}

std::string client_request(const char *address, const char *method, const char *path,
                           const std::string &token, const std::string &body) {
    std::string out = std::string(method) + " " + path + " HTTP/1.0\r\nHost: " + address +
                      "\r\nUser-Agent: Brevane-Win32/4.0\r\n";
    if (!token.empty()) out += "Authorization: Bearer " + token + "\r\n";
    // The length is sent even for an empty body, as 0. Closing after the reply is what lets
    // read_to_close find its end.
    out += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
    return out;
}

raw_reply http_call(const char *address, const char *method, const char *path,
                    const std::string &token, const std::string &body, int timeout_ms) {
    return parse_reply(
        raw_exchange(address, 80, client_request(address, method, path, token, body), timeout_ms));
}

raw_reply http_call_from(const char *source, const char *address, int port, const char *method,
                         const char *path, const std::string &token, const std::string &body,
                         int timeout_ms) {
    return parse_reply(raw_exchange_from(
        source, address, port, client_request(address, method, path, token, body), timeout_ms));
}

raw_reply portal_call_from(const char *source, const char *address, const char *method,
                           const std::string &path, const std::string &cookie,
                           const std::string &form, const std::string &extra) {
    std::string bytes = std::string(method) + " " + path + " HTTP/1.0\r\nHost: " + address + "\r\n";
    if (!cookie.empty()) bytes += "Cookie: " + cookie + "\r\n";
    // extra must be whole header lines, each ending in CRLF, since the blank line follows
    // directly.
    bytes += extra;
    if (std::string(method) == "POST")
        bytes += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(form.size()) + "\r\n";
    bytes += "\r\n" + form;
    return parse_reply(raw_exchange_from(source, address, BV_HTTP_PORT, bytes, 20000));
}

std::string set_cookie(const raw_reply &reply, const std::string &name) {
    size_t at = reply.head.find("Set-Cookie: " + name + "=");
    if (at == std::string::npos) return "";
    // 13 is the length of "Set-Cookie: " plus the "=", so at now points to the value, which runs
    // up to the next ';'.
    at += 13 + name.size();
    return reply.head.substr(at, reply.head.find(';', at) - at);
}

namespace {

// Finds the first quoted key anywhere in the text, at any depth, then skips blanks and colons. For
// {"id": 42} the result is the index of the 4; it may equal the text's size when nothing follows.
size_t value_start(const std::string &text, const char *key) {
    std::string pattern = std::string("\"") + key + "\"";
    size_t at = text.find(pattern);
    if (at == std::string::npos) return at;
    at += pattern.size();
    while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == ':')) ++at;
    return at;
}

}  // namespace

// True with an empty *out means the value was an empty string; false means the key is missing or
// its value is not a string.
bool flat_string(const std::string &text, const char *key, std::string *out) {
    out->clear();
    size_t at = value_start(text, key);
    if (at == std::string::npos || at >= text.size() || text[at] != '"') return false;
    for (++at; at < text.size() && text[at] != '"'; ++at) {
        char c = text[at];
        if (c == '\\' && at + 1 < text.size()) {
            c = text[++at];
            // n, r and t become control characters; any other escaped character stands for itself,
            // so \" gives a quote without ending the string.
            c = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : c;
        }
        *out += c;
    }
    return true;
}

// A quoted number gives the fallback, as a missing key does. atoll stops at the first character
// that is not a digit, so the rest of the text does no harm.
long long flat_int(const std::string &text, const char *key, long long fallback) {
    size_t at = value_start(text, key);
    if (at == std::string::npos || at >= text.size() ||
        !(text[at] == '-' || (text[at] >= '0' && text[at] <= '9')))
        return fallback;
    return std::atoll(text.c_str() + at);
}

bool flat_ok(const std::string &text) {
    size_t at = value_start(text, "ok");
    // value_start never goes past the text's size, so compare can't throw; at the very end it
    // simply finds no match.
    return at != std::string::npos && text.compare(at, 4, "true") == 0;
}

std::vector<std::string> flat_message_objects(const std::string &text) {
    std::vector<std::string> objects;
    size_t at = text.find("\"messages\"");
    while (at != std::string::npos) {
        // An object is recognised by having "id" first, with no space after the brace, and ends at
        // the first '}'. A brace inside a string would cut it short, so the text must have such
        // braces escaped.
        size_t open = text.find("{\"id\"", at);
        if (open == std::string::npos) break;
        size_t close = text.find('}', open);
        if (close == std::string::npos) break;
        objects.push_back(text.substr(open, close - open + 1));
        at = close + 1;
    }
    return objects;
}

std::string json_quote(const std::string &text) {
    std::string out = "\"";
    for (char c : text) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (static_cast<unsigned char>(c) < 0x20) {
            char escape[8];
            std::snprintf(escape, sizeof escape, "\\u%04x",
                          static_cast<unsigned>(static_cast<unsigned char>(c)));
            out += escape;
        } else {
            out += c;
        }
    }
    return out + "\"";
}

std::string format_body(const char *format, const std::string &a, const std::string &b,
                        const std::string &c) {
    char body[1024];
    // The format must take strings only, three at most; arguments it doesn't use are ignored.
    // Results over 1023 characters are cut.
    std::snprintf(body, sizeof body, format, a.c_str(), b.c_str(), c.c_str());
    return body;
}

std::string heartbeat_body(const std::string &session_id, int rx, int tx) {
    char body[256];
    std::snprintf(body, sizeof body, BV_BODY_HEARTBEAT_FMT, session_id.c_str(), rx, tx);
    return body;
}

std::string login_body(const std::string &member, const std::string &password) {
    return format_body(BV_BODY_LOGIN_FMT, member, password);
}

// Gives an empty string when the reply holds no token, which client_request then treats as not
// signed in.
std::string token_of(const raw_reply &reply) {
    std::string token;
    flat_string(reply.body, "token", &token);
    return token;
}
