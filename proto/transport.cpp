// HTTP/1.0 transport: one fresh connection per request, the reply read until it is complete.
#include "transport.h"

#include <cstdlib>
#include <cstring>

#include "bvproto.h"
#include "text.h"

// Builds a request head, sends it and the body over a new socket, gathers the reply in one heap
// buffer and splits it into status and body. bv_http_request drives the steps and passes one
// exchange_clock through the connect, the sends and the receives, so they share a single time
// budget. clock_start has to run first, because the waits are measured from its start_ms. Parsing
// starts only once the socket is closed and the buffer terminated.
#define BV_HEAD_WITH_TOKEN                                                                  \
    "%s %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Brevane-Win32/4.0\r\nAuthorization: Bearer " \
    "%s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
// Lacks the Authorization line and so takes one argument fewer; the arguments in http_format_head
// must keep the order of these formats.
#define BV_HEAD_WITHOUT_TOKEN                                                       \
    "%s %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Brevane-Win32/4.0\r\nContent-Type: " \
    "application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"

namespace {

bool has_control_byte(const char *text) {
    if (text == nullptr) return false;
    // Read as unsigned: where char is signed, bytes from 0x80 up would be negative, compare below
    // 0x20 and be refused.
    for (const unsigned char *p = reinterpret_cast<const unsigned char *>(text); *p != '\0'; ++p)
        if (*p < 0x20 || *p == 0x7F) return true;
    return false;
}

char lower(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

}  // namespace

void clock_start(exchange_clock *clock, int timeout_ms) {
    clock->start_ms = net_now_ms();
    clock->timeout_ms = timeout_ms;
    clock->applied_ms = 0;
}

int clock_wait_ms(const exchange_clock *clock) {
    // With a time-out of 6000, 3000 ms after the start leaves 9000, so the wait is the full 6000;
    // after 7000 ms it is 5000, and from 12000 ms on it is 0.
    long long left =
        2LL * clock->timeout_ms - static_cast<long long>(net_now_ms() - clock->start_ms);
    if (left <= 0) return 0;
    return left < clock->timeout_ms ? static_cast<int>(left) : clock->timeout_ms;
}

bool clock_arm(net_socket s, exchange_clock *clock) {
    int wait = clock_wait_ms(clock);
    if (wait <= 0) return false;
    if (wait != clock->applied_ms) {
        net_set_timeouts(s, wait);
        clock->applied_ms = wait;
    }
    return true;
}

int send_all(net_socket s, const char *data, int length, exchange_clock *clock) {
    int sent = 0;
    while (sent < length) {
        if (!clock_arm(s, clock)) return 0;
        int n = net_send(s, data + sent, length - sent);
        // An interrupted call goes back through clock_arm, so repeated signals cannot stretch the
        // exchange past its end.
        if (n == NET_INTERRUPTED) continue;
        if (n <= 0) return 0;
        sent += n;
    }
    return 1;
}

int recv_some(net_socket s, char *buffer, int length, exchange_clock *clock) {
    for (;;) {
        if (!clock_arm(s, clock)) return -1;
        int n = net_recv(s, buffer, length);
        if (n != NET_INTERRUPTED) return n < 0 ? -1 : n;
    }
}

int http_head_end(const char *data, int length) {
    // The bound keeps data[i + 3] inside length; fewer than four bytes never match.
    for (int i = 0; i + 3 < length; ++i)
        if (data[i] == '\r' && data[i + 1] == '\n' && data[i + 2] == '\r' && data[i + 3] == '\n')
            return i + 4;
    return -1;
}

long long http_content_length(const char *data, int head_end) {
    static const char name[] = "content-length:";
    const int name_length = sizeof name - 1;
    // Header lines only: the status line comes first and is skipped.
    int line = 0;
    while (line < head_end && data[line] != '\n') ++line;
    // Steps over the newline first. The bound keeps the name comparison inside the head, and the
    // first matching header decides.
    for (++line; line + name_length < head_end;) {
        int i = 0;
        while (i < name_length && lower(data[line + i]) == name[i]) ++i;
        if (i == name_length) {
            int p = line + name_length;
            while (p < head_end && (data[p] == ' ' || data[p] == '\t')) ++p;
            // Stays -1 when no digit follows, which callers read as no declared length. For "42"
            // it goes from -1 to 4 to 42.
            long long value = -1;
            // Bounded well past any reply we hold, so the sum cannot overflow.
            while (p < head_end && data[p] >= '0' && data[p] <= '9' && value < 1000000000LL) {
                value = (value < 0 ? 0 : value * 10) + (data[p] - '0');
                ++p;
            }
            return value;
        }
        while (line < head_end && data[line] != '\n') ++line;
        ++line;
    }
    return -1;
}

int http_format_head(char *head, const char *method, const char *path, const char *host,
                     const char *token, int body_length) {
    // A null token passes this check and later selects the head without authorization.
    if (has_control_byte(method) || has_control_byte(path) || has_control_byte(host) ||
        has_control_byte(token)) {
        head[0] = '\0';
        return -1;
    }
    // An IPv6 address names its host in brackets, as in a URL.
    char bracketed[BV_HEAD_CAPACITY];
    // A host that already starts with a bracket is left alone; a name or IPv4 address has no colon
    // and is used as it is.
    if (host != nullptr && host[0] != '[' && strchr(host, ':') != nullptr) {
        format_cut(bracketed, sizeof bracketed, "[%s]", host);
        host = bracketed;
    }
    if (token != nullptr && token[0] != '\0')
        return format_cut(head, BV_HEAD_CAPACITY, BV_HEAD_WITH_TOKEN, method, path, host, token,
                          body_length);
    return format_cut(head, BV_HEAD_CAPACITY, BV_HEAD_WITHOUT_TOKEN, method, path, host,
                      body_length);
}

int http_parse_reply(const char *text, int *status_out, char *reply, int reply_cap) {
    int status = 0;
    if (strncmp(text, "HTTP/", 5) == 0) {
        const char *space = strchr(text, ' ');
        if (space != nullptr) {
            const char *p = space + 1;
            // read_decimal accepts only an optional minus before the digits, so blanks and a plus
            // sign are skipped here. "HTTP/1.0 200 OK" gives 200.
            while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')
                ++p;
            if (*p == '+') ++p;
            status = read_decimal(p, nullptr);
        }
    }
    if (status_out != nullptr) *status_out = status;
    // The body is copied even when no status was found. Both searches stop at the first NUL, so a
    // body holding one is kept only up to there.
    const char *separator = strstr(text, "\r\n\r\n");
    if (separator != nullptr && reply != nullptr && reply_cap > 0)
        copy_cut(reply, reply_cap, separator + 4);
    return status > 0 ? 1 : 0;
}

extern "C" BVPROTO_API int BVCALL bv_http_request(const char *host, int port, const char *method,
                                                  const char *path, const char *token,
                                                  const char *body, int *status, char *reply,
                                                  int reply_cap) {
    // Cleared before anything can fail, so every early return leaves status 0 and an empty reply.
    if (status != nullptr) *status = 0;
    clear_text(reply, reply_cap);

    char head[BV_HEAD_CAPACITY];
    int body_length = text_length(body);
    int head_length = http_format_head(head, method, path, host, token, body_length);
    if (head_length < 0) return 0;

    exchange_clock clock;
    // Started before the connect so that the time spent connecting counts too.
    clock_start(&clock, BV_HTTP_TIMEOUT_MS);
    net_socket s = tcp_connect(host, port, &clock);
    if (s == NET_INVALID) return 0;

    if (!send_all(s, head, head_length, &clock) ||
        (body_length > 0 && !send_all(s, body, body_length, &clock))) {
        net_close(s);
        return 0;
    }

    char *buffer = static_cast<char *>(malloc(BV_REPLY_CAPACITY));
    if (buffer == nullptr) {
        net_close(s);
        return 0;
    }
    int position = 0;
    int head_end = -1;
    long long complete_at = -1;  // the reply's full length once its head declares one
    // Keeps one byte free for the terminator written after the loop.
    while (position + 1 < BV_REPLY_CAPACITY) {
        int n = recv_some(s, buffer + position, BV_REPLY_CAPACITY - 1 - position, &clock);
        if (n <= 0) break;  // closed, error, time-out or the end of the exchange
        // The separator may straddle two pieces: look again from just before this one.
        int from = position > 3 ? position - 3 : 0;
        position += n;
        if (head_end < 0) {
            int end = http_head_end(buffer + from, position - from);
            if (end >= 0) {
                // The search began at from, so its result is shifted back to an offset in the
                // whole buffer.
                head_end = from + end;
                long long length = http_content_length(buffer, head_end);
                if (length >= 0) complete_at = head_end + length;
            }
        }
        // Ends the wait without needing the peer to close. With no declared length, reading goes
        // on until recv_some returns 0 or less or the buffer is full.
        if (complete_at >= 0 && position >= complete_at) break;
    }
    buffer[position] = '\0';
    net_close(s);

    // A reply that declared its length and ended short of it was cut off, not finished; a full
    // buffer is not a cut (its first 32767 bytes are all that is ever kept).
    bool cut_short = complete_at > position && position + 1 < BV_REPLY_CAPACITY;
    int result = 0;
    if (!cut_short) result = http_parse_reply(buffer, status, reply, reply_cap);
    free(buffer);
    return result;
}
