// HTTP/1.0 transport: one fresh connection per request, the reply read until the service closes.
#include "transport.h"

#include <cstdlib>
#include <cstring>

#include "bvproto.h"
#include "text.h"

#define BV_HEAD_WITH_TOKEN                                                                  \
    "%s %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Brevane-Win32/4.0\r\nAuthorization: Bearer " \
    "%s\r\nContent-Type: application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"
#define BV_HEAD_WITHOUT_TOKEN                                                       \
    "%s %s HTTP/1.0\r\nHost: %s\r\nUser-Agent: Brevane-Win32/4.0\r\nContent-Type: " \
    "application/json\r\nContent-Length: %d\r\nConnection: close\r\n\r\n"

net_socket tcp_connect(const char *host, int port, int timeout_ms) {
    uint32_t address = 0;
    if (host == nullptr || !net_resolve_ipv4(host, &address)) return NET_INVALID;
    net_socket s = net_open_tcp();
    if (s == NET_INVALID) return NET_INVALID;
    net_set_timeouts(s, timeout_ms);
    if (!net_connect_ipv4(s, address, static_cast<uint16_t>(port & 0xFFFF))) {
        net_close(s);
        return NET_INVALID;
    }
    return s;
}

int send_all(net_socket s, const char *data, int length) {
    int sent = 0;
    while (sent < length) {
        int n = net_send(s, data + sent, length - sent);
        if (n <= 0) return 0;
        sent += n;
    }
    return 1;
}

int http_format_head(char *head, const char *method, const char *path, const char *host,
                     const char *token, int body_length) {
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
            while (*p == ' ' || *p == '\t' || *p == '\r' || *p == '\n' || *p == '\v' || *p == '\f')
                ++p;
            if (*p == '+') ++p;
            status = read_decimal(p, nullptr);
        }
    }
    if (status_out != nullptr) *status_out = status;
    const char *separator = strstr(text, "\r\n\r\n");
    if (separator != nullptr && reply != nullptr && reply_cap > 0)
        copy_cut(reply, reply_cap, separator + 4);
    return status > 0 ? 1 : 0;
}

extern "C" BVPROTO_API int BVCALL bv_http_request(const char *host, int port, const char *method,
                                                  const char *path, const char *token,
                                                  const char *body, int *status, char *reply,
                                                  int reply_cap) {
    if (status != nullptr) *status = 0;
    clear_text(reply, reply_cap);

    net_socket s = tcp_connect(host, port, BV_HTTP_TIMEOUT_MS);
    if (s == NET_INVALID) return 0;

    int body_length = text_length(body);
    char head[BV_HEAD_CAPACITY];
    int head_length = http_format_head(head, method, path, host, token, body_length);
    if (!send_all(s, head, head_length) || (body_length > 0 && !send_all(s, body, body_length))) {
        net_close(s);
        return 0;
    }

    char *buffer = static_cast<char *>(malloc(BV_REPLY_CAPACITY));
    if (buffer == nullptr) {
        net_close(s);
        return 0;
    }
    int position = 0;
    while (position + 1 < BV_REPLY_CAPACITY) {
        int n = net_recv(s, buffer + position, BV_REPLY_CAPACITY - 1 - position);
        if (n <= 0) break;  // closed, error or time-out: what arrived so far is the reply
        position += n;
    }
    buffer[position] = '\0';
    net_close(s);

    int result = http_parse_reply(buffer, status, reply, reply_cap);
    free(buffer);
    return result;
}
