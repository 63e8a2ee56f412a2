// Opening a connection on Windows as the era's Winsock 1.1 does: the host's first IPv4 address.
#include "transport.h"

net_socket tcp_connect(const char *host, int port, exchange_clock *clock) {
    uint32_t address = 0;
    if (host == nullptr || !net_resolve_ipv4(host, &address)) return NET_INVALID;
    net_socket s = net_open_tcp();
    if (s == NET_INVALID) return NET_INVALID;
    clock->applied_ms = 0;  // a fresh socket has no time-outs yet
    if (!clock_arm(s, clock) ||
        !net_connect_ipv4(s, address, static_cast<uint16_t>(port & 0xFFFF), clock->applied_ms)) {
        net_close(s);
        return NET_INVALID;
    }
    return s;
}
