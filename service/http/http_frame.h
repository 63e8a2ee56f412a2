// HTTP/1.0 request framing for the service (Boost.Beast's parser underneath), bounded.
//   http_frame.cpp  requests framed and refused;  reply.cpp  replies written through Beast;
//   json_io.cpp     JSON bodies in and replies out;  form.cpp  forms, queries and cookies;
//   handler.h       what a route's handler is given and answers, for the API and the portal
#ifndef BVS_HTTP_FRAME_H
#define BVS_HTTP_FRAME_H

#include <cstddef>
#include <string>

// Limits on what a client may send; anything beyond them is refused, never buffered.
const size_t FRAME_HEAD_MAX = 8192;    // request line and headers, blank line included
const size_t FRAME_BODY_MAX = 65536;   // 64 KiB of body
const size_t FRAME_TARGET_MAX = 1024;  // request target, terminator counted
const size_t FRAME_TOKEN_MAX = 256;    // bearer token, terminator counted
const int FRAME_HEADERS_MAX = 64;      // header lines
const size_t FRAME_COOKIE_MAX = 1024;  // Cookie header value, terminator counted
const size_t FRAME_ORIGIN_MAX = 256;   // Host and Origin header values, terminator counted

enum class frame_state {
    more,            // the head (or the body it announces) is not complete yet
    done,            // head parsed and the whole body present
    bad,             // malformed request: answer 400
    too_large,       // announced body over FRAME_BODY_MAX: answer 413
    head_too_large,  // head over FRAME_HEAD_MAX without its blank line: answer 431
};

// What the service needs of one request. The body follows the head in the caller's buffer.
struct http_request {
    char method[16];
    char target[FRAME_TARGET_MAX];  // path and query as sent
    char path[FRAME_TARGET_MAX];    // target up to '?'
    char query[FRAME_TARGET_MAX];   // text after '?', empty when none
    size_t head_length;             // bytes of the head, blank line included
    size_t content_length;          // 0 when not announced
    bool has_authorization;         // an Authorization header was sent (valid or not)
    char bearer[FRAME_TOKEN_MAX];   // the bearer token, empty unless well formed
    char cookie[FRAME_COOKIE_MAX];  // the Cookie header; empty when none, over-long or sent twice
    bool form_body;                 // Content-Type is application/x-www-form-urlencoded
    bool forwarded_https;           // X-Forwarded-Proto: https (to be believed from a proxy only)
    // Where a browser says the request came from, for the portal's forms: each empty when not
    // sent; sent twice or over-long, they cannot be believed and origin_doubtful says so.
    char host[FRAME_ORIGIN_MAX];    // Host
    char origin[FRAME_ORIGIN_MAX];  // Origin
    char fetch_site[16];            // Sec-Fetch-Site
    bool origin_doubtful;
    const char *why;  // short reason for bad/too_large, a static text
};

// Frames one request as its bytes arrive, so a head sent a byte at a time costs what it costs
// sent whole: each line is examined once, when it ends, and the head is parsed once, when its
// blank line has come. Plain data; reset before each request.
struct http_framer {
    size_t scanned = 0;    // bytes of whole lines examined so far
    int lines = 0;         // lines of the head so far
    bool bare_lf = false;  // a line ended in LF alone...
    std::string head;      // ...so those lines are kept here, each ending in CRLF, for the parser
    bool head_done = false;
    frame_state state = frame_state::more;
};

void framer_reset(http_framer *framer);
// data holds every byte of the request so far, those of earlier calls unchanged at its start (it
// need not be terminated). Fills request once the head is complete (it stays filled; later calls
// only look for the body's end); sets request->why for refusals. A verdict other than more is
// final.
frame_state framer_feed(http_framer *framer, const char *data, size_t length,
                        http_request *request);

// Examines the bytes received so far in one go, as a framer fed them at once would. Fills request
// when the result is done; sets request->why for refusals. No state between calls.
frame_state http_frame(const char *data, size_t length, http_request *request);

// Finds name=value in a query text ("a=1&b=2") and copies the value, cut to capacity - 1.
// Returns true when the name is present. No percent-decoding: our queries are plain.
bool query_param(const char *query, const char *name, char *out, size_t capacity);

// Reads a positive decimal that fits in an int32 (digits only); returns 0 when it is not one.
int read_positive_id(const char *text);

#endif
