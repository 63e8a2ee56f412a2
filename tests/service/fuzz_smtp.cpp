// libFuzzer target: the submission command reader, message reader and state machine, fed a
// session's bytes as a connection feeds them, and the MIME intake fed every message that ends;
// every answer must be a whole SMTP answer, and no message may hold a bare CR or LF.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "mail/mail.h"
#include "smtp/smtp.h"

namespace {

void check_answer(const std::string &reply) {
    if (reply.empty()) return;
    if (reply.size() < 5 || reply[0] < '2' || reply[0] > '5') std::abort();
    if (reply.compare(reply.size() - 2, 2, "\r\n") != 0) std::abort();
    for (size_t i = 0; i < reply.size(); ++i)
        if (reply[i] == '\n' && (i == 0 || reply[i - 1] != '\r')) std::abort();
}

void check_message(const std::string &m) {
    if (m.size() > SMTP_MESSAGE_MAX) std::abort();
    for (size_t i = 0; i < m.size(); ++i) {
        if (m[i] == '\n' && (i == 0 || m[i - 1] != '\r')) std::abort();
        if (m[i] == '\r' && (i + 1 == m.size() || m[i + 1] != '\n')) std::abort();
    }
    mail_intake in = mail_take_in(m);
    if (in.status != 200 && in.status != 554) std::abort();
    if (in.text.find('\r') != std::string::npos) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks the mode: 0 the intake alone, else a whole session (its bits: TLS
    // offered, passwords before TLS, a relay for outside mail).
    if (data[0] == 0) {
        mail_intake in =
            mail_take_in(std::string(reinterpret_cast<const char *>(data) + 1, size - 1));
        if (in.text.find('\r') != std::string::npos) std::abort();
        return 0;
    }
    smtp_session session;
    session.tls_offered = data[0] & 1;
    session.plain_allowed = data[0] & 2;
    session.outside_allowed = data[0] & 4;
    std::string pending(reinterpret_cast<const char *>(data) + 1, size - 1);
    int signins = 0;
    for (;;) {
        std::string reply;
        if (session.phase == smtp_phase::data) {
            smtp_data_end end = smtp_data(&session, &pending, &reply);
            check_answer(reply);
            if (end == smtp_data_end::more) return 0;
            if (end == smtp_data_end::bare_line) return 0;
            if (end == smtp_data_end::message) {
                if (session.recipients.empty()) std::abort();
                check_message(session.message);
                check_answer(smtp_delivered(&session, {{session.recipients[0].address, 200, ""}}));
            }
            continue;
        }
        if (session.phase == smtp_phase::done) return 0;
        std::string line;
        smtp_line got = smtp_take_line(&pending, &line);
        if (got != smtp_line::whole) return 0;
        if (line.size() + 1 > SMTP_LINE_MAX) std::abort();
        smtp_step step = smtp_command(&session, line);
        check_answer(step.reply);
        switch (step.what) {
        case smtp_do::signin:
            // The input's sign-ins pass and fail in turn.
            if (++signins % 2)
                check_answer(smtp_signed_in(&session, "alice"));
            else
                check_answer(smtp_refused(&session, 401, "Invalid Member ID or password."));
            break;
        case smtp_do::recipient:
            if (session.member.empty()) std::abort();  // never a relay
            // An outside recipient only where a relay takes them, and one that cannot break
            // out of the relay's RCPT line.
            if (step.recipient.member.empty() &&
                (!session.outside_allowed ||
                 step.recipient.address.find_first_of("<> \r\n\t\"") != std::string::npos))
                std::abort();
            check_answer(smtp_recipient_checked(&session, step.recipient, 200, ""));
            break;
        case smtp_do::start_tls:
            if (session.tls || !session.tls_offered) std::abort();
            pending.clear();  // as the connection drops what came after STARTTLS
            session.tls = true;
            break;
        case smtp_do::close: return 0;
        case smtp_do::reply:
        case smtp_do::data: break;
        }
    }
}
