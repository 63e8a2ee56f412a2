// One HTTP/1.0 conversation: read one bounded request, answer it, close the connection.
#include <cstdio>
#include <vector>

#include "api.h"
#include "http_frame.h"
#include "log.h"
#include "server.h"

namespace {

// Answers a single request per connection: bytes gather in one buffer, and http_frame judges
// everything held so far after each read until it reaches a verdict. A finished request goes
// through api_route and a failed one through refuse, and both replies leave by send_reply. The
// deadline is fixed once at entry, so a client sending in small pieces gains no time.
void send_reply(connection *c, const http_reply &reply) {
    char head[512];
    int n = std::snprintf(
        head, sizeof head,
        "HTTP/1.0 %d %s\r\nServer: bvservice/1\r\nContent-Type: %s\r\n"
        "Content-Length: %zu\r\nCache-Control: no-store\r\n%s%s%sConnection: close\r\n\r\n",
        reply.status, status_reason(reply.status), reply.content_type, reply.body.size(),
        reply.allow ? "Allow: " : "", reply.allow ? reply.allow : "", reply.allow ? "\r\n" : "");
    // snprintf returns the length it wanted, so a head cut short shows up here; nothing is sent
    // then, rather than half a head.
    if (n <= 0 || static_cast<size_t>(n) >= sizeof head) return;
    std::string out(head, static_cast<size_t>(n));
    out += reply.body;
    send_text(c, out.data(), out.size());
}

void refuse(connection *c, int status, const char *why, long long started) {
    http_reply reply;
    reply_refusal(&reply, status, why);
    send_reply(c, reply);
    log_line("%s - %d %s (%lld ms)", c->peer, status, why, monotonic_ms() - started);
}

}  // namespace

void serve_http(connection *c) {
    long long started = monotonic_ms();
    long long deadline = started + c->svc->options.client_timeout_ms;
    // Sized for the longest head and body together, so neither has to move or grow while reading.
    std::vector<char> buffer(FRAME_HEAD_MAX + FRAME_BODY_MAX);
    size_t length = 0;
    http_request request;
    frame_state state = frame_state::more;
    while (state == frame_state::more && length < buffer.size()) {
        size_t received = 0;
        io_result io =
            receive_some(c, buffer.data() + length, buffer.size() - length, deadline, &received);
        if (io == io_result::timed_out) {
            refuse(c, 408, "The request did not arrive in time.", started);
            return;
        }
        // A peer that leaves before sending a byte is not logged.
        if (io != io_result::data) {
            if (length > 0) log_line("%s - incomplete request dropped", c->peer);
            return;
        }
        length += received;
        state = http_frame(buffer.data(), length, &request);
    }
    switch (state) {
    case frame_state::done: break;
    case frame_state::too_large: refuse(c, 413, request.why, started); return;
    case frame_state::head_too_large: refuse(c, 431, request.why, started); return;
    // The reason is an empty string unless http_frame refused the request, hence the fallback
    // text.
    default: refuse(c, 400, request.why[0] ? request.why : "malformed request", started); return;
    }
    http_reply reply;
    // The body is read in place, so buffer must outlive this call.
    api_route(c->svc->db, request, buffer.data() + request.head_length, &reply);
    send_reply(c, reply);
    log_line("%s \"%s %s\" %d %zu (%lld ms)", c->peer, request.method, request.target, reply.status,
             reply.body.size(), monotonic_ms() - started);
}
