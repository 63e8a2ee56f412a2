// One-line log of the service on standard error. Never given passwords or tokens.
#ifndef BVS_LOG_H
#define BVS_LOG_H

// Syslog levels, written as "<N>" at the start of each line: journald files the line under its
// level, so `journalctl -p err` shows failures and not the access lines.
enum class log_level { error = 3, warning = 4, notice = 5, info = 6 };

// Whether access lines (info) are written; errors and warnings always are.
void log_enable(bool on);
// Whether they are, so a caller can skip building what only an access line shows.
bool log_lines_on();
// Formats one line (a newline is added) and writes it whole, so lines of threads never mix.
void log_at(log_level level, const char *format, ...) __attribute__((format(printf, 2, 3)));
// An access line (info).
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
