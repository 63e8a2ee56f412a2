// Submission conversations: lines in, smtp/'s answers out, STARTTLS and implicit TLS, every
// password through the shared sign-in rule on its pool, recipients looked up in the store, and
// a message delivered through the mail room only once it has wholly come.
#include "net/smtp_conn.h"

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "bv_deploy.h"
#include "mail/mail.h"
#include "net/admission.h"
#include "net/conversation.h"
#include "net/proxy_protocol.h"
#include "net/signin_queue.h"
#include "net/tls.h"
#include "signin/signin.h"
#include "smtp/smtp.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

const char *const BUSY_TEXT = "The service is busy. Please try again.";

// A member's name as a mail program may give it: the ID, or the ID at our mail domain.
std::string member_id_of(const std::string &name) {
    std::string id;
    return local_member(name, &id) ? id : name;
}

// What to do once the answers written so far have gone out.
enum class then { read_on, close, handshake, signin, recipient, deliver };

struct smtp_conn : conversation, std::enable_shared_from_this<smtp_conn> {
    std::shared_ptr<ssl::context> context;  // the one its stream was made with
    std::unique_ptr<ssl::stream<tcp::socket &>> tls;
    smtp_session session;
    std::string pending;    // received, not yet taken
    std::string early_tls;  // implicit TLS: handshake bytes that came with a PROXY header
    std::string out;
    char chunk[4096];
    bool closing = false;
    std::string member, password;  // the sign-in under way
    smtp_recipient asked;          // the recipient being looked up
    long long signin_arrived = 0;
    const char *label = "smtp";
    const char *signin_route = "smtp/signin";
    const char *session_route = "smtp/session";
    const char *deliver_route = "smtp/deliver";
    const char *ending = "closed by peer";
    int outcome = 499;  // the session's outcome in the metrics: 200 when it ended with QUIT

    smtp_conn(std::unique_ptr<connection_slot> s, tcp::socket sock, std::string early)
        : conversation(std::move(s), std::move(sock)), pending(std::move(early)) {}

    bool loopback() {
        boost::system::error_code ec;
        asio::ip::address a = asio::ip::make_address(slot->address, ec);
        if (!ec) return a.is_loopback();
        if (slot->via_proxy) return false;
        tcp::endpoint peer = socket.remote_endpoint(ec);
        return !ec && peer.address().is_loopback();
    }

    void start() {
        if (slot->port->implicit_tls) {
            label = "smtps";
            signin_route = "smtps/signin";
            session_route = "smtps/session";
            deliver_route = "smtps/deliver";
        }
        session.plain_allowed = srv()->options.plain_passwords || loopback();
        deadline_after(this, srv()->options.client_timeout_ms, &smtp_conn::on_deadline);
        context = tls_current(srv());
        session.tls_offered = context != nullptr;
        if (!slot->port->implicit_tls) {
            send(smtp_greeting(), then::read_on);
            return;
        }
        if (!context) {
            end("no certificate", 500);
            return;
        }
        handshake(true);
    }

    void on_deadline() {
        if (closing) return;
        metrics_refusal(&srv()->metrics, refusal::session_deadline);
        end("timed out", 408);
    }

    // After STARTTLS nothing read before TLS is taken as a command after it; on the implicit
    // port the bytes that came with a PROXY header are the start of the handshake.
    void handshake(bool implicit) {
        early_tls = implicit ? std::move(pending) : std::string();
        pending.clear();
        if (!context) context = tls_current(srv());
        tls = std::make_unique<ssl::stream<tcp::socket &>>(socket, *context);
        seat_waiting(slot.get());
        auto self = shared_from_this();
        if (early_tls.empty())
            tls->async_handshake(ssl::stream_base::server,
                                 [self, implicit](const boost::system::error_code &ec) {
                                     self->on_handshake(ec, implicit);
                                 });
        else
            tls->async_handshake(ssl::stream_base::server, asio::buffer(early_tls),
                                 [self, implicit](const boost::system::error_code &ec, size_t) {
                                     self->on_handshake(ec, implicit);
                                 });
    }

    void on_handshake(const boost::system::error_code &ec, bool implicit) {
        if (closing) return;
        if (ec) {
            end("TLS handshake failed", 400);
            return;
        }
        session.tls = true;
        if (implicit)
            send(smtp_greeting(), then::read_on);
        else
            proceed();
    }

    void read_more() {
        seat_waiting(slot.get());
        auto done = [self = shared_from_this()](const boost::system::error_code &ec, size_t n) {
            self->on_read(ec, n);
        };
        if (tls)
            tls->async_read_some(asio::buffer(chunk), done);
        else
            socket.async_read_some(asio::buffer(chunk), done);
    }

    void on_read(const boost::system::error_code &ec, size_t n) {
        if (closing) return;
        if (ec) {
            // A message not wholly come is not delivered.
            end(ec == asio::error::eof ? "closed by peer" : "peer gone", 499);
            return;
        }
        pending.append(chunk, n);
        proceed();
    }

    // Answers what was received so far, in order; a step that needs the store or TLS waits for
    // the answers before it to go out.
    void proceed() {
        if (session.commands == 0 && !tls && !slot->via_proxy) {
            proxy_look look = proxy_looks(pending.data(), pending.size());
            if (look == proxy_look::yes) {
                ending = "PROXY header from a peer that is not a proxy";
                send("502 5.5.1 Unknown command\r\n", then::close);
                return;
            }
            if (look == proxy_look::maybe && !pending.empty()) {
                read_more();
                return;
            }
        }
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
                    metrics_request(&srv()->metrics, deliver_route, 413, 0);
                    replies += answer;
                    continue;
                }
                send(replies, then::deliver);
                return;
            }
            std::string line;
            smtp_line got = smtp_take_line(&pending, &line);
            if (got == smtp_line::too_long) {
                ending = "line too long";
                outcome = 414;
                send(replies + "500 5.5.2 Line too long (1000 characters at most)\r\n",
                     then::close);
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
            case smtp_do::start_tls:
                // Commands sent after STARTTLS before TLS are dropped, never answered inside it.
                pending.clear();
                send(replies, then::handshake);
                return;
            case smtp_do::signin:
                member = member_id_of(step.member);
                password = step.password;
                // Signing in for another member is not offered.
                if (!step.authz.empty() && member_id_of(step.authz) != member) {
                    replies += smtp_refused(&session, 401,
                                            "Signing in for another member is not offered.");
                    continue;
                }
                signin_arrived = monotonic_ms();
                send(replies, then::signin);
                return;
            case smtp_do::recipient:
                asked = step.recipient;
                send(replies, then::recipient);
                return;
            }
        }
        if (replies.empty())
            read_more();
        else
            send(replies, then::read_on);
    }

    void make_room() {
        if (closing) return;
        if (!tls) turn_away(&socket, kind());
        end("ended to seat a client of a lighter address", 503);
    }

    void send(const std::string &text, then next) {
        if (!seat_busy(slot.get())) {
            make_room();
            return;
        }
        if (text.empty()) {
            after_write(next);
            return;
        }
        out = text;
        auto done = [self = shared_from_this(), next](const boost::system::error_code &ec, size_t) {
            if (self->closing) return;
            if (ec) {
                self->end("peer gone", 499);
                return;
            }
            self->after_write(next);
        };
        if (tls)
            asio::async_write(*tls, asio::buffer(out), done);
        else
            asio::async_write(socket, asio::buffer(out), done);
    }

    void after_write(then next) {
        auto self = shared_from_this();
        switch (next) {
        case then::read_on: proceed(); return;
        case then::close: end(ending, outcome); return;
        case then::handshake: handshake(false); return;
        case then::signin: asio::post(*srv()->work, [self] { self->admit_signin(); }); return;
        case then::recipient: asio::post(*srv()->work, [self] { self->check_recipient(); }); return;
        case then::deliver: asio::post(*srv()->work, [self] { self->deliver(); }); return;
        }
    }

    // Hands an answer back to the network side, which reads on.
    void answer(std::string text) {
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, text = std::move(text)] {
            if (self->closing) return;
            self->send(text, then::read_on);
        });
    }

    // ---- off the network threads

    void admit_signin() {
        server *s = srv();
        if (signin_admission may = signin_may_wait(&s->signins, slot->address, signin_arrived);
            may != signin_admission::yes) {
            signin_refused(may);
            return;
        }
        signin_outcome held;
        if (signin_held(s->db, &s->metrics, slot->address, member, password, &held)) {
            refuse(held.status, held.text);
            return;
        }
        auto self = shared_from_this();
        signin_admission may = signin_enqueue(&s->signins, slot->address, signin_arrived,
                                              [self] { self->hash_signin(); });
        if (may != signin_admission::yes) signin_refused(may);
    }

    // A full hashing pool, or an address that spent its budget of hashes: told busy either way,
    // counted apart as the HTTP port counts them.
    void signin_refused(signin_admission why) {
        server *s = srv();
        metrics_refusal(&s->metrics, why == signin_admission::spent ? refusal::signin_budget
                                                                    : refusal::signin_queue);
        refuse(503, BUSY_TEXT);
    }

    void hash_signin() {
        server *s = srv();
        if (s->stopping) return;
        if (!signin_in_time(&s->signins, signin_arrived)) {
            metrics_refusal(&s->metrics, refusal::signin_gave_up);
            refuse(503, BUSY_TEXT);
            return;
        }
        long long t0 = monotonic_us();
        signin_outcome outcome_of =
            signin_check(s->db, &s->metrics, slot->address, member, password);
        signin_cost_add(&s->signins, monotonic_us() - t0);
        password.assign(password.size(), '\0');
        password.clear();
        if (outcome_of.status != 200) {
            refuse(outcome_of.status, outcome_of.text);
            return;
        }
        metrics_request(&s->metrics, signin_route, 200, (monotonic_ms() - signin_arrived) * 1000);
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, id = outcome_of.member.id] {
            if (self->closing) return;
            self->send(smtp_signed_in(&self->session, id), then::read_on);
        });
    }

    void refuse(int status, const std::string &text) {
        metrics_request(&srv()->metrics, signin_route, status,
                        (monotonic_ms() - signin_arrived) * 1000);
        password.assign(password.size(), '\0');
        password.clear();
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, status, text] {
            if (self->closing) return;
            self->send(smtp_refused(&self->session, status, text), then::read_on);
        });
    }

    void check_recipient() {
        server *s = srv();
        int status = 200;
        std::string text;
        member_row row;
        // The demo account's password is public: it may try mail, but reaches no one's inbox.
        if (session.member == BV_DEMO_MEMBER_ID && asked.member != BV_DEMO_MEMBER_ID) {
            status = 403;
            text = "The demo account can only send mail to itself.";
        } else if (!store_find_member(s->db, asked.member.c_str(), &row)) {
            status = 404;
            text = "No Brevane member has the address " + asked.address + ".";
        }
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, status, text] {
            if (self->closing) return;
            self->send(smtp_recipient_checked(&self->session, self->asked, status, text),
                       then::read_on);
        });
    }

    // The whole message in: read by the mail room, then into each recipient's inbox as the API
    // sends it (its bounds, its rate, a full inbox refusing that recipient only).
    void deliver() {
        server *s = srv();
        long long t0 = monotonic_us();
        mail_intake in = mail_take_in(session.message);
        std::vector<smtp_delivery> deliveries;
        int status = 200;
        for (const smtp_recipient &r : session.recipients) {
            smtp_delivery d;
            d.address = r.address;
            if (in.status != 200) {
                d.status = in.status;
                d.text = in.text_refused;
            } else {
                send_outcome sent =
                    mail_send(s->db, session.member, r.address, in.subject, in.text);
                d.status = sent.status;
                d.text = sent.text;
            }
            if (d.status != 200) status = d.status;
            deliveries.push_back(std::move(d));
        }
        metrics_request(&s->metrics, deliver_route, status, monotonic_us() - t0);
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, d = std::move(deliveries)] {
            if (self->closing) return;
            self->send(smtp_delivered(&self->session, d), then::read_on);
        });
    }

    void end(const char *why, int status) {
        if (closing) return;
        closing = true;
        deadline.cancel();
        metrics_request(&srv()->metrics, session_route, status, (monotonic_ms() - started) * 1000);
        close_session(label, session.commands, why);
    }
};

}  // namespace

void start_smtp(std::unique_ptr<connection_slot> slot, tcp::socket socket, std::string early) {
    conversation_start(
        std::make_shared<smtp_conn>(std::move(slot), std::move(socket), std::move(early)));
}
