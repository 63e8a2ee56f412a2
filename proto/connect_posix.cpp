// Opening a connection on Linux: every address of the host in turn, IPv6 or IPv4, within one
// exchange clock, so a name with a dead first address still reaches a live second one.
#include "transport.h"

net_socket tcp_connect(const char *host, int port, exchange_clock *clock) {
    net_address addresses[NET_MAX_ADDRESSES];
    int count =
        net_resolve_all(host, static_cast<uint16_t>(port & 0xFFFF), addresses, NET_MAX_ADDRESSES);
    for (int i = 0; i < count; ++i) {
        net_socket s = net_open_tcp_for(&addresses[i]);
        if (s == NET_INVALID) continue;  // a family this host cannot open, or networking is off
        clock->applied_ms = 0;           // a fresh socket has no time-outs yet
        if (!clock_arm(s, clock)) {
            net_close(s);
            return NET_INVALID;
        }
        if (net_connect_address(s, &addresses[i], clock->applied_ms)) return s;
        net_close(s);
    }
    return NET_INVALID;
}
