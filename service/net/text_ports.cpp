// The line-based ports: the modem's BVHELLO here, POP3, submission and LMTP handed to their own
// conversations (pop3_conn.cpp, smtp_conn.cpp). A whole session has one deadline, however the
// client paces its lines.
#include <cstring>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/write.hpp>

#include "base/log.h"
#include "net/admission.h"
#include "net/conversation.h"
#include "net/pop3_conn.h"
#include "net/proxy_protocol.h"
#include "net/smtp_conn.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// Counts the characters before the line end. proceed() applies it both to a whole line and to one
// whose end has not come yet.
const size_t LINE_MAX_CHARS = 512;
// The fiftieth command still gets its answer; the connection ends once that answer is written.
const int COMMANDS_MAX = 50;

struct port_script {
    const char *name;
    const char *greeting;  // null: the client speaks first
    const char *bye;       // answer to QUIT, after which the connection ends
    const char *unknown;   // answer to anything we do not offer
};

// With a null greeting, start() goes straight to proceed(), so bytes that came early are looked at
// before the first read.
const port_script MODEM = {"modem", nullptr, "BVBYE\r\n", "BVERR unknown command\r\n"};

// The first word of a line, upper-cased, for comparison.
void command_word(const char *line, char *word, size_t capacity) {
    size_t i = 0;
    // Stops one short of capacity to leave room for the terminator: with the 16 bytes proceed()
    // gives it, at most 15 characters are kept. A longer word is cut and matches nothing, since
    // the known words are all shorter.
    for (; line[i] && line[i] != ' ' && i + 1 < capacity; ++i) {
        char ch = line[i];
        word[i] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    word[i] = '\0';
}

// The answer to one command; *done when the conversation ends after it.
const char *answer(port_kind kind, const port_script &script, const char *word, bool *done) {
    *done = false;
    if (std::strcmp(word, "QUIT") == 0 ||
        (kind == port_kind::modem && std::strcmp(word, "BVBYE") == 0)) {
        *done = true;
        return script.bye;
    }
    // Only the modem has commands beyond QUIT; for another kind the script's unknown answer is
    // given.
    switch (kind) {
    case port_kind::modem:
        if (std::strcmp(word, "BVHELLO") == 0) return "BVOK 56K V.90 Hayes+PPP NAS ready\r\n";
        if (std::strcmp(word, "ATZ") == 0 || std::strcmp(word, "AT") == 0) return "OK\r\n";
        break;
    default: break;
    }
    return script.unknown;
}

// A loop of callbacks: proceed() answers the whole lines in pending, send() writes the answers and
// comes back to proceed(), and read_more() fetches bytes when no whole line is left. Each pending
// read or write holds a shared_ptr to the object, which keeps it alive until the handler has run.
struct text_conn : conversation, std::enable_shared_from_this<text_conn> {
    const port_script *script = nullptr;
    std::string pending;  // received, not yet a whole line
    // The bytes being written: async_write does not copy them, so they must stay unchanged here
    // until its handler runs.
    std::string out;
    char chunk[512];
    int commands = 0;
    // Set once, by end(). A handler that completes afterwards checks it and does nothing more.
    bool closing = false;
    // The reason to report once the last reply is written, set before each send() that closes.
    const char *ending = "closed by peer";

    text_conn(std::unique_ptr<connection_slot> s, tcp::socket sock, std::string early)
        : conversation(std::move(s), std::move(sock)), pending(std::move(early)) {}

    void start() {
        script = &MODEM;
        // Armed once and not renewed by later reads or writes, so slow lines cannot stretch the
        // session.
        deadline_after(this, srv()->options.client_timeout_ms, &text_conn::on_deadline);
        if (script->greeting)
            send(script->greeting, false);
        else
            proceed();
    }

    void on_deadline() {
        if (closing) return;
        metrics_refusal(&srv()->metrics, refusal::session_deadline);
        end("timed out");
    }

    void read_more() {
        // Marks the seat as waiting, when it may be given to another client; send() has to claim
        // it back with seat_busy() before it writes.
        seat_waiting(slot.get());
        socket.async_read_some(asio::buffer(chunk),
                               [self = shared_from_this()](const boost::system::error_code &ec,
                                                           size_t n) { self->on_read(ec, n); });
    }

    void on_read(const boost::system::error_code &ec, size_t n) {
        if (closing) return;
        if (ec) {
            end(ec == asio::error::eof ? "closed by peer" : "peer gone");
            return;
        }
        pending.append(chunk, n);
        proceed();
    }

    // Answers the whole lines received so far, or reads on.
    void proceed() {
        // Checked until the first command is counted, so a header arriving in pieces is looked at
        // again after each read. It has to come before the line loop, which would take the header
        // for an ordinary command.
        if (commands == 0 && !slot->via_proxy) {
            proxy_look look = proxy_looks(pending.data(), pending.size());
            if (look == proxy_look::yes) {
                ending = "PROXY header from a peer that is not a proxy";
                send(script->unknown, true);
                return;
            }
            if (look == proxy_look::maybe && !pending.empty()) {
                read_more();
                return;
            }
        }
        // Answers to lines that arrived together go out in one write. "BVHELLO\r\nATZ\r\nQUIT\r\n"
        // gives three replies and one send() that closes.
        std::string replies;
        bool done = false;
        for (;;) {
            size_t eol = pending.find('\n');
            if (eol == std::string::npos) break;
            size_t length = eol;
            if (length > 0 && pending[length - 1] == '\r') --length;
            // Ends without a reply; answers gathered for earlier lines of the same batch are
            // dropped too.
            if (length > LINE_MAX_CHARS) {
                end("line too long or broken");
                return;
            }
            std::string line = pending.substr(0, length);
            pending.erase(0, eol + 1);
            ++commands;
            char word[16];
            command_word(line.c_str(), word, sizeof word);
            replies += answer(kind(), *script, word, &done);
            if (done) {
                ending = "quit";
                break;
            }
            // Tested after the answer was added, so the last permitted command is not left
            // unanswered.
            if (commands >= COMMANDS_MAX) {
                ending = "too many commands";
                done = true;
                break;
            }
        }
        // The extra one is for a CR whose LF has not arrived: 512 characters and a CR make 513
        // bytes and may still become a good line, while 514 cannot.
        if (!done && pending.size() > LINE_MAX_CHARS + 1) {
            end("line too long or broken");
            return;
        }
        if (replies.empty()) {
            read_more();
            return;
        }
        send(replies, done);
    }

    // Chosen, while it waited for a line, to give its seat on a full port to a client of an
    // address holding fewer: told busy and closed.
    void make_room() {
        if (closing) return;
        turn_away(&socket, kind());
        end("ended to seat a client of a lighter address");
    }

    void send(const std::string &text, bool then_close) {
        // A false result means the seat was given away while this connection waited, so the reply
        // is dropped and the client is told busy instead.
        if (!seat_busy(slot.get())) {
            make_room();
            return;
        }
        out = text;
        asio::async_write(
            socket, asio::buffer(out),
            [self = shared_from_this(), then_close](const boost::system::error_code &ec, size_t) {
                if (self->closing) return;
                if (ec) {
                    self->end("peer gone");
                    return;
                }
                if (then_close)
                    self->end(self->ending);
                else
                    self->proceed();
            });
    }

    void end(const char *why) {
        // The first reason wins: a later call neither closes nor logs the session again.
        if (closing) return;
        closing = true;
        deadline.cancel();
        close_session(script->name, commands, why);
    }
};

}  // namespace

// The kind is read through slot before slot is moved on; each branch hands over the slot, the
// socket and the early bytes together.
void start_text(std::unique_ptr<connection_slot> slot, tcp::socket socket, std::string early) {
    if (slot->port->kind == port_kind::pop3) {
        start_pop3(std::move(slot), std::move(socket), std::move(early));
        return;
    }
    if (slot->port->kind == port_kind::smtp || slot->port->kind == port_kind::lmtp) {
        start_smtp(std::move(slot), std::move(socket), std::move(early));
        return;
    }
    conversation_start(
        std::make_shared<text_conn>(std::move(slot), std::move(socket), std::move(early)));
}
