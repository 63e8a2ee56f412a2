// libFuzzer target: the service's request framing (the parser its connections call, fed the
// way they feed it), query reading and reply brace escaping.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "http/http_frame.h"
#include "http/json_io.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    const char *text = reinterpret_cast<const char *>(data);
    http_request request;
    // A connection frames each prefix that arrives; an earlier verdict must never be undone by
    // more bytes, except that "more" may become anything.
    frame_state early = http_frame(text, size / 2, &request);
    frame_state state = http_frame(text, size, &request);
    if (early != frame_state::more && early != state) {
        bool both_refusals = early != frame_state::done && state != frame_state::done;
        if (!both_refusals) std::abort();
    }
    // Fed in pieces, as segments arrive, the framer gives what it gives fed at once.
    {
        http_framer framer;
        http_request pieces;
        size_t cut = size > 0 ? data[0] % (size + 1) : 0;
        frame_state split = frame_state::more;
        for (size_t end : {size / 3, cut, size}) {
            if (end < size / 3) end = size / 3;
            split = framer_feed(&framer, text, end, &pieces);
        }
        if (split != state) std::abort();
        if (state == frame_state::done && (pieces.head_length != request.head_length ||
                                           pieces.content_length != request.content_length ||
                                           std::strcmp(pieces.target, request.target) != 0 ||
                                           std::strcmp(pieces.bearer, request.bearer) != 0))
            std::abort();
    }
    if (state == frame_state::done) {
        // What the server relies on when a request is complete.
        if (request.head_length > size || request.content_length > FRAME_BODY_MAX ||
            size - request.head_length < request.content_length || request.path[0] != '/' ||
            std::strlen(request.target) >= FRAME_TARGET_MAX ||
            std::strlen(request.bearer) >= FRAME_TOKEN_MAX)
            std::abort();
        char value[32];
        query_param(request.query, "id", value, sizeof value);
        read_positive_id(value);
        nlohmann::json body;
        parse_object(text + request.head_length, request.content_length, &body);
    }
    if ((state == frame_state::bad || state == frame_state::too_large) && request.why[0] == '\0')
        std::abort();
    // Brace escaping must leave no '{' or '}' inside any string of a valid JSON text.
    nlohmann::json any = nlohmann::json::parse(text, text + size, nullptr, false);
    if (!any.is_discarded()) {
        std::string escaped = escape_braces_in_strings(
            any.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
        if (nlohmann::json::parse(escaped, nullptr, false).is_discarded()) std::abort();
        bool in_string = false, escape = false;
        for (char c : escaped) {
            if (in_string && !escape && (c == '{' || c == '}')) std::abort();
            if (escape)
                escape = false;
            else if (in_string && c == '\\')
                escape = true;
            else if (c == '"')
                in_string = !in_string;
        }
    }
    return 0;
}
