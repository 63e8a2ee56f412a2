// A small raw client for the service tests and the load generator: HTTP/1.0 and text ports,
// plus the flat-text reading a Dovetrak client does on the replies.
#ifndef BVS_TEST_CLIENT_H
#define BVS_TEST_CLIENT_H

#include <algorithm>
#include <string>
#include <vector>

// A monotonic clock in milliseconds, for timing calls.
long long now_ms();

// The median of five timed runs of attempt(i), i = 0 to 4, in milliseconds.
template <typename Attempt>
long long median_ms_of_five(Attempt attempt) {
    std::vector<long long> took;
    for (int i = 0; i < 5; ++i) {
        long long start = now_ms();
        attempt(i);
        took.push_back(now_ms() - start);
    }
    std::sort(took.begin(), took.end());
    return took[2];
}

struct raw_reply {
    int status = 0;    // 0 when no status line came back
    std::string head;  // status line and headers
    std::string body;  // everything after the blank line
    std::string raw;
};

// Connects (blocking) with send/receive time-outs; -1 on failure.
int raw_connect(const char *address, int port, int timeout_ms);
// The same from a chosen local address (any 127.x address works on loopback); null: any.
int raw_connect_from(const char *source, const char *address, int port, int timeout_ms);
// Sends bytes, then reads until the peer closes or timeout_ms passes without data.
std::string raw_exchange(const char *address, int port, const std::string &bytes,
                         int timeout_ms = 8000);
std::string raw_exchange_from(const char *source, const char *address, int port,
                              const std::string &bytes, int timeout_ms = 8000);
// Reads whatever arrives next (one receive), empty on time-out or close.
std::string read_some(int fd, int timeout_ms);
// Reads until the peer closes; true when it closed (rather than timed out).
bool read_to_close(int fd, int timeout_ms, std::string *out);
bool send_bytes(int fd, const std::string &bytes);
void close_socket(int fd);

raw_reply parse_reply(const std::string &raw);
// The request exactly as the Dovetrak client frames it (token line only when token is set).
std::string client_request(const char *address, const char *method, const char *path,
                           const std::string &token, const std::string &body);
raw_reply http_call(const char *address, const char *method, const char *path,
                    const std::string &token = "", const std::string &body = "",
                    int timeout_ms = 20000);
// One request from a chosen local address to any port (the admin port, for one).
raw_reply http_call_from(const char *source, const char *address, int port, const char *method,
                         const char *path, const std::string &token = "",
                         const std::string &body = "", int timeout_ms = 20000);

// One portal request as a browser sends it, from a chosen local address (null: any): the cookie
// header when given, the form as a POST's body.
raw_reply portal_call_from(const char *source, const char *address, const char *method,
                           const std::string &path, const std::string &cookie = "",
                           const std::string &form = "", const std::string &extra = "");
// The value of a cookie the reply sets, or empty.
std::string set_cookie(const raw_reply &reply, const std::string &name);

// The client's flat-text look-ups: first occurrence of "key", then spaces, tabs and colons.
bool flat_string(const std::string &text, const char *key, std::string *out);
long long flat_int(const std::string &text, const char *key, long long fallback);
bool flat_ok(const std::string &text);
// The client's message scan: from "messages", each {"id" up to the first '}'.
std::vector<std::string> flat_message_objects(const std::string &text);

// A JSON string literal for building request bodies in tests.
std::string json_quote(const std::string &text);
// A request body in one of the client's formats, its %s filled with a, b and c in turn (texts
// already escaped, as the client's json_escape gives them).
std::string format_body(const char *format, const std::string &a, const std::string &b = "",
                        const std::string &c = "");

// The body of a sign-in, and the token its reply carries (empty when none).
std::string login_body(const std::string &member, const std::string &password);
std::string token_of(const raw_reply &reply);
// The client's heartbeat body.
std::string heartbeat_body(const std::string &session_id, int rx, int tx);

#endif
