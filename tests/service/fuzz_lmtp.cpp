// libFuzzer target: the LMTP command reader, message reader and state machine (submission's, in
// its LMTP mode), fed a session's bytes as a connection feeds them; every answer must be a whole
// answer, and after a message (delivered or refused) there must be exactly one per recipient.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "mail/mail.h"
#include "smtp/smtp.h"

namespace {

// The whole answers in reply, each checked; abort on a broken one.
size_t answers_in(const std::string &reply) {
    size_t count = 0, at = 0;
    while (at < reply.size()) {
        size_t eol = reply.find("\r\n", at);
        if (eol == std::string::npos || eol - at < 4) std::abort();
        if (reply[at] < '2' || reply[at] > '5') std::abort();
        if (reply.find('\n', at) != eol + 1 || reply.find('\r', at) != eol) std::abort();
        if (reply[at + 3] == ' ') ++count;  // the last line of an answer
        at = eol + 2;
    }
    return count;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    if (size == 0) return 0;
    // The first byte picks how the store answers lookups and deliveries, in turn.
    const int statuses[4] = {200, 404, 500, 507};
    unsigned pick = data[0];
    smtp_session session;
    session.lmtp = true;
    std::string pending(reinterpret_cast<const char *>(data) + 1, size - 1);
    for (;;) {
        std::string reply;
        if (session.phase == smtp_phase::data) {
            size_t recipients = session.recipients.size();
            smtp_data_end end = smtp_data(&session, &pending, &reply);
            if (end == smtp_data_end::more) return 0;
            if (end == smtp_data_end::bare_line) {
                if (answers_in(reply) != 1) std::abort();
                return 0;
            }
            if (end == smtp_data_end::refused && answers_in(reply) != recipients) std::abort();
            if (end == smtp_data_end::message) {
                if (recipients == 0 || session.message.size() > SMTP_MESSAGE_MAX) std::abort();
                std::vector<smtp_delivery> deliveries;
                for (const smtp_recipient &r : session.recipients)
                    deliveries.push_back({r.address, statuses[(pick++ >> 1) % 4], "why"});
                if (answers_in(smtp_delivered(&session, deliveries)) != recipients) std::abort();
                if (!session.recipients.empty() || session.has_sender) std::abort();
            }
            continue;
        }
        if (session.phase == smtp_phase::done) return 0;
        std::string line;
        if (smtp_take_line(&pending, &line) != smtp_line::whole) return 0;
        smtp_step step = smtp_command(&session, line);
        if (!step.reply.empty() && answers_in(step.reply) != 1) std::abort();
        switch (step.what) {
        case smtp_do::signin:
        case smtp_do::start_tls: std::abort();  // neither is LMTP's
        case smtp_do::recipient: {
            if (!session.has_sender) std::abort();
            int status = statuses[(pick++) % 3];
            size_t before = session.recipients.size();
            std::string answer = smtp_recipient_checked(&session, step.recipient, status, "why");
            if (answers_in(answer) != 1) std::abort();
            if ((session.recipients.size() == before + 1) != (status == 200)) std::abort();
            break;
        }
        case smtp_do::close: return 0;
        case smtp_do::reply:
        case smtp_do::data: break;
        }
    }
}
