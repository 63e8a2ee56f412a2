// Mail routes of the JSON API: inbox list, one message, and sending through mail/'s rules.
#include <cstring>
#include <string>
#include <vector>

#include "api/api.h"
#include "http/json_io.h"
#include "mail/mail.h"

namespace {

// The list holds the newest messages and stays well inside a client's 24 KiB reply buffer.
const int LIST_MAX_MESSAGES = 32;
const size_t LIST_MAX_BYTES = 20000;
const size_t LIST_SENDER_MAX = 95;
const size_t LIST_SUBJECT_MAX = 127;

// Cuts a text to at most max bytes without splitting a UTF-8 sequence.
std::string cut_text(const std::string &text, size_t max) {
    if (text.size() <= max) return text;
    size_t end = max;
    while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

}  // namespace

http_reply handle_mail_list(api_context *context, const api_request &request) {
    char folder[16];
    if (!query_param(request.head->query, "folder", folder, sizeof folder))
        std::strcpy(folder, "inbox");
    if (std::strcmp(folder, "inbox") != 0 && std::strcmp(folder, "sent") != 0)
        return refusal_after_token(context, request,
                                   reply_refusal(400, "Unknown folder: use inbox or sent."));
    std::vector<mail_row> rows;
    mail_counts counts;
    std::string member;
    if (!store_mail_list_by_token(context->db, request.head->bearer, &member, folder,
                                  LIST_MAX_MESSAGES, &rows, &counts))
        return reply_refusal(500, "The mailbox is not available right now.");
    if (member.empty()) return reply_token_expired();
    nlohmann::ordered_json out;
    // No text value before the counts: a flat reader would take "inbox" for its key.
    out["ok"] = true;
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
    http_reply reply;
    reply.body = flat_dump(out);
    return reply;
}

http_reply handle_mail_view(api_context *context, const api_request &request) {
    char id_text[16];
    int id = query_param(request.head->query, "id", id_text, sizeof id_text)
                 ? read_positive_id(id_text)
                 : 0;
    if (id <= 0) return reply_refusal(400, "Parameter id must be a message number.");
    mail_row row;
    store_result result = store_view_mail(context->db, request.member.c_str(), id, &row);
    if (result == store_result::not_found) return reply_refusal(404, "No such message.");
    if (result != store_result::ok)
        return reply_refusal(500, "The mailbox is not available right now.");
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["body"] = row.body;  // before any other text, so nothing can stand in its place
    out["id"] = row.id;
    out["sender"] = row.sender;
    out["recipient"] = row.recipient;
    out["subject"] = row.subject;
    out["date"] = date_text(row.sent_at);
    return reply_json(200, out);
}

http_reply handle_mail_send(api_context *context, const api_request &request) {
    const nlohmann::json &in = request.object;
    std::string to, subject, text;
    if (!get_text(in, "to", &to) ||
        (in.contains("subject") && !get_text(in, "subject", &subject)) ||
        (in.contains("body") && !get_text(in, "body", &text)))
        return reply_refusal(400, "Fields to, subject and body must be texts.");
    send_outcome sent = mail_send(context->db, context->relay, request.member, to, subject, text);
    if (sent.status != 200) return reply_refusal(sent.status, sent.text.c_str());
    nlohmann::ordered_json out;
    out["ok"] = true;
    out["message"] = sent.text;
    return reply_json(200, out);
}
