// The service's HTTP routes: one table whose rows say what the connection must know (the pool a
// route runs on, whether it needs a member's token, API, portal or admin), and the handlers,
// which take a request and return a reply and never see a socket.
//   routes.cpp   the table, lookup, the steps every route shares, health and metrics
//   session.cpp  sign-in, dial, heartbeat, hang-up
//   mail.cpp     inbox list, one message, sending
//   portal.cpp   the portal pages
#ifndef BVS_API_H
#define BVS_API_H

#include <string>

#include <nlohmann/json.hpp>

#include "base/metrics.h"
#include "http/http_frame.h"
#include "http/reply.h"
#include "store/store.h"

// What a route may need beyond the request: the store, the figures and the client's address.
struct api_context {
    store *db = nullptr;
    service_metrics *metrics = nullptr;
    std::string address;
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

enum class route_pool { worker, signin };  // the pool that runs the handler
enum class route_area { api, portal, admin };

struct route {
    const char *method;
    const char *path;  // without the query
    route_handler handler;
    route_area area;
    route_pool pool;
    bool needs_member;  // the bearer token must name a member
    bool json_body;     // the body must be one JSON object
    route_gate gate;    // null: none
};

// The route of a request (admin: the admin port's table). Never null: unknown paths get the
// table's answer for them (404 or 405, or the portal's page for a path outside /api/).
const route *route_find(const http_request &head, bool admin);
// The route a request is counted under in the figures: a fixed text, never the client's.
const char *route_label(const http_request &head);

// On a worker, before the route's pool: the body, the token and the gate. false when reply
// already answers the request.
bool route_admit(const route &row, api_context *context, api_request *request, http_reply *reply);
// On the route's pool: the handler. A database out of reach anywhere in it answers 503.
http_reply route_answer(const route &row, api_context *context, const api_request &request);

// The 503 of a request the database could not be reached for.
http_reply reply_unreachable();
// The reply to a sign-in that waited for a hash longer than its client does.
http_reply reply_signin_busy();

// Route handlers (session.cpp, mail.cpp, portal.cpp).
bool signin_gate(api_context *context, const api_request &request, http_reply *reply);
http_reply handle_login(api_context *context, const api_request &request);
http_reply handle_dial(api_context *context, const api_request &request);
http_reply handle_heartbeat(api_context *context, const api_request &request);
http_reply handle_hangup(api_context *context, const api_request &request);
http_reply handle_mail_list(api_context *context, const api_request &request);
http_reply handle_mail_view(api_context *context, const api_request &request);
http_reply handle_mail_send(api_context *context, const api_request &request);
http_reply handle_portal(api_context *context, const api_request &request);

#endif
