// One-line log of the service on standard error. Never given passwords or tokens.
#ifndef BVS_LOG_H
#define BVS_LOG_H

void log_enable(bool on);
// Formats one line (a newline is added) and writes it whole, so lines of threads never mix.
void log_line(const char *format, ...) __attribute__((format(printf, 1, 2)));

#endif
