// Submission's lines and commands: EHLO and its extensions, STARTTLS, AUTH PLAIN and LOGIN, the
// envelope (the member's own address; members as recipients, and outside addresses only for a
// signed-in member when a relay takes them), DATA read to its CRLF.CRLF with bare line ends
// refused, and the answers with their enhanced status codes; LMTP's LHLO, open envelope and
// per-recipient answers over the same readers.
#include "smtp/smtp.h"

#include <strings.h>

#include "base/base64.h"
#include "bv_deploy.h"
#include "mail/mail.h"

namespace {

// The text carries its own CRLF because reply() passes a string on as it stands; every fixed
// answer here must end the same way.
const char *const PLAIN_REFUSED =
    "530 5.7.0 Passwords are only taken over TLS here: send STARTTLS first, or use port 465\r\n";

// Only a to z are changed, without asking the locale, so other bytes pass through untouched and a
// verb compares the same on any host.
std::string upper(const std::string &word) {
    std::string out = word;
    for (char &ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

// Setting the phase to done makes this final: smtp_command answers any later line with an empty
// reply. The close step tells the caller to end the connection after sending the text.
smtp_step closing(smtp_session *s, std::string text) {
    s->phase = smtp_phase::done;
    smtp_step step;
    step.reply = std::move(text);
    step.what = smtp_do::close;
    return step;
}

// The step keeps its default action, so a caller of reply() that wants more than an answer
// (STARTTLS, DATA) must set step.what itself.
smtp_step reply(std::string text) {
    smtp_step step;
    step.reply = std::move(text);
    return step;
}

// No reply is set here, since the password is still unchecked. The answer comes later from
// smtp_signed_in or smtp_refused, once the caller knows the result.
smtp_step signin(const std::string &member, const std::string &password,
                 const std::string &authz = std::string()) {
    smtp_step step;
    step.what = smtp_do::signin;
    step.member = member;
    step.password = password;
    step.authz = authz;
    return step;
}

// AUTH PLAIN's answer: authorization ID (empty, or the same), authentication ID, password.
smtp_step plain_answer(const std::string &encoded) {
    // The two NUL bytes split the decoded text. For NUL, "ann", NUL, "pw", first is 0 and second
    // is 4, so the authorization ID is empty, the member ID is the 3 characters from 1, and the
    // password is "pw". Without a second NUL the answer is refused. The authorization ID is handed
    // on in the step and is not compared with the member ID here.
    std::string decoded;
    if (!base64_decode(encoded, &decoded)) return reply("501 5.5.2 Not valid base64\r\n");
    size_t first = decoded.find('\0');
    size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
    if (second == std::string::npos)
        return reply("501 5.5.2 Expected authorization ID, member ID and password\r\n");
    return signin(decoded.substr(first + 1, second - first - 1), decoded.substr(second + 1),
                  decoded.substr(0, first));
}

// The challenge's answer after AUTH PLAIN or AUTH LOGIN.
smtp_step auth_answer(smtp_session *s, const std::string &line) {
    // The wait is cleared before anything is looked at, so every way out ends the exchange; only
    // the user name step of LOGIN sets it again. A path that left it set would make the next
    // command line be read as a credential.
    smtp_auth was = s->awaiting;
    s->awaiting = smtp_auth::none;
    // A lone "*" is the client's way to cancel (RFC 4954). The half-finished LOGIN name is dropped
    // too, so it cannot be paired with a password from a later exchange.
    if (line == "*") {
        s->login_user.clear();
        return reply("501 5.7.0 AUTH cancelled\r\n");
    }
    if (was == smtp_auth::plain) return plain_answer(line);
    std::string decoded;
    if (!base64_decode(line, &decoded)) {
        s->login_user.clear();
        return reply("501 5.5.2 Not valid base64\r\n");
    }
    // LOGIN takes two rounds: the name is kept in the session and the next line is awaited as the
    // password.
    if (was == smtp_auth::login_user) {
        s->login_user = decoded;
        s->awaiting = smtp_auth::login_password;
        return reply("334 UGFzc3dvcmQ6\r\n");  // "Password:"
    }
    // The name is moved out and the field then cleared, because a moved-from string may hold
    // anything.
    std::string user = std::move(s->login_user);
    s->login_user.clear();
    return signin(user, decoded);
}

// The checks run from the state of the session to the mechanism, and nothing in the session
// changes until all of them pass. The mechanism name is matched in any case; the initial response
// keeps its case, since base64 depends on it.
smtp_step auth(smtp_session *s, const std::string &rest) {
    if (!s->greeted) return reply("503 5.5.1 Send EHLO first\r\n");
    if (!s->member.empty()) return reply("503 5.5.1 Already signed in\r\n");
    if (s->has_sender) return reply("503 5.5.1 AUTH is not taken inside a mail transaction\r\n");
    if (!s->tls && !s->plain_allowed) return reply(PLAIN_REFUSED);
    size_t space = rest.find(' ');
    std::string mechanism = upper(rest.substr(0, space));
    std::string initial = space == std::string::npos ? "" : rest.substr(space + 1);
    if (mechanism == "PLAIN") {
        // An absent initial response asks for a challenge, while "=" stands for one that is
        // present but empty (RFC 4954). The empty one goes straight to plain_answer, which refuses
        // it for want of the two NUL bytes.
        if (initial.empty() || initial == "=") {
            if (initial == "=") return plain_answer("");
            s->awaiting = smtp_auth::plain;
            return reply("334 \r\n");
        }
        return plain_answer(initial);
    }
    if (mechanism == "LOGIN") {
        if (initial.empty()) {
            s->awaiting = smtp_auth::login_user;
            return reply("334 VXNlcm5hbWU6\r\n");  // "Username:"
        }
        // A name sent along with AUTH LOGIN is treated as if it had answered the first challenge:
        // the wait is set by hand, then auth_answer stores the name and asks for the password.
        s->awaiting = smtp_auth::login_user;
        return auth_answer(s, initial);
    }
    return reply("504 5.5.4 Only AUTH PLAIN and LOGIN are offered\r\n");
}

// In a multi-line reply every line but the last has "250-", and the last has "250" and a space.
// ENHANCEDSTATUSCODES is that last line on both paths, so a new extension must be added before it,
// or the client stops reading too early.
std::string extensions(const smtp_session &s) {
    std::string out = std::string("250-") + BV_SERVICE_DOMAIN + "\r\n250-PIPELINING\r\n250-SIZE " +
                      std::to_string(SMTP_MESSAGE_MAX) + "\r\n250-8BITMIME\r\n";
    if (s.lmtp) return out + "250 ENHANCEDSTATUSCODES\r\n";
    if (s.tls_offered && !s.tls) out += "250-STARTTLS\r\n";
    // Offered only where a password may go: after TLS (or where the deployment allows it).
    if (s.tls || s.plain_allowed) out += "250-AUTH PLAIN LOGIN\r\n";
    return out + "250 ENHANCEDSTATUSCODES\r\n";
}

// "FROM:<address> params" after the verb: the address and the parameters; false when it is
// not of that form.
bool path_of(const std::string &rest, const char *keyword, std::string *address,
             std::string *params) {
    // For "FROM:<ann@x> SIZE=20", k is 5, the "<" is at 5 and the ">" at 11, so the address is the
    // 5 characters from 6 and the parameters are " SIZE=20" with their leading space. Spaces
    // between the colon and the "<" are tolerated. An empty "<>" also succeeds, with an empty
    // address; the callers decide whether that is acceptable.
    size_t k = std::char_traits<char>::length(keyword);
    if (rest.size() < k || strncasecmp(rest.c_str(), keyword, k) != 0) return false;
    size_t at = k;
    while (at < rest.size() && rest[at] == ' ') ++at;
    if (at >= rest.size() || rest[at] != '<') return false;
    size_t close = rest.find('>', at);
    if (close == std::string::npos) return false;
    *address = rest.substr(at + 1, close - at - 1);
    *params = close + 1 < rest.size() ? rest.substr(close + 1) : "";
    return true;
}

// Clears one mail transaction and nothing more: the sign-in, the greeting and the command counters
// stay, so a member can send several messages in one session while the limits keep counting across
// them.
void reset_envelope(smtp_session *s) {
    s->has_sender = false;
    s->sender.clear();
    s->size_declared = 0;
    s->recipients.clear();
    s->message.clear();
    s->line_length = 0;
    s->too_big = false;
    s->too_long_line = false;
}

// All parameters are checked before the session is touched, so a refused MAIL leaves no half-open
// transaction and the client may simply send it again.
smtp_step mail_from(smtp_session *s, const std::string &rest) {
    if (!s->greeted)
        return reply(s->lmtp ? "503 5.5.1 Send LHLO first\r\n" : "503 5.5.1 Send EHLO first\r\n");
    if (s->member.empty() && !s->lmtp) return reply("530 5.7.0 Authentication required\r\n");
    if (s->has_sender) return reply("503 5.5.1 A sender is already given\r\n");
    std::string address, params;
    if (!path_of(rest, "FROM:", &address, &params))
        return reply("501 5.5.4 Expected MAIL FROM:<address>\r\n");
    std::string id;
    // The two protocols differ in whom they believe: LMTP accepts any sender within the length
    // limit and free of control characters, submission only an address that resolves to the
    // signed-in member.
    if (s->lmtp) {
        // The transfer agent has taken the mail from outside: any sender, the null one too.
        if (address.size() > MAIL_TO_MAX)
            return reply("501 5.1.7 The sender's address is too long\r\n");
        for (char ch : address)
            if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f)
                return reply("501 5.1.7 A control character in the sender's address\r\n");
    } else if (!local_member(address, &id) || id != s->member) {
        return reply("553 5.7.1 Mail is sent from your own address, " + s->member + "@" +
                     BV_MAIL_DOMAIN + "\r\n");
    }
    // SIZE=n and BODY=7BIT or 8BITMIME are the parameters offered.
    unsigned long long size = 0;
    size_t at = 0;
    // Each round skips spaces, cuts out one word and moves past it. Trailing spaces end the loop
    // through the inner check instead of yielding an empty parameter. If SIZE is given twice, the
    // last one counts.
    while (at < params.size()) {
        while (at < params.size() && params[at] == ' ') ++at;
        if (at >= params.size()) break;
        size_t end = params.find(' ', at);
        std::string param = upper(params.substr(at, end == std::string::npos ? end : end - at));
        at = end == std::string::npos ? params.size() : end;
        if (param.rfind("SIZE=", 0) == 0) {
            std::string n = param.substr(5);
            // The checks keep std::stoull from throwing: it gets at least one digit, digits only,
            // and at most 12 of them, which fits easily in 64 bits.
            if (n.empty() || n.size() > 12 ||
                n.find_first_not_of("0123456789") != std::string::npos)
                return reply("501 5.5.4 SIZE takes a number\r\n");
            size = std::stoull(n);
            if (size > SMTP_MESSAGE_MAX)
                return reply("552 5.3.4 A message is at most " + std::to_string(SMTP_MESSAGE_MAX) +
                             " bytes here\r\n");
        } else if (param != "BODY=7BIT" && param != "BODY=8BITMIME") {
            return reply("555 5.5.4 Unknown parameter\r\n");
        }
    }
    // A separate flag is needed because the sender may be the empty string under LMTP. In
    // submission the sender is not stored, as it can only be the member's own address.
    s->has_sender = true;
    if (s->lmtp) s->sender = address;
    s->size_declared = size;
    return reply("250 2.1.0 Sender OK\r\n");
}

// A recipient that passes here is not yet in the envelope. It leaves in a step, and
// smtp_recipient_checked adds it once the caller has a verdict. Parameters after the address are
// refused, even a single trailing space.
smtp_step rcpt_to(smtp_session *s, const std::string &rest) {
    // Never a relay: no recipient at all without a sign-in, but for the transfer agent's LMTP.
    if (s->member.empty() && !s->lmtp) return reply("530 5.7.0 Authentication required\r\n");
    if (!s->has_sender) return reply("503 5.5.1 Send MAIL FROM first\r\n");
    std::string address, params;
    if (!path_of(rest, "TO:", &address, &params) || !params.empty())
        return reply("501 5.5.4 Expected RCPT TO:<address>\r\n");
    // This comes before the search for duplicates, so once the list is full a repeated address
    // gets 452 as well.
    if (s->recipients.size() >= SMTP_RECIPIENTS_MAX)
        return reply("452 4.5.3 Too many recipients\r\n");
    // An empty member field marks an outside address. The duplicate check relies on that: members
    // are compared by ID, outside addresses by their text without regard to case.
    smtp_recipient r;
    r.address = address;
    bool member = address.size() <= MAIL_TO_MAX && local_member(address, &r.member);
    if (!member && (s->lmtp || !(s->outside_allowed && mail_outside_address(address))))
        return reply(std::string(s->lmtp ? "550 5.1.1" : "550 5.7.1") +
                     " Mail can only go to Brevane members (name@" + BV_MAIL_DOMAIN + ")\r\n");
    // LMTP answers every recipient taken after the message, so a repeated one is kept (and
    // delivered once); submission just takes it again.
    if (!s->lmtp)
        for (const smtp_recipient &had : s->recipients)
            if (member
                    ? had.member == r.member
                    : had.member.empty() && strcasecmp(had.address.c_str(), address.c_str()) == 0)
                return reply("250 2.1.5 Recipient OK\r\n");
    smtp_step step;
    step.what = smtp_do::recipient;
    step.recipient = std::move(r);
    return step;
}

// A refusal's status from the mail room as an SMTP answer.
std::string answer_of(int status, const std::string &text) {
    // The first digit tells the client what to do: a 4 means keep the message and try again, a 5
    // means give up. An unlisted status falls to 451, so an unforeseen failure does not make the
    // sender discard the mail. The CRLF is left to the callers.
    switch (status) {
    case 507: return "452 4.2.2 " + text;
    case 429: return "451 4.7.0 " + text;
    case 403: return "550 5.7.1 " + text;
    case 404: return "550 5.1.1 " + text;
    case 400: return "554 5.6.0 " + text;
    case 554: return "554 5.6.0 " + text;
    case 503: return "451 4.4.1 " + text;  // the relay could not take it now
    default: return "451 4.3.0 " + text;
    }
}

}  // namespace

// Takes one command line per call and leaves what follows in pending, which is what makes
// pipelining work. From "NOOP", CRLF, "QUIT", CRLF the first call gives "NOOP" and leaves "QUIT"
// with its CRLF. An LF without a CR is accepted here, unlike in the message itself.
smtp_line smtp_take_line(std::string *pending, std::string *line) {
    size_t eol = pending->find('\n');
    // Without an LF the buffer may grow only to the limit, so a client that never ends its line
    // cannot fill memory. On partial and too_long, pending and line are left unchanged.
    if (eol == std::string::npos)
        return pending->size() > SMTP_LINE_MAX ? smtp_line::too_long : smtp_line::partial;
    if (eol + 1 > SMTP_LINE_MAX) return smtp_line::too_long;
    size_t length = eol;
    if (length > 0 && (*pending)[length - 1] == '\r') --length;
    line->assign(*pending, 0, length);
    pending->erase(0, eol + 1);
    return smtp_line::whole;
}

std::string smtp_greeting() {
    return std::string("220 ") + BV_SERVICE_DOMAIN + " ESMTP Brevane ready\r\n";
}

std::string lmtp_greeting() {
    return std::string("220 ") + BV_SERVICE_DOMAIN + " LMTP Brevane ready\r\n";
}

// Expects one line without its end, as smtp_take_line gives it. The returned step holds the
// answer, an action for the caller, or both; sign-ins, recipient checks and TLS are carried out by
// the caller, not here.
smtp_step smtp_command(smtp_session *s, const std::string &line) {
    // While a message is being received its lines belong to smtp_data, and after closing nothing
    // more is answered.
    if (s->phase != smtp_phase::command) return reply("");
    // Counted before the test for a pending AUTH, so credential lines use up the same allowance
    // and guessing cannot go on without end in one session.
    if (++s->commands > SMTP_COMMANDS_MAX)
        return closing(s, "421 4.7.0 Too many commands in one session\r\n");
    // This must come before the verb is read: during AUTH the line is data, even if it happens to
    // look like a command.
    if (s->awaiting != smtp_auth::none) return auth_answer(s, line);
    size_t space = line.find(' ');
    std::string verb = upper(line.substr(0, space));
    std::string rest = space == std::string::npos ? "" : line.substr(space + 1);
    // The verbs LMTP does not have are replaced by a lower-case word. Since real verbs are
    // compared in upper case, it matches none of them and falls through to the junk count and the
    // 502 at the end.
    if (s->lmtp) {
        if (verb == "LHLO") {
            if (rest.empty()) return reply("501 5.5.4 LHLO takes the client's name\r\n");
            s->greeted = true;
            s->extended = true;
            reset_envelope(s);
            return reply(extensions(*s));
        }
        // Neither SMTP's greetings nor its sign-in and TLS are LMTP's.
        if (verb == "EHLO" || verb == "HELO" || verb == "STARTTLS" || verb == "AUTH")
            verb = "unknown";
    } else if (verb == "EHLO" || verb == "HELO") {
        if (rest.empty()) return reply("501 5.5.4 " + verb + " takes the client's name\r\n");
        s->greeted = true;
        // Once set by EHLO this stays set, so a later HELO does not take the enhanced codes away
        // again.
        s->extended = s->extended || verb == "EHLO";
        reset_envelope(s);
        if (verb == "HELO") return reply(std::string("250 ") + BV_SERVICE_DOMAIN + "\r\n");
        return reply(extensions(*s));
    }
    // Before EHLO asked for them, the short answers go without enhanced codes (RFC 2034).
    const char *ok = s->extended ? "250 2.0.0 OK\r\n" : "250 OK\r\n";
    if (verb == "QUIT") return closing(s, s->extended ? "221 2.0.0 Bye\r\n" : "221 bye\r\n");
    // These commands are legal but move no mail. They share one counter with unknown commands, and
    // it is not reset by a delivered message, so the limit covers the whole session.
    bool junk = verb == "NOOP" || verb == "RSET" || verb == "VRFY" || verb == "HELP";
    if (junk && ++s->junk > SMTP_JUNK_MAX)
        return closing(s, "421 4.7.0 Too many commands that send no mail\r\n");
    if (verb == "NOOP") return reply(ok);
    if (verb == "RSET") {
        reset_envelope(s);
        return reply(ok);
    }
    if (verb == "VRFY") return reply("252 2.1.5 Send the message and it will be tried\r\n");
    if (verb == "HELP")
        return reply(
            s->lmtp ? "214 2.0.0 Commands: LHLO MAIL RCPT DATA RSET NOOP QUIT\r\n"
                    : "214 2.0.0 Commands: EHLO STARTTLS AUTH MAIL RCPT DATA RSET NOOP QUIT\r\n");
    // Only the answer and the step are produced here; s->tls is not changed. The 220 has to go out
    // in plain text before the handshake begins.
    if (verb == "STARTTLS") {
        if (s->tls) return reply("503 5.5.1 TLS is already on\r\n");
        if (!s->tls_offered) return reply("454 4.7.0 TLS is not available\r\n");
        if (!rest.empty()) return reply("501 5.5.4 STARTTLS takes no parameters\r\n");
        // The conversation starts over inside TLS (RFC 3207): nothing said before it counts.
        s->greeted = false;
        reset_envelope(s);
        smtp_step step = reply("220 2.0.0 Ready to start TLS\r\n");
        step.what = smtp_do::start_tls;
        return step;
    }
    if (verb == "AUTH") return auth(s, rest);
    if (verb == "MAIL") return mail_from(s, rest);
    if (verb == "RCPT") return rcpt_to(s, rest);
    if (verb == "DATA") {
        if (!rest.empty()) return reply("501 5.5.4 DATA takes no parameters\r\n");
        if (!s->has_sender) return reply("503 5.5.1 Send MAIL FROM first\r\n");
        if (s->recipients.empty()) return reply("554 5.5.1 No valid recipients\r\n");
        // From here the input must go to smtp_data, which sets the phase back to command when the
        // message ends.
        s->phase = smtp_phase::data;
        s->message.clear();
        s->line_length = 0;
        smtp_step step = reply("354 End the message with <CRLF>.<CRLF>\r\n");
        step.what = smtp_do::data;
        return step;
    }
    if (++s->junk > SMTP_JUNK_MAX)
        return closing(s, "421 4.7.0 Too many commands that send no mail\r\n");
    return reply("502 5.5.1 Unknown command\r\n");
}

// A non-empty member is what opens MAIL and RCPT in submission, and what makes a second AUTH be
// refused. It must therefore be set only after the password has been verified.
std::string smtp_signed_in(smtp_session *s, const std::string &member) {
    s->member = member;
    return "235 2.7.0 Signed in\r\n";
}

// Only a 401 says the credentials are wrong. Anything else, such as a hold or a database out of
// reach, gets the temporary 454. The session is left as it was, so the client may try AUTH again.
std::string smtp_refused(smtp_session *, int status, const std::string &text) {
    if (status == 401) return "535 5.7.8 " + text + "\r\n";
    return "454 4.7.0 " + text + "\r\n";
}

// Completes the step begun by rcpt_to. A refusal leaves the recipients already taken in place, so
// the transaction goes on with those.
std::string smtp_recipient_checked(smtp_session *s, const smtp_recipient &r, int status,
                                   const std::string &text) {
    if (status != 200) return answer_of(status, text) + "\r\n";
    s->recipients.push_back(r);
    return "250 2.1.5 Recipient OK\r\n";
}

// Works through whatever has arrived and may be called again with more. If pending is "ab" and a
// CR, nothing is consumed; when LF, ".", CRLF follow, the next call stores "ab" with its CRLF and
// then sees the end. reply_out is written only for bare_line and refused.
smtp_data_end smtp_data(smtp_session *s, std::string *pending, std::string *reply_out) {
    size_t at = 0;
    smtp_data_end end = smtp_data_end::more;
    while (at < pending->size()) {
        size_t eol = pending->find_first_of("\r\n", at);
        if (eol == std::string::npos) {
            // A line without its end yet: kept while it may still fit, else counted and dropped.
            size_t have = pending->size() - at;
            // The 2 is for the CRLF still to come. Dropped bytes are added to line_length, so the
            // line is still known to be too long when its end arrives in a later call.
            if (s->line_length + have + 2 > SMTP_LINE_MAX) {
                s->line_length += have;
                at = pending->size();
            }
            break;
        }
        if ((*pending)[eol] == '\n' || (eol + 1 < pending->size() && (*pending)[eol + 1] != '\n')) {
            // Only CRLF ends a line: a bare one would end the message for one reader and not
            // for another (the smuggling of one message inside another).
            s->phase = smtp_phase::done;
            *reply_out =
                "521 5.5.2 A line of the message ends with a bare CR or LF; lines end "
                "with CRLF\r\n";
            pending->clear();
            return smtp_data_end::bare_line;
        }
        // A CR at the very end of the buffer cannot be judged yet. The line stays in pending and
        // is scanned again from its start next time.
        if (eol + 1 == pending->size()) break;  // the CR's LF is still to come
        size_t length = s->line_length + (eol - at);
        // line_length is above zero only when the front of this line was already dropped. What is
        // left may then be a lone dot, but it is the tail of a long line and must not end the
        // message.
        bool whole = s->line_length == 0;
        if (length + 2 > SMTP_LINE_MAX) s->too_long_line = true;
        if (whole && eol - at == 1 && (*pending)[at] == '.') {
            at = eol + 2;
            end = smtp_data_end::message;
            break;
        }
        // After a limit is passed, lines are still scanned but no longer stored: the end of the
        // message must be found, or its remaining text would be taken for commands. A line "..a"
        // is stored as ".a".
        if (!s->too_long_line && !s->too_big) {
            size_t from = whole && (*pending)[at] == '.' ? at + 1 : at;  // dot-stuffing off
            if (s->message.size() + (eol - from) + 2 > SMTP_MESSAGE_MAX)
                s->too_big = true;
            else
                s->message.append(*pending, from, eol - from).append("\r\n");
        }
        s->line_length = 0;
        at = eol + 2;
    }
    // Only what was consumed goes; commands pipelined after the final dot stay for smtp_take_line.
    pending->erase(0, at);
    if (end == smtp_data_end::more) return end;
    s->phase = smtp_phase::command;
    if (s->too_long_line || s->too_big) {
        std::string answer =
            s->too_long_line ? "500 5.5.2 A line of the message is longer than 1000 characters\r\n"
                             : "552 5.3.4 A message is at most " +
                                   std::to_string(SMTP_MESSAGE_MAX) + " bytes here\r\n";
        // LMTP: the same refusal for each recipient.
        size_t answers = s->lmtp ? s->recipients.size() : 1;
        reply_out->clear();
        for (size_t i = 0; i < answers; ++i) *reply_out += answer;
        reset_envelope(s);
        return smtp_data_end::refused;
    }
    // The envelope and the message are kept for the caller to deliver; smtp_delivered clears them
    // afterwards.
    return smtp_data_end::message;
}

std::string smtp_delivered(smtp_session *s, const std::vector<smtp_delivery> &deliveries) {
    // LMTP clients match answers to recipients by position (RFC 2033), so deliveries must hold one
    // entry for each accepted recipient, in the order they were taken, repeated ones included.
    if (s->lmtp) {
        std::string answers;
        for (const smtp_delivery &d : deliveries)
            answers += d.status == 200 ? "250 2.0.0 Delivered to " + d.address + "\r\n"
                                       : answer_of(d.status, d.text) + "\r\n";
        reset_envelope(s);
        return answers;
    }
    std::string delivered, refused;
    // Points into deliveries, not into the session, so it stays valid after reset_envelope has
    // emptied the recipients.
    const smtp_delivery *first_refused = nullptr;
    for (const smtp_delivery &d : deliveries) {
        std::string &list = d.status == 200 ? delivered : refused;
        if (!list.empty()) list += ", ";
        list += d.address;
        if (d.status != 200 && !first_refused) first_refused = &d;
    }
    reset_envelope(s);
    if (!first_refused) return "250 2.0.0 Delivered to " + delivered + "\r\n";
    // When nobody got the message, the first refusal sets the code for all. With a mixed result,
    // say 200, 404, 200 for a, b and c, the answer is a 250 naming "a, c" and then "b" with its
    // reason; an error code there could make the client resend to those who already have it.
    if (delivered.empty()) return answer_of(first_refused->status, first_refused->text) + "\r\n";
    // Some inboxes took it and one did not: the message is in, and the answer says where not.
    return "250 2.0.0 Delivered to " + delivered + "; not to " + refused + ": " +
           first_refused->text + "\r\n";
}
