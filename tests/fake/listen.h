// Listening-socket seam for the test services: bind, accept, and raw reads and writes.
#ifndef BV_FAKE_LISTEN_H
#define BV_FAKE_LISTEN_H

#include <cstdint>

typedef intptr_t listen_socket;
const listen_socket LISTEN_INVALID = -1;

// Starts the platform's socket layer for the test process (idempotent).
void listen_platform_start();
// Binds and listens on address:port with address reuse; LISTEN_INVALID on failure.
listen_socket listen_open(const char *address, int port);
// The same with a queue of backlog connections that finished their handshake.
listen_socket listen_open_backlog(const char *address, int port, int backlog);
// Starts a connect without waiting for it; the socket, or LISTEN_INVALID.
listen_socket listen_connect_start(const char *address, int port);
// Waits up to timeout_ms for a connection; returns it, or LISTEN_INVALID on time-out or error.
listen_socket listen_accept(listen_socket s, int timeout_ms);
// Waits up to timeout_ms for data; the bytes read, 0 when the peer closed, -1 on error,
// -2 on time-out.
int listen_read(listen_socket s, char *buffer, int length, int timeout_ms);
// Writes all bytes; returns 1 when all were written.
int listen_write(listen_socket s, const char *data, int length);
void listen_close(listen_socket s);

#endif
