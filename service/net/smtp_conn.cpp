// Submission and LMTP conversations: lines in, smtp/'s answers out, recipients looked up in the
// store, and a message delivered through the mail room only once it has wholly come; the socket
// side and the sign-in are mail_conn's.
#include "net/smtp_conn.h"

#include "base/log.h"
#include "bv_deploy.h"
#include "mail/mail.h"
#include "net/mail_conn.h"
#include "smtp/smtp.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Who an inbound message shows as from: its From address, else the envelope's sender, else
// (a bounce that names nobody) the mailer daemon.
std::string sender_shown(const mail_intake &in, const std::string &envelope) {
    bool usable = !in.from.empty() && in.from.size() <= MAIL_TO_MAX;
    for (char ch : in.from)
        if (static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f) usable = false;
    if (usable) return in.from;
    return envelope.empty() ? "MAILER-DAEMON" : envelope;
}

// What to do once the answers written so far have gone out.
enum class then { read_on, close, handshake, signin, recipient, deliver };

struct smtp_conn : mail_conn<smtp_conn, smtp_session, then> {
    static constexpr mail_names plain_names{"smtp", "smtp/signin", "smtp/session", "smtp/deliver"};
    static constexpr mail_names tls_names{"smtps", "smtps/signin", "smtps/session",
                                          "smtps/deliver"};
    static constexpr mail_names lmtp_names{"lmtp", "lmtp/signin", "lmtp/session", "lmtp/deliver"};
    static constexpr const char *unknown_reply = "502 5.5.1 Unknown command\r\n";
    std::string greeting() const { return session.lmtp ? lmtp_greeting() : smtp_greeting(); }

    smtp_recipient asked;  // the recipient being looked up

    smtp_conn(std::unique_ptr<connection_slot> s, tcp::socket sock, std::string early)
        : mail_conn(std::move(s), std::move(sock), std::move(early)) {
        session.outside_allowed = !srv()->options.relay.host.empty();
    }

    void start() {
        if (kind() == port_kind::lmtp) {
            session.lmtp = true;
            names = lmtp_names;
        }
        mail_conn::start();
    }

    std::string refused_reply(int status, const std::string &text) {
        return smtp_refused(&session, status, text);
    }

    // Answers the lines, and the message, received so far, in order.
    void answer_lines() {
        std::string replies;
        for (;;) {
            if (session.phase == smtp_phase::data) {
                std::string answer;
                smtp_data_end got = smtp_data(&session, &pending, &answer);
                if (got == smtp_data_end::more) break;
                if (got == smtp_data_end::bare_line) {
                    ending = "bare line end in a message";
                    outcome = 400;
                    send(replies + answer, then::close);
                    return;
                }
                if (got == smtp_data_end::refused) {
                    metrics_request(&srv()->metrics, names.own_route, 413, 0);
                    replies += answer;
                    continue;
                }
                send(replies, then::deliver);
                return;
            }
            std::string line;
            smtp_line got = smtp_take_line(&pending, &line);
            if (got == smtp_line::too_long) {
                line_too_long(replies + "500 5.5.2 Line too long (1000 characters at most)\r\n");
                return;
            }
            if (got == smtp_line::partial) break;
            smtp_step step = smtp_command(&session, line);
            replies += step.reply;
            switch (step.what) {
            case smtp_do::reply:
            case smtp_do::data: continue;
            case smtp_do::close:
                ending = step.reply[0] == '4' ? "too many commands" : "quit";
                outcome = step.reply[0] == '4' ? 429 : 200;
                send(replies, then::close);
                return;
            case smtp_do::start_tls: start_tls(replies); return;
            case smtp_do::signin:
                if (take_signin(step.member, step.password, step.authz, &replies)) return;
                continue;
            case smtp_do::recipient:
                asked = step.recipient;
                send(replies, then::recipient);
                return;
            }
        }
        answered(replies);
    }

    void after_own(then next) {
        auto self = shared_from_this();
        if (next == then::recipient)
            asio::post(*srv()->work, [self] { self->check_recipient(); });
        else if (next == then::deliver)
            asio::post(*srv()->work, [self] { self->deliver(); });
    }

    // Nothing of a submission outlives its connection.
    void on_end() {}

    // ---- off the network threads

    void signed_in(const std::string &id) {
        metrics_request(&srv()->metrics, names.signin_route, 200,
                        (monotonic_ms() - signin_arrived) * 1000);
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, id] {
            if (self->closing) return;
            self->send(smtp_signed_in(&self->session, id), then::read_on);
        });
    }

    void check_recipient() {
        server *s = srv();
        int status = 200;
        std::string text;
        member_row row;
        store_unreachable_clear();
        // The demo account's password is public: it may try mail, but reaches no one's inbox
        // and sends nothing out.
        if (!session.lmtp && session.member == BV_DEMO_MEMBER_ID &&
            asked.member != BV_DEMO_MEMBER_ID) {
            status = 403;
            text = "The demo account can only send mail to itself.";
        } else if (asked.member.empty()) {
            // An outside address: the relay answers for it when the message has come.
        } else if (!store_find_member(s->db, asked.member.c_str(), &row)) {
            // The transfer agent keeps the message and tries again when the store was away.
            status = session.lmtp && store_unreachable() ? 500 : 404;
            text = status == 500 ? "Brevane Mail cannot look the member up now."
                                 : "No Brevane member has the address " + asked.address + ".";
        } else {
            // An inbox already full, or with less room than SIZE= declared, refuses this
            // recipient now and the others go on; one that fills later is delivery's to tell.
            send_outcome room =
                mail_inbox_room(s->db, asked.member, asked.address, session.size_declared);
            status = room.status;
            text = room.text;
        }
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, status, text] {
            if (self->closing) return;
            self->send(smtp_recipient_checked(&self->session, self->asked, status, text),
                       then::read_on);
        });
    }

    // The whole message in: read by the mail room, then sent as the API sends it (its bounds,
    // its rate, a full inbox refusing that recipient only), outside addresses by the relay first.
    void deliver() {
        server *s = srv();
        long long t0 = monotonic_us();
        mail_intake in = mail_take_in(session.message);
        std::vector<std::string> to;
        for (const smtp_recipient &r : session.recipients) to.push_back(r.address);
        std::vector<send_outcome> sent;
        if (in.status == 200 && !session.lmtp)
            sent =
                mail_send_many(s->db, s->options.relay.host.empty() ? nullptr : &s->options.relay,
                               session.member, to, in.subject, in.text, &in.shown_to);
        std::vector<smtp_delivery> deliveries;
        int status = 200;
        const std::string from = session.lmtp ? sender_shown(in, session.sender) : std::string();
        for (size_t i = 0; i < session.recipients.size(); ++i) {
            const smtp_recipient &r = session.recipients[i];
            smtp_delivery d;
            d.address = r.address;
            size_t first = i;  // LMTP: a recipient given twice gets the first one's delivery
            if (session.lmtp)
                for (first = 0; session.recipients[first].member != r.member;) ++first;
            if (in.status != 200) {
                d.status = in.status;
                d.text = in.text_refused;
            } else if (first < i) {
                d.status = deliveries[first].status;
                d.text = deliveries[first].text;
            } else {
                send_outcome got = session.lmtp ? mail_deliver_in(s->db, from, r.member, r.address,
                                                                  in.subject, in.text)
                                                : sent[i];
                d.status = got.status;
                d.text = got.text;
            }
            if (d.status != 200) status = d.status;
            deliveries.push_back(std::move(d));
        }
        metrics_request(&s->metrics, names.own_route, status, monotonic_us() - t0);
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, d = std::move(deliveries)] {
            if (self->closing) return;
            self->send(smtp_delivered(&self->session, d), then::read_on);
        });
    }
};

}  // namespace

void start_smtp(std::unique_ptr<connection_slot> slot, tcp::socket socket, std::string early) {
    conversation_start(
        std::make_shared<smtp_conn>(std::move(slot), std::move(socket), std::move(early)));
}
