// A configured proxy's connection: its PROXY header is read within the client's deadline, then
// the connection is counted, logged and held to account as the client the header names.
#include <cstdio>
#include <memory>
#include <string>

#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "base/log.h"
#include "net/admission.h"
#include "net/conversation.h"
#include "net/proxy_protocol.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

struct proxy_intake : conversation, std::enable_shared_from_this<proxy_intake> {
    std::string in;
    char chunk[512];
    bool over = false;

    proxy_intake(std::unique_ptr<connection_slot> s, tcp::socket sock)
        : conversation(std::move(s), std::move(sock)) {}

    void start() {
        deadline_after(this, srv()->options.client_timeout_ms, &proxy_intake::on_deadline);
        read_more();
    }

    void on_deadline() { refuse("no PROXY header in time"); }

    void read_more() {
        size_t room = PROXY_HEADER_MAX - in.size();
        if (room > sizeof chunk) room = sizeof chunk;
        socket.async_read_some(asio::buffer(chunk, room),
                               [self = shared_from_this()](const boost::system::error_code &ec,
                                                           size_t n) { self->on_read(ec, n); });
    }

    void on_read(const boost::system::error_code &ec, size_t n) {
        if (over) return;
        if (ec) {
            refuse("closed before its PROXY header");
            return;
        }
        in.append(chunk, n);
        proxy_header header;
        proxy_state state = proxy_parse(in.data(), in.size(), &header);
        if (state == proxy_state::more && in.size() < PROXY_HEADER_MAX) {
            read_more();
            return;
        }
        if (state != proxy_state::done) {
            refuse(state == proxy_state::more ? "PROXY header too long" : header.why);
            return;
        }
        over = true;
        deadline.cancel();
        // A health check or a header without an address stays the proxy's own connection.
        std::string key;
        if (header.family != 0) {
            std::string text = proxy_address_text(header);
            boost::system::error_code bad;
            key = client_key(asio::ip::make_address(text, bad), slot->srv->options.ipv6_prefix);
            std::snprintf(slot->peer, sizeof slot->peer, header.family == 6 ? "[%s]:%u" : "%s:%u",
                          text.c_str(), static_cast<unsigned>(header.port));
        } else {
            key = slot->address;  // the proxy's own, set at accept
        }
        std::snprintf(slot->address, sizeof slot->address, "%s", key.c_str());
        admit_client(std::move(slot), std::move(socket), in.substr(header.length));
    }

    // A proxy that does not speak the protocol is misconfigured: nothing is said, since its
    // client would only see our words as the start of an answer.
    void refuse(const char *why) {
        if (over) return;
        over = true;
        deadline.cancel();
        log_line("%s refused from a proxy: %s", slot->peer, why);
        boost::system::error_code ignored;
        socket.close(ignored);
    }
};

}  // namespace

void start_proxied(std::unique_ptr<connection_slot> slot, tcp::socket socket) {
    auto c = std::make_shared<proxy_intake>(std::move(slot), std::move(socket));
    asio::post(c->socket.get_executor(), [c] { c->start(); });
}
