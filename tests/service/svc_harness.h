// Starts the real service in-process on a test address with the contract's real ports.
#ifndef BVS_TEST_HARNESS_H
#define BVS_TEST_HARNESS_H

#include <cstdio>
#include <string>
#include <vector>

#include "app/service.h"

// Both helpers here hand a filled service_options to service_start and, on failure, print its
// reason to stderr and return null, so a test must check the pointer before using it.
inline service *start_service_with(const service_options &options) {
    // Starts as an empty string so the message below stays printable even if nothing is written to
    // it.
    char err[256] = "";
    service *svc = service_start(options, err, sizeof err);
    if (!svc)
        std::fprintf(stderr, "service did not start: %s (run inside a network namespace)\n", err);
    return svc;
}

inline service *start_service_at(const char *address, const std::vector<std::string> &members = {},
                                 int client_timeout_ms = 10000, int max_clients = 256) {
    service_options options;
    options.listen = address;
    options.db_path = ":memory:";
    options.members = members;
    options.client_timeout_ms = client_timeout_ms;
    options.max_clients = max_clients;
    return start_service_with(options);
}

#endif
