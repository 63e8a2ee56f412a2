// JSON in and out for the API: lenient-free body parsing and replies safe for flat-text readers.
#ifndef BVS_JSON_IO_H
#define BVS_JSON_IO_H

#include <cstddef>
#include <string>

#include <nlohmann/json.hpp>

// Parses a request body that must be one JSON object. Never throws; false for anything else.
bool parse_object(const char *body, size_t length, nlohmann::json *out);

// Reads a member of an object. Each returns false when it is absent or of another type.
bool get_text(const nlohmann::json &object, const char *key, std::string *out);
bool get_integer(const nlohmann::json &object, const char *key, long long *out);

// Compact text of a reply, members in the order they were added (so "ok" can come first);
// invalid UTF-8 becomes U+FFFD. Never throws.
std::string plain_dump(const nlohmann::ordered_json &value);

// The same for replies whose objects a reader ends at their first '}' (the mail list): braces
// inside texts are written as \u007b and \u007d, so no text can end an object early.
std::string flat_dump(const nlohmann::ordered_json &value);

// The same brace escaping on an already compact JSON text (exposed for tests and fuzzing).
std::string escape_braces_in_strings(const std::string &compact);

#endif
