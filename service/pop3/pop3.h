// POP3 (RFC 1939 with CAPA, UIDL, TOP, RESP-CODES, PIPELINING; STLS, AUTH PLAIN) as a reader of
// lines and a state machine, with no socket, no database and no mail rule of its own: the
// connection layer feeds it lines, does what a step asks (a sign-in, the TLS upgrade, the
// deletions at QUIT) with the sign-in and mail rooms, and hands the results back.
//   pop3.cpp  lines, commands, answers
#ifndef BVS_POP3_H
#define BVS_POP3_H

#include <cstddef>
#include <string>
#include <vector>

// A command line at most (its line end not counted): room for AUTH PLAIN's longest answer.
const size_t POP3_LINE_MAX = 1000;
// Commands in one session at most; a client fetching the fullest inbox needs a few a message.
const int POP3_COMMANDS_MAX = 5000;

enum class pop3_line { whole, partial, too_long };
// Takes the first whole line (CRLF or LF taken off) from *pending into *line.
pop3_line pop3_take_line(std::string *pending, std::string *line);

// One message of the maildrop as the session sees it.
struct pop3_message {
    long long id = 0;  // the store's
    std::string uid;   // the same in every session of every instance
    std::string text;  // rendered, CRLF, not yet dot-stuffed
    bool deleted = false;
};

enum class pop3_phase { authorization, transaction, done };

struct pop3_session {
    pop3_phase phase = pop3_phase::authorization;
    bool tls = false;             // the conversation is encrypted
    bool tls_offered = false;     // a certificate is loaded, so STLS can be offered
    bool plain_allowed = false;   // passwords may come before TLS (loopback, or the option)
    bool awaiting_plain = false;  // AUTH PLAIN sent without its answer: the next line is it
    std::string user;             // after USER
    std::string member;           // signed in as
    std::vector<pop3_message> messages;
    int commands = 0;
};

// What the connection layer does after a command.
enum class pop3_do {
    reply,      // send reply and read on
    signin,     // sign member in with password, then pop3_signed_in or pop3_refused
    start_tls,  // send reply, drop whatever was read after the command, then TLS
    quit,       // in the transaction state: apply pop3_deleted, then send reply and end
    close,      // send reply and end
};

struct pop3_step {
    pop3_do what = pop3_do::reply;
    std::string reply;
    std::string member, password;  // for signin: the name as the client gave it
    std::string authz;             // AUTH PLAIN's authorization ID: empty, or member's own
};

// The greeting, "+OK" first whatever follows.
std::string pop3_greeting();
// The answer to one command line (its line end already off).
pop3_step pop3_command(pop3_session *s, const std::string &line);
// After a sign-in that passed and a mailbox taken: the session enters the transaction state.
std::string pop3_signed_in(pop3_session *s, const std::string &member,
                           std::vector<pop3_message> messages);
// After a sign-in that did not (status 401, 429, 503), or a mailbox another session holds
// (409) or that could not be read (500): the answer, and the session may try again.
std::string pop3_refused(pop3_session *s, int status, const std::string &text);
// The IDs marked for deletion, to delete at QUIT.
std::vector<long long> pop3_deleted(const pop3_session &s);
// The UID of a stored message: its row's ID and the time it came, so a database made anew
// cannot give an old UID to another message.
std::string pop3_uid(long long id, long long sent_at);
// The answer to QUIT once the deletions were applied (ok) or not.
std::string pop3_quit_reply(bool ok);

#endif
