// The service's HTTP routes: one table whose rows say what the connection must know (the pool a
// route runs on, whether it needs a member's token, API, portal or admin), and the JSON API's
// handlers, which take a request and return a reply and never see a socket. What a handler is
// given is in http/handler.h; the portal's pages live in portal/, the sign-in rule in signin/,
// mail's rules in mail/, and the table's portal rows point there.
//   routes.cpp   the table, lookup, the steps every route shares, health, liveness and metrics
//   session.cpp  sign-in, dial, heartbeat, hang-up
//   mail.cpp     inbox list, one message, sending
#ifndef BVS_API_H
#define BVS_API_H

#include "base/metrics.h"
#include "http/handler.h"
#include "store/store.h"

// What a load balancer asks to learn that this instance can answer: it touches no database, so
// an instance whose database is away stays in rotation and gives its own honest 503s. Whether
// the database is reachable is BV_PATH_HEALTH's answer (the client's probe reads it).
const char *const PATH_ALIVE = "/api/alive.json";

enum class route_pool { worker, signin };  // the pool that runs the handler

// Whether this request's answer needs nothing from the store, so the network thread that read
// it answers it at once, without a pool.
typedef bool (*route_local)(const http_request &head);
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
    // The handler looks the token up with its own work, in one trip to the store: before the
    // pool only its presence is checked.
    bool token_with_work = false;
    route_local local = nullptr;  // null: always on the route's pool
    // The answer depends on nothing in the request, only on the store as it is: requests that
    // arrive while a run is going share the next run, begun after they all arrived.
    bool shared = false;
};

// The route of a request (admin: the admin port's table). Never null: unknown paths get the
// table's answer for them (404 or 405, or the portal's page for a path outside /api/).
const route *route_find(const http_request &head, bool admin);
// The route a request is counted under in the figures: a fixed text, never the client's.
const char *route_label(const http_request &head);

// Whether the row answers this request on the network thread (route_local).
bool route_is_local(const route &row, const http_request &head);

// On a worker, before the route's pool: the body, the token and the gate. false when reply
// already answers the request.
bool route_admit(const route &row, api_context *context, api_request *request, http_reply *reply);
// On the route's pool: the handler. A database out of reach anywhere in it answers 503.
http_reply route_answer(const route &row, api_context *context, const api_request &request);

// health.json's body: {"ok":true,"pops":…,"service":…,"version":…,"database":{…}}.
std::string health_body(int pops, const std::string &server, bool primary);
// The 401 of a bearer token that is not, or no longer, valid.
http_reply reply_token_expired();
// For a route whose handler looks its token up with its own work: a refusal made before that
// gives way to the 401 of a token that is not valid, as though the token had been looked up
// first.
http_reply refusal_after_token(api_context *context, const api_request &request,
                               http_reply refusal);

// The API's handlers (session.cpp, mail.cpp); the portal's are in portal/portal.h.
bool signin_gate(api_context *context, const api_request &request, http_reply *reply);
http_reply handle_login(api_context *context, const api_request &request);
http_reply handle_dial(api_context *context, const api_request &request);
http_reply handle_heartbeat(api_context *context, const api_request &request);
http_reply handle_hangup(api_context *context, const api_request &request);
http_reply handle_mail_list(api_context *context, const api_request &request);
http_reply handle_mail_view(api_context *context, const api_request &request);
http_reply handle_mail_send(api_context *context, const api_request &request);

#endif
