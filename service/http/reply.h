// Reply objects of the service's HTTP side and their serialisation through Boost.Beast, so
// heads and lengths are always what the body is.
#ifndef BVS_REPLY_H
#define BVS_REPLY_H

#include <string>
#include <utility>
#include <vector>

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <nlohmann/json.hpp>

struct http_reply {
    int status = 200;
    const char *content_type = "application/json";  // always one of the service's own
    std::string allow;                              // Allow header of a 405; empty: none
    std::string body;
    // More headers, in order (a name may repeat, as Set-Cookie does). Only fixed names and
    // values the service made go here; a value with a line break is dropped, never sent.
    std::vector<std::pair<std::string, std::string>> headers;
};

using http_response = boost::beast::http::response<boost::beast::http::string_body>;

// A JSON reply, members in insertion order.
http_reply reply_json(int status, const nlohmann::ordered_json &value);
// A refusal: {"ok":false,"error":text,"message":text}, so every kind of caller finds its text.
http_reply reply_refusal(int status, const char *text);

// The status line's reason text.
const char *status_reason(int status);

// The HTTP/1.0 message of a reply, ready for Beast to write: the connection closes after it.
http_response reply_message(http_reply reply);
// The same as bytes, for the few replies sent without a conversation (a turned-away client).
std::string reply_bytes(const http_reply &reply);
// The head of reply_message(reply) as bytes, status line to blank line, into head (replacing
// what it held): byte for byte what Beast writes, built without a message, so a connection
// sends head and body in one write.
void reply_head(const http_reply &reply, std::string *head);

#endif
