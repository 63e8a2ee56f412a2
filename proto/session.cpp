// Sign-in and session calls: login, dial, heartbeat and hang-up against the service's API.
#include <cstring>

#include "bvproto.h"
#include "charset.h"
#include "contract.h"
#include "json.h"
#include "text.h"

namespace {

// Working buffers of the calls, all local: no body ever reaches its limit with these bounds.
// The escaped texts hold a whole record field (member ID, password and modem text 64, access
// number 32) even when every character takes its widest escaped or UTF-8 form.
const int login_body_capacity = 640;
const int login_reply_capacity = 4096;
const int beat_body_capacity = 384;
const int beat_reply_capacity = 1024;
const int escaped_id_capacity = 64 * BV_CHAR_MAX_BYTES + 8;  // member ID, password, modem, session
const int escaped_pop_capacity = 32 * BV_CHAR_MAX_BYTES + 8;

// A refusal may explain itself in "error"; an empty string is delivered as it is.
void deliver_refusal(const char *reply, const char *fallback, char *err, int err_cap) {
    if (!json_get_string(reply, "error", err, err_cap)) copy_cut(err, err_cap, fallback);
}

}  // namespace

extern "C" BVPROTO_API int BVCALL bv_login(const char *host, const char *member_id,
                                           const char *password, bv_session *session, char *err,
                                           int err_cap) {
    // Cleared whatever the outcome: a failed sign-in leaves no earlier session behind.
    if (session != nullptr) memset(session, 0, sizeof *session);
    clear_text(err, err_cap);
    if (session == nullptr) return 0;

    char id[escaped_id_capacity];
    char pass[escaped_id_capacity];
    json_escape(member_id, id, sizeof id);
    json_escape(password, pass, sizeof pass);
    char body[login_body_capacity];
    format_cut(body, sizeof body, BV_BODY_LOGIN_FMT, id, pass);

    int status = 0;
    char reply[login_reply_capacity];
    if (!bv_http_request(host, BV_HTTP_PORT, "POST", BV_PATH_LOGIN, nullptr, body, &status, reply,
                         sizeof reply)) {
        copy_cut(err, err_cap, "Could not reach Brevane server over HTTP :80.");
        return 0;
    }
    if (status != 200 || !json_is_ok(reply)) {
        deliver_refusal(reply, "Invalid Member ID or password.", err, err_cap);
        return 0;
    }
    session->signed_in = 1;
    json_get_string(reply, "token", session->token, sizeof session->token);
    json_get_string(reply, "member_id", session->member_id, sizeof session->member_id);
    json_get_string(reply, "display_name", session->display_name, sizeof session->display_name);
    json_get_string(reply, "email", session->email, sizeof session->email);
    json_get_string(reply, "plan", session->plan, sizeof session->plan);
    session->inbox_unread = json_get_int(reply, "inbox_unread", 0);
    session->inbox = json_get_int(reply, "inbox", 0);
    session->remaining_seconds =
        json_get_int(reply, "remaining_seconds", BV_DEFAULT_REMAINING_SECONDS);
    return 1;
}

extern "C" BVPROTO_API int BVCALL bv_dial_connect(const char *host, const char *pop_number,
                                                  const char *modem_model, bv_session *session,
                                                  char *err, int err_cap) {
    clear_text(err, err_cap);
    if (session == nullptr) return 0;

    char pop[escaped_pop_capacity];
    char modem[escaped_id_capacity];
    json_escape(pop_number, pop, sizeof pop);
    json_escape(modem_model, modem, sizeof modem);
    char body[login_body_capacity];
    format_cut(body, sizeof body, BV_BODY_DIAL_FMT, pop, modem);

    // The token goes as stored: with none, the service decides.
    int status = 0;
    char reply[login_reply_capacity];
    if (!bv_http_request(host, BV_HTTP_PORT, "POST", BV_PATH_DIAL, session->token, body, &status,
                         reply, sizeof reply)) {
        copy_cut(err, err_cap, "Dial-up server unreachable.");
        return 0;
    }
    if (status != 200 || !json_is_ok(reply)) {
        deliver_refusal(reply, "Brevane dial-up refused.", err, err_cap);
        return 0;
    }
    session->connected = 1;
    session->baud_rate = BV_BAUD_RATE;
    json_get_string(reply, "session_id", session->session_id, sizeof session->session_id);
    json_get_string(reply, "assigned_ip", session->assigned_ip, sizeof session->assigned_ip);
    return 1;
}

extern "C" BVPROTO_API int BVCALL bv_dial_heartbeat(const char *host, const bv_session *session,
                                                    int rx_delta, int tx_delta) {
    if (session == nullptr || !session->connected || session->session_id[0] == '\0') return 0;
    // The service gets back the ID it issued; escaping keeps a hostile ID inside its string.
    char id[escaped_id_capacity];
    json_escape(session->session_id, id, sizeof id);
    char body[beat_body_capacity];
    format_cut(body, sizeof body, BV_BODY_HEARTBEAT_FMT, id, rx_delta, tx_delta);
    int status = 0;
    char reply[beat_reply_capacity];
    int reached = bv_http_request(host, BV_HTTP_PORT, "POST", BV_PATH_HEARTBEAT, session->token,
                                  body, &status, reply, sizeof reply);
    return reached && status == 200 ? 1 : 0;
}

extern "C" BVPROTO_API int BVCALL bv_dial_hangup(const char *host, bv_session *session) {
    if (session == nullptr || session->session_id[0] == '\0') return 0;
    char id[escaped_id_capacity];
    json_escape(session->session_id, id, sizeof id);
    char body[beat_body_capacity];
    format_cut(body, sizeof body, BV_BODY_HANGUP_FMT, id);
    // Hung up whatever the service says, or whether it is reached at all.
    session->connected = 0;
    int status = 0;
    char reply[beat_reply_capacity];
    return bv_http_request(host, BV_HTTP_PORT, "POST", BV_PATH_HANGUP, session->token, body,
                           &status, reply, sizeof reply);
}
