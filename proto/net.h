// Socket seam: the few socket operations the library needs, with Winsock and BSD sockets beneath.
#ifndef BV_NET_H
#define BV_NET_H

#include <cstdint>

// A socket handle wide enough for both platforms; NET_INVALID marks "no socket".
typedef intptr_t net_socket;
const net_socket NET_INVALID = -1;

// Starts the socket layer (Winsock 1.1 on Windows). Returns 1 when it started, else 0.
int net_platform_start(void);
// Stops it; returns 0 when it stopped, -1 (SOCKET_ERROR) when it did not.
int net_platform_stop(void);

// Resolves a dotted IPv4 address without lookup, else the first IPv4 address of a name lookup.
// Writes the address in network byte order; returns 1 on success, else 0.
int net_resolve_ipv4(const char *host, uint32_t *address);

// The Linux side also speaks IPv6: a host's addresses of either family, in the resolver's
// order of preference (a dotted IPv4 or an IPv6 address, bare or in brackets, without lookup;
// else a name lookup), each tried in turn. Windows keeps the IPv4 calls above and below.
struct net_address {
    int family;
    unsigned length;
    unsigned char bytes[28];  // a sockaddr_in or sockaddr_in6
};
const int NET_MAX_ADDRESSES = 8;
// Fills at most capacity addresses of host with port; returns how many (0: none, or no host).
int net_resolve_all(const char *host, uint16_t port, net_address *addresses, int capacity);
// A blocking TCP socket of the address's family, or NET_INVALID.
net_socket net_open_tcp_for(const net_address *address);
// As net_connect_ipv4, to an address of either family.
int net_connect_address(net_socket s, const net_address *address, int timeout_ms);

// Creates a blocking IPv4 TCP socket, or NET_INVALID.
net_socket net_open_tcp(void);
// Sets SO_RCVTIMEO and then SO_SNDTIMEO to timeout_ms; results are ignored.
void net_set_timeouts(net_socket s, int timeout_ms);
// Connects to address (network byte order) and port, giving up after timeout_ms; returns 1 on
// success. The socket's time-outs must already be set to timeout_ms (net_set_timeouts); it is
// blocking afterwards.
int net_connect_ipv4(net_socket s, uint32_t address, uint16_t port, int timeout_ms);
// One send or receive; the platform's result (bytes, 0, or -1 on error or time-out), or
// NET_INTERRUPTED when a signal cut the call short before anything moved.
const int NET_INTERRUPTED = -2;
int net_send(net_socket s, const char *data, int length);
int net_recv(net_socket s, char *buffer, int length);
void net_close(net_socket s);

// A millisecond count that only moves forward, for measuring spans (it wraps; subtract).
uint32_t net_now_ms(void);

#endif
