// Deadline-bound socket I/O for one connection; every wait also wakes when the service stops.
#include <cerrno>
#include <cstring>
#include <ctime>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "server.h"

namespace {

// How long a closing connection keeps reading what the peer still sends, and how much.
const long long DRAIN_MS = 1000;
const size_t DRAIN_BYTES = 256 * 1024;

// 1 readable, 0 deadline passed, -1 service stopping, -2 poll failed.
int wait_readable(connection *c, long long deadline_ms) {
    for (;;) {
        // The deadline is a fixed point in time, so what is left is worked out afresh on each pass
        // and a wait broken by a signal never lengthens the total.
        long long left = deadline_ms - monotonic_ms();
        if (left <= 0) return 0;
        pollfd fds[2] = {{c->fd, POLLIN, 0}, {c->svc->stop_pipe[0], POLLIN, 0}};
        // One poll is capped at 1000000 ms to fit its int timeout. With 2500000 ms left it waits
        // 1000000 twice and then 500000, because a timeout only loops back to the clock.
        int n = poll(fds, 2, static_cast<int>(left > 1000000 ? 1000000 : left));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -2;
        if (n == 0) continue;
        // The stop pipe is looked at first, so a stop wins even when the peer's data is waiting
        // too.
        if (fds[1].revents) return -1;
        return 1;  // readable, hung up or in error: recv tells which
    }
}

}  // namespace

long long monotonic_ms() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

io_result receive_some(connection *c, char *buffer, size_t capacity, long long deadline_ms,
                       size_t *received) {
    *received = 0;
    for (;;) {
        int ready = wait_readable(c, deadline_ms);
        if (ready == 0) return io_result::timed_out;
        if (ready == -1) return io_result::stopped;
        if (ready < 0) return io_result::failed;
        // poll can report a socket whose data is then not there to read. MSG_DONTWAIT keeps recv
        // from blocking past the deadline, and EAGAIN leads back to the wait. The capacity must be
        // above zero, since a recv of 0 bytes reads as closed.
        ssize_t n = recv(c->fd, buffer, capacity, MSG_DONTWAIT);
        if (n > 0) {
            *received = static_cast<size_t>(n);
            return io_result::data;
        }
        if (n == 0) return io_result::closed;
        if (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK) return io_result::failed;
    }
}

bool send_text(connection *c, const char *data, size_t length) {
    while (length > 0) {
        // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE, which by
        // default ends the process. One send may take only part of the data, hence the loop.
        ssize_t n = send(c->fd, data, length, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        data += n;
        length -= static_cast<size_t>(n);
    }
    return true;
}

io_result read_line(connection *c, std::string *pending, char *line, size_t capacity,
                    long long deadline_ms) {
    for (;;) {
        size_t end = pending->find('\n');
        if (end != std::string::npos) {
            size_t length = end;
            if (length > 0 && (*pending)[length - 1] == '\r') --length;
            if (length >= capacity) return io_result::failed;
            std::memcpy(line, pending->data(), length);
            line[length] = '\0';
            pending->erase(0, end + 1);
            return io_result::data;
        }
        // The longest line that fits is capacity - 1 characters plus a CR. With capacity 8 that is
        // 8 bytes before the LF, so 9 bytes without one can never become a valid line. Bytes after
        // a line stay in pending for the next call.
        if (pending->size() >= capacity + 1) return io_result::failed;
        char chunk[512];
        size_t received = 0;
        io_result result = receive_some(c, chunk, sizeof chunk, deadline_ms, &received);
        if (result != io_result::data) return result;
        pending->append(chunk, received);
    }
}

void close_gently(connection *c) {
    // Only the sending side is shut first. Closing a TCP socket with unread input can reset the
    // connection and destroy a reply the peer has not read yet, so input is drained until the peer
    // closes, a limit is reached or the service stops.
    shutdown(c->fd, SHUT_WR);
    long long deadline = monotonic_ms() + DRAIN_MS;
    size_t drained = 0;
    char sink[4096];
    while (drained < DRAIN_BYTES) {
        size_t received = 0;
        if (receive_some(c, sink, sizeof sink, deadline, &received) != io_result::data) break;
        drained += received;
    }
    close(c->fd);
    c->fd = -1;
}
