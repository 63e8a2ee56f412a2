// Brevane Mail beneath every door that carries it (the API, the portal's web mail, POP3, the
// submission and LMTP ports): which addresses are ours, the bounds on a message,
// delivery to a member's inbox and the answers of a full inbox or a sender going too fast, and
// how a message's time reads.
//   mail.cpp    addresses, dates
//   send.cpp    sending: to members' inboxes, and outside through the relay
//   render.cpp  a stored message as an RFC 5322 message (GMime), for the mail programs' ports
//   intake.cpp  a message a mail program submits, read by GMime into a subject and a text
#ifndef BVS_MAIL_H
#define BVS_MAIL_H

#include <cstddef>
#include <string>
#include <vector>

#include "relay/relay.h"
#include "store/store.h"

// What one message may hold.
const size_t MAIL_TO_MAX = 190;  // the recipient's address as written
const size_t MAIL_SUBJECT_MAX = 255;
const size_t MAIL_TEXT_MAX = 8192;

// The member ID of an address in our mail domain ("id@domain", the domain in any case); false
// for any other address.
bool local_member(const std::string &address, std::string *member_id);

// Whether address is in our mail domain ("...@domain", the domain in any case).
bool mail_our_domain(const std::string &address);
// An address outside our mail domain that outside mail may go to as written: a plain local
// part, "@", a domain name with a dot; no quoting, spaces or brackets.
bool mail_outside_address(const std::string &address);

// Where a message went: 200, or a refusal's status (400, 403, 404, 429, 500, 507; 503 when the
// relay could not take it now), with the text to show.
struct send_outcome {
    int status = 200;
    std::string text;
};

// The answer to a member when outside mail could not leave now.
inline const char *const MAIL_RELAY_LATER_TEXT =
    "Mail to addresses outside Brevane cannot be sent right now. Please try again later.";

// Mail from a member, as the API and the web mail send it: the address and the message checked,
// then delivered to a member, or handed to relay for an outside address (relay null: members
// only; the demo account only to itself).
send_outcome mail_send(store *db, const relay_target *relay, const std::string &sender,
                       const std::string &to, const std::string &subject, const std::string &text);
// The same for several recipients of one message, as submission sends it: one outcome each, in
// order; shown (null: every recipient) is what the outside message's To shows. Outside recipients
// go to the relay first, in one hand-off; the members' inboxes get the message only after the
// relay's 250, so a relay that is down, slow or refusing for now delivers nothing anywhere (every
// recipient 503) and a resend goes out once. A recipient the relay refuses is refused alone.
std::vector<send_outcome> mail_send_many(store *db, const relay_target *relay,
                                         const std::string &sender,
                                         const std::vector<std::string> &to,
                                         const std::string &subject, const std::string &text,
                                         const std::vector<std::string> *shown = nullptr);
// A checked message into the inbox of the member recipient_id, to as the sender wrote it: the
// store's verdict as an answer (a full inbox 507, a sender over its rate 429).
send_outcome mail_deliver(store *db, const std::string &sender, const std::string &recipient_id,
                          const std::string &to, const std::string &subject,
                          const std::string &text);
// Mail from outside, handed in by the transfer agent, into the member recipient_id's inbox with
// from (the outside address) as its sender: the same bounds and answers, no sent copy, no rate.
send_outcome mail_deliver_in(store *db, const std::string &from, const std::string &recipient_id,
                             const std::string &to, const std::string &subject,
                             const std::string &text);
// Whether the inbox of the member recipient_id has room for one more message of size bytes (0:
// any size), as far as it can be known before the message comes: 200, or 507 with the text of a
// full inbox. The message itself may still find the inbox full when it is delivered.
send_outcome mail_inbox_room(store *db, const std::string &recipient_id, const std::string &to,
                             unsigned long long size);

// A stored message as a mail program reads it: Date, From, To, Subject (RFC 2047 words when
// not ASCII), Message-ID, MIME-Version, a UTF-8 text/plain body; CRLF line ends, no stuffing.
std::string mail_render(const mail_row &row);
// The same rendering with the To addresses and the Message-ID (without brackets) given: what
// goes to the relay. No address: To shows "undisclosed-recipients:;".
std::string mail_render_to(const mail_row &row, const std::vector<std::string> &to,
                           const std::string &message_id);
// The message's Message-ID, without its angle brackets: the same every time it is rendered.
std::string mail_message_id(const mail_row &row);

// GMime made ready, once for the process (rendering and intake both call it).
void mail_gmime_start();

// A submitted message as Brevane Mail keeps one: the subject decoded, the first text/plain part
// as the text (LF line ends); an attachment is not kept, a line in the text says so; a message
// with no plain text (HTML only) is refused. status 200, or 554 with the reason.
struct mail_intake {
    int status = 200;
    std::string text_refused;  // the reason, when refused
    std::string subject;
    std::string text;
    std::string from;  // the first address in From, when it has one
    // The addresses its To and Cc show (a Bcc recipient is in neither), MAIL_SHOWN_MAX at most.
    std::vector<std::string> shown_to;
};
const size_t MAIL_SHOWN_MAX = 100;
mail_intake mail_take_in(const std::string &message);

// A message's time as the dialer and the portal show it: "YYYY-MM-DD HH:MM", UTC; empty for a
// time that cannot be shown.
std::string date_text(long long seconds);

#endif
