// Sign-in, dial, heartbeat and hang-up routes of the JSON API.
#include <string>

#include "api/api.h"
#include "bv_deploy.h"
#include "contract.h"
#include "base/clock.h"
#include "base/credentials.h"
#include "http/json_io.h"
#include "signin/signin.h"

namespace {

// What one heartbeat may report; larger figures are refused rather than summed.
const long long MAX_TRAFFIC_DELTA = 1000000000LL;
// The bound itself is accepted: 1000 passes and 1001 is answered 400, since optional_integer
// refuses only what lies above it.
const long long MAX_AD_DELTA = 1000;

// An optional text member: absent gives fallback; another type or an over-long text refuses.
bool optional_text(const nlohmann::json &in, const char *key, size_t max_length,
                   const char *fallback, std::string *out, http_reply *reply) {
    *out = fallback;
    // The fallback is already in *out, so the caller has a usable value without asking whether the
    // member was sent.
    if (!in.contains(key)) return true;
    // get_text must run first, because the length is measured on the text it has just read. A text
    // of exactly max_length passes. After a false return *out may hold the refused text, so
    // callers must stop there.
    if (!get_text(in, key, out) || out->size() > max_length) {
        std::string text = std::string("Field ") + key + " must be a text of at most " +
                           std::to_string(max_length) + " characters.";
        *reply = reply_refusal(400, text.c_str());
        return false;
    }
    return true;
}

// An optional integer member within [low, high]; absent gives fallback.
bool optional_integer(const nlohmann::json &in, const char *key, long long low, long long high,
                      long long fallback, long long *out, http_reply *reply) {
    *out = fallback;
    if (!in.contains(key)) return true;
    // Both ends count as valid: with the range 1 to 10000000 that handle_dial gives for baud_rate,
    // 1 passes and 0 is refused. The value is written before it is checked, so *out means nothing
    // after a false return.
    if (!get_integer(in, key, out) || *out < low || *out > high) {
        std::string text = std::string("Field ") + key + " must be a whole number from " +
                           std::to_string(low) + " to " + std::to_string(high) + ".";
        *reply = reply_refusal(400, text.c_str());
        return false;
    }
    return true;
}

// Unlike the optional fields this one has no fallback: an absent, non-text or empty ID ends in a
// 400, as does one of 64 bytes or more. The longest accepted is 63.
bool required_session_id(const nlohmann::json &in, std::string *out, http_reply *reply) {
    if (!get_text(in, "session_id", out) || out->empty() || out->size() >= 64) {
        *reply = reply_refusal(400, "Field session_id is required.");
        return false;
    }
    return true;
}

}  // namespace

// The result reads the other way round from the helpers above: true means the reply is made and
// the request ends here, false lets it go on to handle_login. admit_steps negates it for that
// reason.
bool signin_gate(api_context *context, const api_request &request, http_reply *reply) {
    std::string member_id, password;
    if (!get_text(request.object, "member_id", &member_id) ||
        !get_text(request.object, "password", &password)) {
        *reply = reply_refusal(400, "Fields member_id and password are required.");
        return true;
    }
    // Filled only when the sign-in is held; its status and text then become the reply, and the
    // password check in handle_login is not reached.
    signin_outcome held;
    if (!signin_held(context->db, context->metrics, context->address, member_id, password, &held))
        return false;
    *reply = reply_refusal(held.status, held.text.c_str());
    return true;
}

// Runs once signin_gate has let the request through. The gate hands nothing on, so both fields are
// read again from the same parsed body. The order matters: the password check yields the member,
// the member's ID gets the token, and only then is the reply filled.
http_reply handle_login(api_context *context, const api_request &request) {
    store *db = context->db;
    std::string member_id, password;
    if (!get_text(request.object, "member_id", &member_id) ||
        !get_text(request.object, "password", &password))
        return reply_refusal(400, "Fields member_id and password are required.");
    signin_outcome outcome =
        signin_check(context->db, context->metrics, context->address, member_id, password);
    // Every outcome but 200 keeps its own status and text. The member is used only past this line.
    if (outcome.status != 200) return reply_refusal(outcome.status, outcome.text.c_str());
    // A reference into outcome, which lives to the end of the function, so it stays valid while
    // the reply is built.
    const member_row &member = outcome.member;
    char token[TOKEN_TEXT_MAX];
    if (!store_issue_token(db, member.id.c_str(), token, sizeof token))
        return reply_refusal(500, "Sign-in is not available right now. Please try again.");
    mail_counts counts = store_inbox_counts(db, member.id.c_str());
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["token"] = token;
    out["member_id"] = member.id;
    out["display_name"] = member.display_name;
    out["email"] = member.id + "@" + BV_MAIL_DOMAIN;
    out["plan"] = member.plan;
    out["inbox_unread"] = counts.unread;
    out["inbox"] = counts.total;
    out["remaining_seconds"] = member.remaining_seconds;
    return reply_json(200, out);
}

// The route resolves the bearer token before this runs, so request.member is already set. The row
// works both ways: the request fills the number, modem, transport and speed, and store_dial
// supplies the session ID, the assigned address and the time left.
http_reply handle_dial(api_context *context, const api_request &request) {
    const nlohmann::json &in = request.object;
    http_reply reply;
    dial_row row;
    // The chain stops at the first bad field, so reply describes that one alone. An empty object
    // passes too: the texts become empty and the speed BV_BAUD_RATE.
    if (!optional_text(in, "pop_number", 64, "", &row.pop_number, &reply) ||
        !optional_text(in, "modem_model", 128, "", &row.modem_model, &reply) ||
        !optional_text(in, "transport", 32, "", &row.transport, &reply) ||
        !optional_integer(in, "baud_rate", 1, 10000000, BV_BAUD_RATE, &row.baud_rate, &reply))
        return reply;
    switch (store_dial(context->db, request.member.c_str(), &row)) {
    case store_result::ok: break;
    case store_result::refused: return reply_refusal(403, "There is no time left on your plan.");
    case store_result::full:
        return reply_refusal(503, "All lines are busy. Please try again later.");
    case store_result::not_found: return reply_refusal(401, "Sign-in required.");
    // If the store was out of reach, route_answer replaces this 500 with the "try later" reply.
    default: return reply_refusal(500, "The dial-up server could not open a line.");
    }
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["session_id"] = row.session_id;
    out["assigned_ip"] = row.assigned_ip;
    out["baud_rate"] = row.baud_rate;
    out["transport"] = row.transport;
    out["pop_number"] = row.pop_number;
    out["remaining_seconds"] = row.remaining_seconds;
    return reply_json(200, out);
}

namespace {

// The member's time left after a change of one of its lines.
http_reply line_reply(store_result result, long long remaining) {
    // The remaining time is sent only on ok; in the other cases the caller's figure is ignored.
    switch (result) {
    case store_result::ok: break;
    case store_result::not_found: return reply_refusal(404, "No such session.");
    case store_result::refused: return reply_refusal(409, "This session has already ended.");
    default: return reply_refusal(500, "The service could not record this. Please try again.");
    }
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["remaining_seconds"] = remaining;
    return reply_json(200, out);
}

}  // namespace

// Admission checks only that a bearer token was sent, so request.member is empty here. The token
// is resolved by the same store call that records the heartbeat.
http_reply handle_heartbeat(api_context *context, const api_request &request) {
    const nlohmann::json &in = request.object;
    http_reply reply;
    std::string session_id;
    long long rx = 0, tx = 0, ads = 0, remaining = 0;
    // Absent deltas count as 0, so a session_id alone makes a valid heartbeat. A bad field goes
    // through refusal_after_token, because the token is still unchecked: an expired one must give
    // 401 rather than a 400 about the body.
    if (!required_session_id(in, &session_id, &reply) ||
        !optional_integer(in, "rx_delta", 0, MAX_TRAFFIC_DELTA, 0, &rx, &reply) ||
        !optional_integer(in, "tx_delta", 0, MAX_TRAFFIC_DELTA, 0, &tx, &reply) ||
        !optional_integer(in, "ad_imp_delta", 0, MAX_AD_DELTA, 0, &ads, &reply))
        return refusal_after_token(context, request, reply);
    std::string member;
    store_result result = store_heartbeat_by_token(context->db, request.head->bearer, &member,
                                                   session_id.c_str(), rx, tx, ads, &remaining);
    // An empty member means the token names nobody, but only if the database could be asked. When
    // it was unreachable the client must not be told to sign in again; the code falls through, and
    // route_answer puts its own reply in place.
    if (member.empty() && !store_unreachable()) return reply_token_expired();
    return line_reply(result, remaining);
}

// Here the token was resolved at admission, so a bad session_id can be refused directly, without
// the second look at the token that the heartbeat needs.
http_reply handle_hangup(api_context *context, const api_request &request) {
    http_reply reply;
    std::string session_id;
    long long remaining = 0;
    if (!required_session_id(request.object, &session_id, &reply)) return reply;
    store_result result =
        store_hangup(context->db, request.member.c_str(), session_id.c_str(), &remaining);
    return line_reply(result, remaining);
}
