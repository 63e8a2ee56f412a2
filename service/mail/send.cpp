// Sending: a message checked, then into members' inboxes, and to outside addresses through the
// relay first, so the members get it only once the relay has taken it.
#include <cstdio>
#include <ctime>

#include "base/credentials.h"
#include "base/log.h"
#include "bv_deploy.h"
#include "mail/mail.h"

namespace {

const char *const TOO_LONG_TEXT =
    "The message is too long (subject 255, text 8192 characters at most).";
const char *const DEMO_TEXT = "The demo account can only send mail to itself.";
const char *const TOO_FAST_TEXT = "You are sending mail too fast. Please wait a minute.";
const char *const STORE_FAILED_TEXT = "Brevane Mail could not store the message. Please try again.";
// Kept of a relay's refusal in the member's answer: its printable part, this long at most.
const size_t RELAY_TEXT_SHOWN = 200;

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
    case store_result::too_fast: return {429, TOO_FAST_TEXT};
    default: return {500, STORE_FAILED_TEXT};
    }
}

std::string members_only_text() {
    return std::string("Mail can only go to Brevane members (name@") + BV_MAIL_DOMAIN + ").";
}

std::string printable(const std::string &text) {
    std::string out;
    for (char ch : text) {
        if (out.size() >= RELAY_TEXT_SHOWN) break;
        if (ch >= ' ' && ch <= '~') out += ch;
    }
    return out;
}

// A Message-ID of our domain no other message has: the time and 64 random bits.
std::string outside_message_id(long long sent_at) {
    unsigned char bits[8];
    random_bytes(bits, sizeof bits);
    char hex[17];
    for (size_t i = 0; i < sizeof bits; ++i) std::snprintf(hex + 2 * i, 3, "%02x", bits[i]);
    return "out." + std::to_string(sent_at) + "." + hex + "@" + BV_MAIL_DOMAIN;
}

// A recipient as checked: a member's ID, or an outside address for the relay.
struct planned {
    std::string to;  // as written, trimmed
    std::string member;
    bool outside = false;
    bool go = false;  // checked and still to be sent
};

// Hands the outside recipients to the relay, and fills in their outcomes; false when nothing may
// be delivered anywhere (the relay is down, slow or refusing for now; the store failed).
bool send_outside(store *db, const relay_target &relay, const std::string &sender,
                  std::vector<planned> *plan, std::vector<send_outcome> *out,
                  const std::string &subject, const std::string &text,
                  const std::vector<std::string> *shown) {
    std::vector<size_t> outside;
    std::vector<std::string> addresses, shown_to;
    for (size_t i = 0; i < plan->size(); ++i) {
        if (!(*plan)[i].go) continue;
        shown_to.push_back((*plan)[i].to);
        if (!(*plan)[i].outside) continue;
        outside.push_back(i);
        addresses.push_back((*plan)[i].to);
    }
    if (outside.empty()) return true;
    store_result counted =
        store_count_outside(db, sender.c_str(), static_cast<int>(outside.size()));
    if (counted != store_result::ok) {
        send_outcome refusal =
            counted == store_result::too_fast ? send_outcome{429, TOO_FAST_TEXT}
            : counted == store_result::refused
                ? send_outcome{429,
                               "You are sending mail to addresses outside Brevane too "
                               "fast. Please wait a minute."}
                : send_outcome{500, STORE_FAILED_TEXT};
        for (size_t i : outside) {
            (*out)[i] = refusal;
            (*plan)[i].go = false;
        }
        return counted != store_result::failed;
    }
    mail_row row;
    row.sender = sender + "@" + BV_MAIL_DOMAIN;
    row.subject = subject;
    row.body = text;
    row.sent_at = static_cast<long long>(std::time(nullptr));
    std::string message =
        mail_render_to(row, shown ? *shown : shown_to, outside_message_id(row.sent_at));
    relay_outcome handed = relay_send(relay, row.sender, addresses, message);
    if (handed.status == relay_status::temporary) {
        log_at(log_level::warning, "relay: %s: outside mail of %s deferred", handed.why.c_str(),
               sender.c_str());
        return false;
    }
    if (handed.status == relay_status::refused)
        log_at(log_level::warning, "relay: %s: outside mail of %s refused", handed.why.c_str(),
               sender.c_str());
    for (size_t k = 0; k < outside.size(); ++k) {
        size_t i = outside[k];
        const relay_recipient &r = handed.recipients[k];
        (*plan)[i].go = false;
        bool taken = handed.status == relay_status::sent && (r.code == 250 || r.code == 251);
        if (taken) {
            (*out)[i] = {200, "Message sent."};
            // Only a copy for the member's own folder: the message is the relay's already, so
            // a database away now must not turn the answer into "try again" (and a resend).
            bool was_unreachable = store_unreachable();
            if (store_keep_sent(db, sender.c_str(), r.address, subject, text) != store_result::ok) {
                log_at(log_level::warning, "relay: sent copy of %s's mail not kept",
                       sender.c_str());
                if (!was_unreachable) store_unreachable_clear();
            }
        } else if (r.code / 100 == 4 || (r.code == 0 && handed.status != relay_status::refused)) {
            (*out)[i] = {503, MAIL_RELAY_LATER_TEXT};
        } else {
            bool rcpt_refused = r.code != 0 && r.code != 250 && r.code != 251;
            std::string why = printable(rcpt_refused ? r.text : handed.text);
            (*out)[i] = {404, "The mail server refused " + r.address + (why.empty() ? "" : ": ") +
                                  why + (why.empty() || why.back() == '.' ? "" : ".")};
        }
    }
    return true;
}

}  // namespace

std::vector<send_outcome> mail_send_many(store *db, const relay_target *relay,
                                         const std::string &sender,
                                         const std::vector<std::string> &to,
                                         const std::string &subject, const std::string &text,
                                         const std::vector<std::string> *shown) {
    std::vector<send_outcome> out(to.size());
    std::vector<planned> plan(to.size());
    bool too_long = subject.size() > MAIL_SUBJECT_MAX || text.size() > MAIL_TEXT_MAX;
    // A NUL would be cut by one database and kept by the other: refused on both.
    bool nul = subject.find('\0') != std::string::npos || text.find('\0') != std::string::npos;
    for (size_t i = 0; i < to.size(); ++i) {
        planned &p = plan[i];
        p.to = trimmed(to[i]);
        if (p.to.size() > MAIL_TO_MAX || too_long) {
            out[i] = {400, TOO_LONG_TEXT};
            continue;
        }
        if (!local_member(p.to, &p.member)) {
            if (!relay || relay->host.empty() || mail_our_domain(p.to)) {
                out[i] = {400, members_only_text()};
                continue;
            }
            if (!mail_outside_address(p.to)) {
                out[i] = {400, "Mail cannot go to " + p.to + ": it is not an address."};
                continue;
            }
            p.outside = true;
        }
        // The demo account's password is public: it may try mail, but reaches no one's inbox and
        // sends nothing out.
        if (sender == BV_DEMO_MEMBER_ID && (p.outside || p.member != BV_DEMO_MEMBER_ID)) {
            out[i] = {403, DEMO_TEXT};
            continue;
        }
        if (nul) {
            out[i] = {400, "The subject and text may not contain NUL characters."};
            continue;
        }
        p.go = true;
    }
    if (relay && !relay->host.empty() &&
        !send_outside(db, *relay, sender, &plan, &out, subject, text, shown)) {
        for (size_t i = 0; i < plan.size(); ++i)
            if (plan[i].go) out[i] = {503, MAIL_RELAY_LATER_TEXT};
        return out;
    }
    for (size_t i = 0; i < plan.size(); ++i)
        if (plan[i].go)
            out[i] = mail_deliver(db, sender, plan[i].member, plan[i].to, subject, text);
    return out;
}

send_outcome mail_send(store *db, const relay_target *relay, const std::string &sender,
                       const std::string &to, const std::string &subject, const std::string &text) {
    return mail_send_many(db, relay, sender, {to}, subject, text)[0];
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
        return {400, TOO_LONG_TEXT};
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
