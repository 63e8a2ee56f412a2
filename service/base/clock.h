// The service's clocks: one that never goes back, for deadlines and time-outs, and the wall
// clock, for what is stored and shared by instances. The floor under every other room:
//   clock, log (one line a write), metrics (the Prometheus figures), credentials (Argon2id,
//   tokens), signin_guard (the delays of failed sign-ins)
#ifndef BVS_CLOCK_H
#define BVS_CLOCK_H

// Milliseconds on a clock that never goes back (CLOCK_MONOTONIC).
long long monotonic_ms();
// Microseconds on the same clock, for latencies well under a millisecond.
long long monotonic_us();
// Milliseconds and seconds since the epoch on the wall clock.
long long wall_ms();
long long wall_seconds();

#endif
