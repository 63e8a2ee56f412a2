// JSON text helpers: escaping for request bodies and flat look-ups in reply texts.
#ifndef BV_JSON_H
#define BV_JSON_H

// Size of the search pattern buffer: a name between quotes, at most 79 characters.
#define BV_JSON_PATTERN_CAPACITY 80

// Escapes text (null counts as empty) for use inside a JSON string. Stops before any character
// once the output holds capacity - 6 characters, so an escape pair is never split; drops control
// bytes other than CR, LF and tab, 0x7F and every byte above it. out is always terminated.
void json_escape(const char *text, char *out, int capacity);

// Finds the first occurrence of "key" in text; when a string value follows (after spaces, tabs
// and colons), unescapes it into out, cut to capacity - 1. Returns 1 when a string value was
// found, else 0 with out empty.
int json_get_string(const char *text, const char *key, char *out, int capacity);

// Finds the first occurrence of "key" in text; when a minus sign or a digit follows, returns the
// decimal read there (saturated at the int32 limits), else fallback.
int json_get_int(const char *text, const char *key, int fallback);

// 1 when the first "ok" in text is followed by the literal true, else 0.
int json_is_ok(const char *text);

#endif
