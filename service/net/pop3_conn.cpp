// POP3 and POP3S conversations: lines in, pop3/'s answers out, STLS and implicit TLS, every
// password through the shared sign-in rule on its pool, the mailbox held across instances while
// the session lasts, and the deletions applied only at QUIT.
#include "net/pop3_conn.h"

#include <sodium.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "mail/mail.h"
#include "net/admission.h"
#include "net/conversation.h"
#include "net/proxy_protocol.h"
#include "net/signin_queue.h"
#include "net/tls.h"
#include "pop3/pop3.h"
#include "signin/signin.h"

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;

namespace {

const char *const BUSY_TEXT = "The service is busy. Please try again.";
// A killed instance's hold on a mailbox runs out this long after its session's deadline.
const long long HOLD_MARGIN_MS = 30000;

// A member's name as a mail program may give it: the ID, or the ID at our mail domain.
std::string member_id_of(const std::string &name) {
    std::string id;
    return local_member(name, &id) ? id : name;
}

// What to do once the answers written so far have gone out.
enum class then { read_on, close, handshake, signin, quit };

struct pop3_conn : conversation, std::enable_shared_from_this<pop3_conn> {
    std::shared_ptr<ssl::context> context;  // the one its stream was made with
    std::unique_ptr<ssl::stream<tcp::socket &>> tls;
    pop3_session session;
    std::string pending;    // received, not yet a whole line
    std::string early_tls;  // POP3S: handshake bytes that came with a PROXY header
    std::string out;
    char chunk[4096];
    bool closing = false;
    bool holding = false;  // holds the mailbox of session.member under holder
    char holder[33] = "";
    std::string member, password;  // the sign-in under way
    long long signin_arrived = 0;
    const char *label = "pop3";
    const char *signin_route = "pop3/signin";
    const char *session_route = "pop3/session";
    const char *quit_route = "pop3/quit";
    const char *ending = "closed by peer";
    int outcome = 499;  // the session's outcome in the metrics: 200 when it ended with QUIT

    pop3_conn(std::unique_ptr<connection_slot> s, tcp::socket sock, std::string early)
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
            label = "pop3s";
            signin_route = "pop3s/signin";
            session_route = "pop3s/session";
            quit_route = "pop3s/quit";
        }
        session.plain_allowed = srv()->options.plain_passwords || loopback();
        deadline_after(this, srv()->options.client_timeout_ms, &pop3_conn::on_deadline);
        context = tls_current(srv());
        session.tls_offered = context != nullptr;
        if (!slot->port->implicit_tls) {
            send(pop3_greeting(), then::read_on);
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

    // After STLS nothing read before TLS is taken as a command after it; on POP3S the bytes
    // that came with a PROXY header are the start of the handshake.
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
            send(pop3_greeting(), then::read_on);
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
            end(ec == asio::error::eof ? "closed by peer" : "peer gone", 499);
            return;
        }
        pending.append(chunk, n);
        proceed();
    }

    // Answers the whole lines received so far, in order; a step that needs the store or TLS
    // waits for the answers before it to go out.
    void proceed() {
        if (session.commands == 0 && !tls && !slot->via_proxy) {
            proxy_look look = proxy_looks(pending.data(), pending.size());
            if (look == proxy_look::yes) {
                ending = "PROXY header from a peer that is not a proxy";
                send("-ERR Unknown command\r\n", then::close);
                return;
            }
            if (look == proxy_look::maybe && !pending.empty()) {
                read_more();
                return;
            }
        }
        std::string replies;
        for (;;) {
            std::string line;
            pop3_line got = pop3_take_line(&pending, &line);
            if (got == pop3_line::too_long) {
                ending = "line too long";
                outcome = 414;
                send(replies + "-ERR Line too long\r\n", then::close);
                return;
            }
            if (got == pop3_line::partial) break;
            pop3_step step = pop3_command(&session, line);
            replies += step.reply;
            switch (step.what) {
            case pop3_do::reply: continue;
            case pop3_do::close:
                ending = session.commands > POP3_COMMANDS_MAX ? "too many commands" : "quit";
                outcome = session.commands > POP3_COMMANDS_MAX ? 429 : 200;
                send(replies, then::close);
                return;
            case pop3_do::start_tls:
                // Commands sent after STLS before TLS are dropped, never answered inside it.
                pending.clear();
                send(replies, then::handshake);
                return;
            case pop3_do::signin:
                member = member_id_of(step.member);
                password = step.password;
                // Signing in for another member is not offered.
                if (!step.authz.empty() && member_id_of(step.authz) != member) {
                    replies += pop3_refused(&session, 401,
                                            "Signing in for another member is not offered.");
                    continue;
                }
                signin_arrived = monotonic_ms();
                send(replies, then::signin);
                return;
            case pop3_do::quit: send(replies, then::quit); return;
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
        switch (next) {
        case then::read_on: proceed(); return;
        case then::close: end(ending, outcome); return;
        case then::handshake: handshake(false); return;
        case then::signin: {
            auto self = shared_from_this();
            asio::post(*srv()->work, [self] { self->admit_signin(); });
            return;
        }
        case then::quit: {
            auto self = shared_from_this();
            asio::post(*srv()->work, [self] { self->apply_quit(); });
            return;
        }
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
        member = outcome_of.member.id;
        auto self = shared_from_this();
        asio::post(*s->work, [self] { self->open_maildrop(); });
    }

    void open_maildrop() {
        server *s = srv();
        unsigned char random[16];
        randombytes_buf(random, sizeof random);
        sodium_bin2hex(holder, sizeof holder, random, sizeof random);
        long long hold_ms = s->options.client_timeout_ms + HOLD_MARGIN_MS;
        store_result taken = store_pop3_lock(s->db, member.c_str(), holder, hold_ms);
        if (taken == store_result::refused) {
            refuse(409, "Another session has this mailbox open. Please try again later.");
            return;
        }
        std::vector<mail_row> rows;
        if (taken != store_result::ok || !store_inbox_whole(s->db, member.c_str(), &rows)) {
            if (taken == store_result::ok) store_pop3_unlock(s->db, member.c_str(), holder);
            refuse(500, "The mailbox cannot be read right now. Please try again later.");
            return;
        }
        std::vector<pop3_message> messages;
        messages.reserve(rows.size());
        for (const mail_row &row : rows) {
            pop3_message m;
            m.id = row.id;
            m.uid = pop3_uid(row.id, row.sent_at);
            m.text = mail_render(row);
            messages.push_back(std::move(m));
        }
        metrics_request(&s->metrics, signin_route, 200, (monotonic_ms() - signin_arrived) * 1000);
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, m = std::move(messages)]() mutable {
            if (self->closing) {
                self->release_mailbox();
                return;
            }
            self->holding = true;
            self->send(pop3_signed_in(&self->session, self->member, std::move(m)), then::read_on);
        });
    }

    void refuse(int status, const std::string &text) {
        metrics_request(&srv()->metrics, signin_route, status,
                        (monotonic_ms() - signin_arrived) * 1000);
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, status, text] {
            if (self->closing) return;
            self->send(pop3_refused(&self->session, status, text), then::read_on);
        });
    }

    // The deletions as the web mail makes them, each giving its room back; then the mailbox
    // goes.
    void apply_quit() {
        server *s = srv();
        bool ok = true;
        for (long long id : pop3_deleted(session)) {
            store_result r = store_delete_mail(s->db, session.member.c_str(), id);
            ok = ok && (r == store_result::ok || r == store_result::not_found);
        }
        store_pop3_unlock(s->db, session.member.c_str(), holder);
        metrics_request(&s->metrics, quit_route, ok ? 200 : 500, 0);
        auto self = shared_from_this();
        asio::post(socket.get_executor(), [self, ok] {
            self->holding = false;
            if (self->closing) return;
            self->ending = "quit";
            self->outcome = ok ? 200 : 500;
            self->send(pop3_quit_reply(ok), then::close);
        });
    }

    void release_mailbox() {
        server *s = srv();
        auto self = shared_from_this();
        asio::post(*s->work, [self] {
            store_pop3_unlock(self->srv()->db, self->member.c_str(), self->holder);
        });
    }

    void end(const char *why, int status) {
        if (closing) return;
        closing = true;
        deadline.cancel();
        // A session that did not QUIT deletes nothing; its mailbox is let go at once.
        if (holding) {
            holding = false;
            release_mailbox();
        }
        metrics_request(&srv()->metrics, session_route, status, (monotonic_ms() - started) * 1000);
        close_session(label, session.commands, why);
    }
};

}  // namespace

void start_pop3(std::unique_ptr<connection_slot> slot, tcp::socket socket, std::string early) {
    conversation_start(
        std::make_shared<pop3_conn>(std::move(slot), std::move(socket), std::move(early)));
}
