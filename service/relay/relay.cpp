// The relay's SMTP client: one conversation per hand-off on a private io_context of the calling
// worker, each read, write, handshake and connect run only until the hand-off's one deadline,
// the socket closed on every path. STARTTLS when the relay offers it, unauthenticated (as
// Postfix's own "may" level): it keeps the message off the wire between hosts.
#include "relay/relay.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

std::atomic<int> under_way{0};

// What is kept of a reply's text for the log and the member's answer.
const size_t REPLY_TEXT_KEPT = 300;

// One client context for every hand-off: TLS 1.2 at least, no certificate asked for or checked.
asio::ssl::context &tls_context() {
    static asio::ssl::context context = [] {
        asio::ssl::context made(asio::ssl::context::tls_client);
        boost::system::error_code ignored;  // a context that takes neither still does TLS
        made.set_options(asio::ssl::context::default_workarounds | asio::ssl::context::no_sslv2 |
                             asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                             asio::ssl::context::no_tlsv1_1,
                         ignored);
        made.set_verify_mode(asio::ssl::verify_none, ignored);
        return made;
    }();
    return context;
}

struct client {
    asio::io_context io;
    tcp::socket socket{io};
    std::unique_ptr<asio::ssl::stream<tcp::socket &>> tls;  // after STARTTLS
    std::chrono::steady_clock::time_point until;
    std::string in;  // read, not yet taken
    std::string error;
    char chunk[2048];

    // Runs the operation started on io until it completes or the deadline passes; a late one is
    // cut off by closing the socket, and its handler still runs before this returns.
    bool finish(const bool &done, const char *step) {
        io.restart();
        io.run_until(until);
        if (done) return true;
        boost::system::error_code ignored;
        socket.close(ignored);
        io.restart();
        io.run();
        if (error.empty()) error = std::string(step) + ": no answer in time";
        return false;
    }
};

bool connect(client *c, const relay_target &target) {
    tcp::resolver resolver(c->io);
    bool done = false;
    boost::system::error_code failed;
    resolver.async_resolve(
        target.host, target.port,
        [c, &done, &failed](const boost::system::error_code &ec,
                            tcp::resolver::results_type found) {
            if (ec) {
                failed = ec;
                done = true;
                return;
            }
            asio::async_connect(
                c->socket, found,
                [&done, &failed](const boost::system::error_code &e, const tcp::endpoint &) {
                    failed = e;
                    done = true;
                });
        });
    c->io.restart();
    c->io.run_until(c->until);
    if (!done) {
        resolver.cancel();
        boost::system::error_code ignored;
        c->socket.close(ignored);
        c->io.restart();
        c->io.run();
        c->error = "connect: no answer in time";
        return false;
    }
    if (failed) {
        c->error = "connect: " + failed.message();
        return false;
    }
    return true;
}

bool write_all(client *c, const std::string &data) {
    bool done = false;
    boost::system::error_code failed;
    auto written = [&done, &failed](const boost::system::error_code &ec, size_t) {
        failed = ec;
        done = true;
    };
    if (c->tls)
        asio::async_write(*c->tls, asio::buffer(data), written);
    else
        asio::async_write(c->socket, asio::buffer(data), written);
    if (!c->finish(done, "write")) return false;
    if (failed) {
        c->error = "write: " + failed.message();
        return false;
    }
    return true;
}

bool read_more(client *c) {
    bool done = false;
    boost::system::error_code failed;
    size_t got = 0;
    auto read = [&](const boost::system::error_code &ec, size_t n) {
        failed = ec;
        got = n;
        done = true;
    };
    if (c->tls)
        c->tls->async_read_some(asio::buffer(c->chunk), read);
    else
        c->socket.async_read_some(asio::buffer(c->chunk), read);
    if (!c->finish(done, "read")) return false;
    if (failed) {
        c->error = "read: " + failed.message();
        return false;
    }
    c->in.append(c->chunk, got);
    return true;
}

bool digit(char ch) {
    return ch >= '0' && ch <= '9';
}

bool handshake(client *c) {
    c->tls = std::make_unique<asio::ssl::stream<tcp::socket &>>(c->socket, tls_context());
    bool done = false;
    boost::system::error_code failed;
    c->tls->async_handshake(asio::ssl::stream_base::client,
                            [&done, &failed](const boost::system::error_code &ec) {
                                failed = ec;
                                done = true;
                            });
    if (!c->finish(done, "TLS handshake")) return false;
    if (failed) {
        c->error = "TLS handshake: " + failed.message();
        return false;
    }
    return true;
}

bool is_word(const std::string &text, const char *word) {
    size_t n = std::char_traits<char>::length(word);
    if (text.size() < n || (text.size() > n && text[n] != ' ')) return false;
    for (size_t i = 0; i < n; ++i)
        if ((text[i] & ~0x20) != word[i]) return false;
    return true;
}

// One reply, its lines joined: the code of its last line, and its text; *offers_tls (when given)
// tells whether a line of it is the STARTTLS extension.
bool read_reply(client *c, int *code, std::string *text, bool *offers_tls = nullptr) {
    text->clear();
    size_t taken = 0;
    for (;;) {
        size_t eol = c->in.find('\n');
        if (eol == std::string::npos) {
            if (taken + c->in.size() > RELAY_REPLY_MAX) {
                c->error = "the relay's reply is too long";
                return false;
            }
            if (!read_more(c)) return false;
            continue;
        }
        taken += eol + 1;
        if (taken > RELAY_REPLY_MAX) {
            c->error = "the relay's reply is too long";
            return false;
        }
        std::string line = c->in.substr(0, eol);
        c->in.erase(0, eol + 1);
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.size() < 3 || !digit(line[0]) || !digit(line[1]) || !digit(line[2]) ||
            (line.size() > 3 && line[3] != ' ' && line[3] != '-')) {
            c->error = "not an SMTP reply";
            return false;
        }
        if (offers_tls && line.size() > 4 && is_word(line.substr(4), "STARTTLS"))
            *offers_tls = true;
        if (text->size() < REPLY_TEXT_KEPT && line.size() > 4) {
            if (!text->empty()) *text += ' ';
            *text += line.substr(4, REPLY_TEXT_KEPT - text->size());
        }
        if (line.size() == 3 || line[3] == ' ') {
            *code = std::atoi(line.substr(0, 3).c_str());
            return true;
        }
    }
}

// A command and its reply.
bool ask(client *c, const std::string &command, int *code, std::string *text,
         bool *offers_tls = nullptr) {
    return write_all(c, command + "\r\n") && read_reply(c, code, text, offers_tls);
}

// A reply that is not the one hoped for ends the hand-off: 5xx refuses it, anything else is for
// later.
relay_outcome ended(relay_outcome out, const char *step, int code, const std::string &text) {
    out.status = code >= 500 && code < 600 ? relay_status::refused : relay_status::temporary;
    out.why = std::string(step) + ": " + std::to_string(code) + " " + text;
    out.text = text;
    return out;
}

// An address that cannot break out of its angle brackets.
bool path_safe(const std::string &address) {
    if (address.empty() || address.size() > 254) return false;
    for (char ch : address) {
        unsigned char u = static_cast<unsigned char>(ch);
        if (u <= ' ' || u == 0x7f || ch == '<' || ch == '>') return false;
    }
    return true;
}

// The message dot-stuffed, with its end.
std::string stuffed(const std::string &message) {
    std::string out;
    out.reserve(message.size() + 64);
    bool line_start = true;
    for (char ch : message) {
        if (line_start && ch == '.') out += '.';
        out += ch;
        line_start = ch == '\n';
    }
    if (!out.empty() && !line_start) out += "\r\n";
    return out + ".\r\n";
}

relay_outcome converse(client *c, const relay_target &target, const std::string &from,
                       const std::vector<std::string> &to, const std::string &message) {
    relay_outcome out;
    for (const std::string &address : to) out.recipients.push_back({address, 0, ""});
    if (!path_safe(from)) {
        out.status = relay_status::refused;
        out.why = "the sender's address cannot be sent";
        return out;
    }
    if (!connect(c, target)) {
        out.why = c->error;
        return out;
    }
    int code = 0;
    std::string text;
    if (!read_reply(c, &code, &text)) {
        out.why = "greeting: " + c->error;
        return out;
    }
    if (code != 220) return ended(out, "greeting", code / 100 == 5 ? 421 : code, text);
    bool offers_tls = false;
    if (!ask(c, "EHLO " + target.helo, &code, &text, &offers_tls)) {
        out.why = "EHLO: " + c->error;
        return out;
    }
    if (code != 250) {  // an old relay: HELO instead, and no extensions
        if (!ask(c, "HELO " + target.helo, &code, &text)) {
            out.why = "HELO: " + c->error;
            return out;
        }
        if (code != 250) return ended(out, "HELO", code, text);
    } else if (offers_tls) {
        if (!ask(c, "STARTTLS", &code, &text)) {
            out.why = "STARTTLS: " + c->error;
            return out;
        }
        // Refused: the conversation goes on in the clear, as it would have without the offer.
        if (code == 220) {
            // Nothing said before TLS may be taken as said inside it.
            if (!c->in.empty()) {
                out.why = "STARTTLS: the relay said more than its 220";
                return out;
            }
            if (!handshake(c)) {
                out.why = c->error;
                return out;
            }
            if (!ask(c, "EHLO " + target.helo, &code, &text)) {
                out.why = "EHLO: " + c->error;
                return out;
            }
            if (code != 250) return ended(out, "EHLO", code, text);
        }
    }
    if (!ask(c, "MAIL FROM:<" + from + ">", &code, &text)) {
        out.why = "MAIL: " + c->error;
        return out;
    }
    if (code != 250) return ended(out, "MAIL", code, text);
    int taken = 0;
    for (relay_recipient &r : out.recipients) {
        if (!path_safe(r.address)) {
            r.code = 553;
            r.text = "not an address mail can go to";
            continue;
        }
        if (!ask(c, "RCPT TO:<" + r.address + ">", &r.code, &r.text)) {
            out.why = "RCPT: " + c->error;
            return out;
        }
        if (r.code == 250 || r.code == 251) ++taken;
    }
    if (taken == 0) {
        bool any_later = false;
        for (const relay_recipient &r : out.recipients) any_later = any_later || r.code / 100 != 5;
        out.status = any_later ? relay_status::temporary : relay_status::refused;
        out.why = "RCPT: no recipient taken";
        ask(c, "QUIT", &code, &text);
        return out;
    }
    if (!ask(c, "DATA", &code, &text)) {
        out.why = "DATA: " + c->error;
        return out;
    }
    if (code != 354) return ended(out, "DATA", code, text);
    if (!write_all(c, stuffed(message)) || !read_reply(c, &code, &text)) {
        // Whether the relay kept it is not known: said "later", as the relay itself would.
        out.why = "message: " + c->error;
        return out;
    }
    if (code != 250) return ended(out, "message", code, text);
    out.status = relay_status::sent;
    ask(c, "QUIT", &code, &text);  // what it answers changes nothing now
    return out;
}

relay_outcome hand_off(const relay_target &target, const std::string &from,
                       const std::vector<std::string> &to, const std::string &message) {
    client c;
    c.until = std::chrono::steady_clock::now() + std::chrono::milliseconds(target.deadline_ms);
    relay_outcome out = converse(&c, target, from, to, message);
    boost::system::error_code ignored;
    c.socket.close(ignored);
    return out;
}

}  // namespace

bool relay_target_parse(const std::string &text, relay_target *target) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 >= text.size()) return false;
    std::string host = text.substr(0, colon), port = text.substr(colon + 1);
    if (host.front() == '[') {
        if (host.size() < 3 || host.back() != ']') return false;
        host = host.substr(1, host.size() - 2);
    }
    if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
    long number = std::atol(port.c_str());
    if (number < 1 || number > 65535) return false;
    for (char ch : host)
        if (!(digit(ch) || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '.' ||
              ch == '-' || ch == ':'))
            return false;
    target->host = host;
    target->port = port;
    return true;
}

relay_outcome relay_send(const relay_target &target, const std::string &from,
                         const std::vector<std::string> &to, const std::string &message) {
    if (under_way.fetch_add(1) >= RELAY_AT_ONCE_MAX) {
        under_way.fetch_sub(1);
        relay_outcome busy;
        for (const std::string &address : to) busy.recipients.push_back({address, 0, ""});
        busy.why = "every hand-off is under way";
        return busy;
    }
    relay_outcome out = hand_off(target, from, to, message);
    under_way.fetch_sub(1);
    return out;
}
