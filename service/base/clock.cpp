// The service's clocks on clock_gettime.
#include "base/clock.h"

#include <ctime>

namespace {

long long read_ms(clockid_t which) {
    timespec now;
    clock_gettime(which, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

long long monotonic_ms() {
    return read_ms(CLOCK_MONOTONIC);
}

long long wall_ms() {
    return read_ms(CLOCK_REALTIME);
}

long long wall_seconds() {
    return wall_ms() / 1000;
}
