// Brevane Mail beneath every door that carries it (the API, the portal's web mail, POP3, the
// submission and LMTP ports): which addresses are ours, the bounds on a message,
// delivery to a member's inbox and the answers of a full inbox or a sender going too fast, and
// how a message's time reads.
//   mail.cpp    addresses, sending and delivery, dates
//   render.cpp  a stored message as an RFC 5322 message (GMime), for the mail programs' ports
//   intake.cpp  a message a mail program submits, read by GMime into a subject and a text
#ifndef BVS_MAIL_H
#define BVS_MAIL_H

#include <cstddef>
#include <string>

#include "store/store.h"

// What one message may hold.
const size_t MAIL_TO_MAX = 190;  // the recipient's address as written
const size_t MAIL_SUBJECT_MAX = 255;
const size_t MAIL_TEXT_MAX = 8192;

// The member ID of an address in our mail domain ("id@domain", the domain in any case); false
// for any other address.
bool local_member(const std::string &address, std::string *member_id);

// Where a message went: 200, or a refusal's status (400, 403, 404, 429, 500, 507), with the text
// to show.
struct send_outcome {
    int status = 200;
    std::string text;
};

// Mail from a member to another, as the API and the web mail send it (the demo account only to
// itself): the address and the message checked, then delivered.
send_outcome mail_send(store *db, const std::string &sender, std::string to,
                       const std::string &subject, const std::string &text);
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
};
mail_intake mail_take_in(const std::string &message);

// A message's time as the dialer and the portal show it: "YYYY-MM-DD HH:MM", UTC; empty for a
// time that cannot be shown.
std::string date_text(long long seconds);

#endif
