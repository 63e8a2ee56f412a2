// The connection layer: the running service, its listeners, budgets and worker pools on
// Boost.Asio. Above the routes, which it reaches only through api/api.h's table.
//   server.cpp      listeners, per-port budgets, the per-address cap, start and stop
//   http_conn.cpp   one HTTP conversation: deadlines, the pool the route's row names, the reply
//   text_ports.cpp  POP3, SMTP and modem greetings
#ifndef BVS_SERVER_H
#define BVS_SERVER_H

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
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
    std::string listen = "127.0.0.1";  // dotted IPv4 address the four member ports bind to
    std::string admin_listen;          // "ADDR:PORT" of the metrics endpoint; empty: none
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
    int signin_wait_ms = 6000;      // a waiting sign-in gives up after this (its client has)
    bool log_requests = true;       // one line per request on standard error
};

struct service;

enum class port_kind { http, pop3, smtp, modem, admin };
const int PORT_COUNT = 5;  // the four member-facing ports, then the optional admin port

// One listening port with its own connection budget, so no port can starve another.
struct listener {
    service *svc = nullptr;
    port_kind kind = port_kind::http;
    boost::asio::ip::tcp::acceptor acceptor;
    boost::asio::steady_timer backoff;  // waits out a lack of descriptors
    long long backoff_ms = 0;
    std::atomic<int> active{0};
    std::atomic<bool> paused{false};  // not accepting until a connection ends
    int budget = 0;
    listener(boost::asio::io_context &ioc) : acceptor(ioc), backoff(ioc) {}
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
    std::unique_ptr<listener> listeners[PORT_COUNT];
    std::atomic<bool> stopping{false};

    std::mutex peers_lock;  // connections per client address, over all member-facing ports
    std::unordered_map<uint32_t, int> per_address;

    std::mutex live_lock;  // connections alive, so stop can wait for them
    std::condition_variable live_changed;
    int live = 0;

    service_metrics metrics;
};

// What a port says to a client it has no room for, in that port's own language.
const char *busy_text(port_kind kind);

// Bookkeeping of one accepted connection: counted at accept, released when it ends.
struct connection_slot {
    service *svc = nullptr;
    listener *port = nullptr;
    uint32_t address = 0;
    char peer[48] = "";  // "address:port" for the log
    connection_slot() = default;
    connection_slot(const connection_slot &) = delete;
    connection_slot &operator=(const connection_slot &) = delete;
    ~connection_slot();
};

// Accepts the port's next client, or pauses while its budget is spent.
void accept_next(listener *port);

// Binds every port of options (nothing is accepted yet); false with a reason in err.
bool server_listen(service *svc, char *err, size_t err_cap);
// Starts the worker pools, listening and accepting, and the network threads.
void server_run(service *svc);
// Stops accepting, lets queued work finish and running connections end (a short while), stops
// the network threads and deletes svc; the store is left to the caller.
void server_stop(service *svc);

// Starts serving one accepted socket (http_conn.cpp, text_ports.cpp).
void start_http(std::unique_ptr<connection_slot> slot, boost::asio::ip::tcp::socket socket);
void start_text(std::unique_ptr<connection_slot> slot, boost::asio::ip::tcp::socket socket);

#endif
