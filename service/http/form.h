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
// a malformed escape, a decoded NUL, a name or value that is not UTF-8, or more than
// FORM_FIELDS_MAX fields (out is then empty).
bool form_parse(const char *text, size_t length, form_fields *out);

// The length of the well-formed UTF-8 sequence text starts with (1 to 4, at most length) and its
// code point; 0 when it is not one (overlong, a surrogate, past U+10FFFF, cut short, a stray
// continuation byte).
size_t utf8_sequence(const char *text, size_t length, unsigned *code_point);
// Whether the whole text is UTF-8.
bool utf8_valid(const std::string &text);
// Whether a code point is a C0 or C1 control or DEL, which a terminal may act on.
inline bool control_code(unsigned code_point) {
    return code_point < 0x20 || (code_point >= 0x7f && code_point <= 0x9f);
}

// The first value of a field; false when absent.
bool form_value(const form_fields &fields, const char *name, std::string *out);

// The value of one cookie in a Cookie header ("a=1; b=2"); false when absent. A cookie sent twice
// gives false too: the two cannot be told apart, so neither is trusted.
bool cookie_value(const char *header, const char *name, std::string *out);

// Every value of a cookie in a Cookie header, in the order sent, at most max of them: for a
// cookie whose values can each be checked, so a stray one beside the right one is left aside
// rather than spoiling both.
void cookie_values(const char *header, const char *name, size_t max, std::vector<std::string> *out);

#endif
