// Socket seam over BSD sockets.
#include "net.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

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

int net_resolve_all(const char *host, uint16_t port, net_address *addresses, int capacity) {
    if (host == nullptr || addresses == nullptr || capacity <= 0) return 0;
    // Dotted IPv4 in every form inet_addr reads, as the Windows side takes it.
    in_addr_t dotted = inet_addr(host);
    if (dotted != INADDR_NONE) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(port);
        to.sin_addr.s_addr = dotted;
        addresses[0].family = AF_INET;
        addresses[0].length = sizeof to;
        std::memcpy(addresses[0].bytes, &to, sizeof to);
        return 1;
    }
    // An IPv6 address may come in brackets, as in a URL.
    char bare[64];
    size_t length = std::strlen(host);
    if (length > 2 && host[0] == '[' && host[length - 1] == ']') {
        if (length - 2 >= sizeof bare) return 0;
        std::memcpy(bare, host + 1, length - 2);
        bare[length - 2] = '\0';
        host = bare;
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;  // no AI_ADDRCONFIG: it would drop ::1 on a loopback-only host
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_protocol = IPPROTO_TCP;
    addrinfo *answer = nullptr;
    if (getaddrinfo(host, nullptr, &hints, &answer) != 0 || answer == nullptr) return 0;
    int count = 0;
    for (addrinfo *a = answer; a != nullptr && count < capacity; a = a->ai_next) {
        if (a->ai_addr == nullptr) continue;
        net_address *out = &addresses[count];
        if (a->ai_family == AF_INET && a->ai_addrlen == sizeof(sockaddr_in)) {
            sockaddr_in to{};
            std::memcpy(&to, a->ai_addr, sizeof to);
            to.sin_port = htons(port);
            std::memcpy(out->bytes, &to, sizeof to);
            out->length = sizeof to;
        } else if (a->ai_family == AF_INET6 && a->ai_addrlen == sizeof(sockaddr_in6)) {
            sockaddr_in6 to{};
            std::memcpy(&to, a->ai_addr, sizeof to);
            to.sin6_port = htons(port);
            std::memcpy(out->bytes, &to, sizeof to);
            out->length = sizeof to;
        } else {
            continue;
        }
        out->family = a->ai_family;
        ++count;
    }
    freeaddrinfo(answer);
    return count;
}

net_socket net_open_tcp_for(const net_address *address) {
    if (!started || address == nullptr) return NET_INVALID;
    int s = socket(address->family, SOCK_STREAM, IPPROTO_TCP);
    return s < 0 ? NET_INVALID : static_cast<net_socket>(s);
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

namespace {

int connect_within(int fd, const sockaddr *to, socklen_t length, int timeout_ms) {
    // Here the send time-out already bounds a blocking connect (it then fails with EINPROGRESS).
    if (connect(fd, to, length) == 0) return 1;
    if (errno != EINTR) return 0;
    // A signal cut the wait short; the connect goes on, so wait for its outcome ourselves.
    uint32_t start = net_now_ms();
    for (;;) {
        int left = timeout_ms - static_cast<int>(net_now_ms() - start);
        if (left <= 0) return 0;
        pollfd p{fd, POLLOUT, 0};
        int ready = poll(&p, 1, left);
        if (ready < 0 && errno == EINTR) continue;
        if (ready != 1) return 0;
        int err = 0;
        socklen_t len = sizeof err;
        return getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 ? 1 : 0;
    }
}

}  // namespace

int net_connect_ipv4(net_socket s, uint32_t address, uint16_t port, int timeout_ms) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = address;
    return connect_within(static_cast<int>(s), reinterpret_cast<sockaddr *>(&to), sizeof to,
                          timeout_ms);
}

int net_connect_address(net_socket s, const net_address *address, int timeout_ms) {
    if (address == nullptr || address->length > sizeof address->bytes) return 0;
    sockaddr_storage to{};
    std::memcpy(&to, address->bytes, address->length);
    return connect_within(static_cast<int>(s), reinterpret_cast<sockaddr *>(&to),
                          static_cast<socklen_t>(address->length), timeout_ms);
}

int net_send(net_socket s, const char *data, int length) {
    // A peer that has gone away must give an error, not SIGPIPE.
    ssize_t n = send(static_cast<int>(s), data, static_cast<size_t>(length), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) return NET_INTERRUPTED;
    return n < 0 ? -1 : static_cast<int>(n);
}

int net_recv(net_socket s, char *buffer, int length) {
    ssize_t n = recv(static_cast<int>(s), buffer, static_cast<size_t>(length), 0);
    if (n < 0 && errno == EINTR) return NET_INTERRUPTED;
    return n < 0 ? -1 : static_cast<int>(n);
}

void net_close(net_socket s) {
    close(static_cast<int>(s));
}

uint32_t net_now_ms(void) {
    // The coarse clock (a few milliseconds' resolution) is plenty for time-outs of seconds and
    // costs a fraction of the precise one, read several times in every exchange.
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC_COARSE, &now);
    return static_cast<uint32_t>(static_cast<uint64_t>(now.tv_sec) * 1000u +
                                 static_cast<uint64_t>(now.tv_nsec) / 1000000u);
}
