// The service's listeners on Boost.Asio: per-port budgets whose full ports make room for clients
// of lighter addresses, a cap per client address, back-off when descriptors run out, worker pools
// for the store and for sign-ins, start and stop.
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

// A full port queues at most a sixteenth of its seats (eight at least), and holds as many again
// beyond those for connections being ended or not yet counted under their client (a proxy's
// before its header); past that it stops accepting until a connection of the port ends.
const int QUEUE_SHARE = 16;
const int QUEUE_MIN = 8;
// Addresses looked at, the heaviest first, for a waiting connection to end.
const int VICTIM_SCAN = 16;

int accept_ceiling(service *svc, port_kind kind) {
    int i = static_cast<int>(kind);
    if (kind == port_kind::admin) return svc->budgets[i].limit;
    return svc->budgets[i].limit + 2 * svc->seats[i].queue_limit;
}

// The seat bookkeeping below runs with the port's seats lock held.
void take_seat(port_seats *seats, connection_slot *slot) {
    address_seats &mine = seats->by_address[slot->address];
    if (mine.seated > 0) seats->by_count.erase({mine.seated, slot->address});
    ++mine.seated;
    seats->by_count.insert({mine.seated, slot->address});
    ++seats->seated;
    slot->seat = seat_state::seated;
    slot->order = seats->next_order++;
    slot->waiting = false;
}

void leave_seat(port_seats *seats, connection_slot *slot) {
    auto it = seats->by_address.find(slot->address);
    slot->seat = seat_state::none;
    if (it == seats->by_address.end()) return;
    address_seats &mine = it->second;
    if (slot->waiting) mine.waiting.erase(slot->order);
    slot->waiting = false;
    seats->by_count.erase({mine.seated, slot->address});
    if (--mine.seated > 0)
        seats->by_count.insert({mine.seated, slot->address});
    else
        seats->by_address.erase(it);
    --seats->seated;
}

// The oldest waiting connection of the heaviest address that holds at least two seats more
// than address: after the swap the newcomer's address holds no more than the other, so two
// addresses never take seats back and forth. Null when there is none.
connection_slot *find_victim(port_seats *seats, const std::string &address) {
    auto own = seats->by_address.find(address);
    int mine = own == seats->by_address.end() ? 0 : own->second.seated;
    int looked = 0;
    for (auto it = seats->by_count.rbegin();
         it != seats->by_count.rend() && it->first >= mine + 2 && looked < VICTIM_SCAN;
         ++it, ++looked) {
        auto heavy = seats->by_address.find(it->second);
        if (heavy != seats->by_address.end() && !heavy->second.waiting.empty())
            return heavy->second.waiting.begin()->second;
    }
    return nullptr;
}

// Moves the queued connections that waited too long to out. A seated connection gives its seat
// back within about two client deadlines (its request's, then its reply's), so a queued one that
// has waited longer than that is not getting one soon.
void take_expired(service *svc, port_seats *seats, int index, std::vector<queued_client> *out) {
    long long now = monotonic_ms();
    long long longest = 2LL * svc->options.client_timeout_ms;
    while (!seats->queue.empty() && now - seats->queue.front().since_ms > longest) {
        out->push_back(std::move(seats->queue.front()));
        seats->queue.pop_front();
        out->back().slot->seat = seat_state::none;
        --svc->metrics.queued[index];
    }
}

// Turns the connections away; their slots go with them.
void turn_away_all(std::vector<queued_client> *clients) {
    for (queued_client &q : *clients) {
        metrics_refusal(&q.slot->svc->metrics, refusal::port_budget);
        turn_away(&q.socket, q.slot->port->kind);
    }
    clients->clear();
}

void start_seated(queued_client *q) {
    if (q->slot->port->kind == port_kind::http)
        start_http(std::move(q->slot), std::move(q->socket), std::move(q->early));
    else
        start_text(std::move(q->slot), std::move(q->socket), std::move(q->early));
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
    // Counted from here; a connection turned away is uncounted by its slot.
    ++svc->budgets[static_cast<int>(port->kind)].active;
    ++svc->metrics.connections[static_cast<int>(port->kind)];
    {
        std::lock_guard<std::mutex> hold(svc->live_lock);
        ++svc->live;
    }
    if (!member_port)
        start_http(std::move(slot), std::move(socket));
    else if (slot->via_proxy)
        start_proxied(std::move(slot), std::move(socket));
    else
        admit_client(std::move(slot), std::move(socket));
    accept_next(port);
}

}  // namespace

void turn_away(tcp::socket *socket, port_kind kind) {
    const char *text = busy_text(kind);
    ssize_t sent =
        ::send(socket->native_handle(), text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
    boost::system::error_code ignored;
    socket->close(ignored);
}

void admit_client(std::unique_ptr<connection_slot> slot, tcp::socket socket, std::string early) {
    service *svc = slot->svc;
    port_kind kind = slot->port->kind;
    int index = static_cast<int>(kind);
    {
        std::lock_guard<std::mutex> hold(svc->peers_lock);
        int &count = svc->per_address[slot->address];
        if (count >= svc->options.max_per_address || svc->stopping) {
            if (count == 0) svc->per_address.erase(slot->address);
            if (!svc->stopping) metrics_refusal(&svc->metrics, refusal::address_cap);
            turn_away(&socket, kind);
            return;
        }
        ++count;
        slot->counted = true;
    }
    port_seats &seats = svc->seats[index];
    std::vector<queued_client> expired;
    std::function<void()> evict;
    queued_client newcomer{std::move(slot), std::move(socket), std::move(early), 0};
    bool seated = false, queued = false;
    {
        std::lock_guard<std::mutex> hold(seats.lock);
        take_expired(svc, &seats, index, &expired);
        connection_slot *victim = nullptr;
        if (seats.seated < svc->budgets[index].limit) {
            seated = true;
        } else if ((victim = find_victim(&seats, newcomer.slot->address))) {
            leave_seat(&seats, victim);
            victim->seat = seat_state::evicted;
            evict = victim->evict;
            ++svc->metrics.evictions[index];
            seated = true;
        } else if (static_cast<int>(seats.queue.size()) < seats.queue_limit) {
            newcomer.slot->seat = seat_state::queued;
            newcomer.since_ms = monotonic_ms();
            ++svc->metrics.queued[index];
            seats.queue.push_back(std::move(newcomer));
            queued = true;
        }
        if (seated) take_seat(&seats, newcomer.slot.get());
    }
    turn_away_all(&expired);
    // The one ended closes on its own strand; it counts until it has.
    if (evict) evict();
    if (seated) {
        start_seated(&newcomer);
    } else if (!queued) {
        metrics_refusal(&svc->metrics, refusal::port_budget);
        turn_away(&newcomer.socket, kind);
    }
}

void seat_waiting(connection_slot *slot) {
    if (!slot->port || slot->port->kind == port_kind::admin) return;
    port_seats &seats = slot->svc->seats[static_cast<int>(slot->port->kind)];
    std::lock_guard<std::mutex> hold(seats.lock);
    if (slot->seat != seat_state::seated || slot->waiting) return;
    auto it = seats.by_address.find(slot->address);
    if (it == seats.by_address.end()) return;
    it->second.waiting.emplace(slot->order, slot);
    slot->waiting = true;
}

bool seat_busy(connection_slot *slot) {
    if (!slot->port || slot->port->kind == port_kind::admin) return true;
    port_seats &seats = slot->svc->seats[static_cast<int>(slot->port->kind)];
    std::lock_guard<std::mutex> hold(seats.lock);
    if (slot->seat == seat_state::evicted) return false;
    if (slot->waiting) {
        auto it = seats.by_address.find(slot->address);
        if (it != seats.by_address.end()) it->second.waiting.erase(slot->order);
        slot->waiting = false;
    }
    return true;
}

void accept_next(listener *port) {
    port_budget &budget = port->svc->budgets[static_cast<int>(port->kind)];
    int ceiling = accept_ceiling(port->svc, port->kind);
    if (budget.active.load() >= ceiling) {
        // Full and its queue too: further clients wait in the backlog until a connection of
        // this port ends.
        metrics_refusal(&port->svc->metrics, refusal::port_budget);
        port->paused = true;
        if (budget.active.load() >= ceiling || !port->paused.exchange(false)) return;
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
    // A seat given up goes to the longest-queued connection still within its deadline. (The
    // seat of one ended to make room went to its newcomer already.)
    std::vector<queued_client> expired, next;
    const int index = static_cast<int>(port->kind);
    if (port->kind != port_kind::admin) {
        port_seats &seats = svc->seats[index];
        std::lock_guard<std::mutex> hold(seats.lock);
        if (seat == seat_state::seated) {
            leave_seat(&seats, this);
            if (!svc->stopping) take_expired(svc, &seats, index, &expired);
            while (!svc->stopping && !seats.queue.empty() &&
                   seats.seated < svc->budgets[index].limit) {
                next.push_back(std::move(seats.queue.front()));
                seats.queue.pop_front();
                --svc->metrics.queued[index];
                take_seat(&seats, next.back().slot.get());
            }
        }
    }
    turn_away_all(&expired);
    for (queued_client &q : next) start_seated(&q);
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
    for (int i = 0; i < PORT_COUNT; ++i) {
        svc->budgets[i].limit = limits[i];
        svc->seats[i].queue_limit = std::max(QUEUE_MIN, limits[i] / QUEUE_SHARE);
    }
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
        // Queued connections will get no seat now: they are told so.
        for (int i = 0; i < PORT_COUNT; ++i) {
            std::deque<queued_client> queue;
            {
                std::lock_guard<std::mutex> hold(svc->seats[i].lock);
                queue.swap(svc->seats[i].queue);
                for (queued_client &q : queue) q.slot->seat = seat_state::none;
                svc->metrics.queued[i] -= static_cast<int>(queue.size());
            }
            for (queued_client &q : queue) turn_away(&q.socket, q.slot->port->kind);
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
