// The connection layer: the running service, its listeners, budgets and worker pools on
// Boost.Asio. Above the routes, which it reaches only through api/api.h's table.
//   server.cpp      listeners, per-port budgets and their seats, the per-address cap, start, stop
//   http_conn.cpp   one HTTP conversation: deadlines, the pool the route's row names, the reply
//   text_ports.cpp  POP3, SMTP and modem greetings
#ifndef BVS_SERVER_H
#define BVS_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/clock.h"
#include "base/metrics.h"
#include "store/store.h"

// How the connection layer runs: where it listens, its budgets and its deadlines.
struct server_options {
    std::string listen = "127.0.0.1";      // IPv4 or IPv6 address the four member ports bind to
    std::vector<std::string> listen_more;  // further addresses (dual stack: 0.0.0.0 and ::)
    int listen_count = 0;                  // addresses given on the command line
    std::string admin_listen;              // "ADDR:PORT" of the metrics endpoint; empty: none
    int http_port = 80;
    int pop3_port = 110;
    int smtp_port = 587;
    int modem_port = 5600;
    int client_timeout_ms = 10000;  // a whole request, or a whole text-port session, within this
    int max_clients = 4096;         // HTTP connections at once
    int max_text_clients = 256;     // connections at once on each text port
    int max_per_address = 64;       // connections at once from one client address, all ports
    int signin_threads = 2;         // password hashes at once
    int signin_queue = 256;         // sign-ins waiting for a hash; more are refused at once
    int signin_wait_ms = 5500;      // a sign-in is answered within this, hash included, or told
                                    // busy: before its client gives up at 6 s
    // Request bytes held beyond each connection's own head allowance, all connections together;
    // a request whose body would pass it is answered 503 at once.
    long long request_buffer_bytes = 64LL * 1024 * 1024;
    bool log_requests = true;  // one line per request on standard error
    // Load balancers in front: their connections must open with a PROXY header, whose client
    // address the caps, holds and logs then see. Nobody else may send one.
    std::vector<std::string> proxy_from;
};

struct service;

enum class port_kind { http, pop3, smtp, modem, admin };
const int PORT_COUNT = 5;  // the four member-facing ports, then the optional admin port

// One listening socket: a port on one address. Each port has its own connection budget over
// all its addresses, so no port can starve another.
struct listener {
    service *svc = nullptr;
    port_kind kind = port_kind::http;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer backoff;  // waits out a lack of descriptors
    long long backoff_ms = 0;
    std::atomic<bool> paused{false};  // not accepting until a connection of its port ends
    listener(boost::asio::io_context &ioc) : acceptor(ioc), backoff(ioc) {}
};

// The connections a port has open, and how many it may.
struct port_budget {
    std::atomic<int> active{0};  // accepted and not yet ended: seated, queued, being ended
    int limit = 0;               // seats: conversations at once
};

// Where an admitted member-port connection stands.
enum class seat_state { none, seated, queued, evicted };

// Bookkeeping of one accepted connection: counted at accept, released when it ends.
struct connection_slot {
    service *svc = nullptr;
    listener *port = nullptr;
    char address[48] = "";   // the client as caps and sign-in holds count it (client_key)
    char peer[64] = "";      // "address:port" of the client, for the log
    bool counted = false;    // counted in per_address under address
    bool via_proxy = false;  // the peer is a configured proxy: a PROXY header comes first
    // The rest is guarded by its port's seats lock.
    seat_state seat = seat_state::none;
    unsigned long long order = 0;  // when it was seated: lower is older
    bool waiting = false;          // waiting for its client's bytes, so it may make room
    // Ends the connection on its own strand to make room; set before it first waits.
    std::function<void()> evict;
    connection_slot() = default;
    connection_slot(const connection_slot &) = delete;
    connection_slot &operator=(const connection_slot &) = delete;
    ~connection_slot();
};

// An accepted connection that found its port full and nobody to make room: it waits here, in
// order, for a seat, and is turned away busy if none comes within two client deadlines.
struct queued_client {
    std::unique_ptr<connection_slot> slot;
    boost::asio::ip::tcp::socket socket;
    std::string early;
    long long since_ms = 0;
};

// One client address's seats on a port.
struct address_seats {
    int seated = 0;
    std::map<unsigned long long, connection_slot *> waiting;  // by seat order, oldest first
};

// Who holds a member port's seats, so a full port can make room for a client from a lighter
// address by ending a waiting connection of the heaviest one.
struct port_seats {
    std::mutex lock;
    int seated = 0;
    int queue_limit = 0;
    unsigned long long next_order = 0;
    std::unordered_map<std::string, address_seats> by_address;
    std::set<std::pair<int, std::string>> by_count;  // (seats, address): the heaviest last
    std::deque<queued_client> queue;
};

struct service {
    // First, so it goes last: the connections it still holds are destroyed with it.
    boost::asio::io_context ioc;
    server_options options;
    store *db = nullptr;
    std::atomic<bool> tearing_down{false};
    std::vector<std::thread> io_threads;
    std::unique_ptr<boost::asio::thread_pool> work;     // routes that touch the store
    std::unique_ptr<boost::asio::thread_pool> hashing;  // sign-ins: the password hash is slow
    std::atomic<int> signins_queued{0};
    std::atomic<long long> signin_cost_us{0};       // a sign-in's recent time on its pool, smoothed
    std::vector<boost::asio::ip::address> proxies;  // proxy_from, parsed
    std::atomic<long long> request_bytes{0};        // charged against options.request_buffer_bytes
    std::vector<std::unique_ptr<listener>> listeners;
    port_budget budgets[PORT_COUNT];
    port_seats seats[PORT_COUNT];  // the member ports' only; the admin port has none
    std::atomic<bool> stopping{false};

    std::mutex peers_lock;  // connections per client address, over all member-facing ports
    std::unordered_map<std::string, int> per_address;  // by client_key

    std::mutex live_lock;  // connections alive, so stop can wait for them
    std::condition_variable live_changed;
    int live = 0;

    service_metrics metrics;
};

// What a port says to a client it has no room for, in that port's own language.
const char *busy_text(port_kind kind);

// Whether text is an IPv4 or IPv6 address the service can listen on.
bool server_address_valid(const std::string &text);
// "ADDR:PORT" (or "[IPv6]:PORT") of the admin listener; false when it is not one.
bool server_split_address(const std::string &text, std::string *address, int *port);
// The client as per-address caps and sign-in holds count it: IPv4 (an IPv4-mapped IPv6 address
// too) by its address, IPv6 by its /64, since one subscriber gets a whole /64.
std::string client_key(const boost::asio::ip::address &address);

// Sends the port's busy answer without waiting (what does not fit is dropped) and closes.
void turn_away(boost::asio::ip::tcp::socket *socket, port_kind kind);

// Admits a member-port connection under its client (slot->address, its client_key): turned
// away when that client already has its cap of connections; otherwise seated, and started. A
// full port seats it in the place of the oldest waiting connection of the address holding the
// most seats, when that address holds at least two more than the newcomer's; failing that the
// newcomer is queued for the next free seat, or turned away busy when the queue is full too.
void admit_client(std::unique_ptr<connection_slot> slot, boost::asio::ip::tcp::socket socket,
                  std::string early = std::string());
// The connection now waits for its client's bytes: it may be ended to make room.
void seat_waiting(connection_slot *slot);
// The connection has a request to work on or an answer to write, so it keeps its seat; false
// when it was already chosen to make room, and must end.
bool seat_busy(connection_slot *slot);

// Accepts the port's next client, or pauses while its budget (with room to queue) is spent.
void accept_next(listener *port);

// Binds every port of options (nothing is accepted yet); false with a reason in err.
bool server_listen(service *svc, char *err, size_t err_cap);
// Starts the worker pools, listening and accepting, and the network threads.
void server_run(service *svc);
// Stops accepting, lets queued work finish and running connections end (a short while), stops
// the network threads and deletes svc; the store is left to the caller.
void server_stop(service *svc);

// Starts serving one accepted socket (http_conn.cpp, text_ports.cpp); early holds the client's
// bytes that came with a PROXY header.
void start_http(std::unique_ptr<connection_slot> slot, boost::asio::ip::tcp::socket socket,
                std::string early = std::string());
void start_text(std::unique_ptr<connection_slot> slot, boost::asio::ip::tcp::socket socket,
                std::string early = std::string());
// Reads a configured proxy's PROXY header, then starts the connection as its client's
// (proxy_intake.cpp); a missing or bad header closes it.
void start_proxied(std::unique_ptr<connection_slot> slot, boost::asio::ip::tcp::socket socket);

#endif
