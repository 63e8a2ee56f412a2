// Outside mail handed to an SMTP relay (normally the host's Postfix): a small blocking client
// for a worker thread, every step of it inside one deadline, so the member hears within the
// client's own time-out. No parser of ours reads its socket: only the relay's reply codes.
//   relay.cpp  the target, the conversation (EHLO, MAIL, RCPT, DATA, QUIT), its answers
#ifndef BVS_RELAY_H
#define BVS_RELAY_H

#include <string>
#include <vector>

// The whole conversation with the relay ends within this: well inside the dialer's 6 s receive
// time-out, with room for the request's own work around it.
const long long RELAY_DEADLINE_MS = 3500;
// Hand-offs under way at once, process-wide; one more is told "later" at once. The workers that
// send are few, and a stalled relay must not hold all of them while members dial and poll.
const int RELAY_AT_ONCE_MAX = 2;
// One reply of the relay at most (a multi-line EHLO answer included).
const size_t RELAY_REPLY_MAX = 8192;

// Where outside mail goes, and the name the service gives in its EHLO.
struct relay_target {
    std::string host;
    std::string port;
    std::string helo;
    long long deadline_ms = RELAY_DEADLINE_MS;
};

// "HOST:PORT" (a name, an IPv4 address or "[IPv6]") into *target; false when it is not one.
bool relay_target_parse(const std::string &text, relay_target *target);

// How a hand-off went as a whole.
enum class relay_status {
    sent,       // the relay answered 250 after the message: it is the relay's now
    temporary,  // down, too slow, or a 4xx: nothing was taken; try again later
    refused,    // a 5xx for the whole message: nothing was taken
};

// One recipient's answer at RCPT: 250 or 251 taken, else the relay's code and text.
struct relay_recipient {
    std::string address;
    int code = 0;
    std::string text;
};

struct relay_outcome {
    relay_status status = relay_status::temporary;
    std::string why;   // what went wrong, for the log: a step and the relay's line or the error
    std::string text;  // the relay's own words when it ended the hand-off with a refusal
    std::vector<relay_recipient> recipients;  // in the order given
};

// Hands message (CRLF line ends, not yet dot-stuffed) from the address from to each of to. Sent
// only when at least one recipient was taken; those the relay refused at RCPT carry its code.
relay_outcome relay_send(const relay_target &target, const std::string &from,
                         const std::vector<std::string> &to, const std::string &message);

#endif
