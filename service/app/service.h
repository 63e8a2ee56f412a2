// The reference service as a whole: its options, start and stop (main.cpp and the tests use
// it). The top floor: it opens the store, loads the members and starts the connection layer.
#ifndef BVS_SERVICE_H
#define BVS_SERVICE_H

#include <cstddef>
#include <string>
#include <vector>

#include "net/server.h"
#include "store/store.h"

// Where the database lives unless --db says otherwise.
#define BVS_DEFAULT_DB "/var/lib/bvservice/bvservice.db"

// Password hashes at once: at most this many, and by default one a core.
const int SIGNIN_THREADS_MAX = 64;
int default_signin_threads();

// Everything the service is started with: the connection layer's part, then the store's and
// the members'. Every field a command-line option sets has its row in app/options.cpp.
struct service_options : server_options {
    service_options() { signin_threads = default_signin_threads(); }
    // SQLite file; ":memory:" (or empty) keeps it in memory; or a postgresql:// URI
    std::string db_path = BVS_DEFAULT_DB;
    int db_pool = 8;  // PostgreSQL connections at most
    store_limits limits;
    std::vector<std::string> members;  // "ID:PASSWORD": added, or their password reset
    std::string members_file;          // more of them, one a line; "-" is standard input
};

struct housekeeper;

// The running service: the store it opened (the tests look into it), the connection layer that
// serves it and the store's housekeeping.
struct service {
    store *db = nullptr;
    server *net = nullptr;
    housekeeper *keeper = nullptr;
};

// Opens the store, applies the members, binds the ports and starts serving. Null on failure,
// with the reason in err.
service *service_start(const service_options &options, char *err, size_t err_cap);
// Stops accepting, lets running requests finish (a short while), closes the store and deletes
// svc. Null is fine.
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
