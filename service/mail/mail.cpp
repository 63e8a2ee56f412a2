// Brevane Mail's rules: our addresses, the bounds on a message, delivery and its answers, dates.
#include "mail/mail.h"

#include <strings.h>

#include <cstring>
#include <ctime>

#include "bv_deploy.h"

namespace {

std::string trimmed(const std::string &text) {
    size_t first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return "";
    size_t last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

send_outcome inbox_full(const std::string &to) {
    return {507, "The mailbox of " + to + " is full. Please try again later."};
}

// The answer of a delivery the store refused.
send_outcome refused(store_result r, const std::string &to) {
    switch (r) {
    case store_result::not_found: return {404, "No Brevane member has the address " + to + "."};
    case store_result::quota: return inbox_full(to);
    case store_result::too_fast:
        return {429, "You are sending mail too fast. Please wait a minute."};
    default: return {500, "Brevane Mail could not store the message. Please try again."};
    }
}

}  // namespace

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

send_outcome mail_send(store *db, const std::string &sender, std::string to,
                       const std::string &subject, const std::string &text) {
    to = trimmed(to);
    if (to.size() > MAIL_TO_MAX || subject.size() > MAIL_SUBJECT_MAX || text.size() > MAIL_TEXT_MAX)
        return {400, "The message is too long (subject 255, text 8192 characters at most)."};
    std::string recipient;
    if (!local_member(to, &recipient))
        return {400,
                std::string("Mail can only go to Brevane members (name@") + BV_MAIL_DOMAIN + ")."};
    // The demo account's password is public: it may try mail, but reaches no one's inbox.
    if (sender == BV_DEMO_MEMBER_ID && recipient != BV_DEMO_MEMBER_ID)
        return {403, "The demo account can only send mail to itself."};
    // A NUL would be cut by one database and kept by the other: refused on both.
    if (subject.find('\0') != std::string::npos || text.find('\0') != std::string::npos)
        return {400, "The subject and text may not contain NUL characters."};
    return mail_deliver(db, sender, recipient, to, subject, text);
}

send_outcome mail_deliver(store *db, const std::string &sender, const std::string &recipient_id,
                          const std::string &to, const std::string &subject,
                          const std::string &text) {
    store_result r = store_deliver(db, sender.c_str(), recipient_id.c_str(), subject, text);
    return r == store_result::ok ? send_outcome{200, "Message sent."} : refused(r, to);
}

send_outcome mail_deliver_in(store *db, const std::string &from, const std::string &recipient_id,
                             const std::string &to, const std::string &subject,
                             const std::string &text) {
    if (subject.size() > MAIL_SUBJECT_MAX || text.size() > MAIL_TEXT_MAX)
        return {400, "The message is too long (subject 255, text 8192 characters at most)."};
    if (subject.find('\0') != std::string::npos || text.find('\0') != std::string::npos)
        return {400, "The subject and text may not contain NUL characters."};
    store_result r = store_deliver_in(db, from, recipient_id.c_str(), subject, text);
    return r == store_result::ok ? send_outcome{200, "Delivered."} : refused(r, to);
}

send_outcome mail_inbox_room(store *db, const std::string &recipient_id, const std::string &to,
                             unsigned long long size) {
    // A store that cannot answer shows an empty inbox: delivery decides then.
    mailbox_use use = store_mailbox_use(db, recipient_id.c_str());
    long long room = use.max_bytes - use.bytes;
    // The declared size counts the headers the inbox does not keep: a message declared larger
    // than the room left is refused, which may turn away one that would just have fitted.
    if (use.messages >= use.max_messages || room <= 0 ||
        size > static_cast<unsigned long long>(room))
        return inbox_full(to);
    return {200, ""};
}

std::string date_text(long long seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    char text[32];
    if (!gmtime_r(&t, &parts) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M", &parts)) return "";
    return text;
}
