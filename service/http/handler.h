// What a route's handler is given and answers with, shared by the doors above this floor (the API
// and the portal): the context, the framed request, the handler's types and the replies they
// both give.
#ifndef BVS_HANDLER_H
#define BVS_HANDLER_H

#include <string>

#include <nlohmann/json.hpp>

#include "http/http_frame.h"
#include "http/reply.h"

struct store;            // store/store.h, on this floor
struct service_metrics;  // base/metrics.h
struct relay_target;     // relay/relay.h, on this floor

// What a route may need beyond the request: the store, the figures, the client's address and
// the mail relay.
struct api_context {
    store *db = nullptr;
    service_metrics *metrics = nullptr;
    std::string address;
    // The peer is one of the --proxy-from load balancers, so its X-Forwarded-Proto is believed
    // (the portal's cookies then go Secure when TLS ended there).
    bool via_trusted_proxy = false;
    // Where mail to outside addresses goes; null: to members only.
    const relay_target *relay = nullptr;
};

// One framed request as the handlers see it.
struct api_request {
    const http_request *head = nullptr;
    const char *body = nullptr;  // head->content_length bytes
    nlohmann::json object;       // the body, for routes that take a JSON object
    std::string member;          // the token's member, for routes that need one
};

typedef http_reply (*route_handler)(api_context *, const api_request &);
// Runs before a route queues for its pool; true with a reply when the request must not.
typedef bool (*route_gate)(api_context *, const api_request &, http_reply *);

// The 503 of a request the database could not be reached for.
inline http_reply reply_unreachable() {
    return reply_refusal(503, "The service is not available right now. Please try again later.");
}

// The reply to a sign-in that waited for a hash longer than its client does.
inline http_reply reply_signin_busy() {
    return reply_refusal(503, "Sign-in is busy right now. Please try again.");
}

#endif
