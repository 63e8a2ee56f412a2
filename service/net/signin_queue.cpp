// The sign-in queue: a pool of --signin-threads hashing threads, sized once for the pool and the
// process alike; a sign-in told "busy" as soon as it could not be answered within the wait its
// client allows, planned from the hash's running cost; a budget of hashes per client address,
// so one address cannot take the pool from everyone, and the waiting clients' hashes served in
// turns, one each, so another address's sign-in waits behind one hash of each, not all of them.
#include "net/signin_queue.h"

#include <algorithm>
#include <utility>

#include <boost/asio/post.hpp>

#include "base/clock.h"
#include "base/credentials.h"

namespace {

// A sign-in's time on its pool is followed with this weight for the newest (of 16).
const long long COST_WEIGHT = 4;
// Budgets are forgotten once whole again, swept when this many are kept.
const size_t BUDGETS_KEPT = 4096;

// Whether a sign-in with ahead others before it on the pool would still be answered within the
// wait of its arrival: if not, "busy" now beats an answer its client never sees. The hash's
// time is planned half as long again as its running mean: hashes that share cores vary by more
// than the mean says.
bool answerable_after(const signin_queue *q, long long arrived_ms, int ahead) {
    long long cost_ms = q->cost_us.load() * 3 / 2 / 1000;
    long long rounds = ahead / q->threads + 1;
    return monotonic_ms() - arrived_ms + rounds * cost_ms <= q->wait_ms;
}

// The rest runs with q->lock held.

// Hashes served before one more of address: its own waiting ones, and of every other client at
// most as many again and one, since clients take turns.
int ahead_of(const signin_queue *q, const std::string &address) {
    auto own = q->lines.find(address);
    int mine = own == q->lines.end() ? 0 : static_cast<int>(own->second.size());
    int ahead = mine;
    for (const auto &[other, line] : q->lines)
        if (other != address) ahead += std::min(static_cast<int>(line.size()), mine + 1);
    return ahead;
}

// Hashes the client spent that its budget has not got back by now; refills what came back.
int spent_now(signin_queue *q, signin_budget *b, long long now) {
    if (b->spent > 0 && q->refill_ms > 0) {
        long long back = (now - b->since_ms) / q->refill_ms;
        if (back >= b->spent) {
            b->spent = 0;
        } else {
            b->spent -= static_cast<int>(back);
            b->since_ms += back * q->refill_ms;
        }
    }
    if (b->spent == 0) b->since_ms = now;
    return b->spent;
}

bool budget_spent(signin_queue *q, const std::string &address, long long now) {
    auto it = q->budgets.find(address);
    return it != q->budgets.end() && spent_now(q, &it->second, now) >= q->burst;
}

void budget_take(signin_queue *q, const std::string &address, long long now) {
    if (q->budgets.size() >= BUDGETS_KEPT) {
        for (auto it = q->budgets.begin(); it != q->budgets.end();)
            it = spent_now(q, &it->second, now) == 0 ? q->budgets.erase(it) : std::next(it);
    }
    signin_budget &b = q->budgets[address];
    if (spent_now(q, &b, now) == 0) b.since_ms = now;
    ++b.spent;
}

// On the pool: the hash of the client whose turn it is. One runs for each queued, so every
// queued hash runs, in its client's turn.
void run_next(signin_queue *q) {
    std::function<void()> hash;
    {
        std::lock_guard<std::mutex> hold(q->lock);
        if (q->turns.empty()) return;
        std::string address = std::move(q->turns.front());
        q->turns.pop_front();
        auto line = q->lines.find(address);
        hash = std::move(line->second.front());
        line->second.pop_front();
        if (line->second.empty())
            q->lines.erase(line);
        else
            q->turns.push_back(std::move(address));
        --q->waiting;
    }
    hash();
}

signin_admission may_wait(signin_queue *q, const std::string &address, long long arrived_ms,
                          long long now) {
    if (q->waiting.load() >= q->limit || !answerable_after(q, arrived_ms, ahead_of(q, address)))
        return signin_admission::busy;
    if (budget_spent(q, address, now)) return signin_admission::spent;
    return signin_admission::yes;
}

}  // namespace

void signin_queue_open(signin_queue *q, const server_options &options) {
    q->threads = options.signin_threads;
    q->limit = options.signin_queue;
    q->wait_ms = options.signin_wait_ms;
    q->burst = options.signin_budget;
    q->refill_ms = options.signin_budget_ms;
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

signin_admission signin_may_wait(signin_queue *q, const char *address, long long arrived_ms) {
    std::lock_guard<std::mutex> hold(q->lock);
    return may_wait(q, address, arrived_ms, monotonic_ms());
}

signin_admission signin_enqueue(signin_queue *q, const char *address, long long arrived_ms,
                                std::function<void()> hash) {
    {
        std::lock_guard<std::mutex> hold(q->lock);
        long long now = monotonic_ms();
        signin_admission admitted = may_wait(q, address, arrived_ms, now);
        if (admitted != signin_admission::yes) return admitted;
        budget_take(q, address, now);
        std::deque<std::function<void()>> &line = q->lines[address];
        if (line.empty()) q->turns.push_back(address);
        line.push_back(std::move(hash));
        ++q->waiting;
    }
    boost::asio::post(*q->pool, [q] { run_next(q); });
    return signin_admission::yes;
}

int signin_budget_retry_s(signin_queue *q, const char *address) {
    std::lock_guard<std::mutex> hold(q->lock);
    auto it = q->budgets.find(address);
    long long now = monotonic_ms();
    if (it == q->budgets.end() || spent_now(q, &it->second, now) == 0) return 1;
    long long left_ms = it->second.since_ms + q->refill_ms - now;
    return static_cast<int>(std::max(1LL, (left_ms + 999) / 1000));
}

bool signin_in_time(const signin_queue *q, long long arrived_ms) {
    return answerable_after(q, arrived_ms, 0);
}

void signin_cost_add(signin_queue *q, long long took_us) {
    long long cost = q->cost_us.load();
    q->cost_us = cost ? cost + (took_us - cost) * COST_WEIGHT / 16 : took_us;
}
