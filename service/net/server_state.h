// The connection layer's own records: the running server, its listeners, budgets, seats and
// connection slots. Included by net/*.cpp only; the rooms above see net/server.h.
#ifndef BVS_SERVER_STATE_H
#define BVS_SERVER_STATE_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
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

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>

#include "base/metrics.h"
#include "net/server.h"

enum class port_kind { http, pop3, smtp, modem, lmtp, admin };
// The member-facing ports (LMTP's only when asked for: the transfer agent's door for mail in),
// then the optional admin port.
const int PORT_COUNT = 6;

// One listening socket: a port on one address. Each port has its own connection budget over
// all its addresses, so no port can starve another.
struct listener {
    server *srv = nullptr;
    port_kind kind = port_kind::http;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer backoff;  // waits out a lack of descriptors
    long long backoff_ms = 0;
    std::atomic<bool> paused{false};  // not accepting until a connection of its port ends
    bool implicit_tls = false;        // POP3S, submission on 465: TLS from the first byte
    // LMTP on a Unix socket accepts here instead, and its file goes at stop.
    std::unique_ptr<boost::asio::local::stream_protocol::acceptor> local;
    std::string local_path;
    // A member HTTP port's: its connections are dealt in turn to the HTTP threads, one context
    // each, and stay there, needing no strand. Otherwise each gets a strand of the shared one.
    bool one_thread = false;
    size_t dealt = 0;  // connections dealt so far (on the listener's own thread), for ties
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
    server *srv = nullptr;
    listener *port = nullptr;
    char address[48] = "";   // the client as caps and sign-in holds count it (client_key)
    char peer[64] = "";      // "address:port" of the client, for the log
    bool counted = false;    // counted in per_address under address
    bool released = false;   // its count and its seat given back (admission_release)
    bool via_proxy = false;  // the peer is a configured proxy: a PROXY header comes first
    // The member HTTP thread it was dealt to (its count given back at its end); -1: none.
    int http_thread = -1;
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

// Hashes one client address spent that its budget has not got back yet: one comes back each
// refill, counted from since_ms.
struct signin_budget {
    int spent = 0;
    long long since_ms = 0;
};

// The sign-ins' own pool: a password hash is slow, so sign-ins wait here rather than hold the
// workers, and are told "busy" when they would not be answered in time. Each client address
// has a budget of hashes, and the waiting ones take the pool in turns, one hash each.
struct signin_queue {
    int threads = 1;          // the pool's threads, and the hashes the process runs at once
    int limit = 0;            // sign-ins waiting at most
    long long wait_ms = 0;    // a sign-in is answered within this of its arrival, or busy
    int burst = 0;            // hashes one address may spend before its budget is empty
    long long refill_ms = 0;  // ...and one more each this long
    std::unique_ptr<boost::asio::thread_pool> pool;
    std::atomic<int> waiting{0};        // queued, not yet on a thread
    std::atomic<long long> cost_us{0};  // a sign-in's recent time on the pool, smoothed
    std::mutex lock;                    // guards the rest
    // The hashes waiting, by client address, and the addresses in the order they take turns.
    std::unordered_map<std::string, std::deque<std::function<void()>>> lines;
    std::deque<std::string> turns;
    std::unordered_map<std::string, signin_budget> budgets;  // by client address
};

// Requests of a route whose answer depends on nothing in the request (health.json), waiting for
// its next run: one run on a worker, begun after they all arrived, answers them all.
struct shared_route {
    bool running = false;
    std::vector<std::shared_ptr<void>> waiting;  // the connections (net/http_conn.cpp's)
};

struct shared_routes {
    std::mutex lock;
    std::map<const void *, shared_route> by_row;  // by the route's row
};

// The same on one HTTP thread when the store reads a file, which it can do there without waiting:
// the requests that reach the thread in one turn of its loop share one run on it at the turn's end.
struct local_routes {
    std::map<const void *, std::vector<std::shared_ptr<void>>> by_row;  // used on its thread only
};

struct tls_config;  // net/tls.cpp's

struct server {
    // First, so it goes last: the connections it still holds are destroyed with it.
    boost::asio::io_context ioc;
    // The member HTTP port's network threads, a context each: a fresh connection is read,
    // answered and closed on one thread, never handed between them.
    std::vector<std::unique_ptr<boost::asio::io_context>> http_io;
    std::vector<boost::asio::executor_work_guard<boost::asio::io_context::executor_type>> http_held;
    // Connections each of those threads holds now; a new one goes to the least loaded, since
    // the accepting thread also spends its time accepting.
    std::unique_ptr<std::atomic<int>[]> http_load;
    std::unique_ptr<local_routes[]> http_lines;  // one for each of those threads
    server_options options;
    store *db = nullptr;
    std::atomic<bool> tearing_down{false};
    std::vector<std::thread> io_threads;
    std::unique_ptr<boost::asio::thread_pool> work;  // routes that touch the store
    signin_queue signins;
    std::vector<boost::asio::ip::address> proxies;  // proxy_from, parsed
    std::shared_ptr<tls_config> tls;                // the mail ports' certificate; null: none
    std::atomic<long long> request_bytes{0};        // charged against options.request_buffer_bytes
    std::vector<std::unique_ptr<listener>> listeners;
    port_budget budgets[PORT_COUNT];
    port_seats seats[PORT_COUNT];  // the member ports' only; the admin port has none
    std::atomic<bool> stopping{false};

    std::mutex peers_lock;  // connections per client address, over all member-facing ports
    std::unordered_map<std::string, int> per_address;  // by client_key

    shared_routes shared;

    std::mutex live_lock;  // connections alive, so stop can wait for them
    std::condition_variable live_changed;
    int live = 0;

    service_metrics metrics;
};

// Accepts the port's next client, or pauses while its budget (with room to queue) is spent.
void accept_next(listener *port);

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
