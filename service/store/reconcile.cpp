// The reconciler: learns the outcome of transactions answered "try later" whose COMMIT's outcome
// was unknown, and undoes what took after all.
#include <cstdio>

#include "base/credentials.h"
#include "base/log.h"
#include "store/handle.h"

namespace {

// A mark is pruned by housekeeping after an hour (MARK_KEPT_MS); one still unsettled at half
// that is given up, so its tombstone cannot be written once the mark is gone.
const long long UNSETTLED_KEPT_MS = 30LL * 60 * 1000;

}  // namespace

size_t store_unsettled(store *db) {
    return sql_unsettled_count(db->sql);
}

size_t store_reconcile(store *db) {
    std::vector<unsettled> work = sql_unsettled_take(db->sql);
    if (work.empty()) return 0;
    std::vector<unsettled> left;
    for (size_t i = 0; i < work.size(); ++i) {
        const unsettled &u = work[i];
        if (monotonic_ms() - u.since_ms > UNSETTLED_KEPT_MS) {
            log_at(log_level::warning, "the outcome of a %s could not be learned in time; given up",
                   u.kind.empty() ? "request" : u.kind.c_str());
            continue;
        }
        if (u.kind == WORK_ACK) {
            // Known to have taken: only its copy is still to be marked as told.
            if (!store_ack_message(db, u.mark, u.detail)) {
                left.insert(left.end(), work.begin() + static_cast<long>(i), work.end());
                break;
            }
            continue;
        }
        commit_outcome outcome = sql_settle(db->sql, u.mark);
        bool settled = outcome != commit_outcome::unknown;
        if (outcome == commit_outcome::committed && u.kind == WORK_DIAL)
            settled = store_undo_dial(db, u.detail, u.mark);
        if (outcome == commit_outcome::committed && u.kind == WORK_BEAT)
            settled = store_undo_beat(db, u.detail);
        if (!settled) {
            // No primary yet: this one and the rest wait for the next round.
            left.insert(left.end(), work.begin() + static_cast<long>(i), work.end());
            break;
        }
        const bool took = outcome == commit_outcome::committed;
        if ((u.kind == WORK_DIAL || u.kind == WORK_BEAT) && took)
            log_at(log_level::notice, "a %s of %s answered 503 took after all: undone",
                   u.kind.c_str(), u.detail.c_str());
        else
            log_at(log_level::notice, "a %s answered 503 %s",
                   u.kind.empty() ? "request" : u.kind.c_str(),
                   took ? "took after all" : "did not take");
    }
    const size_t count = left.size();
    sql_unsettled_return(db->sql, std::move(left));
    return count;
}

store_server store_server_now(store *db) {
    sql_server_info info = sql_server_now(db->sql);
    store_server out;
    out.server = info.server;
    out.primary = info.primary;
    return out;
}
