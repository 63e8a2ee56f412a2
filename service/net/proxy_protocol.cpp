// Parsing of the PROXY protocol header, versions 1 (one text line) and 2 (binary), strictly:
// anything not exactly as the protocol has it is refused rather than guessed at.
#include "net/proxy_protocol.h"

#include <arpa/inet.h>
#include <cstring>

namespace {

const char V1_PREFIX[] = "PROXY ";
// Leaves out the terminating NUL, which sizeof V1_PREFIX would count as a seventh byte.
const size_t V1_PREFIX_LENGTH = 6;
const size_t V1_LINE_MAX = 107;  // CRLF included
const unsigned char V2_SIGNATURE[12] = {0x0D, 0x0A, 0x0D, 0x0A, 0x00, 0x0D,
                                        0x0A, 0x51, 0x55, 0x49, 0x54, 0x0A};
// The 12 signature bytes, one byte each for version/command and family/transport, then a two-byte
// length.
const size_t V2_FIXED = 16;

// Keeps the pointer, not a copy, so why must outlive the header; callers here pass literals.
proxy_state bad(proxy_header *out, const char *why) {
    out->why = why;
    return proxy_state::bad;
}

// A port: 1 to 5 digits, no leading zero unless it is "0", at most 65535.
bool read_port(const std::string &text, uint16_t *port) {
    // Five digits at most keep value within 99999, so the sum cannot overflow before the range
    // check. "0" passes as port 0, "080" does not.
    if (text.empty() || text.size() > 5 || (text.size() > 1 && text[0] == '0')) return false;
    unsigned long value = 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') return false;
        value = value * 10 + static_cast<unsigned long>(ch - '0');
    }
    if (value > 65535) return false;
    *port = static_cast<uint16_t>(value);
    return true;
}

// "TCP4 SRC DST SPORT DPORT" or "TCP6 ..." or "UNKNOWN[ anything]" (the line, no CRLF).
proxy_state parse_v1_fields(const std::string &line, proxy_header *out) {
    if (line == "UNKNOWN" || line.compare(0, 8, "UNKNOWN ") == 0) {
        out->family = 0;
        return proxy_state::done;
    }
    std::string parts[5];
    size_t from = 0;
    for (int i = 0; i < 5; ++i) {
        size_t space = line.find(' ', from);
        if (i < 4 && space == std::string::npos) return bad(out, "PROXY line: too few fields");
        // The fifth field must end the line, so even a trailing space is refused.
        if (i == 4 && space != std::string::npos) return bad(out, "PROXY line: too many fields");
        parts[i] = line.substr(from, space == std::string::npos ? std::string::npos : space - from);
        // Two spaces in a row give an empty field here.
        if (parts[i].empty()) return bad(out, "PROXY line: empty field");
        from = space + 1;
    }
    int family = parts[0] == "TCP4" ? AF_INET : parts[0] == "TCP6" ? AF_INET6 : -1;
    if (family < 0) return bad(out, "PROXY line: unknown protocol");
    // The destination is parsed only to check the line, then dropped.
    unsigned char destination[16];
    // c_str() shows inet_pton the whole field, because parse_v1 has already refused any NUL. The
    // source goes straight into out, so a later failure can leave address filled while family is
    // still 0.
    if (inet_pton(family, parts[1].c_str(), out->address) != 1 ||
        inet_pton(family, parts[2].c_str(), destination) != 1)
        return bad(out, "PROXY line: bad address");
    uint16_t destination_port = 0;
    if (!read_port(parts[3], &out->port) || !read_port(parts[4], &destination_port))
        return bad(out, "PROXY line: bad port");
    out->family = family == AF_INET ? 4 : 6;
    return proxy_state::done;
}

proxy_state parse_v1(const char *data, size_t size, proxy_header *out) {
    // The CR may stand at most one byte before the limit: its LF takes the last.
    const size_t cr_end = V1_LINE_MAX - 1;
    size_t limit = size < cr_end ? size : cr_end;
    for (size_t i = V1_PREFIX_LENGTH; i < limit; ++i) {
        if (data[i] == '\r') {
            // The CR is the last byte received so far; its LF may come with the next read.
            if (i + 1 >= size) return proxy_state::more;
            if (data[i + 1] != '\n') return bad(out, "PROXY line: CR without LF");
            out->length = i + 2;
            std::string line(data + V1_PREFIX_LENGTH, i - V1_PREFIX_LENGTH);
            return parse_v1_fields(line, out);
        }
        if (data[i] == '\n' || data[i] == '\0') return bad(out, "PROXY line: stray control byte");
    }
    // With no CR found, 105 bytes may still become a valid line, but at 106 a CR LF could no
    // longer end within 107.
    return size < cr_end ? proxy_state::more : bad(out, "PROXY line: too long");
}

proxy_state parse_v2(const unsigned char *data, size_t size, proxy_header *out) {
    if (size < V2_FIXED) return proxy_state::more;
    unsigned version = data[12] >> 4, command = data[12] & 0x0F;
    unsigned family = data[13] >> 4, transport = data[13] & 0x0F;
    // High byte first: 0x01 0x02 gives 258, the bytes after the fixed 16.
    size_t length = (static_cast<size_t>(data[14]) << 8) | data[15];
    if (version != 2) return bad(out, "PROXY v2: unknown version");
    if (command > 1) return bad(out, "PROXY v2: unknown command");
    if (family > 3 || transport > 2) return bad(out, "PROXY v2: unknown family");
    // Checked before waiting for the rest, so a declared length above 1008 is refused at once.
    if (V2_FIXED + length > PROXY_HEADER_MAX) return bad(out, "PROXY v2: header too long");
    if (size < V2_FIXED + length) return proxy_state::more;
    // Covers the whole declared block, extensions included, so the client's bytes start right
    // after it.
    out->length = V2_FIXED + length;
    const unsigned char *block = data + V2_FIXED;
    if (command == 0) {  // LOCAL: the proxy's own connection; the address block is ignored
        out->local = true;
        out->family = 0;
        return proxy_state::done;
    }
    if (family == 1 || family == 2) {
        if (transport != 1) return bad(out, "PROXY v2: not a stream");
        size_t bytes = family == 1 ? 4 : 16;
        // Two addresses and two ports: 12 bytes for IPv4, 36 for IPv6. Anything beyond is skipped.
        if (length < 2 * bytes + 4) return bad(out, "PROXY v2: address block too short");
        std::memcpy(out->address, block, bytes);
        // The source port follows both addresses, at offset 8 for IPv4 or 32 for IPv6.
        out->port = static_cast<uint16_t>((block[2 * bytes] << 8) | block[2 * bytes + 1]);
        out->family = family == 1 ? 4 : 6;
        return proxy_state::done;
    }
    // UNSPEC or a Unix socket: no client address to take, the connection's own stands.
    out->family = 0;
    return proxy_state::done;
}

}  // namespace

// Compares only the bytes present: "PRO" is maybe, "PROXY " yes, "GET" no. With size 0 both match
// trivially, giving maybe.
proxy_look proxy_looks(const char *data, size_t size) {
    size_t v1 = size < V1_PREFIX_LENGTH ? size : V1_PREFIX_LENGTH;
    size_t v2 = size < sizeof V2_SIGNATURE ? size : sizeof V2_SIGNATURE;
    bool v1_match = std::memcmp(data, V1_PREFIX, v1) == 0;
    bool v2_match = std::memcmp(data, V2_SIGNATURE, v2) == 0;
    if ((v1_match && v1 == V1_PREFIX_LENGTH) || (v2_match && v2 == sizeof V2_SIGNATURE))
        return proxy_look::yes;
    return v1_match || v2_match ? proxy_look::maybe : proxy_look::no;
}

// Keeps no state between calls: after more, call again with all the bytes from the start, as out
// is reset each time.
proxy_state proxy_parse(const char *data, size_t size, proxy_header *out) {
    *out = proxy_header();
    switch (proxy_looks(data, size)) {
    case proxy_look::no: return bad(out, "no PROXY header");
    case proxy_look::maybe: return proxy_state::more;
    case proxy_look::yes: break;
    }
    // The first byte settles the version, since a version 2 signature begins with 0x0D.
    if (data[0] == 'P') return parse_v1(data, size, out);
    return parse_v2(reinterpret_cast<const unsigned char *>(data), size, out);
}

std::string proxy_address_text(const proxy_header &header) {
    char text[INET6_ADDRSTRLEN] = "";
    // With family 0 neither call runs and text stays empty.
    if (header.family == 4) inet_ntop(AF_INET, header.address, text, sizeof text);
    if (header.family == 6) inet_ntop(AF_INET6, header.address, text, sizeof text);
    return text;
}
