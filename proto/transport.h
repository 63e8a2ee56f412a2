// HTTP/1.0 transport over the socket seam: connect, send, and the reply parse.
#ifndef BV_TRANSPORT_H
#define BV_TRANSPORT_H

#include <cstdint>

#include "net.h"

#define BV_HTTP_TIMEOUT_MS 6000
#define BV_PROBE_TIMEOUT_MS 5000
#define BV_HEAD_CAPACITY 4096
#define BV_REPLY_CAPACITY 32768

// The clock of one exchange: each connect, send or receive waits at most timeout_ms, and the
// whole exchange, connect included, ends at most twice that after it started.
struct exchange_clock {
    uint32_t start_ms;
    int timeout_ms;
    int applied_ms;  // the time-out last set on the socket, 0 when none yet
};

void clock_start(exchange_clock *clock, int timeout_ms);
// What one wait may take now: the time-out, or less near the end; 0 once the exchange is over.
int clock_wait_ms(const exchange_clock *clock);

// Sets the socket's time-outs to what the clock allows now; false once the exchange is over.
// The socket call is made only when the bound changes (applied_ms), so most waits cost nothing
// extra; a fresh socket needs applied_ms set to 0 first.
bool clock_arm(net_socket s, exchange_clock *clock);

// Opens a TCP connection within the clock's bounds; NET_INVALID on any failure, with nothing
// left open (connect_posix.cpp: every address of the host in turn, IPv6 or IPv4;
// connect_win32.cpp: its first IPv4 address).
net_socket tcp_connect(const char *host, int port, exchange_clock *clock);

// Sends length bytes; 1 when all were sent (or length is 0 or less), 0 when a send failed or the
// clock ran out. A send cut short by a signal is resumed.
int send_all(net_socket s, const char *data, int length, exchange_clock *clock);

// One receive within the clock's bounds: the bytes received, 0 when the peer closed, -1 on an
// error, a time-out or the end of the exchange. A receive cut short by a signal is resumed.
int recv_some(net_socket s, char *buffer, int length, exchange_clock *clock);

// Where a reply's body begins when its head is complete in the first length bytes, else -1.
int http_head_end(const char *data, int length);
// The Content-Length a reply head (ending at head_end) declares, or -1 when it declares none.
long long http_content_length(const char *data, int head_end);

// Takes the status and body out of a received reply text (NUL-terminated). Writes the status
// into *status (when present) and the body, cut to reply_cap - 1, into reply (when present and
// reply_cap > 0). Returns 1 when the status is above 0.
int http_parse_reply(const char *text, int *status, char *reply, int reply_cap);

// Formats the request head into head (capacity BV_HEAD_CAPACITY); returns its length, or -1 with
// head empty when the method, path, host or token holds a control byte (it would end a head line
// early and write lines of its own).
int http_format_head(char *head, const char *method, const char *path, const char *host,
                     const char *token, int body_length);

#endif
