// HTTP route table of the service, the health check and the helpers every route shares.
#include "api/api.h"

#include <cstring>

#include "bv_deploy.h"
#include "contract.h"
#include "http/json_io.h"

namespace {

typedef void (*route_handler)(store *, const http_request &, const char *, http_reply *);

struct route {
    const char *method;
    const char *path;  // without the query
    route_handler handler;
};

void handle_health(store *db, const http_request &, const char *, http_reply *reply) {
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["pops"] = store_pop_count(db);
    out["service"] = "bvservice";
    out["version"] = BV_VERSION_STRING;
    reply_json(reply, 200, out);
}

const char *const MAIL_LIST_PATH = "/api/mail";  // BV_PATH_MAIL_LIST without its query

const route ROUTES[] = {
    {"POST", BV_PATH_LOGIN, nullptr},  // needs the context: answered before the table
    {"POST", BV_PATH_DIAL, handle_dial},
    {"POST", BV_PATH_HEARTBEAT, handle_heartbeat},
    {"POST", BV_PATH_HANGUP, handle_hangup},
    {"GET", MAIL_LIST_PATH, handle_mail_list},
    {"GET", BV_PATH_MAIL_VIEW, handle_mail_view},
    {"POST", BV_PATH_MAIL_SEND, handle_mail_send},
    {"GET", BV_PATH_HEALTH, handle_health},
    {"GET", "/", handle_portal},
    {"GET", "/signup", handle_portal},
    {"GET", "/mail", handle_portal},
    {"GET", "/plans", handle_portal},
};

}  // namespace

const char *status_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Internal Server Error";
    }
}

void reply_json(http_reply *reply, int status, const nlohmann::ordered_json &value) {
    reply->status = status;
    reply->content_type = "application/json";
    reply->body = plain_dump(value);
}

void reply_refusal(http_reply *reply, int status, const char *text) {
    nlohmann::ordered_json out;
    out["ok"] = false;
    out["error"] = text;
    out["message"] = text;
    reply_json(reply, status, out);
}

bool bearer_member(store *db, const http_request &request, std::string *member_id,
                   http_reply *reply) {
    if (!request.has_authorization) {
        reply_refusal(reply, 401, "Sign-in required.");
        return false;
    }
    if (!request.bearer[0] || !store_token_member(db, request.bearer, member_id)) {
        reply_refusal(reply, 401, "Your sign-in has expired. Please sign in again.");
        return false;
    }
    return true;
}

bool body_object(const http_request &request, const char *body, nlohmann::json *out,
                 http_reply *reply) {
    if (!parse_object(body, request.content_length, out)) {
        reply_refusal(reply, 400, "The request body is not a valid JSON object.");
        return false;
    }
    return true;
}

const char *route_label(const http_request &request) {
    for (const route &r : ROUTES)
        if (std::strcmp(r.path, request.path) == 0) return r.path;
    return std::strncmp(request.path, "/api/", 5) == 0 ? "/api/other" : "/other";
}

void reply_unreachable(http_reply *reply) {
    reply_refusal(reply, 503, "The service is not available right now. Please try again later.");
}

namespace {

void route_request(api_context *context, const http_request &request, const char *body,
                   http_reply *reply) {
    store *db = context->db;
    const char *allow = nullptr;
    for (const route &r : ROUTES) {
        if (std::strcmp(r.path, request.path) != 0) continue;
        if (std::strcmp(r.method, request.method) == 0) {
            if (r.handler)
                r.handler(db, request, body, reply);
            else
                handle_login(context, request, body, reply);
            return;
        }
        allow = r.method;
    }
    if (allow) {
        reply_refusal(reply, 405, "Method not allowed here.");
        reply->allow = allow;
        return;
    }
    if (std::strncmp(request.path, "/api/", 5) == 0) {
        reply_refusal(reply, 404, "No such API endpoint.");
        return;
    }
    handle_portal(db, request, body, reply);  // the portal's own "not found" page
}

}  // namespace

void api_route(api_context *context, const http_request &request, const char *body,
               http_reply *reply) {
    store_unreachable_clear();
    route_request(context, request, body, reply);
    // Whatever the route made of it, a database out of reach means "try later", never "wrong
    // password" or "no such message".
    if (store_unreachable()) reply_unreachable(reply);
}
