// Inside the server: the running service, one accepted connection, and deadline-bound I/O.
#ifndef BVS_SERVER_H
#define BVS_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <pthread.h>
#include <string>

#include "service.h"
#include "store.h"

enum class port_kind { http, pop3, smtp, modem };
const int PORT_COUNT = 4;

struct service {
    service_options options;
    store *db = nullptr;
    int listeners[PORT_COUNT] = {-1, -1, -1, -1};
    port_kind kinds[PORT_COUNT] = {port_kind::http, port_kind::pop3, port_kind::smtp,
                                   port_kind::modem};
    int stop_pipe[2] = {-1, -1};  // written once at stop; stays readable, so every poll wakes
    pthread_t acceptor{};
    bool acceptor_running = false;
    std::atomic<bool> stopping{false};
    std::mutex lock;
    std::condition_variable changed;
    int active = 0;  // connections being served
};

struct connection {
    service *svc;
    int fd;
    port_kind kind;
    char peer[48];  // "address:port" for the log
};

long long monotonic_ms();

enum class io_result { data, closed, timed_out, stopped, failed };

// Receives what is there (at most capacity bytes) once readable, before the deadline.
io_result receive_some(connection *c, char *buffer, size_t capacity, long long deadline_ms,
                       size_t *received);
// Sends everything (bounded by the socket's send time-out); false when the peer is gone.
bool send_text(connection *c, const char *data, size_t length);
// Reads one line ending in LF (a CR before it is dropped) into line; pending keeps what
// followed it. failed also when the line grows past capacity - 1 characters.
io_result read_line(connection *c, std::string *pending, char *line, size_t capacity,
                    long long deadline_ms);
// Ends the conversation: our side is shut, what the peer still sends is read and dropped for a
// short while, so the reply is not lost to a reset; then the socket is closed.
void close_gently(connection *c);

// One conversation on each kind of port (http_conn.cpp, text_ports.cpp).
void serve_http(connection *c);
void serve_text_port(connection *c);

#endif
