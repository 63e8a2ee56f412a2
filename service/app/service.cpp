// Start and stop of the whole service: the ports bound first, then the members file, the store
// and the members, then the connection layer set running.
#include "app/service.h"

#include <atomic>
#include <cstdio>
#include <thread>

#include "base/credentials.h"

namespace {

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

}  // namespace

service *service_start(const service_options &options, char *err, size_t err_cap) {
    // The hashing pool has this many threads; the hash slots of the process are as many.
    credentials_set_parallel(options.signin_threads);
    service *svc = new service;
    svc->options = options;
    service_options members = options;
    // Ports first: a second copy that cannot bind leaves the first one's database alone.
    bool ready = server_listen(svc, err, err_cap) && read_members_file(&members, err, err_cap);
    if (ready) svc->db = store_open(options.db_path.c_str(), options.db_pool, err, err_cap);
    if (svc->db) store_set_limits(svc->db, options.limits);
    ready = ready && svc->db && add_members(&members, svc->db, err, err_cap);
    if (!ready) {
        service_stop(svc);
        return nullptr;
    }
    server_run(svc);
    return svc;
}

void service_stop(service *svc) {
    if (!svc) return;
    store *db = svc->db;
    server_stop(svc);
    store_close(db);
}
