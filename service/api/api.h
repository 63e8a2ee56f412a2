// The service's HTTP routes: the JSON API, the health check and the portal pages.
#ifndef BVS_API_H
#define BVS_API_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

#include "http/http_frame.h"
#include "base/metrics.h"
#include "store/store.h"

struct http_reply {
    int status = 200;
    const char *content_type = "application/json";
    const char *allow = nullptr;  // Allow header of a 405
    std::string body;
};

// What a route may need beyond the request: the store, the figures and the
// client's address.
struct api_context {
    store *db = nullptr;
    service_metrics *metrics = nullptr;
    std::string address;
};

// Answers one framed request; body is the request body (content_length bytes).
void api_route(api_context *context, const http_request &request, const char *body,
               http_reply *reply);
// The route a request is counted under in the figures: a fixed text, never the client's.
const char *route_label(const http_request &request);

// A refusal: {"ok":false,"error":text,"message":text}, so every kind of caller finds its text.
void reply_refusal(http_reply *reply, int status, const char *text);
// The 503 of a request the database could not be reached for.
void reply_unreachable(http_reply *reply);
// A JSON reply, members in insertion order.
void reply_json(http_reply *reply, int status, const nlohmann::ordered_json &value);

// The member the request's bearer token belongs to; on false the reply is already a 401.
bool bearer_member(store *db, const http_request &request, std::string *member_id,
                   http_reply *reply);
// The body as one JSON object; on false the reply is already a 400.
bool body_object(const http_request &request, const char *body, nlohmann::json *out,
                 http_reply *reply);

// Whether a sign-in must wait out earlier failures (then reply is its 429): checked before it
// queues for a hash, so a held-back guesser never takes a place in the queue.
bool login_held_back(api_context *context, const http_request &request, const char *body,
                     http_reply *reply);

// Route handlers (api_session.cpp, api_mail.cpp, portal.cpp).
void handle_login(api_context *context, const http_request &request, const char *body,
                  http_reply *reply);
void handle_dial(store *db, const http_request &request, const char *body, http_reply *reply);
void handle_heartbeat(store *db, const http_request &request, const char *body, http_reply *reply);
void handle_hangup(store *db, const http_request &request, const char *body, http_reply *reply);
void handle_mail_list(store *db, const http_request &request, const char *body, http_reply *reply);
void handle_mail_view(store *db, const http_request &request, const char *body, http_reply *reply);
void handle_mail_send(store *db, const http_request &request, const char *body, http_reply *reply);
void handle_portal(store *db, const http_request &request, const char *body, http_reply *reply);

// The status line's reason text.
const char *status_reason(int status);

#endif
