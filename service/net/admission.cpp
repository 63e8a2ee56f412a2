// Admission to the member ports: a cap per client address, then a seat; a full port ends the
// oldest waiting connection of a much heavier address to seat a newcomer, or queues it for the
// next free seat, or turns it away busy in the port's own language.
#include "net/admission.h"

#include <algorithm>
#include <cstring>
#include <sys/socket.h>
#include <vector>

#include "base/clock.h"
#include "http/reply.h"

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

// A full port queues at most a sixteenth of its seats (eight at least), and holds as many again
// beyond those for connections being ended or not yet counted under their client (a proxy's
// before its header); past that it stops accepting until a connection of the port ends.
const int QUEUE_SHARE = 16;
const int QUEUE_MIN = 8;
// Addresses looked at, the heaviest first, for a waiting connection to end.
const int VICTIM_SCAN = 16;

// The seat bookkeeping below runs with the port's seats lock held.

// Moves address's place in by_count from one count of seats to another (0: none), in the same
// node when it has one.
void recount(port_seats *seats, const char *address, int from, int to) {
    decltype(seats->by_count)::node_type node;
    if (from > 0) node = seats->by_count.extract({from, address});
    if (to <= 0) return;
    if (node.empty()) {
        seats->by_count.insert({to, address});
        return;
    }
    node.value().first = to;
    seats->by_count.insert(std::move(node));
}

void take_seat(port_seats *seats, connection_slot *slot) {
    address_seats &mine = seats->by_address[slot->address];
    recount(seats, slot->address, mine.seated, mine.seated + 1);
    ++mine.seated;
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
    recount(seats, slot->address, mine.seated, mine.seated - 1);
    if (--mine.seated <= 0) seats->by_address.erase(it);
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
void take_expired(server *srv, port_seats *seats, int index, std::vector<queued_client> *out) {
    long long now = monotonic_ms();
    long long longest = 2LL * srv->options.client_timeout_ms;
    while (!seats->queue.empty() && now - seats->queue.front().since_ms > longest) {
        out->push_back(std::move(seats->queue.front()));
        seats->queue.pop_front();
        out->back().slot->seat = seat_state::none;
        --srv->metrics.queued[index];
    }
}

// Turns the connections away; their slots go with them.
void turn_away_all(std::vector<queued_client> *clients) {
    for (queued_client &q : *clients) {
        metrics_refusal(&q.slot->srv->metrics, refusal::port_budget);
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

// What a port says to a client it has no room for, in that port's own language.
const char *busy_text(port_kind kind) {
    switch (kind) {
    case port_kind::pop3: return "-ERR Brevane POP3 is busy, try again later\r\n";
    case port_kind::smtp: return "421 4.3.2 Brevane SMTP is busy, try again later\r\n";
    case port_kind::lmtp: return "421 4.3.2 Brevane LMTP is busy, try again later\r\n";
    case port_kind::modem: return "BVERR busy\r\n";
    default: {
        static const std::string http_busy = [] {
            http_reply busy = reply_refusal(503, "The service is busy. Please try again.");
            busy.headers.emplace_back("Retry-After", "2");
            return reply_bytes(busy);
        }();
        return http_busy.c_str();
    }
    }
}

}  // namespace

void admission_open(server *srv) {
    for (int i = 0; i < PORT_COUNT; ++i)
        srv->seats[i].queue_limit = std::max(QUEUE_MIN, srv->budgets[i].limit / QUEUE_SHARE);
}

int admission_ceiling(const server *srv, port_kind kind) {
    int i = static_cast<int>(kind);
    if (kind == port_kind::admin) return srv->budgets[i].limit;
    return srv->budgets[i].limit + 2 * srv->seats[i].queue_limit;
}

void admit_client(std::unique_ptr<connection_slot> slot, tcp::socket socket, std::string early) {
    server *srv = slot->srv;
    port_kind kind = slot->port->kind;
    int index = static_cast<int>(kind);
    {
        std::lock_guard<std::mutex> hold(srv->peers_lock);
        int &count = srv->per_address[slot->address];
        if (count >= srv->options.max_per_address || srv->stopping) {
            if (count == 0) srv->per_address.erase(slot->address);
            if (!srv->stopping) metrics_refusal(&srv->metrics, refusal::address_cap);
            turn_away(&socket, kind);
            return;
        }
        ++count;
        slot->counted = true;
    }
    port_seats &seats = srv->seats[index];
    std::vector<queued_client> expired;
    std::function<void()> evict;
    queued_client newcomer{std::move(slot), std::move(socket), std::move(early), 0};
    bool seated = false, queued = false;
    {
        std::lock_guard<std::mutex> hold(seats.lock);
        take_expired(srv, &seats, index, &expired);
        connection_slot *victim = nullptr;
        if (seats.seated < srv->budgets[index].limit) {
            seated = true;
        } else if ((victim = find_victim(&seats, newcomer.slot->address))) {
            leave_seat(&seats, victim);
            victim->seat = seat_state::evicted;
            evict = victim->evict;
            ++srv->metrics.evictions[index];
            seated = true;
        } else if (static_cast<int>(seats.queue.size()) < seats.queue_limit) {
            newcomer.slot->seat = seat_state::queued;
            newcomer.since_ms = monotonic_ms();
            ++srv->metrics.queued[index];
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
        metrics_refusal(&srv->metrics, refusal::port_budget);
        turn_away(&newcomer.socket, kind);
    }
}

void seat_waiting(connection_slot *slot) {
    if (!slot->port || slot->port->kind == port_kind::admin) return;
    port_seats &seats = slot->srv->seats[static_cast<int>(slot->port->kind)];
    std::lock_guard<std::mutex> hold(seats.lock);
    if (slot->seat != seat_state::seated || slot->waiting) return;
    auto it = seats.by_address.find(slot->address);
    if (it == seats.by_address.end()) return;
    it->second.waiting.emplace(slot->order, slot);
    slot->waiting = true;
}

bool seat_busy(connection_slot *slot) {
    if (!slot->port || slot->port->kind == port_kind::admin) return true;
    port_seats &seats = slot->srv->seats[static_cast<int>(slot->port->kind)];
    std::lock_guard<std::mutex> hold(seats.lock);
    if (slot->seat == seat_state::evicted) return false;
    if (slot->waiting) {
        auto it = seats.by_address.find(slot->address);
        if (it != seats.by_address.end()) it->second.waiting.erase(slot->order);
        slot->waiting = false;
    }
    return true;
}

void admission_release(connection_slot *slot) {
    server *srv = slot->srv;
    if (slot->released) return;
    slot->released = true;
    if (slot->counted) {
        std::lock_guard<std::mutex> hold(srv->peers_lock);
        auto it = srv->per_address.find(slot->address);
        if (it != srv->per_address.end() && --it->second <= 0) srv->per_address.erase(it);
    }
    // A seat given up goes to the longest-queued connection still within its deadline. (The
    // seat of one ended to make room went to its newcomer already.)
    std::vector<queued_client> expired, next;
    const int index = static_cast<int>(slot->port->kind);
    if (slot->port->kind != port_kind::admin) {
        port_seats &seats = srv->seats[index];
        std::lock_guard<std::mutex> hold(seats.lock);
        if (slot->seat == seat_state::seated) {
            leave_seat(&seats, slot);
            if (!srv->stopping) take_expired(srv, &seats, index, &expired);
            while (!srv->stopping && !seats.queue.empty() &&
                   seats.seated < srv->budgets[index].limit) {
                next.push_back(std::move(seats.queue.front()));
                seats.queue.pop_front();
                --srv->metrics.queued[index];
                take_seat(&seats, next.back().slot.get());
            }
        }
    }
    turn_away_all(&expired);
    for (queued_client &q : next) start_seated(&q);
}

void admission_close(server *srv) {
    for (int i = 0; i < PORT_COUNT; ++i) {
        std::deque<queued_client> queue;
        {
            std::lock_guard<std::mutex> hold(srv->seats[i].lock);
            queue.swap(srv->seats[i].queue);
            for (queued_client &q : queue) q.slot->seat = seat_state::none;
            srv->metrics.queued[i] -= static_cast<int>(queue.size());
        }
        for (queued_client &q : queue) turn_away(&q.socket, q.slot->port->kind);
    }
}

void turn_away(tcp::socket *socket, port_kind kind) {
    const char *text = busy_text(kind);
    ssize_t sent =
        ::send(socket->native_handle(), text, std::strlen(text), MSG_DONTWAIT | MSG_NOSIGNAL);
    (void)sent;
    boost::system::error_code ignored;
    socket->close(ignored);
}
