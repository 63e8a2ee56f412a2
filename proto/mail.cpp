// Mail calls: the inbox list, one message's text, and sending a message.
#include "mail.h"

#include <cstdlib>
#include <cstring>

#include "charset.h"
#include "contract.h"
#include "json.h"
#include "text.h"

namespace {

const int view_path_capacity = 64;
const int send_reply_capacity = 1024;
// What the compose dialog accepts (recipient, subject, message text, in characters), each held
// whole even when every character takes its widest escaped or UTF-8 form, plus the escape's
// working room and the terminator.
const int escaped_to_capacity = 127 * BV_CHAR_MAX_BYTES + 8;
const int escaped_subject_capacity = 191 * BV_CHAR_MAX_BYTES + 8;
const int escaped_text_capacity = 1535 * BV_CHAR_MAX_BYTES + 8;
const int send_body_capacity =
    escaped_to_capacity + escaped_subject_capacity + escaped_text_capacity + 64;

bool has_token(const bv_session *session) {
    return session != nullptr && session->token[0] != '\0';
}

}  // namespace

int mail_list_scan(const char *reply, bv_mail_item *items, int max_items) {
    if (reply == nullptr || items == nullptr) return 0;
    const char *p = strstr(reply, "\"messages\"");
    if (p == nullptr) return 0;
    int count = 0;
    char object[BV_MAIL_OBJECT_CAPACITY];
    while (count < max_items) {
        const char *start = strstr(p, "{\"id\"");
        if (start == nullptr) break;
        // The first } ends the object, even one inside a text: the service sends flat objects.
        const char *end = strchr(start, '}');
        if (end == nullptr) break;
        size_t length = static_cast<size_t>(end - start) + 1;
        if (length > sizeof object - 1) length = sizeof object - 1;
        memcpy(object, start, length);
        object[length] = '\0';

        bv_mail_item *item = &items[count];
        memset(item, 0, sizeof *item);
        item->id = json_get_int(object, "id", 0);
        item->is_read = json_get_int(object, "is_read", 0);
        json_get_string(object, "sender", item->sender, sizeof item->sender);
        json_get_string(object, "subject", item->subject, sizeof item->subject);
        // An entry without a usable id is overwritten by the next object.
        if (item->id > 0) ++count;
        p = end + 1;
    }
    return count;
}

extern "C" BVPROTO_API int BVCALL bv_fetch_mail_list(const char *host, const bv_session *session,
                                                     bv_mail_item *items, int max_items,
                                                     int *unread) {
    // First of all, so that every failure leaves 0 there.
    if (unread != nullptr) *unread = 0;
    if (!has_token(session) || items == nullptr || max_items <= 0) return 0;
    char *reply = static_cast<char *>(malloc(BV_MAIL_REPLY_CAPACITY));
    if (reply == nullptr) return 0;

    int count = 0;
    int status = 0;
    if (bv_http_request(host, BV_HTTP_PORT, "GET", BV_PATH_MAIL_LIST, session->token, nullptr,
                        &status, reply, BV_MAIL_REPLY_CAPACITY) &&
        status == 200) {
        if (unread != nullptr) *unread = json_get_int(reply, "inbox_unread", 0);
        count = mail_list_scan(reply, items, max_items);
    }
    free(reply);
    return count;
}

extern "C" BVPROTO_API int BVCALL bv_fetch_mail_body(const char *host, const bv_session *session,
                                                     int id, char *body, int body_cap) {
    clear_text(body, body_cap);
    if (!has_token(session) || id <= 0) return 0;
    char path[view_path_capacity];
    format_cut(path, sizeof path, BV_PATH_MAIL_VIEW_FMT, id);
    char *reply = static_cast<char *>(malloc(BV_MAIL_REPLY_CAPACITY));
    if (reply == nullptr) return 0;

    int result = 0;
    int status = 0;
    if (bv_http_request(host, BV_HTTP_PORT, "GET", path, session->token, nullptr, &status, reply,
                        BV_MAIL_REPLY_CAPACITY) &&
        status == 200)
        result = json_get_string(reply, "body", body, body_cap);
    free(reply);
    return result;
}

extern "C" BVPROTO_API int BVCALL bv_send_mail(const char *host, const bv_session *session,
                                               const char *to, const char *subject,
                                               const char *body, char *err, int err_cap) {
    clear_text(err, err_cap);
    if (session == nullptr) return 0;

    char escaped_to[escaped_to_capacity];
    char escaped_subject[escaped_subject_capacity];
    char escaped_text[escaped_text_capacity];
    // Whole or not at all: a cut recipient could send the mail elsewhere.
    char request[send_body_capacity];
    if (!json_escape(to, escaped_to, sizeof escaped_to) ||
        !json_escape(subject, escaped_subject, sizeof escaped_subject) ||
        !json_escape(body, escaped_text, sizeof escaped_text) ||
        format_cut(request, sizeof request, BV_BODY_SEND_FMT, escaped_to, escaped_subject,
                   escaped_text) >= send_body_capacity - 1) {
        copy_cut(err, err_cap, "Message too long.");
        return 0;
    }

    // Neither sign-in nor token is checked here: the stored token goes as it is.
    int status = 0;
    char reply[send_reply_capacity];
    if (!bv_http_request(host, BV_HTTP_PORT, "POST", BV_PATH_MAIL_SEND, session->token, request,
                         &status, reply, sizeof reply)) {
        copy_cut(err, err_cap, "Could not reach Brevane Mail server.");
        return 0;
    }
    if (status == 200 && json_is_ok(reply)) return 1;
    if (!json_get_string(reply, "message", err, err_cap))
        copy_cut(err, err_cap, "Email send failed.");
    return 0;
}
