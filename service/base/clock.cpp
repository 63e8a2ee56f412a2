// The service's clocks on clock_gettime.
#include "base/clock.h"

#include <ctime>

namespace {

long long read_us(clockid_t which) {
    timespec now;
    clock_gettime(which, &now);
    // Widened before multiplying, so the product is 64-bit; the division drops part microseconds:
    // 5 s and 1,999,999 ns give 5,001,999.
    return static_cast<long long>(now.tv_sec) * 1000000 + now.tv_nsec / 1000;
}

}  // namespace

long long monotonic_ms() {
    return read_us(CLOCK_MONOTONIC) / 1000;
}

long long monotonic_us() {
    return read_us(CLOCK_MONOTONIC);
}

long long wall_ms() {
    return read_us(CLOCK_REALTIME) / 1000;
}

long long wall_seconds() {
    return wall_ms() / 1000;
}
