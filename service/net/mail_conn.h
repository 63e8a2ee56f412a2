// The socket side both mail ports share: plain or TLS stream, STLS/STARTTLS and implicit TLS,
// reads, writes, the PROXY look and every password through the shared sign-in rule on its pool.
#ifndef BVS_MAIL_CONN_H
#define BVS_MAIL_CONN_H

#include <memory>
#include <string>
#include <utility>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/clock.h"
#include "mail/mail.h"
#include "net/admission.h"
#include "net/conversation.h"
#include "net/proxy_protocol.h"
#include "net/signin_queue.h"
#include "net/tls.h"
#include "signin/signin.h"

// The names a mail session is logged and counted under on one of its ports.
struct mail_names {
    const char *label;
    const char *signin_route;
    const char *session_route;
    const char *own_route;  // the port's own counted step: POP3's QUIT, submission's delivery
};

inline const char *const MAIL_BUSY_TEXT = "The service is busy. Please try again.";

// A member's name as a mail program may give it: the ID, or the ID at our mail domain.
inline std::string mail_member_id_of(const std::string &name) {
    std::string id;
    return local_member(name, &id) ? id : name;
}

// D is the port's conversation. It supplies greeting(), plain_names and tls_names,
// unknown_reply (the answer to a PROXY header from a peer that is not a proxy), answer_lines()
// (its step over pending), refused_reply(), signed_in() (off the network threads, once a
// password passed), after_own() for its own steps and on_end(). Then names D's next steps and
// holds at least read_on, close, handshake and signin.
template <class D, class Session, class Then>
struct mail_conn : conversation, std::enable_shared_from_this<D> {
    std::shared_ptr<boost::asio::ssl::context> context;  // the one its stream was made with
    std::unique_ptr<boost::asio::ssl::stream<boost::asio::ip::tcp::socket &>> tls;
    Session session;
    std::string pending;    // received, not yet taken
    std::string early_tls;  // implicit TLS: handshake bytes that came with a PROXY header
    std::string out;
    char chunk[4096];
    bool closing = false;
    std::string member, password;  // the sign-in under way
    long long signin_arrived = 0;
    mail_names names = D::plain_names;
    const char *ending = "closed by peer";
    int outcome = 499;  // the session's outcome in the metrics: 200 when it ended with QUIT

    mail_conn(std::unique_ptr<connection_slot> s, boost::asio::ip::tcp::socket sock,
              std::string early)
        : conversation(std::move(s), std::move(sock)), pending(std::move(early)) {}

    D &port() { return static_cast<D &>(*this); }

    bool loopback() {
        if (slot->port->local) return true;  // a Unix socket: this host's own
        boost::system::error_code ec;
        boost::asio::ip::address a = boost::asio::ip::make_address(slot->address, ec);
        if (!ec) return a.is_loopback();
        if (slot->via_proxy) return false;
        boost::asio::ip::tcp::endpoint peer = socket.remote_endpoint(ec);
        return !ec && peer.address().is_loopback();
    }

    void start() {
        if (slot->port->implicit_tls) names = D::tls_names;
        session.plain_allowed = srv()->options.plain_passwords || loopback();
        deadline_after<D>(&port(), srv()->options.client_timeout_ms, &mail_conn::on_deadline);
        context = tls_current(srv());
        session.tls_offered = context != nullptr;
        if (!slot->port->implicit_tls) {
            send(port().greeting(), Then::read_on);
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

    // After STLS or STARTTLS nothing read before TLS is taken as a command after it; on the
    // implicit port the bytes that came with a PROXY header are the start of the handshake.
    void handshake(bool implicit) {
        early_tls = implicit ? std::move(pending) : std::string();
        pending.clear();
        if (!context) context = tls_current(srv());
        tls = std::make_unique<boost::asio::ssl::stream<boost::asio::ip::tcp::socket &>>(socket,
                                                                                         *context);
        seat_waiting(slot.get());
        auto self = this->shared_from_this();
        if (early_tls.empty())
            tls->async_handshake(boost::asio::ssl::stream_base::server,
                                 [self, implicit](const boost::system::error_code &ec) {
                                     self->on_handshake(ec, implicit);
                                 });
        else
            tls->async_handshake(boost::asio::ssl::stream_base::server,
                                 boost::asio::buffer(early_tls),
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
            send(port().greeting(), Then::read_on);
        else
            proceed();
    }

    void read_more() {
        seat_waiting(slot.get());
        auto done = [self = this->shared_from_this()](const boost::system::error_code &ec,
                                                      size_t n) { self->on_read(ec, n); };
        if (tls)
            tls->async_read_some(boost::asio::buffer(chunk), done);
        else
            socket.async_read_some(boost::asio::buffer(chunk), done);
    }

    void on_read(const boost::system::error_code &ec, size_t n) {
        if (closing) return;
        if (ec) {
            // A message not wholly come is not delivered.
            end(ec == boost::asio::error::eof ? "closed by peer" : "peer gone", 499);
            return;
        }
        pending.append(chunk, n);
        proceed();
    }

    // Answers what was received so far, in order; a step that needs the store or TLS waits for
    // the answers before it to go out. A PROXY header is looked for first, where one could be.
    void proceed() {
        if (session.commands == 0 && !tls && !slot->via_proxy) {
            proxy_look look = proxy_looks(pending.data(), pending.size());
            if (look == proxy_look::yes) {
                ending = "PROXY header from a peer that is not a proxy";
                send(D::unknown_reply, Then::close);
                return;
            }
            if (look == proxy_look::maybe && !pending.empty()) {
                read_more();
                return;
            }
        }
        port().answer_lines();
    }

    // The end of a pass over pending: its answers out, or more read when there are none.
    void answered(const std::string &replies) {
        if (replies.empty())
            read_more();
        else
            send(replies, Then::read_on);
    }

    void line_too_long(const std::string &replies) {
        ending = "line too long";
        outcome = 414;
        send(replies, Then::close);
    }

    void start_tls(const std::string &replies) {
        // Commands sent after STLS or STARTTLS before TLS are dropped, never answered inside it.
        pending.clear();
        send(replies, Then::handshake);
    }

    // A sign-in step: false when refused here, its refusal added to replies; true when it waits
    // for the replies before it to go out and is then checked off the network threads.
    bool take_signin(const std::string &name, const std::string &pass, const std::string &authz,
                     std::string *replies) {
        member = mail_member_id_of(name);
        password = pass;
        // Signing in for another member is not offered.
        if (!authz.empty() && mail_member_id_of(authz) != member) {
            *replies += port().refused_reply(401, "Signing in for another member is not offered.");
            return false;
        }
        signin_arrived = monotonic_ms();
        send(*replies, Then::signin);
        return true;
    }

    void make_room() {
        if (closing) return;
        if (!tls) turn_away(&socket, kind());
        end("ended to seat a client of a lighter address", 503);
    }

    void send(const std::string &text, Then next) {
        if (!seat_busy(slot.get())) {
            make_room();
            return;
        }
        if (text.empty()) {
            after_write(next);
            return;
        }
        out = text;
        auto done = [self = this->shared_from_this(), next](const boost::system::error_code &ec,
                                                            size_t) {
            if (self->closing) return;
            if (ec) {
                self->end("peer gone", 499);
                return;
            }
            self->after_write(next);
        };
        if (tls)
            boost::asio::async_write(*tls, boost::asio::buffer(out), done);
        else
            boost::asio::async_write(socket, boost::asio::buffer(out), done);
    }

    void after_write(Then next) {
        if (next == Then::read_on) {
            proceed();
        } else if (next == Then::close) {
            end(ending, outcome);
        } else if (next == Then::handshake) {
            handshake(false);
        } else if (next == Then::signin) {
            auto self = this->shared_from_this();
            boost::asio::post(*srv()->work, [self] { self->admit_signin(); });
        } else {
            port().after_own(next);
        }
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
        auto self = this->shared_from_this();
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
        refuse(503, MAIL_BUSY_TEXT);
    }

    void hash_signin() {
        server *s = srv();
        if (s->stopping) return;
        if (!signin_in_time(&s->signins, signin_arrived)) {
            metrics_refusal(&s->metrics, refusal::signin_gave_up);
            refuse(503, MAIL_BUSY_TEXT);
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
        port().signed_in(outcome_of.member.id);
    }

    void refuse(int status, const std::string &text) {
        metrics_request(&srv()->metrics, names.signin_route, status,
                        (monotonic_ms() - signin_arrived) * 1000);
        password.assign(password.size(), '\0');
        password.clear();
        auto self = this->shared_from_this();
        boost::asio::post(socket.get_executor(), [self, status, text] {
            if (self->closing) return;
            self->send(self->refused_reply(status, text), Then::read_on);
        });
    }

    void end(const char *why, int status) {
        if (closing) return;
        closing = true;
        deadline.cancel();
        port().on_end();
        metrics_request(&srv()->metrics, names.session_route, status,
                        (monotonic_ms() - started) * 1000);
        close_session(names.label, session.commands, why);
    }
};

#endif
