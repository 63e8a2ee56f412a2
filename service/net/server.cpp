// The service's listeners on Boost.Asio: per-port budgets, a cap per client address, back-off
// when descriptors run out, worker pools for the store and for sign-ins, start and stop.
#include "net/server.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <sys/socket.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include "base/credentials.h"
#include "base/log.h"
#include "http/reply.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

void accept_next(listener *port);

namespace {

// An IPv6 address may come in brackets ("[::1]"), as in "[::1]:9100".
std::string unbracketed(const std::string &address) {
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        return address.substr(1, address.size() - 2);
    return address;
}

const int IO_THREADS = 2;
const int WORK_THREADS = 4;
const int LISTEN_BACKLOG = 1024;
const long long BACKOFF_FIRST_MS = 50;
const long long BACKOFF_MAX_MS = 1000;

// Sends a short refusal without waiting (whatever does not fit is dropped) and closes.
void turn_away(tcp::socket *socket, port_kind kind) {
    const char *text = busy_text(kind);
    ssize_t sent =
        ::send(socket->native_handle(), text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
    boost::system::error_code ignored;
    socket->close(ignored);
}

bool out_of_descriptors(const boost::system::error_code &ec) {
    return ec == asio::error::no_descriptors || ec.value() == ENFILE ||
           ec == asio::error::no_buffer_space || ec == asio::error::no_memory;
}

void on_accept(listener *port, const boost::system::error_code &ec, tcp::socket socket) {
    service *svc = port->svc;
    if (svc->stopping) return;
    if (ec == asio::error::operation_aborted) return;
    if (ec) {
        if (out_of_descriptors(ec)) {
            // Accepting again at once would spin: wait, longer each time it repeats.
            port->backoff_ms = port->backoff_ms ? port->backoff_ms * 2 : BACKOFF_FIRST_MS;
            if (port->backoff_ms > BACKOFF_MAX_MS) port->backoff_ms = BACKOFF_MAX_MS;
            log_at(log_level::warning, "accept: %s, waiting %lld ms", ec.message().c_str(),
                   port->backoff_ms);
            port->backoff.expires_after(std::chrono::milliseconds(port->backoff_ms));
            port->backoff.async_wait([port](const boost::system::error_code &waited) {
                if (!waited && !port->svc->stopping) accept_next(port);
            });
            return;
        }
        accept_next(port);
        return;
    }
    port->backoff_ms = 0;
    auto slot = std::make_unique<connection_slot>();
    slot->svc = svc;
    boost::system::error_code peer_ec;
    tcp::endpoint peer = socket.remote_endpoint(peer_ec);
    if (peer_ec) {
        accept_next(port);
        return;
    }
    std::snprintf(slot->address, sizeof slot->address, "%s", client_key(peer.address()).c_str());
    const bool v6 = peer.address().is_v6();
    std::snprintf(slot->peer, sizeof slot->peer, "%s%s%s:%u", v6 ? "[" : "",
                  peer.address().to_string().c_str(), v6 ? "]" : "",
                  static_cast<unsigned>(peer.port()));
    bool member_port = port->kind != port_kind::admin;
    slot->port = port;
    // A proxy's connection is counted under its client's address once its header tells it.
    slot->via_proxy = member_port && std::find(svc->proxies.begin(), svc->proxies.end(),
                                               peer.address()) != svc->proxies.end();
    if (member_port && !slot->via_proxy && !claim_address(slot.get(), slot->address, &socket)) {
        slot->port = nullptr;
        accept_next(port);
        return;
    }
    ++svc->budgets[static_cast<int>(port->kind)].active;
    ++svc->metrics.connections[static_cast<int>(port->kind)];
    {
        std::lock_guard<std::mutex> hold(svc->live_lock);
        ++svc->live;
    }
    if (slot->via_proxy)
        start_proxied(std::move(slot), std::move(socket));
    else if (port->kind == port_kind::http || port->kind == port_kind::admin)
        start_http(std::move(slot), std::move(socket));
    else
        start_text(std::move(slot), std::move(socket));
    accept_next(port);
}

}  // namespace

bool claim_address(connection_slot *slot, const std::string &key, tcp::socket *socket) {
    service *svc = slot->svc;
    std::lock_guard<std::mutex> hold(svc->peers_lock);
    int &count = svc->per_address[key];
    if (count >= svc->options.max_per_address) {
        if (count == 0) svc->per_address.erase(key);
        metrics_refusal(&svc->metrics, refusal::address_cap);
        turn_away(socket, slot->port->kind);
        return false;
    }
    ++count;
    std::snprintf(slot->address, sizeof slot->address, "%s", key.c_str());
    slot->counted = true;
    return true;
}

void accept_next(listener *port) {
    port_budget &budget = port->svc->budgets[static_cast<int>(port->kind)];
    if (budget.active.load() >= budget.limit) {
        // Full: further clients wait in the backlog until a connection of this port ends.
        metrics_refusal(&port->svc->metrics, refusal::port_budget);
        port->paused = true;
        if (budget.active.load() >= budget.limit || !port->paused.exchange(false)) return;
    }
    port->acceptor.async_accept(asio::make_strand(port->svc->ioc),
                                [port](const boost::system::error_code &ec, tcp::socket socket) {
                                    on_accept(port, ec, std::move(socket));
                                });
}

namespace {

bool open_listener(service *svc, port_kind kind, const std::string &address, int port, char *err,
                   size_t err_cap) {
    boost::system::error_code ec;
    std::string bare = unbracketed(address);
    asio::ip::address where = asio::ip::make_address(bare, ec);
    if (ec) {
        std::snprintf(err, err_cap, "not an IP address: %s", address.c_str());
        return false;
    }
    auto l = std::make_unique<listener>(svc->ioc);
    l->svc = svc;
    l->kind = kind;
    tcp::endpoint endpoint(where, static_cast<unsigned short>(port));
    l->acceptor.open(endpoint.protocol(), ec);
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // An IPv6 socket takes IPv6 only, so `::` and `0.0.0.0` can both be listened on.
    if (!ec && where.is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) l->acceptor.bind(endpoint, ec);
    if (ec) {
        std::snprintf(err, err_cap, "cannot listen on %s%s%s:%d: %s", where.is_v6() ? "[" : "",
                      bare.c_str(), where.is_v6() ? "]" : "", port, std::strerror(ec.value()));
        return false;
    }
    svc->listeners.push_back(std::move(l));
    return true;
}

}  // namespace

bool server_split_address(const std::string &text, std::string *address, int *port) {
    size_t colon = text.rfind(':');
    if (colon == std::string::npos || colon == 0) return false;
    char *end = nullptr;
    long value = std::strtol(text.c_str() + colon + 1, &end, 10);
    if (!text[colon + 1] || *end || value < 1 || value > 65535) return false;
    *address = unbracketed(text.substr(0, colon));
    *port = static_cast<int>(value);
    return server_address_valid(*address);
}

bool server_address_valid(const std::string &text) {
    boost::system::error_code ec;
    asio::ip::make_address(unbracketed(text), ec);
    return !ec;
}

std::string client_key(const asio::ip::address &address) {
    if (address.is_v4()) return address.to_v4().to_string();
    asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    for (size_t i = 8; i < bytes.size(); ++i) bytes[i] = 0;
    return asio::ip::address_v6(bytes).to_string() + "/64";
}

const char *busy_text(port_kind kind) {
    switch (kind) {
    case port_kind::pop3: return "-ERR Brevane POP3 is busy, try again later\r\n";
    case port_kind::smtp: return "421 4.3.2 Brevane SMTP is busy, try again later\r\n";
    case port_kind::modem: return "BVERR busy\r\n";
    default: {
        static const std::string http_busy =
            reply_bytes(reply_refusal(503, "The service is busy. Please try again."));
        return http_busy.c_str();
    }
    }
}

connection_slot::~connection_slot() {
    if (!port || svc->tearing_down) return;
    if (counted) {
        std::lock_guard<std::mutex> hold(svc->peers_lock);
        auto it = svc->per_address.find(address);
        if (it != svc->per_address.end() && --it->second <= 0) svc->per_address.erase(it);
    }
    --svc->budgets[static_cast<int>(port->kind)].active;
    --svc->metrics.connections[static_cast<int>(port->kind)];
    // Room again on this port: every address of it that paused accepts once more.
    for (auto &other : svc->listeners) {
        if (other->kind != port->kind || !other->paused.exchange(false) || svc->stopping) continue;
        listener *resumed = other.get();
        boost::asio::post(svc->ioc, [resumed] { accept_next(resumed); });
    }
    std::lock_guard<std::mutex> hold(svc->live_lock);
    --svc->live;
    svc->live_changed.notify_all();
}

bool server_listen(service *svc, char *err, size_t err_cap) {
    const server_options &options = svc->options;
    log_enable(options.log_requests);
    const int ports[4] = {options.http_port, options.pop3_port, options.smtp_port,
                          options.modem_port};
    const port_kind kinds[4] = {port_kind::http, port_kind::pop3, port_kind::smtp,
                                port_kind::modem};
    const int admin_budget = 16;
    const int limits[PORT_COUNT] = {options.max_clients, options.max_text_clients,
                                    options.max_text_clients, options.max_text_clients,
                                    admin_budget};
    for (int i = 0; i < PORT_COUNT; ++i) svc->budgets[i].limit = limits[i];
    std::vector<std::string> addresses = {options.listen};
    addresses.insert(addresses.end(), options.listen_more.begin(), options.listen_more.end());
    bool ready = true;
    for (const std::string &address : addresses)
        for (int i = 0; ready && i < 4; ++i)
            ready = open_listener(svc, kinds[i], address, ports[i], err, err_cap);
    for (size_t i = 0; ready && i < options.proxy_from.size(); ++i) {
        boost::system::error_code ec;
        svc->proxies.push_back(asio::ip::make_address(options.proxy_from[i], ec));
        ready = !ec;
        if (!ready)
            std::snprintf(err, err_cap, "not an IP proxy address: %s",
                          options.proxy_from[i].c_str());
    }
    if (ready && !options.admin_listen.empty()) {
        std::string address;
        int port = 0;
        ready = server_split_address(options.admin_listen, &address, &port);
        if (!ready)
            std::snprintf(err, err_cap, "bad admin address %s (expected ADDR:PORT)",
                          options.admin_listen.c_str());
        ready = ready && open_listener(svc, port_kind::admin, address, port, err, err_cap);
    }
    return ready;
}

void server_run(service *svc) {
    // One hash timed at start, so the first storm's sign-ins are planned with a real cost.
    long long before = monotonic_us();
    credential_verify(credential_decoy(), "");
    svc->signin_cost_us = monotonic_us() - before;
    svc->work = std::make_unique<asio::thread_pool>(WORK_THREADS);
    svc->hashing = std::make_unique<asio::thread_pool>(svc->options.signin_threads);
    // Bound at start, listening only now: until the service can answer, a client is refused
    // at once rather than left waiting in a backlog.
    for (auto &port : svc->listeners) {
        if (!port) continue;
        boost::system::error_code ec;
        port->acceptor.listen(LISTEN_BACKLOG, ec);
        if (ec) log_at(log_level::error, "cannot listen: %s", ec.message().c_str());
        accept_next(port.get());
    }
    for (int i = 0; i < IO_THREADS; ++i) svc->io_threads.emplace_back([svc] { svc->ioc.run(); });
}

void server_stop(service *svc) {
    svc->stopping = true;
    // Listeners close on their own executor; connections end at their next step or deadline.
    asio::post(svc->ioc, [svc] {
        for (auto &port : svc->listeners) {
            if (!port) continue;
            boost::system::error_code ignored;
            port->acceptor.close(ignored);
            port->backoff.cancel();
        }
    });
    // Work already queued finishes, so an accepted message is stored before we go.
    if (svc->hashing) svc->hashing->join();
    if (svc->work) svc->work->join();
    {
        std::unique_lock<std::mutex> hold(svc->live_lock);
        svc->live_changed.wait_for(hold, std::chrono::seconds(2), [svc] { return svc->live == 0; });
    }
    svc->ioc.stop();
    for (std::thread &t : svc->io_threads) t.join();
    svc->io_threads.clear();
    // What is still open goes with the context; its bookkeeping is no longer needed.
    svc->tearing_down = true;
    delete svc;
}
