// The service's listeners on Boost.Asio: per-port budgets, back-off when descriptors run out,
// the accepted connection counted and handed to admission, worker pools for the store and for
// sign-ins, start and stop.
#include "net/server.h"

#include <algorithm>
#include <arpa/inet.h>
#include <charconv>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/post.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/strand.hpp>

#include "base/log.h"
#include "net/admission.h"
#include "net/server_state.h"
#include "net/signin_queue.h"
#include "net/tls.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// An IPv6 address may come in brackets ("[::1]"), as in "[::1]:9100".
std::string unbracketed(const std::string &address) {
    if (address.size() > 2 && address.front() == '[' && address.back() == ']')
        return address.substr(1, address.size() - 2);
    return address;
}

const int IO_THREADS = 2;    // the mail ports, the admin port, the proxies' intake timers
const int HTTP_THREADS = 2;  // the member HTTP port's, a context each
// What the accepting thread's own work counts for against the connections the other holds.
const int ACCEPTING_LOAD = 6;
const int WORK_THREADS = 4;
// Connections accepted in one go before the thread's other work gets a turn.
const int ACCEPT_BATCH = 32;
const int LISTEN_BACKLOG = 1024;
const long long BACKOFF_FIRST_MS = 50;
const long long BACKOFF_MAX_MS = 1000;

bool out_of_descriptors(int error) {
    return error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM;
}

// The member HTTP port is served by threads of its own: the first accepts, in the backlog's
// order (so seats go oldest first), and deals each connection to the thread holding fewest.
// Every other port shares the main context.
std::unique_ptr<listener> listener_on(server *srv, port_kind kind) {
    bool own = kind == port_kind::http;
    auto l = std::make_unique<listener>(own ? *srv->http_io[0] : srv->ioc);
    l->srv = srv;
    l->kind = kind;
    l->one_thread = own;
    return l;
}

bool open_listener(server *srv, port_kind kind, const std::string &address, int port, char *err,
                   size_t err_cap, bool implicit_tls = false) {
    boost::system::error_code ec;
    std::string bare = unbracketed(address);
    asio::ip::address where = asio::ip::make_address(bare, ec);
    if (ec) {
        std::snprintf(err, err_cap, "not an IP address: %s", address.c_str());
        return false;
    }
    std::unique_ptr<listener> l = listener_on(srv, kind);
    l->implicit_tls = implicit_tls;
    tcp::endpoint endpoint(where, static_cast<unsigned short>(port));
    l->acceptor.open(endpoint.protocol(), ec);
    if (!ec) l->acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    // An IPv6 socket takes IPv6 only, so `::` and `0.0.0.0` can both be listened on.
    if (!ec && where.is_v6()) l->acceptor.set_option(asio::ip::v6_only(true), ec);
    if (!ec) l->acceptor.bind(endpoint, ec);
    // Accepts are made in batches until the kernel has no more.
    if (!ec) l->acceptor.native_non_blocking(true, ec);
    if (ec) {
        std::snprintf(err, err_cap, "cannot listen on %s%s%s:%d: %s", where.is_v6() ? "[" : "",
                      bare.c_str(), where.is_v6() ? "]" : "", port, std::strerror(ec.value()));
        return false;
    }
    srv->listeners.push_back(std::move(l));
    return true;
}

const char *const LOCAL_PREFIX = "unix:";

// LMTP's Unix socket at path: a stale socket file of an earlier run replaced, the new one
// writable by whoever may reach its folder (the folder is the guard: see the deployment guide).
bool open_local_listener(server *srv, const std::string &path, char *err, size_t err_cap) {
    struct stat info;
    if (lstat(path.c_str(), &info) == 0) {
        if (!S_ISSOCK(info.st_mode)) {
            std::snprintf(err, err_cap, "cannot listen on %s: not a socket", path.c_str());
            return false;
        }
        unlink(path.c_str());
    }
    auto l = std::make_unique<listener>(srv->ioc);
    l->srv = srv;
    l->kind = port_kind::lmtp;
    l->local = std::make_unique<asio::local::stream_protocol::acceptor>(srv->ioc);
    boost::system::error_code ec;
    asio::local::stream_protocol::endpoint endpoint(path);
    l->local->open(endpoint.protocol(), ec);
    if (!ec) l->local->bind(endpoint, ec);
    if (ec) {
        std::snprintf(err, err_cap, "cannot listen on %s: %s", path.c_str(), ec.message().c_str());
        return false;
    }
    l->local_path = path;
    if (chmod(path.c_str(), 0666) != 0) {
        std::snprintf(err, err_cap, "cannot open %s to the transfer agent: %s", path.c_str(),
                      std::strerror(errno));
        unlink(path.c_str());
        return false;
    }
    srv->listeners.push_back(std::move(l));
    return true;
}

// Accepting again at once would spin when descriptors ran out: it waits, longer each time it
// repeats.
void back_off(listener *port, int error) {
    port->backoff_ms = port->backoff_ms ? port->backoff_ms * 2 : BACKOFF_FIRST_MS;
    if (port->backoff_ms > BACKOFF_MAX_MS) port->backoff_ms = BACKOFF_MAX_MS;
    log_at(log_level::warning, "accept: %s, waiting %lld ms", std::strerror(error),
           port->backoff_ms);
    port->backoff.expires_after(std::chrono::milliseconds(port->backoff_ms));
    port->backoff.async_wait([port](const boost::system::error_code &waited) {
        if (!waited && !port->srv->stopping) accept_next(port);
    });
}

// Counts a connection accepted on port and hands it to admission.
void take_connection(listener *port, std::unique_ptr<connection_slot> slot, tcp::socket socket) {
    server *srv = port->srv;
    ++srv->budgets[static_cast<int>(port->kind)].active;
    ++srv->metrics.connections[static_cast<int>(port->kind)];
    {
        std::lock_guard<std::mutex> hold(srv->live_lock);
        ++srv->live;
    }
    if (port->kind == port_kind::admin)
        start_http(std::move(slot), std::move(socket));
    else if (slot->via_proxy)
        start_proxied(std::move(slot), std::move(socket));
    else
        admit_client(std::move(slot), std::move(socket));
}

// A connection on LMTP's Unix socket. Its descriptor is served as the TCP ones are (reads and
// writes are the same calls); every such client is this host's, one address for the caps.
void on_local_accept(listener *port, const boost::system::error_code &ec,
                     asio::local::stream_protocol::socket local) {
    server *srv = port->srv;
    if (srv->stopping || ec == asio::error::operation_aborted) return;
    if (ec) {
        if (out_of_descriptors(ec.value()))
            back_off(port, ec.value());
        else
            accept_next(port);
        return;
    }
    port->backoff_ms = 0;
    tcp::socket socket(local.get_executor());
    boost::system::error_code assigned;
    socket.assign(tcp::v4(), local.release(), assigned);
    if (assigned) {
        accept_next(port);
        return;
    }
    auto slot = std::make_unique<connection_slot>();
    slot->srv = srv;
    slot->port = port;
    std::snprintf(slot->address, sizeof slot->address, "local");
    std::snprintf(slot->peer, sizeof slot->peer, "local");
    take_connection(port, std::move(slot), std::move(socket));
    accept_next(port);
}

// Asio cannot tell an assigned descriptor from a duplicate, so its close first asks epoll to
// drop it; one this process accepted is never duplicated, and closing it drops it from epoll.
struct sole_socket : tcp::socket {
    static void mark(tcp::socket *socket) {
        auto implementation = &sole_socket::impl_;
        (socket->*implementation).get_implementation().state_ &=
            static_cast<asio::detail::socket_ops::state_type>(
                ~asio::detail::socket_ops::possible_dup);
    }
};

asio::ip::address peer_address(const sockaddr_storage &peer, unsigned short *port) {
    if (peer.ss_family == AF_INET6) {
        const auto *v6 = reinterpret_cast<const sockaddr_in6 *>(&peer);
        asio::ip::address_v6::bytes_type bytes;
        std::memcpy(bytes.data(), &v6->sin6_addr, bytes.size());
        *port = ntohs(v6->sin6_port);
        return asio::ip::address_v6(bytes, v6->sin6_scope_id);
    }
    const auto *v4 = reinterpret_cast<const sockaddr_in *>(&peer);
    *port = ntohs(v4->sin_port);
    return asio::ip::address_v4(ntohl(v4->sin_addr.s_addr));
}

void on_accepted(listener *port, int fd, const sockaddr_storage &from) {
    server *srv = port->srv;
    boost::system::error_code ec;
    asio::any_io_executor where;
    size_t thread = 0;
    if (port->one_thread) {
        const size_t threads = srv->http_io.size();
        thread = port->dealt++ % threads;
        auto load_of = [&](size_t i) {
            return srv->http_load[i].load() + (i == 0 ? ACCEPTING_LOAD : 0);
        };
        for (size_t i = 1; i < threads; ++i) {
            size_t other = (thread + i) % threads;
            if (load_of(other) < load_of(thread)) thread = other;
        }
        where = srv->http_io[thread]->get_executor();
    } else
        where = asio::make_strand(srv->ioc);
    tcp::socket socket(where);
    socket.assign(from.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), fd, ec);
    if (ec) {
        ::close(fd);
        return;
    }
    sole_socket::mark(&socket);
    auto slot = std::make_unique<connection_slot>();
    slot->srv = srv;
    if (port->one_thread) {
        slot->http_thread = static_cast<int>(thread);
        ++srv->http_load[thread];
    }
    unsigned short peer_port = 0;
    asio::ip::address peer = peer_address(from, &peer_port);
    if (from.ss_family == AF_INET) {
        // Most clients: the key is the dotted address itself, written once, straight.
        const auto *v4 = reinterpret_cast<const sockaddr_in *>(&from);
        ::inet_ntop(AF_INET, &v4->sin_addr, slot->address, sizeof slot->address);
        size_t used = std::strlen(slot->address);
        std::memcpy(slot->peer, slot->address, used);
        slot->peer[used++] = ':';
        auto end = std::to_chars(slot->peer + used, slot->peer + sizeof slot->peer - 1, peer_port);
        *end.ptr = '\0';
    } else {
        std::snprintf(slot->address, sizeof slot->address, "%s",
                      client_key(peer, srv->options.ipv6_prefix).c_str());
        const bool v6 = peer.is_v6();
        std::snprintf(slot->peer, sizeof slot->peer, "%s%s%s:%u", v6 ? "[" : "",
                      peer.to_string().c_str(), v6 ? "]" : "", static_cast<unsigned>(peer_port));
    }
    bool member_port = port->kind != port_kind::admin;
    slot->port = port;
    // A proxy's connection is counted under its client's address once its header tells it.
    slot->via_proxy = member_port && std::find(srv->proxies.begin(), srv->proxies.end(), peer) !=
                                         srv->proxies.end();
    // Counted from here; a connection turned away is uncounted by its slot.
    take_connection(port, std::move(slot), std::move(socket));
}

// Whether the port may accept one more; otherwise it pauses until a connection of it ends.
bool accept_room(listener *port) {
    port_budget &budget = port->srv->budgets[static_cast<int>(port->kind)];
    int ceiling = admission_ceiling(port->srv, port->kind);
    if (budget.active.load() < ceiling) return true;
    // Full and its queue too: further clients wait in the backlog until a connection of this
    // port ends.
    metrics_refusal(&port->srv->metrics, refusal::port_budget);
    port->paused = true;
    return budget.active.load() < ceiling && port->paused.exchange(false);
}

void wait_for_clients(listener *port) {
    port->acceptor.async_wait(tcp::acceptor::wait_read,
                              [port](const boost::system::error_code &ec) {
                                  if (ec == asio::error::operation_aborted) return;
                                  accept_next(port);
                              });
}

}  // namespace

void accept_next(listener *port) {
    server *srv = port->srv;
    if (port->local) {
        if (srv->stopping || !accept_room(port)) return;
        port->local->async_accept(
            asio::make_strand(srv->ioc),
            [port](const boost::system::error_code &ec, asio::local::stream_protocol::socket s) {
                on_local_accept(port, ec, std::move(s));
            });
        return;
    }
    for (int i = 0; i < ACCEPT_BATCH; ++i) {
        if (srv->stopping || !accept_room(port)) return;
        sockaddr_storage from{};
        socklen_t length = sizeof from;
        int fd = ::accept4(port->acceptor.native_handle(), reinterpret_cast<sockaddr *>(&from),
                           &length, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd >= 0) {
            port->backoff_ms = 0;
            on_accepted(port, fd, from);
            continue;
        }
        int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
            wait_for_clients(port);
            return;
        }
        if (out_of_descriptors(error)) {
            back_off(port, error);
            return;
        }
        if (error == EBADF || error == EINVAL || error == ENOTSOCK) return;  // closed: stopping
        // A client gone before it was accepted, or the like: the next one.
    }
    // A full batch: the port's other work gets its turn before the next.
    asio::post(port->acceptor.get_executor(), [port] { accept_next(port); });
}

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

bool server_address_wildcard(const std::string &text) {
    boost::system::error_code ec;
    asio::ip::address address = asio::ip::make_address(unbracketed(text), ec);
    if (ec) return false;
    if (address.is_v6() && address.to_v6().is_v4_mapped())
        address = asio::ip::make_address_v4(asio::ip::v4_mapped, address.to_v6());
    return address.is_unspecified();
}

std::string client_key(const asio::ip::address &address, int v6_prefix) {
    if (address.is_v4()) return address.to_v4().to_string();
    asio::ip::address_v6 v6 = address.to_v6();
    if (v6.is_v4_mapped()) return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    asio::ip::address_v6::bytes_type bytes = v6.to_bytes();
    int bits = v6_prefix < 0 ? 0 : v6_prefix > 128 ? 128 : v6_prefix;
    for (int i = 0; i < static_cast<int>(bytes.size()); ++i) {
        int kept = bits - 8 * i;  // of this byte's bits, from its top
        if (kept >= 8) continue;
        bytes[i] = kept <= 0 ? 0 : static_cast<unsigned char>(bytes[i] & (0xFF << (8 - kept)));
    }
    return asio::ip::address_v6(bytes).to_string() + "/" + std::to_string(bits);
}

connection_slot::~connection_slot() {
    if (!port || srv->tearing_down) return;
    if (http_thread >= 0) --srv->http_load[http_thread];
    admission_release(this);
    --srv->budgets[static_cast<int>(port->kind)].active;
    --srv->metrics.connections[static_cast<int>(port->kind)];
    // Room again on this port: every address of it that paused accepts once more.
    for (auto &other : srv->listeners) {
        if (other->kind != port->kind || !other->paused.exchange(false) || srv->stopping) continue;
        listener *resumed = other.get();
        boost::asio::post(resumed->acceptor.get_executor(), [resumed] { accept_next(resumed); });
    }
    std::lock_guard<std::mutex> hold(srv->live_lock);
    --srv->live;
    srv->live_changed.notify_all();
}

server *server_listen(const server_options &options, char *err, size_t err_cap) {
    server *srv = new server;
    srv->options = options;
    for (int i = 0; i < HTTP_THREADS; ++i) {
        srv->http_io.push_back(std::make_unique<asio::io_context>(1));
        srv->http_held.push_back(asio::make_work_guard(*srv->http_io.back()));
        // A context makes its reactor's descriptors on its first timer or socket: made now, as a
        // thread's first connection may come when no descriptor is left (it would throw then).
        asio::steady_timer reactor_now(*srv->http_io.back());
    }
    srv->http_load = std::make_unique<std::atomic<int>[]>(HTTP_THREADS);
    srv->http_lines = std::make_unique<local_routes[]>(HTTP_THREADS);
    log_enable(options.log_requests);
    signin_queue_open(&srv->signins, options);
    const int ports[4] = {options.http_port, options.pop3_port, options.smtp_port,
                          options.modem_port};
    const port_kind kinds[4] = {port_kind::http, port_kind::pop3, port_kind::smtp,
                                port_kind::modem};
    const int admin_budget = 16;
    const int limits[PORT_COUNT] = {options.max_clients,      options.max_text_clients,
                                    options.max_text_clients, options.max_text_clients,
                                    options.max_text_clients, admin_budget};
    for (int i = 0; i < PORT_COUNT; ++i) srv->budgets[i].limit = limits[i];
    admission_open(srv);
    bool ready = tls_open(srv, err, err_cap);
    std::vector<std::string> addresses = {options.listen};
    addresses.insert(addresses.end(), options.listen_more.begin(), options.listen_more.end());
    for (const std::string &address : addresses) {
        for (int i = 0; ready && i < 4; ++i)
            ready = open_listener(srv, kinds[i], address, ports[i], err, err_cap);
        // POP3S shares POP3's seats and budget.
        if (ready && srv->tls)
            ready = open_listener(srv, port_kind::pop3, address, options.pop3s_port, err, err_cap,
                                  true);
        // Submission over TLS shares submission's seats and budget.
        if (ready && srv->tls)
            ready = open_listener(srv, port_kind::smtp, address, options.smtps_port, err, err_cap,
                                  true);
    }
    for (size_t i = 0; ready && i < options.proxy_from.size(); ++i) {
        boost::system::error_code ec;
        srv->proxies.push_back(asio::ip::make_address(options.proxy_from[i], ec));
        ready = !ec;
        if (!ready)
            std::snprintf(err, err_cap, "not an IP proxy address: %s",
                          options.proxy_from[i].c_str());
        // Every peer would then be taken for a proxy, the balancer's health checks refused.
        ready = ready && !server_address_wildcard(options.proxy_from[i]);
        if (!ready && !ec)
            std::snprintf(err, err_cap, "a wildcard is no load balancer's address: %s",
                          options.proxy_from[i].c_str());
    }
    if (ready && options.lmtp_listen.rfind(LOCAL_PREFIX, 0) == 0) {
        ready = open_local_listener(srv, options.lmtp_listen.substr(std::strlen(LOCAL_PREFIX)), err,
                                    err_cap);
    } else if (ready && !options.lmtp_listen.empty()) {
        std::string address;
        int port = 0;
        ready = server_split_address(options.lmtp_listen, &address, &port);
        if (!ready)
            std::snprintf(err, err_cap, "bad LMTP address %s (expected ADDR:PORT)",
                          options.lmtp_listen.c_str());
        boost::system::error_code ec;
        if (ready && !options.lmtp_any_address &&
            !asio::ip::make_address(address, ec).is_loopback()) {
            // Whoever reaches it may put mail in any member's inbox.
            std::snprintf(err, err_cap,
                          "LMTP takes no sign-in: %s is not a loopback address (give "
                          "--lmtp-any-address to listen there all the same)",
                          options.lmtp_listen.c_str());
            ready = false;
        }
        ready = ready && open_listener(srv, port_kind::lmtp, address, port, err, err_cap);
    }
    if (ready && !options.admin_listen.empty()) {
        std::string address;
        int port = 0;
        ready = server_split_address(options.admin_listen, &address, &port);
        if (!ready)
            std::snprintf(err, err_cap, "bad admin address %s (expected ADDR:PORT)",
                          options.admin_listen.c_str());
        ready = ready && open_listener(srv, port_kind::admin, address, port, err, err_cap);
    }
    if (ready) return srv;
    server_stop(srv);
    return nullptr;
}

void server_run(server *srv, store *db) {
    srv->db = db;
    signin_queue_start(&srv->signins);
    srv->work = std::make_unique<asio::thread_pool>(WORK_THREADS);
    tls_watch(srv);
    // Bound at start, listening only now: until the service can answer, a client is refused
    // at once rather than left waiting in a backlog.
    for (auto &port : srv->listeners) {
        if (!port) continue;
        boost::system::error_code ec;
        if (port->local)
            port->local->listen(LISTEN_BACKLOG, ec);
        else
            port->acceptor.listen(LISTEN_BACKLOG, ec);
        if (ec) log_at(log_level::error, "cannot listen: %s", ec.message().c_str());
        accept_next(port.get());
    }
    for (int i = 0; i < IO_THREADS; ++i) srv->io_threads.emplace_back([srv] { srv->ioc.run(); });
    for (auto &context : srv->http_io)
        srv->io_threads.emplace_back([io = context.get()] { io->run(); });
}

void server_stop(server *srv) {
    if (!srv) return;
    srv->stopping = true;
    // Listeners close on their own executor; connections end at their next step or deadline.
    for (auto &port : srv->listeners) {
        if (!port) continue;
        asio::post(port->acceptor.get_executor(), [l = port.get()] {
            boost::system::error_code ignored;
            l->acceptor.close(ignored);
            if (l->local) l->local->close(ignored);
            l->backoff.cancel();
        });
    }
    // Queued connections will get no seat now: they are told so.
    asio::post(srv->ioc, [srv] { admission_close(srv); });
    // Work already queued finishes, so an accepted message is stored before we go.
    signin_queue_finish(&srv->signins);
    if (srv->work) srv->work->join();
    {
        std::unique_lock<std::mutex> hold(srv->live_lock);
        srv->live_changed.wait_for(hold, std::chrono::seconds(2), [srv] { return srv->live == 0; });
    }
    srv->ioc.stop();
    for (auto &context : srv->http_io) context->stop();
    for (std::thread &t : srv->io_threads) t.join();
    srv->io_threads.clear();
    // LMTP's socket file goes with its listener, whether or not the service ever ran.
    for (auto &port : srv->listeners)
        if (port && port->local) unlink(port->local_path.c_str());
    // What is still open goes with the context; its bookkeeping is no longer needed.
    srv->tearing_down = true;
    delete srv;
}
