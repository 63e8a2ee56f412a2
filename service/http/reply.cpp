// Replies made into Beast messages: status line, the service's fixed headers and the length.
#include "http/reply.h"

#include <charconv>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string_view>

#include <boost/beast/http/write.hpp>

#include "http/json_io.h"

namespace http = boost::beast::http;

// Makes replies from a status and a JSON value and turns them into HTTP/1.0 bytes in two ways.
// reply_message fills a Beast message, which reply_bytes streams out, head and body together;
// reply_head writes the head by hand and leaves the body to its caller. Both give the same fixed
// fields, leave out headers that would break the framing and end with Connection: close, so a
// change to one has to be made in the other.
http_reply reply_json(int status, const nlohmann::ordered_json &value) {
    http_reply reply;
    reply.status = status;
    reply.body = plain_dump(value);
    return reply;
}

http_reply reply_refusal(int status, const char *text) {
    nlohmann::ordered_json out;
    out["ok"] = false;
    out["error"] = text;
    out["message"] = text;
    return reply_json(status, out);
}

// A status without a case here goes out under the default text: 502 would be sent as 502 Internal
// Server Error. reply_head relies on that default when it puts 500 in place of a status outside 0
// to 999.
const char *status_reason(int status) {
    switch (status) {
    case 200: return "OK";
    case 303: return "See Other";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 429: return "Too Many Requests";
    case 413: return "Content Too Large";
    case 431: return "Request Header Fields Too Large";
    case 503: return "Service Unavailable";
    case 507: return "Insufficient Storage";
    default: return "Internal Server Error";
    }
}

http_response reply_message(http_reply reply) {
    http_response message;
    message.version(10);
    message.result(static_cast<unsigned>(reply.status));
    message.reason(status_reason(reply.status));
    message.set(http::field::server, "bvservice/1");
    message.set(http::field::content_type, reply.content_type);
    // Taken before the body is moved out below, after which reply.body has no dependable size.
    message.content_length(reply.body.size());
    message.set(http::field::cache_control, "no-store");
    if (!reply.allow.empty()) message.set(http::field::allow, reply.allow);
    for (const auto &header : reply.headers) {
        // A CR or LF would end the line early and make the rest a header of its own. Just this
        // pair is skipped; the reply still goes.
        if (header.first.find_first_of("\r\n:") != std::string::npos ||
            header.second.find_first_of("\r\n") != std::string::npos)
            continue;
        // insert adds a line even when the name is already there, where set would replace it: two
        // Set-Cookie pairs stay two lines.
        message.insert(header.first, header.second);
    }
    message.set(http::field::connection, "close");
    message.body() = std::move(reply.body);
    return message;
}

namespace {

// A head's fixed lines and the status's reason: with the variable parts added up, the head is
// built in one allocation.
const size_t HEAD_FIXED = 192;

void add_field(std::string *head, std::string_view name, std::string_view value) {
    head->append(name);
    head->append(": ");
    head->append(value);
    head->append("\r\n");
}

// Whether text has no line break (nor, in a name, a colon): a scan for each byte sought, which
// is far quicker on long values than looking up every byte in a set.
bool field_safe(std::string_view text, bool name) {
    const char *p = text.data();
    const size_t n = text.size();
    return !std::memchr(p, '\r', n) && !std::memchr(p, '\n', n) &&
           !(name && std::memchr(p, ':', n));
}

// Matches names in either case, so a header named connection is caught too. The casts keep bytes
// above 0x7f from reaching std::tolower as negative values.
bool same_name(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

}  // namespace

void reply_head(const http_reply &reply, std::string *head) {
    size_t room = HEAD_FIXED + std::strlen(reply.content_type) + reply.allow.size();
    // The 4 covers the colon, space, CR and LF of add_field: X-A with value 1 takes 3 + 1 + 4 = 8
    // bytes.
    for (const auto &header : reply.headers) room += header.first.size() + header.second.size() + 4;
    head->clear();
    head->reserve(room);
    char number[24];
    // Keeps each digit below within 0 to 9: 404 gives 4, 0, 4, and 1000 becomes 500.
    const int status = reply.status < 0 || reply.status > 999 ? 500 : reply.status;
    head->append("HTTP/1.0 ");
    head->push_back(static_cast<char>('0' + status / 100));
    head->push_back(static_cast<char>('0' + status / 10 % 10));
    head->push_back(static_cast<char>('0' + status % 10));
    head->push_back(' ');
    head->append(status_reason(reply.status));
    head->append("\r\n");
    add_field(head, "Server", "bvservice/1");
    add_field(head, "Content-Type", reply.content_type);
    // to_chars writes no terminator, so length.ptr marks the end of the digits.
    auto length = std::to_chars(number, number + sizeof number, reply.body.size());
    add_field(head, "Content-Length", std::string_view(number, length.ptr - number));
    add_field(head, "Cache-Control", "no-store");
    if (!reply.allow.empty()) add_field(head, "Allow", reply.allow);
    for (const auto &header : reply.headers) {
        if (!field_safe(header.first, true) || !field_safe(header.second, false)) continue;
        // Connection is set last, in place of any before it.
        if (same_name(header.first, "Connection")) continue;
        add_field(head, header.first, header.second);
    }
    add_field(head, "Connection", "close");
    head->append("\r\n");
}

std::string reply_bytes(const http_reply &reply) {
    std::ostringstream out;
    out << reply_message(reply);
    return out.str();
}
