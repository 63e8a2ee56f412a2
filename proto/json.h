// JSON text helpers: escaping for request bodies and flat look-ups in reply texts.
#ifndef BV_JSON_H
#define BV_JSON_H

// Size of the search pattern buffer: a name between quotes, at most 79 characters.
#define BV_JSON_PATTERN_CAPACITY 80

// Escapes text (null counts as empty) for use inside a JSON string, its characters in UTF-8.
// Stops before any character once the output holds capacity - 6 bytes, so neither an escape pair
// nor a character is ever split; drops control bytes other than CR, LF and tab, and 0x7F. out is
// always terminated. Returns 1 when the whole text went in, 0 when it was cut.
int json_escape(const char *text, char *out, int capacity);

// Finds the first "key" followed (after spaces and tabs) by a colon; when a string value follows,
// unescapes it into out (\uXXXX and UTF-8 in the records' encoding), cut to capacity - 1 at a
// whole character. Returns 1 when a string value was found, else 0 with out empty.
int json_get_string(const char *text, const char *key, char *out, int capacity);

// Finds "key" as json_get_string does; when a minus sign or a digit follows, returns the
// decimal read there (saturated at the int32 limits), else fallback.
int json_get_int(const char *text, const char *key, int fallback);

// 1 when the "ok" member (found as json_get_string does) is the literal true, else 0.
int json_is_ok(const char *text);

#endif
