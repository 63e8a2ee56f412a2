// JSON in and out for the API, on nlohmann::json without exceptions.
#include "http/json_io.h"

bool parse_object(const char *body, size_t length, nlohmann::json *out) {
    // The last argument turns exceptions off: bad input comes back as a discarded value. out is
    // assigned only on success, so it keeps its old content otherwise.
    nlohmann::json parsed = nlohmann::json::parse(body, body + length, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return false;
    *out = std::move(parsed);
    return true;
}

bool get_text(const nlohmann::json &object, const char *key, std::string *out) {
    auto it = object.find(key);
    if (it == object.end() || !it->is_string()) return false;
    *out = it->get_ref<const std::string &>();
    return true;
}

bool get_integer(const nlohmann::json &object, const char *key, long long *out) {
    auto it = object.find(key);
    if (it == object.end()) return false;
    // nlohmann counts unsigned numbers as integers too, and parsing stores non-negative ones as
    // unsigned. Those go to the range check below. A number such as 1.0 is a float and is refused.
    if (it->is_number_integer() && !it->is_number_unsigned()) {
        *out = it->get<long long>();
        return true;
    }
    if (it->is_number_unsigned()) {
        unsigned long long value = it->get<unsigned long long>();
        // The largest long long; one more would not survive the cast.
        if (value > 9223372036854775807ULL) return false;
        *out = static_cast<long long>(value);
        return true;
    }
    return false;
}

std::string escape_braces_in_strings(const std::string &compact) {
    std::string out;
    out.reserve(compact.size() + 16);
    bool in_string = false;
    bool escaped = false;
    for (char c : compact) {
        if (in_string) {
            if (escaped) {
                // The character after a backslash is passed over, so an escaped quote does not end
                // the string.
                escaped = false;
            } else if (c == '\\') {
                escaped = true;
            } else if (c == '"') {
                in_string = false;
            } else if (c == '{') {
                out += "\\u007b";
                continue;
            } else if (c == '}') {
                out += "\\u007d";
                continue;
            }
        } else if (c == '"') {
            in_string = true;
        }
        out += c;
    }
    return out;
}

std::string plain_dump(const nlohmann::ordered_json &value) {
    // An indent of -1 keeps everything on one line. The replace handler matters because the
    // default one throws on invalid UTF-8.
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string flat_dump(const nlohmann::ordered_json &value) {
    return escape_braces_in_strings(plain_dump(value));
}
