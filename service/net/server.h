// The connection layer: the running server, its listeners, budgets and worker pools on
// Boost.Asio. Above the routes, which it reaches only through api/api.h's table. The rooms above
// see its options and an opaque server; the rest is net's own (server_state.h).
//   server.cpp        listeners, per-port budgets, accepting, start, stop
//   admission.cpp     seats, the queue for a seat, making room, the per-address cap, "busy"
//   signin_queue.cpp  the hashing pool: its threads, its queue, its running cost, and each
//                     client address's budget of hashes and turn on it
//   conversation.h    what the HTTP and text conversations start with: slot, socket, deadline
//   http_conn.cpp     one HTTP conversation: deadlines, the pool the route's row names, the reply
//   request_log.cpp   what the request log shows of a target: no query values
//   text_ports.cpp    the text ports' conversations: SMTP and modem greetings, POP3's start
//   pop3_conn.cpp     one POP3 or POP3S conversation over pop3/: STLS, sign-in, the maildrop
//   tls.cpp           the mail ports' TLS context, read again on SIGHUP
//   proxy_intake.cpp  a load balancer's PROXY header, read before its client is admitted
//   proxy_protocol.cpp  that header's parser, without sockets
#ifndef BVS_SERVER_H
#define BVS_SERVER_H

#include <cstddef>
#include <string>
#include <vector>

#include <boost/asio/ip/address.hpp>

#include "relay/relay.h"

struct store;

// How the connection layer runs: where it listens, its budgets and its deadlines.
struct server_options {
    std::string listen = "127.0.0.1";      // IPv4 or IPv6 address the four member ports bind to
    std::vector<std::string> listen_more;  // further addresses (dual stack: 0.0.0.0 and ::)
    int listen_count = 0;                  // addresses given on the command line
    std::string admin_listen;              // "ADDR:PORT" of the metrics endpoint; empty: none
    // "ADDR:PORT" or "unix:PATH" of the transfer agent's LMTP door for mail in; empty: none. It
    // has no sign-in, so an address is a loopback one unless lmtp_any_address.
    std::string lmtp_listen;
    bool lmtp_any_address = false;
    int http_port = 80;
    int pop3_port = 110;
    int smtp_port = 587;
    int modem_port = 5600;
    int pop3s_port = 995;  // POP3 over implicit TLS, listened on when a certificate is given
    int smtps_port = 465;  // submission over implicit TLS, the same
    std::string tls_cert;  // PEM certificate chain of the mail ports; empty: no TLS
    std::string tls_key;   // its PEM private key
    // Passwords over the mail ports before TLS from addresses other than loopback.
    bool plain_passwords = false;
    int client_timeout_ms = 10000;  // a whole request, or a whole text-port session, within this
    int max_clients = 4096;         // HTTP connections at once
    int max_text_clients = 256;     // connections at once on each text port
    int max_per_address = 64;       // connections at once from one client address, all ports
    // IPv6 clients that share this prefix are one client: an ISP hands one subscriber a /56
    // (or a /48), not one /64.
    int ipv6_prefix = 56;
    int signin_threads = 2;     // password hashes at once, process-wide
    int signin_queue = 256;     // sign-ins waiting for a hash; more are refused at once
    int signin_wait_ms = 5500;  // a sign-in is answered within this, hash included, or told
                                // busy: before its client gives up at 6 s
    // Every request that costs a password hash (a sign-in, a sign-up, a password change, the
    // demo account's too) spends one of its client address's budget: this many at once, one
    // more back each signin_budget_ms. A spent budget is told busy without a hash.
    int signin_budget = 20;
    int signin_budget_ms = 500;
    // Request bytes held beyond each connection's own head allowance, all connections together;
    // a request whose body would pass it is answered 503 at once.
    long long request_buffer_bytes = 64LL * 1024 * 1024;
    bool log_requests = true;  // one line per request on standard error
    // Load balancers in front: their connections must open with a PROXY header, whose client
    // address the caps, holds and logs then see. Nobody else may send one.
    std::vector<std::string> proxy_from;
    // Where members' mail to outside addresses is handed (normally the host's Postfix); no host:
    // mail goes to members only.
    relay_target relay;
};

struct server;

// Binds every port of options (nothing is accepted yet) and sets the hashes the process runs at
// once; null with a reason in err.
server *server_listen(const server_options &options, char *err, size_t err_cap);
// Starts the worker pools, listening and accepting over db, and the network threads.
void server_run(server *srv, store *db);
// Stops accepting, lets queued work finish and running connections end (a short while), stops
// the network threads and deletes srv (null is fine); the store is left to the caller.
void server_stop(server *srv);

// Whether text is an IPv4 or IPv6 address the service can listen on.
bool server_address_valid(const std::string &text);
// Whether text is a wildcard address (0.0.0.0, ::, ::ffff:0.0.0.0): every address at once.
bool server_address_wildcard(const std::string &text);
// "ADDR:PORT" (or "[IPv6]:PORT") of the admin listener; false when it is not one.
bool server_split_address(const std::string &text, std::string *address, int *port);
// The client as per-address caps and sign-in holds count it: IPv4 (an IPv4-mapped IPv6 address
// too) by its address, IPv6 by its first v6_prefix bits ("2001:db8:0:100::/56"), since one
// subscriber gets a whole prefix of addresses.
std::string client_key(const boost::asio::ip::address &address, int v6_prefix);

#endif
