// Figures of the running service for a Prometheus scrape: requests, sign-ins, refusals, latency.
#ifndef BVS_METRICS_H
#define BVS_METRICS_H

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

const int LATENCY_BUCKETS = 14;

struct latency_histogram {
    unsigned long long counts[LATENCY_BUCKETS + 1] = {};  // the last one is +Inf
    unsigned long long total = 0;
    double sum_seconds = 0;
};

// Why a connection or a request was turned away.
enum class refusal {
    port_budget,
    address_cap,
    request_deadline,
    session_deadline,
    signin_queue,
    signin_gave_up,
    signin_throttled,
    mailbox_quota,
    send_rate,
    signin_budget,  // a client address's budget of password hashes was spent
    count
};

// (route, status) in the order of their texts, then statuses; a route's label is looked up
// without copying it.
struct route_status_less {
    using is_transparent = void;
    template <typename A, typename B>
    bool operator()(const A &a, const B &b) const {
        int order = std::string_view(a.first).compare(b.first);
        return order < 0 || (order == 0 && a.second < b.second);
    }
};

struct service_metrics {
    std::mutex lock;
    std::map<std::pair<std::string, int>, unsigned long long, route_status_less>
        requests;                                                   // (route, status)
    std::map<std::string, latency_histogram, std::less<>> latency;  // by route
    std::atomic<unsigned long long> signins{0};
    std::atomic<unsigned long long> signin_failures{0};
    std::atomic<unsigned long long> refusals[static_cast<int>(refusal::count)] = {};
    std::atomic<int> connections[6] = {};  // by port: http, pop3, smtp, modem, lmtp, admin
    // A full port's way for a client of a lighter address: waiting connections it ended, and
    // connections that wait for a seat now (among the connections above).
    std::atomic<unsigned long long> evictions[6] = {};
    std::atomic<int> queued[6] = {};
};

void metrics_request(service_metrics *m, const char *route, int status, long long elapsed_us);
void metrics_refusal(service_metrics *m, refusal why);
// The text exposition; active_lines is the count of open dial-up lines in the whole cluster
// (every instance reads the same figure from the shared database), unknown unless database_up.
std::string metrics_text(service_metrics *m, long long active_lines, bool database_up);

#endif
