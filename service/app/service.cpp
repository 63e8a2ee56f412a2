// Start and stop of the whole service: the ports bound first, then the members file, the store
// and the members, then the connection layer set listening, and the store's housekeeping.
#include "app/service.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/log.h"
#include "portal/portal.h"

// The store's housekeeping, every minute on a thread of its own, until the service stops.
struct housekeeper {
    std::mutex lock;
    std::condition_variable wake;
    bool stopping = false;
    std::thread thread;
};

namespace {

const long long HOUSEKEEPING_EVERY_MS = 60000;
const long long HOUSEKEEPING_STORE_MS = 30000;  // one sweep's bound on the database's time
// Transactions of unknown outcome are looked for this often and settled, each round bounded so
// the sweep is never long behind.
const long long RECONCILE_EVERY_MS = 1000;
const long long RECONCILE_STORE_MS = 3000;

void housekeeping_loop(housekeeper *keeper, store *db) {
    std::unique_lock<std::mutex> hold(keeper->lock);
    long long swept_ms = monotonic_ms();
    for (;;) {
        // Woken each second to look for transactions to settle (a count under a lock).
        long long wait_ms = HOUSEKEEPING_EVERY_MS - (monotonic_ms() - swept_ms);
        if (wait_ms > RECONCILE_EVERY_MS) wait_ms = RECONCILE_EVERY_MS;
        if (wait_ms > 0)
            keeper->wake.wait_for(hold, std::chrono::milliseconds(wait_ms),
                                  [keeper] { return keeper->stopping; });
        if (keeper->stopping) return;
        hold.unlock();
        if (store_unsettled(db) > 0) {
            store_deadline_set(RECONCILE_STORE_MS);
            store_reconcile(db);
            store_unreachable_clear();
        }
        if (monotonic_ms() - swept_ms >= HOUSEKEEPING_EVERY_MS) {
            swept_ms = monotonic_ms();
            store_deadline_set(HOUSEKEEPING_STORE_MS);
            if (!store_housekeeping(db)) log_at(log_level::warning, "housekeeping did not finish");
            store_unreachable_clear();
        }
        hold.lock();
    }
}

void start_housekeeping(service *svc) {
    svc->keeper = new housekeeper;
    svc->keeper->thread = std::thread(housekeeping_loop, svc->keeper, svc->db);
}

void stop_housekeeping(service *svc) {
    housekeeper *keeper = svc->keeper;
    if (!keeper) return;
    svc->keeper = nullptr;
    {
        std::lock_guard<std::mutex> hold(keeper->lock);
        keeper->stopping = true;
    }
    keeper->wake.notify_all();
    keeper->thread.join();
    delete keeper;
}

struct member_batch {
    const service_options *options;
    store *db;
    std::atomic<size_t> next{0};
    std::atomic<bool> failed{false};
    std::string failed_id;  // written once, by the thread that set failed
};

// Adds members from the batch until none is left; hashing is slow, so two of these run.
void add_members_worker(member_batch *batch) {
    const std::vector<std::string> &members = batch->options->members;
    for (size_t i = batch->next++; i < members.size() && !batch->failed; i = batch->next++) {
        size_t colon = members[i].find(':');
        std::string id = members[i].substr(0, colon);
        std::string password = colon == std::string::npos ? "" : members[i].substr(colon + 1);
        if (colon == std::string::npos || password.empty() ||
            !store_put_member(batch->db, id.c_str(), password.c_str())) {
            if (!batch->failed.exchange(true)) batch->failed_id = id;
        }
    }
}

bool add_members(const service_options *options, store *db, char *err, size_t err_cap) {
    member_batch batch;
    batch.options = options;
    batch.db = db;
    std::thread helper;
    if (options->members.size() > 1) helper = std::thread(add_members_worker, &batch);
    add_members_worker(&batch);
    if (helper.joinable()) helper.join();
    if (batch.failed)
        std::snprintf(err, err_cap, "cannot add member \"%s\"", batch.failed_id.c_str());
    return !batch.failed;
}

// The portal's templates, parsed now rather than by the first member's page; a build that
// embedded a broken one does not start.
bool portal_pages_ready(char *err, size_t err_cap) {
    std::string fault;
    if (pages_valid(&fault)) return true;
    std::snprintf(err, err_cap, "portal page %s", fault.c_str());
    return false;
}

}  // namespace

service *service_start(const service_options &options, char *err, size_t err_cap) {
    service *svc = new service;
    service_options members = options;
    // Ports bound first: a second copy that cannot bind leaves the first one's database alone.
    // They listen only once the store is open and the members are in (server_run). Members
    // whose password in the file is unchanged cost no hash and keep their sign-ins.
    svc->net = server_listen(options, err, err_cap);
    bool ready =
        svc->net && portal_pages_ready(err, err_cap) && read_members_file(&members, err, err_cap);
    if (ready) svc->db = store_open(options.db_path.c_str(), options.db_pool, err, err_cap);
    if (svc->db) store_set_limits(svc->db, options.limits);
    ready = ready && svc->db && add_members(&members, svc->db, err, err_cap);
    if (!ready) {
        service_stop(svc);
        return nullptr;
    }
    server_run(svc->net, svc->db);
    start_housekeeping(svc);
    return svc;
}

void service_stop(service *svc) {
    if (!svc) return;
    stop_housekeeping(svc);
    server_stop(svc->net);
    store_close(svc->db);
    delete svc;
}
