// The growing delay of failed sign-ins.
#include "base/signin_guard.h"

namespace {

const int FREE_FAILURES = 5;  // mistypes cost nothing

}  // namespace

long long signin_delay_ms(int failures, long long cap_ms) {
    if (failures <= FREE_FAILURES) return 0;
    int doublings = failures - FREE_FAILURES - 1;
    if (doublings > 30) return cap_ms;
    long long delay = 2000LL << doublings;
    return delay < cap_ms ? delay : cap_ms;
}
