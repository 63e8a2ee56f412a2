// Socket seam over Windows Sockets 1.1.
#include <winsock2.h>

#include "net.h"

int net_platform_start(void) {
    WSADATA data;
    return WSAStartup(MAKEWORD(1, 1), &data) == 0 ? 1 : 0;
}

int net_platform_stop(void) {
    return WSACleanup();
}

int net_resolve_ipv4(const char *host, uint32_t *address) {
    unsigned long dotted = inet_addr(host);
    if (dotted != INADDR_NONE) {
        *address = static_cast<uint32_t>(dotted);
        return 1;
    }
    hostent *answer = gethostbyname(host);
    if (answer == nullptr || answer->h_addr_list == nullptr || answer->h_addr_list[0] == nullptr)
        return 0;
    in_addr first;
    memcpy(&first, answer->h_addr_list[0], sizeof first);
    *address = first.s_addr;
    return 1;
}

net_socket net_open_tcp(void) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s == INVALID_SOCKET ? NET_INVALID : static_cast<net_socket>(s);
}

void net_set_timeouts(net_socket s, int timeout_ms) {
    // Winsock takes the time-out as a DWORD count of milliseconds.
    DWORD ms = static_cast<DWORD>(timeout_ms);
    setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char *>(&ms),
               sizeof ms);
    setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_SNDTIMEO, reinterpret_cast<const char *>(&ms),
               sizeof ms);
}

int net_connect_ipv4(net_socket s, uint32_t address, uint16_t port, int timeout_ms) {
    SOCKET sock = static_cast<SOCKET>(s);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    // A blocking connect to a host that drops packets waits about 21 s: connect without blocking
    // and wait for the outcome ourselves.
    u_long on = 1;
    if (ioctlsocket(sock, FIONBIO, &on) != 0) return 0;
    int connected = connect(sock, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 ? 1 : 0;
    if (!connected && WSAGetLastError() == WSAEWOULDBLOCK && timeout_ms > 0) {
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(sock, &writable);
        FD_SET(sock, &failed);
        timeval tv;
        tv.tv_sec = timeout_ms / 1000;
        tv.tv_usec = (timeout_ms % 1000) * 1000;
        // Winsock reports a refused or failed connect in the except set, success as writable.
        if (select(0, nullptr, &writable, &failed, &tv) > 0 && FD_ISSET(sock, &writable) &&
            !FD_ISSET(sock, &failed))
            connected = 1;
    }
    u_long off = 0;
    if (ioctlsocket(sock, FIONBIO, &off) != 0) return 0;
    return connected;
}

int net_send(net_socket s, const char *data, int length) {
    return send(static_cast<SOCKET>(s), data, length, 0);
}

int net_recv(net_socket s, char *buffer, int length) {
    return recv(static_cast<SOCKET>(s), buffer, length, 0);
}

void net_close(net_socket s) {
    closesocket(static_cast<SOCKET>(s));
}

uint32_t net_now_ms(void) {
    // Wraps after 49.7 days; callers only subtract.
    return static_cast<uint32_t>(GetTickCount());
}
