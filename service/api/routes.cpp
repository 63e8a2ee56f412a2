// The route table of the service, the steps every route shares, the health and liveness checks
// and metrics.
#include "api/api.h"

#include <cstring>

#include "bv_deploy.h"
#include "contract.h"
#include "http/json_io.h"
#include "portal/portal.h"

namespace {

// What the store may take of a request, a lost COMMIT's outcome lookup included: well inside
// the client's 6 s receive time-out, so a stalled database is answered 503 before the client
// gives up (sign-ins get theirs after the hash).
const long long REQUEST_STORE_MS = 4500;
const long long SIGNIN_STORE_MS = 2500;
const long long HEALTH_STORE_MS = 700;

http_reply handle_health(api_context *context, const api_request &) {
    store_deadline_set(HEALTH_STORE_MS);  // a monitor must hear within a second, up or down
    const int pops = store_pop_count(context->db);
    const store_server where = store_server_now(context->db);
    http_reply reply;
    reply.body = health_body(pops, where.server, where.primary);
    return reply;
}

// A label's value as the text format quotes it.
std::string label_value(const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (ch == '\\' || ch == '"') out += '\\';
        if (ch == '\n') {
            out += "\\n";
            continue;
        }
        out += ch;
    }
    return out;
}

// Which server this instance writes to, whether it is the primary, and how many transactions
// still wait to be settled.
std::string database_metrics(store *db) {
    const store_server where = store_server_now(db);
    std::string out =
        "# HELP bvservice_database_server The database server this instance writes to (host:port"
        " or file), and whether it is the primary.\n"
        "# TYPE bvservice_database_server gauge\n";
    if (!where.server.empty())
        out += "bvservice_database_server{server=\"" + label_value(where.server) + "\",primary=\"" +
               (where.primary ? "1" : "0") + "\"} 1\n";
    out +=
        "# HELP bvservice_unsettled_transactions Requests answered 503 whose COMMIT's outcome is"
        " still to be learned.\n"
        "# TYPE bvservice_unsettled_transactions gauge\n"
        "bvservice_unsettled_transactions " +
        std::to_string(store_unsettled(db)) + "\n";
    return out;
}

// This instance is up and answering; nothing here waits on the database. Its answer never
// changes, so it is made once.
http_reply handle_alive(api_context *, const api_request &) {
    static const http_reply alive = [] {
        nlohmann::ordered_json out;
        out["ok"] = true;
        out["service"] = "bvservice";
        out["version"] = BV_VERSION_STRING;
        return reply_json(200, out);
    }();
    return alive;
}

bool always_local(const http_request &) {
    return true;
}

http_reply handle_metrics(api_context *context, const api_request &) {
    store_unreachable_clear();
    long long lines = store_active_lines(context->db);
    http_reply reply;
    reply.content_type = "text/plain; version=0.0.4; charset=utf-8";
    reply.body = metrics_text(context->metrics, lines, !store_unreachable());
    reply.body += database_metrics(context->db);
    store_unreachable_clear();  // an unreachable database is a figure here, not a 503
    return reply;
}

http_reply api_not_found(api_context *, const api_request &) {
    return reply_refusal(404, "No such API endpoint.");
}

http_reply admin_not_found(api_context *, const api_request &) {
    return reply_refusal(404, "Only /metrics is here.");
}

http_reply not_allowed(api_context *context, const api_request &request);

const char *const MAIL_LIST_PATH = "/api/mail";  // BV_PATH_MAIL_LIST without its query

using area = route_area;
using pool = route_pool;

const route ROUTES[] = {
    {"POST", BV_PATH_LOGIN, handle_login, area::api, pool::signin, false, true, signin_gate},
    {"POST", BV_PATH_DIAL, handle_dial, area::api, pool::worker, true, true, nullptr},
    {"POST", BV_PATH_HEARTBEAT, handle_heartbeat, area::api, pool::worker, true, true, nullptr,
     true},
    {"POST", BV_PATH_HANGUP, handle_hangup, area::api, pool::worker, true, true, nullptr},
    {"GET", MAIL_LIST_PATH, handle_mail_list, area::api, pool::worker, true, false, nullptr, true},
    {"GET", BV_PATH_MAIL_VIEW, handle_mail_view, area::api, pool::worker, true, false, nullptr},
    {"POST", BV_PATH_MAIL_SEND, handle_mail_send, area::api, pool::worker, true, true, nullptr},
    {"GET", BV_PATH_HEALTH, handle_health, area::api, pool::worker, false, false, nullptr, false,
     nullptr, true},
    {"GET", PATH_ALIVE, handle_alive, area::api, pool::worker, false, false, nullptr, false,
     always_local},
    // The member portal: pages under /, forms posted back with their token. Sign-in, the
    // password change and applications hash a password, so they run on the sign-in pool.
    {"GET", "/", portal_home, area::portal, pool::worker, false, false, nullptr, false,
     portal_signed_out},
    {"POST", "/signin", portal_signin, area::portal, pool::signin, false, false,
     portal_signin_gate},
    {"POST", "/signout", portal_signout, area::portal, pool::worker, false, false, nullptr},
    {"POST", "/password", portal_password, area::portal, pool::signin, false, false,
     portal_password_gate},
    {"GET", "/signup", portal_signup_form, area::portal, pool::worker, false, false, nullptr},
    {"POST", "/signup", portal_signup, area::portal, pool::signin, false, false,
     portal_signup_gate},
    {"GET", "/mail", portal_mail, area::portal, pool::worker, false, false, nullptr},
    {"GET", "/mail/view", portal_mail_view, area::portal, pool::worker, false, false, nullptr},
    {"GET", "/mail/compose", portal_mail_compose, area::portal, pool::worker, false, false,
     nullptr},
    {"POST", "/mail/send", portal_mail_send, area::portal, pool::worker, false, false, nullptr},
    {"POST", "/mail/delete", portal_mail_delete, area::portal, pool::worker, false, false, nullptr},
    {"POST", "/mail/delete-read", portal_mail_delete_read, area::portal, pool::worker, false, false,
     nullptr},
    {"GET", "/plans", portal_plans, area::portal, pool::worker, false, false, nullptr},
    {"GET", "/portal.css", portal_css, area::portal, pool::worker, false, false, nullptr},
};

const route ADMIN_ROUTES[] = {
    {"GET", "/metrics", handle_metrics, area::admin, pool::worker, false, false, nullptr},
};

// What a path outside the tables gets: the API's 404, or the portal's own "not found" page.
const route API_UNKNOWN = {"", "", api_not_found, area::api, pool::worker, false, false, nullptr};
const route PORTAL_UNKNOWN = {"",    "",    portal_not_found, area::portal, pool::worker,
                              false, false, nullptr};
const route ADMIN_UNKNOWN = {"",           "",    admin_not_found, area::admin,
                             pool::worker, false, false,           nullptr};
// A known path asked with another method: 405 with the path's method in Allow.
const route NOT_ALLOWED = {"", "", not_allowed, area::api, pool::worker, false, false, nullptr};

template <size_t N>
const route *find_in(const route (&table)[N], const http_request &head, const route **path_row) {
    *path_row = nullptr;
    for (const route &r : table) {
        if (std::strcmp(r.path, head.path) != 0) continue;
        if (std::strcmp(r.method, head.method) == 0) return &r;
        *path_row = &r;
    }
    return nullptr;
}

// A known path asked with another method: the method it takes, in Allow. On the portal the
// answer is a page, since a browser asks it when a form's address is opened as a link.
http_reply not_allowed(api_context *context, const api_request &request) {
    const route *same_path = nullptr;
    find_in(ROUTES, *request.head, &same_path);
    if (!same_path) find_in(ADMIN_ROUTES, *request.head, &same_path);
    http_reply reply = same_path && same_path->area == area::portal
                           ? portal_not_allowed(context, request)
                           : reply_refusal(405, "Method not allowed here.");
    if (same_path) reply.allow = same_path->method;
    return reply;
}

}  // namespace

// Monitors ask for this many times a second: written straight into one string, byte for byte
// what the JSON writer makes of the same object.
std::string health_body(int pops, const std::string &server, bool primary) {
    static const std::string version = plain_dump(BV_VERSION_STRING);
    const std::string where = plain_dump(server);
    std::string out;
    out.reserve(96 + version.size() + where.size());
    out += "{\"ok\":true,\"pops\":";
    out += std::to_string(pops);
    out += ",\"service\":\"bvservice\",\"version\":";
    out += version;
    out += ",\"database\":{\"server\":";
    out += where;
    out += primary ? ",\"primary\":true}}" : ",\"primary\":false}}";
    return out;
}

const route *route_find(const http_request &head, bool admin) {
    const route *same_path = nullptr;
    const route *found =
        admin ? find_in(ADMIN_ROUTES, head, &same_path) : find_in(ROUTES, head, &same_path);
    if (found) return found;
    if (same_path) return &NOT_ALLOWED;
    if (admin) return &ADMIN_UNKNOWN;
    return std::strncmp(head.path, "/api/", 5) == 0 ? &API_UNKNOWN : &PORTAL_UNKNOWN;
}

const char *route_label(const http_request &head) {
    for (const route &r : ROUTES)
        if (std::strcmp(r.path, head.path) == 0) return r.path;
    return std::strncmp(head.path, "/api/", 5) == 0 ? "/api/other" : "/other";
}

bool route_is_local(const route &row, const http_request &head) {
    return row.local && row.local(head);
}

http_reply reply_token_expired() {
    return reply_refusal(401, "Your sign-in has expired. Please sign in again.");
}

namespace {

// Whether the request carries a bearer token at all; false with the 401 in reply.
bool bearer_given(const http_request &head, http_reply *reply) {
    if (!head.has_authorization) {
        *reply = reply_refusal(401, "Sign-in required.");
        return false;
    }
    if (!head.bearer[0]) {
        *reply = reply_token_expired();
        return false;
    }
    return true;
}

// The member the request's bearer token belongs to; false with the 401 in reply.
bool bearer_member(api_context *context, api_request *request, http_reply *reply) {
    if (!bearer_given(*request->head, reply)) return false;
    if (!store_token_member(context->db, request->head->bearer, &request->member)) {
        *reply = reply_token_expired();
        return false;
    }
    return true;
}

bool admit_steps(const route &row, api_context *context, api_request *request, http_reply *reply) {
    if (row.needs_member && !(row.token_with_work ? bearer_given(*request->head, reply)
                                                  : bearer_member(context, request, reply)))
        return false;
    if (row.json_body &&
        !parse_object(request->body, request->head->content_length, &request->object)) {
        *reply = reply_refusal(400, "The request body is not a valid JSON object.");
        if (row.token_with_work) *reply = refusal_after_token(context, *request, *reply);
        return false;
    }
    return !row.gate || !row.gate(context, *request, reply);
}

}  // namespace

http_reply refusal_after_token(api_context *context, const api_request &request,
                               http_reply refusal) {
    std::string member;
    if (!store_token_member(context->db, request.head->bearer, &member))
        return reply_token_expired();
    return refusal;
}

bool route_admit(const route &row, api_context *context, api_request *request, http_reply *reply) {
    store_unreachable_clear();
    store_deadline_set(REQUEST_STORE_MS);
    bool admitted = admit_steps(row, context, request, reply);
    // Whatever a step made of it, a database out of reach means "try later", never "sign in
    // again" or "wrong password".
    if (store_unreachable()) {
        *reply = reply_unreachable();
        return false;
    }
    return admitted;
}

http_reply route_answer(const route &row, api_context *context, const api_request &request) {
    store_unreachable_clear();
    if (row.pool == route_pool::signin) store_deadline_set(SIGNIN_STORE_MS);
    http_reply reply = row.handler(context, request);
    if (store_unreachable()) reply = reply_unreachable();
    return reply;
}
