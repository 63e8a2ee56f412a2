// Listening-socket seam over BSD sockets.
#include "listen.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

// Carries out the listening calls with plain descriptors, which need no start-up, hence the empty
// body here. Accept and read first wait in poll, which gives them their time limits, while write
// blocks until all bytes are handed over. Errors are folded into LISTEN_INVALID or small return
// codes, so callers never look at errno.
void listen_platform_start() {}

listen_socket listen_open(const char *address, int port) {
    return listen_open_backlog(address, port, 64);
}

listen_socket listen_open_backlog(const char *address, int port, int backlog) {
    int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) return LISTEN_INVALID;
    int on = 1;
    // Lets a new run bind the port while connections of the last one are still in TIME_WAIT.
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = inet_addr(address);
    if (bind(s, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 || listen(s, backlog) != 0) {
        close(s);
        return LISTEN_INVALID;
    }
    return s;
}

listen_socket listen_connect_start(const char *address, int port) {
    // Non-blocking, so that connect returns at once even when nobody answers.
    int s = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, IPPROTO_TCP);
    if (s < 0) return LISTEN_INVALID;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr(address);
    connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to);  // in progress, or done
    return s;
}

// Above 0 when readable, 0 on time-out, below 0 on error. A peer's close counts as readable, and
// recv then returns 0.
static int wait_readable(int s, int timeout_ms) {
    pollfd p{s, POLLIN, 0};
    return poll(&p, 1, timeout_ms);
}

listen_socket listen_accept(listen_socket s, int timeout_ms) {
    if (wait_readable(static_cast<int>(s), timeout_ms) <= 0) return LISTEN_INVALID;
    int c = accept(static_cast<int>(s), nullptr, nullptr);
    return c < 0 ? LISTEN_INVALID : c;
}

int listen_read(listen_socket s, char *buffer, int length, int timeout_ms) {
    int ready = wait_readable(static_cast<int>(s), timeout_ms);
    if (ready == 0) return -2;
    if (ready < 0) return -1;
    ssize_t n = recv(static_cast<int>(s), buffer, static_cast<size_t>(length), 0);
    return n < 0 ? -1 : static_cast<int>(n);
}

int listen_write(listen_socket s, const char *data, int length) {
    int done = 0;
    while (done < length) {
        // A send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed peer
        // into an error instead of a SIGPIPE that would end the test process.
        ssize_t n = send(static_cast<int>(s), data + done, static_cast<size_t>(length - done),
                         MSG_NOSIGNAL);
        if (n <= 0) return 0;
        done += static_cast<int>(n);
    }
    return 1;
}

void listen_close(listen_socket s) {
    close(static_cast<int>(s));
}
