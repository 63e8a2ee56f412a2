// Socket seam over BSD sockets.
#include "net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstring>

namespace {
// Mirrors Winsock: with the layer stopped, no socket can be created.
bool started = false;
}  // namespace

int net_platform_start(void) {
    started = true;
    return 1;
}

int net_platform_stop(void) {
    started = false;
    return 0;
}

int net_resolve_ipv4(const char *host, uint32_t *address) {
    // The same dotted forms as Winsock's inet_addr, with no lookup.
    in_addr_t dotted = inet_addr(host);
    if (dotted != INADDR_NONE) {
        *address = dotted;
        return 1;
    }
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *answer = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0 || answer == nullptr) return 0;
    int found = 0;
    for (addrinfo *a = answer; a != nullptr; a = a->ai_next) {
        if (a->ai_family == AF_INET && a->ai_addr != nullptr) {
            *address = reinterpret_cast<sockaddr_in *>(a->ai_addr)->sin_addr.s_addr;
            found = 1;
            break;
        }
    }
    freeaddrinfo(answer);
    return found;
}

net_socket net_open_tcp(void) {
    if (!started) return NET_INVALID;
    int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    return s < 0 ? NET_INVALID : static_cast<net_socket>(s);
}

void net_set_timeouts(net_socket s, int timeout_ms) {
    timeval tv{};
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = static_cast<suseconds_t>((timeout_ms % 1000) * 1000);
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(static_cast<int>(s), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

int net_connect_ipv4(net_socket s, uint32_t address, uint16_t port) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    return connect(static_cast<int>(s), reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 ? 1 : 0;
}

int net_send(net_socket s, const char *data, int length) {
    // A peer that has gone away must give an error, not SIGPIPE.
    return static_cast<int>(
        send(static_cast<int>(s), data, static_cast<size_t>(length), MSG_NOSIGNAL));
}

int net_recv(net_socket s, char *buffer, int length) {
    return static_cast<int>(recv(static_cast<int>(s), buffer, static_cast<size_t>(length), 0));
}

void net_close(net_socket s) {
    close(static_cast<int>(s));
}
