// POP3 and POP3S conversations: lines in, pop3/'s answers out, the mailbox held across instances
// while the session lasts, and the deletions applied only at QUIT; the socket side and the
// sign-in are mail_conn's.
#include "net/pop3_conn.h"

#include <sodium.h>

#include "base/log.h"
#include "net/mail_conn.h"
#include "pop3/pop3.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A killed instance's hold on a mailbox runs out this long after its session's deadline.
const long long HOLD_MARGIN_MS = 30000;

// What to do once the answers written so far have gone out.
enum class then { read_on, close, handshake, signin, quit };

struct pop3_conn : mail_conn<pop3_conn, pop3_session, then> {
    static constexpr mail_names plain_names{"pop3", "pop3/signin", "pop3/session", "pop3/quit"};
    static constexpr mail_names tls_names{"pop3s", "pop3s/signin", "pop3s/session", "pop3s/quit"};
    static constexpr const char *unknown_reply = "-ERR Unknown command\r\n";
    static std::string greeting() { return pop3_greeting(); }

    bool holding = false;  // holds the mailbox of session.member under holder
    char holder[33] = "";

    using mail_conn::mail_conn;

    std::string refused_reply(int status, const std::string &text) {
        return pop3_refused(&session, status, text);
    }

    // Answers the whole lines received so far, in order.
    void answer_lines() {
        std::string replies;
        for (;;) {
            std::string line;
            pop3_line got = pop3_take_line(&pending, &line);
            if (got == pop3_line::too_long) {
                line_too_long(replies + "-ERR Line too long\r\n");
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
            case pop3_do::start_tls: start_tls(replies); return;
            case pop3_do::signin:
                if (take_signin(step.member, step.password, step.authz, &replies)) return;
                continue;
            case pop3_do::quit: send(replies, then::quit); return;
            }
        }
        answered(replies);
    }

    void after_own(then next) {
        if (next != then::quit) return;
        auto self = shared_from_this();
        asio::post(*srv()->work, [self] { self->apply_quit(); });
    }

    // ---- off the network threads

    void signed_in(const std::string &id) {
        member = id;
        auto self = shared_from_this();
        asio::post(*srv()->work, [self] { self->open_maildrop(); });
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
        metrics_request(&s->metrics, names.signin_route, 200,
                        (monotonic_ms() - signin_arrived) * 1000);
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
        metrics_request(&s->metrics, names.own_route, ok ? 200 : 500, 0);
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

    // A session that did not QUIT deletes nothing; its mailbox is let go at once.
    void on_end() {
        if (!holding) return;
        holding = false;
        release_mailbox();
    }
};

}  // namespace

void start_pop3(std::unique_ptr<connection_slot> slot, tcp::socket socket, std::string early) {
    conversation_start(
        std::make_shared<pop3_conn>(std::move(slot), std::move(socket), std::move(early)));
}
