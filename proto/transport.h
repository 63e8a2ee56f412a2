// HTTP/1.0 transport over the socket seam: connect, send, and the reply parse.
#ifndef BV_TRANSPORT_H
#define BV_TRANSPORT_H

#include "net.h"

#define BV_HTTP_TIMEOUT_MS 6000
#define BV_PROBE_TIMEOUT_MS 5000
#define BV_HEAD_CAPACITY 4096
#define BV_REPLY_CAPACITY 32768

// Opens a TCP connection whose sends and receives time out after timeout_ms; NET_INVALID on any
// failure, with nothing left open.
net_socket tcp_connect(const char *host, int port, int timeout_ms);

// Sends length bytes; 1 when all were sent (or length is 0 or less), 0 when a send failed.
int send_all(net_socket s, const char *data, int length);

// Takes the status and body out of a received reply text (NUL-terminated). Writes the status
// into *status (when present) and the body, cut to reply_cap - 1, into reply (when present and
// reply_cap > 0). Returns 1 when the status is above 0.
int http_parse_reply(const char *text, int *status, char *reply, int reply_cap);

// Formats the request head into head (capacity BV_HEAD_CAPACITY); returns its length.
int http_format_head(char *head, const char *method, const char *path, const char *host,
                     const char *token, int body_length);

#endif
