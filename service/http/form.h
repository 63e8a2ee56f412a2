// Form bodies (application/x-www-form-urlencoded), queries and Cookie headers, decoded and bounded.
#ifndef BVS_FORM_H
#define BVS_FORM_H

#include <cstddef>
#include <string>
#include <utility>
#include <vector>

const size_t FORM_FIELDS_MAX = 32;  // fields in one form or query; more refuse the whole form

// Decoded name=value pairs in the order sent.
typedef std::vector<std::pair<std::string, std::string>> form_fields;

// Decodes a form body or a query: '&'-separated pairs, '+' for a space, %XX escapes. false for
// a malformed escape, a decoded NUL or more than FORM_FIELDS_MAX fields (out is then empty).
bool form_parse(const char *text, size_t length, form_fields *out);

// The first value of a field; false when absent.
bool form_value(const form_fields &fields, const char *name, std::string *out);

// The value of one cookie in a Cookie header ("a=1; b=2"); false when absent. A cookie sent twice
// gives false too: the two cannot be told apart, so neither is trusted.
bool cookie_value(const char *header, const char *name, std::string *out);

#endif
