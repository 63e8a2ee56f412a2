// One-line log on standard error: a timestamp, then the caller's text, in a single write.
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {
std::atomic<bool> enabled{true};
}

void log_enable(bool on) {
    enabled = on;
}

void log_line(const char *format, ...) {
    if (!enabled) return;
    char line[512];
    time_t now = time(nullptr);
    struct tm parts;
    size_t used = 0;
    if (gmtime_r(&now, &parts))
        used = strftime(line, sizeof line, "bvservice %Y-%m-%dT%H:%M:%SZ ", &parts);
    va_list args;
    va_start(args, format);
    int n = vsnprintf(line + used, sizeof line - used - 1, format, args);
    va_end(args);
    if (n < 0) return;
    used += static_cast<size_t>(n) < sizeof line - used - 1 ? static_cast<size_t>(n)
                                                            : sizeof line - used - 2;
    line[used++] = '\n';
    ssize_t written = write(2, line, used);
    (void)written;
}
