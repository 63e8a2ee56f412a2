// Scripted fake service: each accepted connection follows one scripted step on its own thread.
#include "fake_service.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>
#include <utility>

#include "listen.h"

namespace {
const int slice_ms = 100;         // how often blocked loops look at the stop flag
const int read_limit_ms = 15000;  // no script waits longer than this for the client
}  // namespace

// State shared by the acceptor thread, one worker thread per connection and the test's own thread.
// The lock guards the script, the routes, the records and the finished count; stopping is atomic
// so that waiting loops can read it without the lock. The listener is set before the acceptor
// starts.
struct fake_server {
    listen_socket listener = LISTEN_INVALID;
    std::thread acceptor;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::condition_variable changed;
    std::deque<fake_step> queue;
    fake_step last;
    // Tells a script that has run down to its last step from one that never had a step.
    bool have_last = false;
    std::vector<std::pair<std::string, fake_step>> routes;
    // One entry per accepted connection, never removed. Workers hold an index, not a reference,
    // because the vector may move its strings as it grows.
    std::vector<std::string> requests;
    std::vector<std::thread> workers;
    int finished = 0;
};

namespace {

void record(fake_server *server, size_t index, const char *data, int length) {
    std::lock_guard<std::mutex> hold(server->lock);
    server->requests[index].append(data, static_cast<size_t>(length));
}

// Returns a copy, so the caller can search the text without holding the lock.
std::string recorded(fake_server *server, size_t index) {
    std::lock_guard<std::mutex> hold(server->lock);
    return server->requests[index];
}

// Reads once, in slices so that a stop is noticed; the same results as listen_read.
int read_some(fake_server *server, listen_socket c, char *buffer, int length, int timeout_ms) {
    // Time is counted in whole slices, so a limit of 250 ms may wait up to three slices, 300 ms. A
    // stop gives -2, the same as a time-out.
    for (int waited = 0; waited < timeout_ms && !server->stopping; waited += slice_ms) {
        int n = listen_read(c, buffer, length, slice_ms);
        if (n != -2) return n;
    }
    return -2;
}

// Complete means head, blank line and the announced body are all there; without a Content-Length
// the body counts as empty. For "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\n" the head ends at
// 34, so 34 + 4 + 5 = 43 bytes are needed.
bool http_complete(const std::string &text) {
    size_t end = text.find("\r\n\r\n");
    if (end == std::string::npos) return false;
    size_t length = 0;
    for (size_t line = 0; line < end;) {
        // Always found: at the latest it matches the first half of the blank line at end.
        size_t next = text.find("\r\n", line);
        std::string header = text.substr(line, next - line);
        static const char name[] = "content-length:";
        if (header.size() > sizeof name - 1) {
            bool match = true;
            // The name is already in lower case, so only the header's side is folded. The cast
            // keeps bytes above 127 valid for tolower.
            for (size_t i = 0; i + 1 < sizeof name && match; ++i)
                match = tolower(static_cast<unsigned char>(header[i])) == name[i];
            if (match) length = strtoul(header.c_str() + sizeof name - 1, nullptr, 10);
        }
        line = next + 2;
    }
    return text.size() >= end + 4 + length;
}

// Reads by the step's mode, recording everything; returns when the mode is satisfied, the
// client closed, or the read limit passed.
void read_request(fake_server *server, size_t index, listen_socket c, fake_read mode,
                  int limit_ms) {
    if (mode == fake_read::none) return;
    char buffer[4096];
    auto start = std::chrono::steady_clock::now();
    while (!server->stopping) {
        // Checks the connection's whole record before reading, so bytes from an earlier call count
        // too. Mode until_close matches neither test and ends on close, error, time limit or stop.
        std::string so_far = recorded(server, index);
        if (mode == fake_read::http && http_complete(so_far)) return;
        if (mode == fake_read::line && so_far.find("\r\n") != std::string::npos) return;
        int waited = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          std::chrono::steady_clock::now() - start)
                                          .count());
        // The limit covers all reads together, so a client that keeps sending small pieces cannot
        // extend it.
        if (waited >= limit_ms) return;
        int n = read_some(server, c, buffer, sizeof buffer, limit_ms - waited);
        if (n <= 0) return;
        record(server, index, buffer, n);
    }
}

// The first registered prefix that matches wins, so a short prefix registered early hides a longer
// one added after it. Null means no match.
const fake_step *route_for(fake_server *server, const std::string &request) {
    std::lock_guard<std::mutex> hold(server->lock);
    for (auto &route : server->routes)
        if (request.compare(0, route.first.size(), route.first) == 0) return &route.second;
    return nullptr;
}

// With steps A and B queued, four connections get A, B, B, B. If no step was ever queued, the
// reply is a 500 that says so.
fake_step next_step(fake_server *server) {
    std::lock_guard<std::mutex> hold(server->lock);
    if (!server->queue.empty()) {
        server->last = server->queue.front();
        server->have_last = true;
        server->queue.pop_front();
    }
    if (server->have_last) return server->last;
    fake_step refuse;
    refuse.reply = fake_http(500, "{\"ok\":false,\"error\":\"fake service has no script\"}",
                             "Internal Server Error");
    return refuse;
}

// Runs one connection from first read to close. The step is copied, so the sending and waiting
// below need no lock.
void serve(fake_server *server, size_t index, listen_socket c) {
    bool routed = false;
    fake_step step;
    bool has_routes;
    {
        std::lock_guard<std::mutex> hold(server->lock);
        has_routes = !server->routes.empty();
    }
    if (has_routes) {
        // Routes are chosen by the request line, so read the request before anything else.
        read_request(server, index, c, fake_read::http, read_limit_ms);
        const fake_step *route = route_for(server, recorded(server, index));
        if (route != nullptr) {
            step = *route;
            routed = true;
        } else {
            step = next_step(server);
        }
    } else {
        step = next_step(server);
    }
    // Once routes exist the request has already been read as HTTP, so the greeting and the step's
    // own read mode are skipped, even for a step taken from the queue.
    if (!routed && !has_routes) {
        if (!step.greeting.empty())
            listen_write(c, step.greeting.data(), static_cast<int>(step.greeting.size()));
        read_request(server, index, c, step.read, read_limit_ms);
    }
    // Sleeps in slices to notice a stop; a delay of 250 ms becomes 100, 100 and 50.
    for (int waited = 0; waited < step.reply_delay_ms && !server->stopping; waited += slice_ms)
        std::this_thread::sleep_for(
            std::chrono::milliseconds(std::min(slice_ms, step.reply_delay_ms - waited)));
    if (step.trickle_bytes > 0) {
        // A 10-byte reply with trickle_bytes 4 goes out as 4, 4 and 2, with no pause after the
        // last piece. A failed write ends the reply.
        for (size_t at = 0; at < step.reply.size() && !server->stopping;) {
            size_t piece =
                std::min(step.reply.size() - at, static_cast<size_t>(step.trickle_bytes));
            if (!listen_write(c, step.reply.data() + at, static_cast<int>(piece))) break;
            at += piece;
            if (at < step.reply.size())
                std::this_thread::sleep_for(std::chrono::milliseconds(step.trickle_ms));
        }
    } else if (!step.reply.empty()) {
        listen_write(c, step.reply.data(), static_cast<int>(step.reply.size()));
    }
    // Drain takes precedence over hold_ms. Both keep recording what arrives and end early when the
    // client closes; with neither set the connection closes at once.
    if (step.drain)
        read_request(server, index, c, fake_read::until_close, read_limit_ms);
    else if (step.hold_ms > 0)
        read_request(server, index, c, fake_read::until_close, step.hold_ms);
    // Closed before it is counted, so whoever waits for the finished count finds the socket
    // already closed.
    listen_close(c);
    std::lock_guard<std::mutex> hold(server->lock);
    ++server->finished;
    server->changed.notify_all();
}

void accept_loop(fake_server *server) {
    while (!server->stopping) {
        listen_socket c = listen_accept(server->listener, slice_ms);
        // A time-out lands here too, which is how the loop gets to look at the stop flag.
        if (c == LISTEN_INVALID) continue;
        // Held until both entries are added. The record must exist before the worker starts, since
        // the worker writes to it by index.
        std::lock_guard<std::mutex> hold(server->lock);
        size_t index = server->requests.size();
        server->requests.emplace_back();
        server->workers.emplace_back(serve, server, index, c);
    }
}

}  // namespace

// The port is listening before this returns, so a test can connect at once; early connections wait
// in the listen queue until the acceptor runs.
fake_server *fake_start(const char *address, int port) {
    listen_platform_start();
    listen_socket listener = listen_open(address, port);
    if (listener == LISTEN_INVALID) return nullptr;
    fake_server *server = new fake_server;
    server->listener = listener;
    server->acceptor = std::thread(accept_loop, server);
    return server;
}

// The order matters: once the acceptor has ended, no worker can be added while the list is walked,
// and the server is freed only after the last worker has left it. The lock is not taken here
// because workers need it to finish.
void fake_stop(fake_server *server) {
    if (server == nullptr) return;
    server->stopping = true;
    server->acceptor.join();
    listen_close(server->listener);
    for (auto &worker : server->workers) worker.join();
    delete server;
}

void fake_push(fake_server *server, const fake_step &step) {
    std::lock_guard<std::mutex> hold(server->lock);
    server->queue.push_back(step);
}

// A known prefix gets the new step but keeps its place in the search order.
void fake_route(fake_server *server, const std::string &prefix, const fake_step &step) {
    std::lock_guard<std::mutex> hold(server->lock);
    for (auto &route : server->routes) {
        if (route.first == prefix) {
            route.second = step;
            return;
        }
    }
    server->routes.emplace_back(prefix, step);
}

std::vector<std::string> fake_requests(fake_server *server) {
    std::lock_guard<std::mutex> hold(server->lock);
    return server->requests;
}

int fake_connections(fake_server *server) {
    std::lock_guard<std::mutex> hold(server->lock);
    return static_cast<int>(server->requests.size());
}

// The count runs from the server's start, so connections that finished before the call are
// included.
bool fake_wait_finished(fake_server *server, int count, int timeout_ms) {
    std::unique_lock<std::mutex> hold(server->lock);
    return server->changed.wait_for(hold, std::chrono::milliseconds(timeout_ms),
                                    [&] { return server->finished >= count; });
}

struct fake_black_hole {
    listen_socket listener = LISTEN_INVALID;
    // Kept open for the life of the black hole, because closing them could free places in the
    // queue.
    std::vector<listen_socket> fillers;
};

fake_black_hole *fake_black_hole_start(const char *address, int port) {
    listen_platform_start();
    listen_socket listener = listen_open_backlog(address, port, 0);
    if (listener == LISTEN_INVALID) return nullptr;
    fake_black_hole *hole = new fake_black_hole;
    hole->listener = listener;
    // The first fillers take the queue's places; later ones hang unanswered, as ours will.
    for (int i = 0; i < 4; ++i) {
        listen_socket filler = listen_connect_start(address, port);
        if (filler != LISTEN_INVALID) hole->fillers.push_back(filler);
    }
    // The fillers' connects were only started, so this gives them time to reach the queue before
    // the test connects.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    return hole;
}

void fake_black_hole_stop(fake_black_hole *hole) {
    if (hole == nullptr) return;
    for (listen_socket filler : hole->fillers) listen_close(filler);
    listen_close(hole->listener);
    delete hole;
}

std::string fake_http(int status, const std::string &body, const char *reason) {
    return "HTTP/1.0 " + std::to_string(status) + " " + reason +
           "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\n\r\n" + body;
}

// Gives an empty string when the head never ended.
std::string fake_body_of(const std::string &request) {
    size_t end = request.find("\r\n\r\n");
    return end == std::string::npos ? std::string() : request.substr(end + 4);
}
