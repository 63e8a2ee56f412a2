// One-line log on standard error: a level prefix, a timestamp, the caller's text, in one write.
#include "base/log.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <unistd.h>

namespace {

std::atomic<bool> enabled{true};

void write_line(log_level level, const char *format, va_list args) {
    char line[512];
    int used = std::snprintf(line, sizeof line, "<%d>", static_cast<int>(level));
    time_t now = time(nullptr);
    struct tm parts;
    if (gmtime_r(&now, &parts))
        used += static_cast<int>(strftime(line + used, sizeof line - static_cast<size_t>(used),
                                          "bvservice %Y-%m-%dT%H:%M:%SZ ", &parts));
    // Keeps one byte back for the newline. With a 34-character prefix room is 477, so vsnprintf
    // stores at most 476 characters and the newline lands at index 510 at the latest; longer text
    // is cut.
    size_t room = sizeof line - static_cast<size_t>(used) - 1;
    int n = vsnprintf(line + used, room, format, args);
    if (n < 0) return;
    size_t length = static_cast<size_t>(used) +
                    (static_cast<size_t>(n) < room ? static_cast<size_t>(n) : room - 1);
    line[length++] = '\n';
    // A single call for the whole line; its result is dropped because there is nowhere left to
    // report a failed log write.
    ssize_t written = write(2, line, length);
    (void)written;
}

}  // namespace

void log_enable(bool on) {
    enabled = on;
}

bool log_lines_on() {
    return enabled;
}

void log_at(log_level level, const char *format, ...) {
    // The switch silences info alone; the other levels pass whatever it says.
    if (level == log_level::info && !enabled) return;
    va_list args;
    va_start(args, format);
    write_line(level, format, args);
    va_end(args);
}

void log_line(const char *format, ...) {
    if (!enabled) return;
    va_list args;
    va_start(args, format);
    write_line(log_level::info, format, args);
    va_end(args);
}
