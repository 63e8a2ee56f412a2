// Stand-in for the socket layer's start and stop, so the use count can be tested with failures.
#include "net_start_stub.h"

#include "net.h"

int stub_start_result = 1;
int stub_stop_result = 0;
int stub_starts = 0;
int stub_stops = 0;

int net_platform_start(void) {
    ++stub_starts;
    return stub_start_result;
}

int net_platform_stop(void) {
    ++stub_stops;
    return stub_stop_result;
}
