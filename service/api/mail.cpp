// Mail routes of the JSON API: inbox list, one message, sending to another member.
#include <cstring>
#include <string>
#include <vector>

#include "api/api.h"
#include "bv_deploy.h"
#include "http/json_io.h"

namespace {

// The list holds the newest messages and stays well inside a client's 24 KiB reply buffer.
const int LIST_MAX_MESSAGES = 32;
const size_t LIST_MAX_BYTES = 20000;
const size_t LIST_SENDER_MAX = 95;
const size_t LIST_SUBJECT_MAX = 127;
const size_t SEND_TO_MAX = 190;
const size_t SEND_SUBJECT_MAX = 255;
const size_t SEND_BODY_MAX = 8192;

// Cuts a text to at most max bytes without splitting a UTF-8 sequence.
std::string cut_text(const std::string &text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::string date_text(long long seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    char text[32];
    if (!gmtime_r(&t, &parts) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts)) return "";
    return text;
}

// The member ID of an address in our mail domain ("id@domain", the domain in any case).
bool local_member(const std::string &address, std::string *member_id) {
    size_t at = address.rfind('@');
    if (at == std::string::npos) return false;
    std::string domain = address.substr(at + 1);
    const char *ours = BV_MAIL_DOMAIN;
    if (domain.size() != std::strlen(ours) || strncasecmp(domain.c_str(), ours, domain.size()) != 0)
        return false;
    *member_id = address.substr(0, at);
    return member_id->find('\0') == std::string::npos && member_id_valid(member_id->c_str());
}

std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

}  // namespace

void handle_mail_list(store *db, const http_request &request, const char *, http_reply *reply) {
    std::string member_id;
    if (!bearer_member(db, request, &member_id, reply)) return;
    char folder[16];
    if (!query_param(request.query, "folder", folder, sizeof folder)) std::strcpy(folder, "inbox");
    if (std::strcmp(folder, "inbox") != 0 && std::strcmp(folder, "sent") != 0) {
        reply_refusal(reply, 400, "Unknown folder: use inbox or sent.");
        return;
    }
    std::vector<mail_row> rows;
    if (!store_list_mail(db, member_id.c_str(), folder, LIST_MAX_MESSAGES, &rows)) {
        reply_refusal(reply, 500, "The mailbox is not available right now.");
        return;
    }
    mail_counts counts = store_inbox_counts(db, member_id.c_str());
    nlohmann::ordered_json out;
    out["ok"] =
        true;  // no text value before the counts: a flat reader would take "inbox" for its key
    out["inbox_unread"] = counts.unread;
    out["inbox"] = counts.total;
    out["messages"] = nlohmann::ordered_json::array();
    size_t bytes = flat_dump(out).size();
    for (const mail_row &row : rows) {
        nlohmann::ordered_json item;  // flat, and "id" first: readers find each by {"id"
        item["id"] = row.id;
        item["is_read"] = row.is_read;
        item["sender"] = cut_text(row.sender, LIST_SENDER_MAX);
        item["subject"] = cut_text(row.subject, LIST_SUBJECT_MAX);
        item["recipient"] = cut_text(row.recipient, LIST_SENDER_MAX);
        item["date"] = date_text(row.sent_at);
        bytes += flat_dump(item).size() + 1;
        if (bytes > LIST_MAX_BYTES) break;
        out["messages"].push_back(std::move(item));
    }
    reply->status = 200;
    reply->content_type = "application/json";
    reply->body = flat_dump(out);
}

void handle_mail_view(store *db, const http_request &request, const char *, http_reply *reply) {
    std::string member_id;
    if (!bearer_member(db, request, &member_id, reply)) return;
    char id_text[16];
    int id =
        query_param(request.query, "id", id_text, sizeof id_text) ? read_positive_id(id_text) : 0;
    if (id <= 0) {
        reply_refusal(reply, 400, "Parameter id must be a message number.");
        return;
    }
    mail_row row;
    store_result result = store_view_mail(db, member_id.c_str(), id, &row);
    if (result != store_result::ok) {
        if (result == store_result::not_found)
            reply_refusal(reply, 404, "No such message.");
        else
            reply_refusal(reply, 500, "The mailbox is not available right now.");
        return;
    }
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["body"] = row.body;  // before any other text, so nothing can stand in its place
    out["id"] = row.id;
    out["sender"] = row.sender;
    out["recipient"] = row.recipient;
    out["subject"] = row.subject;
    out["date"] = date_text(row.sent_at);
    reply_json(reply, 200, out);
}

void handle_mail_send(store *db, const http_request &request, const char *body, http_reply *reply) {
    std::string member_id;
    nlohmann::json in;
    if (!bearer_member(db, request, &member_id, reply) || !body_object(request, body, &in, reply))
        return;
    std::string to, subject, text;
    if (!get_text(in, "to", &to) ||
        (in.contains("subject") && !get_text(in, "subject", &subject)) ||
        (in.contains("body") && !get_text(in, "body", &text))) {
        reply_refusal(reply, 400, "Fields to, subject and body must be texts.");
        return;
    }
    to = trimmed(to);
    if (to.size() > SEND_TO_MAX || subject.size() > SEND_SUBJECT_MAX ||
        text.size() > SEND_BODY_MAX) {
        reply_refusal(reply, 400,
                      "The message is too long (subject 255, text 8192 characters at most).");
        return;
    }
    std::string recipient;
    if (!local_member(to, &recipient)) {
        std::string why =
            std::string("Mail can only go to Brevane members (name@") + BV_MAIL_DOMAIN + ").";
        reply_refusal(reply, 400, why.c_str());
        return;
    }
    switch (store_deliver(db, member_id.c_str(), recipient.c_str(), subject, text)) {
    case store_result::ok: break;
    case store_result::not_found: {
        std::string why = "No Brevane member has the address " + to + ".";
        reply_refusal(reply, 404, why.c_str());
        return;
    }
    case store_result::quota: {
        std::string why = "The mailbox of " + to + " is full. Please try again later.";
        reply_refusal(reply, 507, why.c_str());
        return;
    }
    case store_result::too_fast:
        reply_refusal(reply, 429, "You are sending mail too fast. Please wait a minute.");
        return;
    default:
        reply_refusal(reply, 500, "Brevane Mail could not store the message. Please try again.");
        return;
    }
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["message"] = "Message sent.";
    reply_json(reply, 200, out);
}
