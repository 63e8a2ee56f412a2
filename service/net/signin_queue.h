// The sign-ins' hashing pool: the one place --signin-threads takes effect, its queue, the
// running cost of a hash from which a sign-in is told "busy" rather than answered too late, and
// each client's budget of hashes and its turn on the pool.
#ifndef BVS_SIGNIN_QUEUE_H
#define BVS_SIGNIN_QUEUE_H

#include <functional>

#include "net/server_state.h"

// Takes the options' threads, queue, wait and budget: the pool runs that many hashes, and so
// does the whole process (the hashes of members added at start too).
void signin_queue_open(signin_queue *q, const server_options &options);
// Times one hash, so the first storm's sign-ins are planned with a real cost; starts the pool.
void signin_queue_start(signin_queue *q);
// Lets the queued hashes finish, then ends the pool.
void signin_queue_finish(signin_queue *q);

// Whether a sign-in is let on the pool: yes; busy, when it could not be answered in time
// behind the ones waiting now or the queue is full; or spent, when its client has used up its
// budget of hashes for now (every hash counts, a successful one too).
enum class signin_admission { yes, busy, spent };

// Whether a sign-in from client address that arrived at arrived_ms could be let on the pool
// now; if not, it is told so before it costs the database a look-up of its holds.
signin_admission signin_may_wait(signin_queue *q, const char *address, long long arrived_ms);
// Queues the sign-in, taking one hash from its client's budget: hash runs on the pool in its
// client's turn, clients taking turns, so one with many waiting does not delay the others.
// Anything but yes, and nothing queued nor taken, when it may not wait.
signin_admission signin_enqueue(signin_queue *q, const char *address, long long arrived_ms,
                                std::function<void()> hash);
// Whole seconds until the client at address has a hash in its budget again (1 at least).
int signin_budget_retry_s(signin_queue *q, const char *address);
// On the pool, in its turn: whether the sign-in's client still waits for its answer.
bool signin_in_time(const signin_queue *q, long long arrived_ms);
// A hash's time on the pool, into the running cost.
void signin_cost_add(signin_queue *q, long long took_us);

#endif
