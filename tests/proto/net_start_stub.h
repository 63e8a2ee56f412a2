// Controls of the stand-in socket-layer start and stop.
#ifndef BV_NET_START_STUB_H
#define BV_NET_START_STUB_H

extern int stub_start_result;
extern int stub_stop_result;
extern int stub_starts;
extern int stub_stops;

#endif
