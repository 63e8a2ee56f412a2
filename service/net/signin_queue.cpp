// The sign-in queue: a pool of --signin-threads hashing threads, sized once for the pool and the
// process alike, and a sign-in told "busy" as soon as it could not be answered within the wait
// its client allows, planned from the hash's running cost.
#include "net/signin_queue.h"

#include <utility>

#include <boost/asio/post.hpp>

#include "base/clock.h"
#include "base/credentials.h"

namespace {

// A sign-in's time on its pool is followed with this weight for the newest (of 16).
const long long COST_WEIGHT = 4;

// Whether a sign-in with ahead others before it on the pool would still be answered within the
// wait of its arrival: if not, "busy" now beats an answer its client never sees. The hash's
// time is planned half as long again as its running mean: hashes that share cores vary by more
// than the mean says.
bool answerable_after(const signin_queue *q, long long arrived_ms, int ahead) {
    long long cost_ms = q->cost_us.load() * 3 / 2 / 1000;
    long long rounds = ahead / q->threads + 1;
    return monotonic_ms() - arrived_ms + rounds * cost_ms <= q->wait_ms;
}

}  // namespace

void signin_queue_open(signin_queue *q, const server_options &options) {
    q->threads = options.signin_threads;
    q->limit = options.signin_queue;
    q->wait_ms = options.signin_wait_ms;
    credentials_set_parallel(q->threads);
}

void signin_queue_start(signin_queue *q) {
    long long before = monotonic_us();
    credential_verify(credential_decoy(), "");
    q->cost_us = monotonic_us() - before;
    q->pool = std::make_unique<boost::asio::thread_pool>(q->threads);
}

void signin_queue_finish(signin_queue *q) {
    if (q->pool) q->pool->join();
}

bool signin_may_wait(const signin_queue *q, long long arrived_ms) {
    return answerable_after(q, arrived_ms, q->waiting.load());
}

bool signin_enqueue(signin_queue *q, long long arrived_ms, std::function<void()> hash) {
    int ahead = q->waiting.fetch_add(1);
    if (ahead >= q->limit || !answerable_after(q, arrived_ms, ahead)) {
        --q->waiting;
        return false;
    }
    boost::asio::post(*q->pool, [q, hash = std::move(hash)] {
        --q->waiting;
        hash();
    });
    return true;
}

bool signin_in_time(const signin_queue *q, long long arrived_ms) {
    return answerable_after(q, arrived_ms, 0);
}

void signin_cost_add(signin_queue *q, long long took_us) {
    long long cost = q->cost_us.load();
    q->cost_us = cost ? cost + (took_us - cost) * COST_WEIGHT / 16 : took_us;
}
