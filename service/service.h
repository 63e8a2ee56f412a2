// The reference service as a whole: options, start and stop (main.cpp and the tests use it).
#ifndef BVS_SERVICE_H
#define BVS_SERVICE_H

#include <cstddef>
#include <string>
#include <vector>

struct service_options {
    std::string listen = "127.0.0.1";  // dotted IPv4 address all four ports bind to
    std::string db_path;               // SQLite file; empty keeps everything in memory
    int http_port = 80;
    int pop3_port = 110;
    int smtp_port = 587;
    int modem_port = 5600;
    int client_timeout_ms = 10000;     // a request (or a text-port line) must arrive within this
    int max_clients = 256;             // connections served at once; more wait in the backlog
    bool log_requests = true;          // one line per request on standard error
    std::vector<std::string> members;  // "ID:PASSWORD": added, or their password reset
};

struct service;

// Opens the store, applies the members, binds the four ports and starts serving. Null on
// failure, with the reason in err.
service *service_start(const service_options &options, char *err, size_t err_cap);
// Stops accepting, wakes and waits for every connection, closes the store. Null is fine.
void service_stop(service *svc);

// Reads the command line into options. false with a reason in err (or "help" for --help).
bool parse_command_line(int argc, const char *const *argv, service_options *options, char *err,
                        size_t err_cap);
// The usage text printed for --help and for a wrong command line.
const char *usage_text();

#endif
