// Scripted fake service for tests: accepts on 127.0.0.x ports, answers with exact raw bytes
// (malformed and stalled replies included) and records every raw request.
#ifndef BV_FAKE_SERVICE_H
#define BV_FAKE_SERVICE_H

#include <string>
#include <vector>

// How the fake reads what the client sends before it replies.
enum class fake_read {
    none,         // reply at once (after any greeting)
    http,         // until the head's blank line plus Content-Length bytes of body
    line,         // until the first "\r\n"
    until_close,  // until the client closes (or hold_ms passes)
};

// What one accepted connection does, in order: send greeting, read, send reply, then either
// read on until the client closes (drain) or keep the connection open hold_ms, then close.
// With trickle_bytes above 0 the reply goes out in pieces of that many bytes, trickle_ms apart.
// reply_delay_ms holds the reply back after the read, for a service that is slow to answer.
struct fake_step {
    std::string greeting;
    fake_read read = fake_read::http;
    std::string reply;
    int hold_ms = 0;
    bool drain = false;
    int trickle_bytes = 0;
    int trickle_ms = 0;
    int reply_delay_ms = 0;
};

struct fake_server;

// Listens on address:port (e.g. "127.0.0.2", 80). Returns null when it cannot bind.
fake_server *fake_start(const char *address, int port);
// Stops the listener, waits for its connections to end and frees everything.
void fake_stop(fake_server *server);

// Queues steps: each new connection takes the next; once the queue is empty the last step repeats.
void fake_push(fake_server *server, const fake_step &step);
// A step for requests whose request line begins with prefix (e.g. "POST /api/login"), used
// before the queue, for every matching connection (HTTP reads only).
void fake_route(fake_server *server, const std::string &prefix, const fake_step &step);

// Everything received on each connection, in the order the connections were accepted.
std::vector<std::string> fake_requests(fake_server *server);
// Number of connections accepted so far.
int fake_connections(fake_server *server);
// Waits (up to timeout_ms) until at least count connections have finished; returns whether they
// did.
bool fake_wait_finished(fake_server *server, int count, int timeout_ms);

// A listener that never accepts and whose queue is already full, so that a connect to it is
// never answered, as with a host that drops packets. Null when it cannot bind.
struct fake_black_hole;
fake_black_hole *fake_black_hole_start(const char *address, int port);
void fake_black_hole_stop(fake_black_hole *hole);

// Helpers to build replies.
std::string fake_http(int status, const std::string &body, const char *reason = "OK");
// The body of a recorded HTTP request (everything after the blank line).
std::string fake_body_of(const std::string &request);

#endif
