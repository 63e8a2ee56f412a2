// The sign-ins' hashing pool: the one place --signin-threads takes effect, its queue, and the
// running cost of a hash from which a sign-in is told "busy" rather than answered too late.
#ifndef BVS_SIGNIN_QUEUE_H
#define BVS_SIGNIN_QUEUE_H

#include <functional>

#include "net/server_state.h"

// Takes the options' threads, queue and wait: the pool runs that many hashes, and so does the
// whole process (the hashes of members added at start too).
void signin_queue_open(signin_queue *q, const server_options &options);
// Times one hash, so the first storm's sign-ins are planned with a real cost; starts the pool.
void signin_queue_start(signin_queue *q);
// Lets the queued hashes finish, then ends the pool.
void signin_queue_finish(signin_queue *q);

// Whether a sign-in that arrived at arrived_ms could still be answered in time behind the ones
// waiting now; if not, it is told "busy" before it costs the database a look-up of its holds.
bool signin_may_wait(const signin_queue *q, long long arrived_ms);
// Queues a sign-in that arrived at arrived_ms: hash runs on the pool in its turn. False, and
// nothing queued, when the queue is full or the sign-in would not be answered in time.
bool signin_enqueue(signin_queue *q, long long arrived_ms, std::function<void()> hash);
// On the pool, in its turn: whether the sign-in's client still waits for its answer.
bool signin_in_time(const signin_queue *q, long long arrived_ms);
// A hash's time on the pool, into the running cost.
void signin_cost_add(signin_queue *q, long long took_us);

#endif
