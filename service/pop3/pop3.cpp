// POP3's lines and commands: the authorization and transaction states, CAPA, UIDL, TOP, STLS,
// AUTH PLAIN beside USER/PASS, the answers with their response codes, dot-stuffing.
#include "pop3/pop3.h"

#include "base/base64.h"
#include "bv_deploy.h"

namespace {

const char *const PLAIN_REFUSED =
    "-ERR [AUTH] Passwords are only taken over TLS here: send STLS first, or use port 995\r\n";

// Changes ASCII letters only, whatever the locale.
std::string upper(const std::string &word) {
    std::string out = word;
    for (char &ch : out)
        if (ch >= 'a' && ch <= 'z') ch = static_cast<char>(ch - 'a' + 'A');
    return out;
}

// The line's words split at single spaces (RFC 1939 commands), at most max of them.
std::vector<std::string> words(const std::string &line, size_t max) {
    std::vector<std::string> out;
    size_t at = 0;
    while (at <= line.size() && out.size() < max) {
        size_t space = line.find(' ', at);
        // The last permitted word takes the rest of the line, spaces included: with max 3, "TOP 1
        // 5 x" gives "TOP", "1" and "5 x". Two spaces in a row give an empty word, and an empty
        // line gives one empty word, so the result has at least one element when max is not zero.
        if (space == std::string::npos || out.size() + 1 == max) {
            out.push_back(line.substr(at));
            break;
        }
        out.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    return out;
}

// A message number of the maildrop (1-based, not deleted): its index, or -1.
long message_index(const pop3_session &s, const std::string &text) {
    // Nine digits at most, so n stays below 1000000000 and fits even a 32-bit long.
    if (text.empty() || text.size() > 9) return -1;
    long n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return -1;
        n = n * 10 + (ch - '0');
    }
    // The range is tested before the element is read. Number 1 is index 0; a deleted message
    // counts as absent.
    if (n < 1 || static_cast<size_t>(n) > s.messages.size() ||
        s.messages[static_cast<size_t>(n - 1)].deleted)
        return -1;
    return n - 1;
}

// Unlike message_index() it accepts 0, which TOP uses to ask for the header alone.
bool small_number(const std::string &text, long *out) {
    if (text.empty() || text.size() > 9) return false;
    long n = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        n = n * 10 + (ch - '0');
    }
    *out = n;
    return true;
}

// Lines of text (CRLF) up to end, dot-stuffed, and the terminating dot line.
void append_stuffed(std::string *out, const std::string &text, size_t end) {
    // Works line by line, doubling a dot that starts a line: "a\r\n.b\r\n" goes out as
    // "a\r\n..b\r\n.\r\n". Without this a line holding one dot would end the message early for the
    // client.
    size_t at = 0;
    while (at < end) {
        size_t eol = text.find("\r\n", at);
        // Never steps past end, so a line end lying beyond it is not copied.
        size_t next = eol == std::string::npos || eol + 2 > end ? end : eol + 2;
        if (text[at] == '.') *out += '.';
        out->append(text, at, next - at);
        at = next;
    }
    // A last line without its line end gets one, since the closing dot must stand on a line of its
    // own. For an empty text the status line already in out ends in LF, and nothing is added.
    if (!out->empty() && out->back() != '\n') *out += "\r\n";
    *out += ".\r\n";
}

pop3_step reply(std::string text) {
    pop3_step step;
    step.reply = std::move(text);
    return step;
}

// Checks no password itself: the step carries the credentials to the connection layer, and the
// phase changes only when pop3_signed_in() is called.
pop3_step signin(pop3_session *s, const std::string &member, const std::string &password,
                 const std::string &authz = std::string()) {
    pop3_step step;
    step.what = pop3_do::signin;
    step.member = member;
    step.password = password;
    step.authz = authz;
    s->user.clear();  // member may be it
    return step;
}

// AUTH PLAIN's answer: authorization ID (empty, or the same), authentication ID, password.
pop3_step plain_answer(pop3_session *s, const std::string &encoded) {
    // Cleared before any check, so after a cancelled or malformed answer the next line is read as
    // a command again.
    s->awaiting_plain = false;
    if (encoded == "*") return reply("-ERR AUTH cancelled\r\n");
    std::string decoded;
    if (!base64_decode(encoded, &decoded)) return reply("-ERR [AUTH] Not valid base64\r\n");
    size_t first = decoded.find('\0');
    // When there is no first NUL, npos is carried over and the one test below covers both cases.
    size_t second = first == std::string::npos ? first : decoded.find('\0', first + 1);
    if (second == std::string::npos)
        return reply("-ERR [AUTH] Expected authorization ID, member ID and password\r\n");
    // For "\0m1\0pw" first is 0 and second is 3, which gives an empty authz, "m1" and "pw". The
    // authorization ID is not compared here but passed on in the step.
    std::string authz = decoded.substr(0, first);
    std::string authc = decoded.substr(first + 1, second - first - 1);
    std::string password = decoded.substr(second + 1);
    return signin(s, authc, password, authz);
}

std::string capabilities(const pop3_session &s) {
    std::string out =
        "+OK Capability list follows\r\nCAPA\r\nTOP\r\nUIDL\r\nRESP-CODES\r\n"
        "AUTH-RESP-CODE\r\nPIPELINING\r\n";
    // The list follows the session's state: the sign-in methods appear only where authorization()
    // would take a password, so the answer can differ before and after STLS.
    if (s.phase == pop3_phase::authorization && (s.tls || s.plain_allowed))
        out += "USER\r\nSASL PLAIN\r\n";
    if (s.phase == pop3_phase::authorization && !s.tls && s.tls_offered) out += "STLS\r\n";
    out += "IMPLEMENTATION Brevane\r\n.\r\n";
    return out;
}

pop3_step authorization(pop3_session *s, const std::string &verb,
                        const std::vector<std::string> &args, const std::string &line) {
    bool passwords = s->tls || s->plain_allowed;
    if (verb == "USER") {
        if (!passwords) return reply(PLAIN_REFUSED);
        if (args.size() < 2 || args[1].empty()) return reply("-ERR USER needs a member ID\r\n");
        // Cut from the raw line, after four letters and a space, so a name with spaces in it stays
        // whole. The check above ensures the line has at least those five characters.
        s->user = line.substr(5);
        return reply("+OK send PASS\r\n");
    }
    if (verb == "PASS") {
        if (!passwords) return reply(PLAIN_REFUSED);
        // signin() and pop3_refused() both clear the name, so each new attempt has to begin with
        // USER.
        if (s->user.empty()) return reply("-ERR USER first\r\n");
        // The password is all that follows "PASS ", spaces included: "PASS a b" gives "a b". A
        // bare PASS passes on an empty password.
        return signin(s, s->user, line.size() > 5 ? line.substr(5) : std::string());
    }
    if (verb == "AUTH") {
        if (args.size() < 2) return reply("+OK\r\nPLAIN\r\n.\r\n");
        if (upper(args[1]) != "PLAIN") return reply("-ERR Only AUTH PLAIN is offered\r\n");
        if (!passwords) return reply(PLAIN_REFUSED);
        if (args.size() < 3) {
            // pop3_command() now hands the next line to plain_answer() whole, before it looks for
            // a verb, so even a line reading QUIT is taken as the answer.
            s->awaiting_plain = true;
            return reply("+ \r\n");
        }
        // A lone "=" is how SASL writes an empty initial response.
        return plain_answer(s, args[2] == "=" ? std::string() : args[2]);
    }
    if (verb == "STLS") {
        if (s->tls) return reply("-ERR Already in TLS\r\n");
        if (!s->tls_offered) return reply("-ERR STLS is not offered here\r\n");
        // A name given before encryption is forgotten, so the client must send USER again inside
        // TLS. s->tls is not changed here; the step only asks for the upgrade.
        s->user.clear();
        pop3_step step = reply("+OK Begin TLS negotiation\r\n");
        step.what = pop3_do::start_tls;
        return step;
    }
    if (verb == "NOOP") return reply("+OK\r\n");
    return reply("-ERR Not before signing in: send USER and PASS, or AUTH PLAIN\r\n");
}

pop3_step transaction(pop3_session *s, const std::string &verb,
                      const std::vector<std::string> &args) {
    const char *const NO_SUCH = "-ERR No such message\r\n";
    // One pass serves both. With sizes 100, 200 and 300 and message 1 deleted, the head is "2
    // 500", and LIST shows numbers 2 and 3: the numbers of the others do not move up.
    if (verb == "STAT" || (verb == "LIST" && args.size() < 2)) {
        size_t count = 0, octets = 0;
        std::string list;
        for (size_t i = 0; i < s->messages.size(); ++i) {
            if (s->messages[i].deleted) continue;
            ++count;
            // Sizes are those of the text before dot-stuffing, the same figure RETR and LIST give.
            octets += s->messages[i].text.size();
            list +=
                std::to_string(i + 1) + " " + std::to_string(s->messages[i].text.size()) + "\r\n";
        }
        std::string head = std::to_string(count) + " " + std::to_string(octets);
        if (verb == "STAT") return reply("+OK " + head + "\r\n");
        return reply("+OK " + head + "\r\n" + list + ".\r\n");
    }
    if (verb == "UIDL" && args.size() < 2) {
        std::string out = "+OK\r\n";
        for (size_t i = 0; i < s->messages.size(); ++i)
            if (!s->messages[i].deleted)
                out += std::to_string(i + 1) + " " + s->messages[i].uid + "\r\n";
        return reply(out + ".\r\n");
    }
    if (verb == "LIST" || verb == "UIDL" || verb == "RETR" || verb == "DELE" || verb == "TOP") {
        if (args.size() < 2) return reply("-ERR " + verb + " needs a message number\r\n");
        // Shared by the five verbs, so a number that is malformed, out of range or already deleted
        // gets the same answer from each.
        long i = message_index(*s, args[1]);
        if (i < 0) return reply(NO_SUCH);
        pop3_message &m = s->messages[static_cast<size_t>(i)];
        std::string n = std::to_string(i + 1);
        if (verb == "LIST") return reply("+OK " + n + " " + std::to_string(m.text.size()) + "\r\n");
        if (verb == "UIDL") return reply("+OK " + n + " " + m.uid + "\r\n");
        if (verb == "DELE") {
            // Only a mark: the message keeps its place in the list, RSET can take the mark back,
            // and pop3_deleted() collects the marks later.
            m.deleted = true;
            return reply("+OK message " + n + " marked for deletion at QUIT\r\n");
        }
        if (verb == "RETR") {
            std::string out = "+OK " + std::to_string(m.text.size()) + " octets\r\n";
            append_stuffed(&out, m.text, m.text.size());
            return reply(out);
        }
        // TOP is the one verb left here. A missing or malformed count is refused before any text
        // is measured.
        long lines = 0;
        if (args.size() < 3 || !small_number(args[2], &lines))
            return reply("-ERR TOP needs a message number and a count of lines\r\n");
        size_t blank = m.text.find("\r\n\r\n");
        // The header part includes the blank line, hence the 4. A text without a blank line is
        // sent entire, and the loop below does not run.
        size_t end = blank == std::string::npos ? m.text.size() : blank + 4;
        // Moves end past one body line a turn. For "A: b\r\n\r\none\r\ntwo\r\n" and a count of 1,
        // blank is 4, end starts at 8 and becomes 13, just after "one\r\n". A count larger than
        // the body stops at the end of the text.
        for (long k = 0; k < lines && end < m.text.size(); ++k) {
            size_t eol = m.text.find("\r\n", end);
            end = eol == std::string::npos ? m.text.size() : eol + 2;
        }
        std::string out = "+OK\r\n";
        append_stuffed(&out, m.text, end);
        return reply(out);
    }
    if (verb == "NOOP") return reply("+OK\r\n");
    if (verb == "RSET") {
        for (pop3_message &m : s->messages) m.deleted = false;
        return reply("+OK\r\n");
    }
    if (verb == "USER" || verb == "PASS" || verb == "AUTH" || verb == "STLS")
        return reply("-ERR Already signed in\r\n");
    return reply("-ERR Unknown command\r\n");
}

}  // namespace

// Only a whole line changes pending or line. A partial one waits for more bytes, and a too long
// one stays where it is, so asking again gives the same result. Further lines that came along
// remain in pending for the next call.
pop3_line pop3_take_line(std::string *pending, std::string *line) {
    size_t eol = pending->find('\n');
    // One byte over the limit is allowed for a CR still waiting for its LF.
    if (eol == std::string::npos)
        return pending->size() > POP3_LINE_MAX + 1 ? pop3_line::too_long : pop3_line::partial;
    size_t length = eol;
    if (length > 0 && (*pending)[length - 1] == '\r') --length;
    if (length > POP3_LINE_MAX) return pop3_line::too_long;
    line->assign(*pending, 0, length);
    pending->erase(0, eol + 1);
    return pop3_line::whole;
}

std::string pop3_greeting() {
    return std::string("+OK Brevane POP3 ready <") + BV_SERVICE_DOMAIN + ">\r\n";
}

// The order matters: a finished session answers nothing, the count covers AUTH PLAIN's answer line
// too, and that line is taken before it could be split into words. CAPA and QUIT come before the
// split by phase because both phases accept them.
pop3_step pop3_command(pop3_session *s, const std::string &line) {
    if (s->phase == pop3_phase::done) return reply("");
    // Counted before the test, so 5000 lines are served and the next one closes. The step is close
    // and not quit, so it does not ask for marked messages to be deleted.
    if (++s->commands > POP3_COMMANDS_MAX) {
        s->phase = pop3_phase::done;
        pop3_step step = reply("-ERR Too many commands in one session\r\n");
        step.what = pop3_do::close;
        return step;
    }
    if (s->awaiting_plain) return plain_answer(s, line);
    std::vector<std::string> args = words(line, 3);
    std::string verb = upper(args[0]);
    if (verb == "CAPA") return reply(capabilities(*s));
    if (verb == "QUIT") {
        pop3_step step;
        // Decided before phase becomes done. In the transaction state the reply stays empty,
        // because the wording depends on how the deletions went and comes from pop3_quit_reply().
        step.what = s->phase == pop3_phase::transaction ? pop3_do::quit : pop3_do::close;
        step.reply = step.what == pop3_do::close ? "+OK bye\r\n" : "";
        s->phase = pop3_phase::done;
        return step;
    }
    if (s->phase == pop3_phase::authorization) return authorization(s, verb, args, line);
    return transaction(s, verb, args);
}

std::string pop3_signed_in(pop3_session *s, const std::string &member,
                           std::vector<pop3_message> messages) {
    s->phase = pop3_phase::transaction;
    s->member = member;
    // The list is taken over once and never reordered or shortened afterwards, which keeps message
    // numbers steady for the session.
    s->messages = std::move(messages);
    size_t octets = 0;
    for (const pop3_message &m : s->messages) octets += m.text.size();
    return "+OK " + member + " has " + std::to_string(s->messages.size()) + " message(s) (" +
           std::to_string(octets) + " octets)\r\n";
}

std::string pop3_refused(pop3_session *s, int status, const std::string &text) {
    // The phase is left at authorization, so the client can try again, beginning with the name.
    s->user.clear();
    // The code tells the client what kind of failure it was: 401 and 429 concern the sign-in, 409
    // a mailbox in use, and any other status, such as 500 or 503, counts as a temporary fault.
    const char *code = status == 401 || status == 429 ? "[AUTH] "
                       : status == 409                ? "[IN-USE] "
                                                      : "[SYS/TEMP] ";
    std::string clean;
    // CR and LF are dropped so that the text cannot break the answer into two lines, which would
    // put the client out of step with the replies.
    for (char ch : text)
        if (ch != '\r' && ch != '\n') clean += ch;
    return "-ERR " + std::string(code) + clean + "\r\n";
}

std::vector<long long> pop3_deleted(const pop3_session &s) {
    std::vector<long long> ids;
    for (const pop3_message &m : s.messages)
        if (m.deleted) ids.push_back(m.id);
    return ids;
}

std::string pop3_uid(long long id, long long sent_at) {
    // ID 12 that came at 1700000000 gives "12.1700000000"; the dot keeps the two numbers from
    // running together.
    return std::to_string(id) + "." + std::to_string(sent_at);
}

std::string pop3_quit_reply(bool ok) {
    return ok ? "+OK bye\r\n"
              : "-ERR [SYS/TEMP] Some messages could not be deleted; they are still there\r\n";
}
