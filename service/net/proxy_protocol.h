// The PROXY protocol header (versions 1 and 2) a load balancer sends before its client's bytes:
// parsing only, no sockets, so it can be fuzzed and tested on its own.
#ifndef BVS_PROXY_PROTOCOL_H
#define BVS_PROXY_PROTOCOL_H

#include <cstddef>
#include <cstdint>
#include <string>

// Longest header taken: a version 1 line is at most 107 bytes; version 2 may carry extensions
// (TLVs), which are skipped, up to this much in all.
const size_t PROXY_HEADER_MAX = 1024;

enum class proxy_state { more, done, bad };

struct proxy_header {
    size_t length = 0;            // bytes the header took; the client's own bytes follow
    bool local = false;           // the proxy speaking for itself (a health check), no client
    int family = 0;               // 4 or 6 for a client address; 0 when none was given
    unsigned char address[16]{};  // the client's address, network order (4 or 16 bytes used)
    uint16_t port = 0;            // the client's port
    const char *why = "";         // the reason when bad
};

// Parses a header at the start of data: more when size bytes are not yet enough to tell.
proxy_state proxy_parse(const char *data, size_t size, proxy_header *out);

// Whether bytes begin like a PROXY header of either version (for peers that may not send one).
enum class proxy_look { no, yes, maybe };
proxy_look proxy_looks(const char *data, size_t size);

// The client's address as text ("192.0.2.7", "2001:db8::1"); empty without one.
std::string proxy_address_text(const proxy_header &header);

#endif
