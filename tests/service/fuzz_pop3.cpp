// libFuzzer target: the POP3 command reader and state machine, fed a session's bytes as a
// connection feeds them, its sign-ins answered by the input's own bytes; every answer must be a
// whole POP3 answer, and RETR must give back exactly the message LIST counted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "pop3/pop3.h"

namespace {

// A maildrop with the lines that need care: a dot first, a lone dot, an empty body.
std::vector<pop3_message> maildrop() {
    const char *const texts[] = {
        "Subject: one\r\n\r\nhello\r\n",
        "Subject: dots\r\n\r\n.lead\r\n.\r\n..two\r\nend\r\n",
        "Subject: empty\r\n\r\n",
    };
    std::vector<pop3_message> out;
    long long id = 1;
    for (const char *text : texts) {
        pop3_message m;
        m.id = id;
        m.uid = pop3_uid(id, 1700000000 + id);
        m.text = text;
        ++id;
        out.push_back(m);
    }
    return out;
}

void check_answer(const std::string &reply) {
    if (reply.empty()) return;
    if (reply.size() < 3 || (reply[0] != '+' && reply[0] != '-')) std::abort();
    if (reply.compare(reply.size() - 2, 2, "\r\n") != 0) std::abort();
    // No bare LF anywhere: every line ends CRLF.
    for (size_t i = 0; i < reply.size(); ++i)
        if (reply[i] == '\n' && (i == 0 || reply[i - 1] != '\r')) std::abort();
}

bool could_be_member(const std::string &name) {
    if (name.empty()) return false;
    for (unsigned char ch : name)
        if (ch <= ' ' || ch == 0x7f) return false;
    return true;
}

// RETR's lines after its first, unstuffed, without the closing dot line.
std::string unstuffed(const std::string &reply) {
    size_t start = reply.find("\r\n") + 2;
    std::string body = reply.substr(start, reply.size() - start - 3);  // ".\r\n" off
    std::string out;
    size_t at = 0;
    while (at < body.size()) {
        size_t eol = body.find("\r\n", at);
        size_t next = eol == std::string::npos ? body.size() : eol + 2;
        if (body[at] == '.') ++at;
        out.append(body, at, next - at);
        at = next;
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    pop3_session session;
    session.tls_offered = size > 0 && (data[0] & 1);
    session.plain_allowed = size > 0 && (data[0] & 2);
    std::string pending(reinterpret_cast<const char *>(data), size);
    size_t answers = 0;
    for (;;) {
        std::string line;
        pop3_line got = pop3_take_line(&pending, &line);
        if (got == pop3_line::too_long) {
            if (line.size() > POP3_LINE_MAX) std::abort();
            break;
        }
        if (got == pop3_line::partial) break;
        if (line.size() > POP3_LINE_MAX) std::abort();
        pop3_step step = pop3_command(&session, line);
        check_answer(step.reply);
        switch (step.what) {
        case pop3_do::signin:
            // The input's sign-ins pass and fail in turn; only a name that can be a member's
            // passes, as the store knows no ID with a control character or a space in it.
            if (++answers % 2 && could_be_member(step.member))
                check_answer(pop3_signed_in(&session, step.member, maildrop()));
            else
                check_answer(pop3_refused(&session, 401, "Invalid Member ID or password."));
            break;
        case pop3_do::start_tls:
            if (session.tls || !session.tls_offered) std::abort();
            pending.clear();  // as the connection drops what came after STLS
            session.tls = true;
            break;
        case pop3_do::quit:
        case pop3_do::close: return 0;
        case pop3_do::reply: break;
        }
        // A whole RETR gives back exactly the message LIST counts.
        if (session.phase == pop3_phase::transaction && step.reply.compare(0, 4, "+OK ") == 0 &&
            line.size() > 5 &&
            (line.compare(0, 5, "RETR ") == 0 || line.compare(0, 5, "retr ") == 0)) {
            long n = std::strtol(line.c_str() + 5, nullptr, 10);
            if (n < 1 || static_cast<size_t>(n) > session.messages.size()) std::abort();
            if (unstuffed(step.reply) != session.messages[static_cast<size_t>(n - 1)].text)
                std::abort();
        }
    }
    return 0;
}
