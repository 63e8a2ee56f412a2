// The service's four listeners and its connections: a thread per connection, capped.
#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "log.h"
#include "server.h"

namespace {

// One acceptor thread polls the listeners and hands each accepted socket to a detached thread,
// which runs the handler for its port and then cleans up. The active count ties them together:
// start_connection raises it, and connection_done lowers it and wakes the waiters on changed, so
// the acceptor can hold back at the cap and service_stop can tell when the last connection has
// gone. service_start brings the parts up with the acceptor last, and service_stop takes down
// whatever was built.
const int LISTEN_BACKLOG = 512;

void connection_done(service *svc) {
    std::lock_guard<std::mutex> guard(svc->lock);
    --svc->active;
    // Notifies with the lock still held, so service_stop cannot see zero and delete the service
    // while this call is still using the condition variable.
    svc->changed.notify_all();
}

void *connection_main(void *arg) {
    connection *c = static_cast<connection *>(arg);
    // Splits milliseconds into seconds and microseconds: 1500 becomes 1 and 500000.
    timeval send_limit = {c->svc->options.client_timeout_ms / 1000,
                          (c->svc->options.client_timeout_ms % 1000) * 1000};
    setsockopt(c->fd, SOL_SOCKET, SO_SNDTIMEO, &send_limit, sizeof send_limit);
    if (c->kind == port_kind::http)
        serve_http(c);
    else
        serve_text_port(c);
    if (c->fd >= 0) close_gently(c);
    // Saved because c is deleted before the count drops. connection_done comes last, as the
    // service may be deleted as soon as active reaches zero.
    service *svc = c->svc;
    delete c;
    connection_done(svc);
    return nullptr;
}

void start_connection(service *svc, int fd, port_kind kind, const sockaddr_in &peer) {
    connection *c = new connection{svc, fd, kind, {}};
    char address[INET_ADDRSTRLEN] = "?";
    inet_ntop(AF_INET, &peer.sin_addr, address, sizeof address);
    std::snprintf(c->peer, sizeof c->peer, "%s:%u", address,
                  static_cast<unsigned>(ntohs(peer.sin_port)));
    {
        std::lock_guard<std::mutex> guard(svc->lock);
        // Counted before the thread exists, so its own decrement cannot come first. If the thread
        // cannot be created, connection_done below takes the count back.
        ++svc->active;
    }
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
    pthread_t thread;
    int rc = pthread_create(&thread, &attr, connection_main, c);
    pthread_attr_destroy(&attr);
    if (rc != 0) {
        log_line("%s dropped: no thread for it", c->peer);
        close(fd);
        delete c;
        connection_done(svc);
    }
}

void *acceptor_main(void *arg) {
    service *svc = static_cast<service *>(arg);
    while (!svc->stopping) {
        {
            std::unique_lock<std::mutex> lock(svc->lock);
            // At the cap, new clients wait in the listen backlog until a connection ends. A stop
            // also satisfies the wait, so a full service can still shut down.
            svc->changed.wait(
                lock, [svc] { return svc->stopping || svc->active < svc->options.max_clients; });
        }
        pollfd fds[PORT_COUNT + 1];
        for (int i = 0; i < PORT_COUNT; ++i) fds[i] = {svc->listeners[i], POLLIN, 0};
        fds[PORT_COUNT] = {svc->stop_pipe[0], POLLIN, 0};
        // poll has no time-out, so the stop pipe is what wakes it at shutdown. An interrupted call
        // goes round again and rechecks stopping.
        if (poll(fds, PORT_COUNT + 1, -1) < 0) continue;
        if (fds[PORT_COUNT].revents) break;
        for (int i = 0; i < PORT_COUNT; ++i) {
            if (!(fds[i].revents & POLLIN)) continue;
            sockaddr_in peer{};
            socklen_t peer_length = sizeof peer;
            // The listeners are non-blocking, so a client that vanished after poll does not hang
            // the acceptor. On Linux the accepted socket does not inherit that flag and blocks,
            // which is what makes its send time-out take effect.
            int fd = accept4(svc->listeners[i], reinterpret_cast<sockaddr *>(&peer), &peer_length,
                             SOCK_CLOEXEC);
            if (fd >= 0) start_connection(svc, fd, svc->kinds[i], peer);
        }
    }
    return nullptr;
}

int open_listener(const char *address, int port, char *err, size_t err_cap) {
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(static_cast<uint16_t>(port));
    if (inet_pton(AF_INET, address, &where.sin_addr) != 1) {
        std::snprintf(err, err_cap, "not an IPv4 address: %s", address);
        return -1;
    }
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    int on = 1;
    // Address reuse must be set before bind; it lets a restarted service take the port while old
    // connections linger in TIME_WAIT.
    if (fd < 0 || setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0 ||
        bind(fd, reinterpret_cast<sockaddr *>(&where), sizeof where) != 0 ||
        listen(fd, LISTEN_BACKLOG) != 0) {
        std::snprintf(err, err_cap, "cannot listen on %s:%d: %s", address, port,
                      std::strerror(errno));
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

struct member_batch {
    service *svc;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string failed_id;  // written once, by the thread that set failed
};

// Adds members from the batch until none is left; hashing is slow, so two of these run.
void *add_members_worker(void *arg) {
    member_batch *batch = static_cast<member_batch *>(arg);
    const std::vector<std::string> &members = batch->svc->options.members;
    // The atomic increment gives each index to one worker only. Once either worker fails, both
    // stop before taking another member.
    for (size_t i = batch->next++; i < members.size() && !batch->failed; i = batch->next++) {
        size_t colon = members[i].find(':');
        std::string id = members[i].substr(0, colon);
        std::string password = colon == std::string::npos ? "" : members[i].substr(colon + 1);
        if (colon == std::string::npos || password.empty() ||
            !store_put_member(batch->svc->db, id.c_str(), password.c_str())) {
            // exchange returns the previous value, so only the first failure stores its ID.
            // add_members reads it after the join, so it needs no lock.
            if (!batch->failed.exchange(true)) batch->failed_id = id;
        }
    }
    return nullptr;
}

bool add_members(service *svc, char *err, size_t err_cap) {
    member_batch batch;
    batch.svc = svc;
    pthread_t helper;
    // The calling thread works through the batch too, so a single member needs no helper, and a
    // helper that cannot be created only costs time.
    bool helped = svc->options.members.size() > 1 &&
                  pthread_create(&helper, nullptr, add_members_worker, &batch) == 0;
    add_members_worker(&batch);
    // The batch lives on this stack frame, so the helper must finish before the function returns.
    if (helped) pthread_join(helper, nullptr);
    if (batch.failed)
        std::snprintf(err, err_cap, "cannot add member \"%s\"", batch.failed_id.c_str());
    return !batch.failed;
}

}  // namespace

service *service_start(const service_options &options, char *err, size_t err_cap) {
    service *svc = new service;
    svc->options = options;
    log_enable(options.log_requests);
    const int ports[PORT_COUNT] = {options.http_port, options.pop3_port, options.smtp_port,
                                   options.modem_port};
    bool ready = pipe2(svc->stop_pipe, O_CLOEXEC) == 0;
    if (!ready) std::snprintf(err, err_cap, "no pipe: %s", std::strerror(errno));
    // Ports first: a second copy that cannot bind leaves the first one's database alone.
    for (int i = 0; ready && i < PORT_COUNT; ++i) {
        svc->listeners[i] = open_listener(options.listen.c_str(), ports[i], err, err_cap);
        ready = svc->listeners[i] >= 0;
    }
    if (ready) svc->db = store_open(options.db_path.c_str(), err, err_cap);
    ready = ready && svc->db && add_members(svc, err, err_cap);
    if (ready) {
        // Started last, so no connection is served before the store is open and the members are in
        // place.
        svc->acceptor_running = pthread_create(&svc->acceptor, nullptr, acceptor_main, svc) == 0;
        if (!svc->acceptor_running) std::snprintf(err, err_cap, "cannot start the acceptor thread");
        ready = svc->acceptor_running;
    }
    if (!ready) {
        // Also clears up a partial start: descriptors never opened are still -1 and are skipped,
        // and an acceptor that never ran is not joined.
        service_stop(svc);
        return nullptr;
    }
    return svc;
}

void service_stop(service *svc) {
    if (!svc) return;
    svc->stopping = true;
    if (svc->stop_pipe[1] >= 0) {
        ssize_t n = write(svc->stop_pipe[1], "x", 1);
        (void)n;
    }
    {
        std::lock_guard<std::mutex> guard(svc->lock);
        // stopping was set without the lock. Taking it here means the acceptor either sees the
        // flag when it tests its condition or is already waiting and gets this wake-up.
        svc->changed.notify_all();
    }
    // Joined before waiting for zero, because a running acceptor could still raise active. The
    // descriptors and the store are released only after both waits, when no thread uses them.
    if (svc->acceptor_running) pthread_join(svc->acceptor, nullptr);
    {
        std::unique_lock<std::mutex> lock(svc->lock);
        svc->changed.wait(lock, [svc] { return svc->active == 0; });
    }
    for (int fd : svc->listeners)
        if (fd >= 0) close(fd);
    for (int fd : svc->stop_pipe)
        if (fd >= 0) close(fd);
    store_close(svc->db);
    delete svc;
}
