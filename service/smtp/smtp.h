// Mail submission (RFC 6409: EHLO, STARTTLS, AUTH PLAIN and LOGIN, SIZE, 8BITMIME, PIPELINING,
// ENHANCEDSTATUSCODES) as a reader of lines and of the message, and a state machine, with no
// socket and no database: the connection layer feeds it bytes, does what a step asks (a sign-in,
// a recipient looked up, the TLS upgrade, the delivery) with the sign-in and mail rooms, and
// hands the results back. Its LMTP mode (RFC 2033) is mail in from the transfer agent in front:
// LHLO, any sender, no TLS and no sign-in, and one answer per recipient after the message.
//   smtp.cpp  lines, commands, the message's end, answers
#ifndef BVS_SMTP_H
#define BVS_SMTP_H

#include <cstddef>
#include <string>
#include <vector>

// A line at most, its CRLF counted (RFC 5321).
const size_t SMTP_LINE_MAX = 1000;
// Commands in one session at most.
const int SMTP_COMMANDS_MAX = 500;
// Commands that move no mail (NOOP, RSET, VRFY, HELP, unknown ones) at most, as Postfix's
// junk-command limit counts them.
const int SMTP_JUNK_MAX = 50;
// Recipients of one message at most.
const size_t SMTP_RECIPIENTS_MAX = 50;
// A message at most as it comes (headers and MIME parts with it), the SIZE offered.
const size_t SMTP_MESSAGE_MAX = 65536;

enum class smtp_line { whole, partial, too_long };
// Takes the first whole command line (CRLF or LF taken off) from *pending into *line.
smtp_line smtp_take_line(std::string *pending, std::string *line);

enum class smtp_phase { command, data, done };
enum class smtp_auth { none, plain, login_user, login_password };

struct smtp_recipient {
    std::string address;  // as the client wrote it
    std::string member;   // its member ID; empty for an outside address
};

struct smtp_session {
    smtp_phase phase = smtp_phase::command;
    bool lmtp = false;             // LMTP: the transfer agent delivers, nobody signs in
    bool tls = false;              // the conversation is encrypted
    bool tls_offered = false;      // a certificate is loaded, so STARTTLS can be offered
    bool plain_allowed = false;    // passwords may come before TLS (loopback, or the option)
    bool outside_allowed = false;  // a relay takes signed-in members' mail to outside addresses
    bool greeted = false;          // EHLO or HELO since the start or STARTTLS
    bool extended = false;         // EHLO was sent: answers carry enhanced status codes
    smtp_auth awaiting = smtp_auth::none;  // the next line answers AUTH's challenge
    std::string login_user;                // AUTH LOGIN's first answer
    std::string member;                    // signed in as
    bool has_sender = false;               // MAIL FROM taken
    std::string sender;                    // LMTP: MAIL FROM's address, empty for a bounce
    unsigned long long size_declared = 0;  // MAIL FROM's SIZE=, 0 when not given
    std::vector<smtp_recipient> recipients;
    // The message being read after DATA: unstuffed, CRLF line ends.
    std::string message;
    size_t line_length = 0;  // of the message's line under way, dropped past the bound
    bool too_big = false, too_long_line = false;
    int commands = 0;
    int junk = 0;
};

// What the connection layer does after a command.
enum class smtp_do {
    reply,      // send reply and read on
    signin,     // sign member in with password, then smtp_signed_in or smtp_refused
    recipient,  // look up the member of address, then smtp_recipient_checked
    start_tls,  // send reply, drop whatever was read after the command, then TLS
    data,       // send reply (354), then feed what follows to smtp_data
    close,      // send reply and end
};

struct smtp_step {
    smtp_do what = smtp_do::reply;
    std::string reply;
    std::string member, password;  // for signin: the name as the client gave it
    std::string authz;             // AUTH PLAIN's authorization ID: empty, or member's own
    smtp_recipient recipient;      // for recipient
};

// The greeting, "220" first whatever follows; LMTP's names its protocol.
std::string smtp_greeting();
std::string lmtp_greeting();
// The answer to one command line (its line end already off).
smtp_step smtp_command(smtp_session *s, const std::string &line);
// After a sign-in that passed.
std::string smtp_signed_in(smtp_session *s, const std::string &member);
// After a sign-in that did not (status 401, 429, 503): the answer, and the client may try again.
std::string smtp_refused(smtp_session *s, int status, const std::string &text);
// After the recipient's member was looked up (an outside one checked against the sender): status
// 200 takes it; 404, 403, 500 or 507 (an inbox with no room for the message) refuse it with text.
std::string smtp_recipient_checked(smtp_session *s, const smtp_recipient &r, int status,
                                   const std::string &text);

enum class smtp_data_end {
    more,       // everything in *pending taken; read on
    message,    // the message ended well: deliver s->message, then smtp_delivered
    refused,    // the message ended but is refused: send reply, the envelope is gone
    bare_line,  // a CR or LF not in CRLF: send reply and end the session
};
// Takes the message's bytes from *pending up to the line ".", leaving what follows it.
smtp_data_end smtp_data(smtp_session *s, std::string *pending, std::string *reply);

// One recipient's delivery: status 200, or the mail room's refusal and its text.
struct smtp_delivery {
    std::string address;
    int status = 200;
    std::string text;
};
// The answer after the deliveries (or after a message that could not be read: every status
// the same), and the envelope gone. LMTP answers each recipient in the order they were taken,
// so deliveries then holds one for each.
std::string smtp_delivered(smtp_session *s, const std::vector<smtp_delivery> &deliveries);

#endif
