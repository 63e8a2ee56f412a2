// Listening-socket seam over Winsock.
#include <winsock2.h>

#include "listen.h"

// Carries out the same listening calls over Winsock, which must be started before the first socket
// is made. Opening a listener does this itself, and the static flag makes repeated calls harmless;
// starting a connect does not, so it relies on an earlier start. Accept and read wait in select
// for their time limits, and SOCKET values are cast to and from listen_socket at the edges.
void listen_platform_start() {
    static bool started = false;
    if (!started) {
        WSADATA data;
        WSAStartup(MAKEWORD(2, 2), &data);
        started = true;
    }
}

listen_socket listen_open(const char *address, int port) {
    return listen_open_backlog(address, port, 64);
}

listen_socket listen_open_backlog(const char *address, int port, int backlog) {
    listen_platform_start();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return LISTEN_INVALID;
    BOOL on = TRUE;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char *>(&on), sizeof on);
    sockaddr_in at;
    memset(&at, 0, sizeof at);
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<u_short>(port));
    at.sin_addr.s_addr = inet_addr(address);
    if (bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(s, backlog) != 0) {
        // The handle is not returned on failure, so it has to be closed here.
        closesocket(s);
        return LISTEN_INVALID;
    }
    return static_cast<listen_socket>(s);
}

listen_socket listen_connect_start(const char *address, int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return LISTEN_INVALID;
    u_long on = 1;
    // Makes the socket non-blocking, so that connect returns without waiting for an answer.
    ioctlsocket(s, FIONBIO, &on);
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<u_short>(port));
    to.sin_addr.s_addr = inet_addr(address);
    connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);  // in progress, or done
    return static_cast<listen_socket>(s);
}

static int wait_readable(SOCKET s, int timeout_ms) {
    fd_set set;
    FD_ZERO(&set);
    FD_SET(s, &set);
    timeval tv;
    // Split into seconds and microseconds: 1250 ms becomes 1 s and 250000 us.
    tv.tv_sec = timeout_ms / 1000;
    tv.tv_usec = (timeout_ms % 1000) * 1000;
    // Winsock ignores the first argument, so 0 will do. The result is 0 on time-out and negative
    // on error.
    return select(0, &set, nullptr, nullptr, &tv);
}

listen_socket listen_accept(listen_socket s, int timeout_ms) {
    if (wait_readable(static_cast<SOCKET>(s), timeout_ms) <= 0) return LISTEN_INVALID;
    SOCKET c = accept(static_cast<SOCKET>(s), nullptr, nullptr);
    return c == INVALID_SOCKET ? LISTEN_INVALID : static_cast<listen_socket>(c);
}

int listen_read(listen_socket s, char *buffer, int length, int timeout_ms) {
    int ready = wait_readable(static_cast<SOCKET>(s), timeout_ms);
    if (ready == 0) return -2;
    if (ready < 0) return -1;
    // May return fewer bytes than asked for; 0 means the peer closed.
    int n = recv(static_cast<SOCKET>(s), buffer, length, 0);
    return n < 0 ? -1 : n;
}

int listen_write(listen_socket s, const char *data, int length) {
    int done = 0;
    while (done < length) {
        // Sends what is left after a partial send. A closed peer shows up as an error result, with
        // no signal to suppress.
        int n = send(static_cast<SOCKET>(s), data + done, length - done, 0);
        if (n <= 0) return 0;
        done += n;
    }
    return 1;
}

void listen_close(listen_socket s) {
    // Winsock handles are not C runtime descriptors, so they need closesocket rather than close.
    closesocket(static_cast<SOCKET>(s));
}
