// The reference service as a whole: options, start and stop (main.cpp and the tests use it).
#ifndef BVS_SERVICE_H
#define BVS_SERVICE_H

#include <cstddef>
#include <string>
#include <vector>

#include "store.h"

// Where the database lives unless --db says otherwise.
#define BVS_DEFAULT_DB "/var/lib/bvservice/bvservice.db"

struct service_options {
    std::string listen = "127.0.0.1";  // dotted IPv4 address the four member ports bind to
    // SQLite file; ":memory:" (or empty) keeps it in memory; or a postgresql:// URI
    std::string db_path = BVS_DEFAULT_DB;
    int db_pool = 8;           // PostgreSQL connections at most
    std::string admin_listen;  // "ADDR:PORT" of the metrics endpoint; empty: none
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
    store_limits limits;
    std::vector<std::string> members;  // "ID:PASSWORD": added, or their password reset
    std::string members_file;          // more of them, one a line; "-" is standard input
};

struct service;

// Opens the store, applies the members, binds the ports and starts serving. Null on failure,
// with the reason in err.
service *service_start(const service_options &options, char *err, size_t err_cap);
// Stops accepting, lets running requests finish (a short while), closes the store. Null is fine.
void service_stop(service *svc);

// Reads the command line into options. false with a reason in err (or "help" for --help).
bool parse_command_line(int argc, const char *const *argv, service_options *options, char *err,
                        size_t err_cap);
// Reads "ID:PASSWORD" lines (blank lines and lines starting with '#' are skipped) from a file
// or, for "-", standard input, into options->members. false with a reason (never a password).
bool read_members_file(service_options *options, char *err, size_t err_cap);
// The usage text printed for --help and for a wrong command line.
const char *usage_text();

#endif
