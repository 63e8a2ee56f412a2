// The Prometheus text exposition of the service's figures.
#include "base/metrics.h"

#include <cstdarg>
#include <cstdio>

namespace {

// From a quarter of a millisecond: most routes answer well under one.
const double BUCKET_SECONDS[LATENCY_BUCKETS] = {0.00025, 0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025,
                                                0.05,    0.1,    0.25,  0.5,    1.0,   2.5,  5.0};
// Indexed by the value of refusal, so the order must be that of the enum. metrics_text() reads a
// name for each value below count, so a value added there needs its name here.
const char *const REFUSAL_NAMES[] = {
    "port_budget",    "address_cap",      "request_deadline", "session_deadline", "signin_queue",
    "signin_gave_up", "signin_throttled", "mailbox_quota",    "send_rate",        "signin_budget",
};
// Same order as the connections, evictions and queued arrays of service_metrics, which are read
// with the same index.
const char *const PORT_NAMES[] = {"http", "pop3", "smtp", "modem", "lmtp", "admin"};

void add_line(std::string *out, const char *format, ...) __attribute__((format(printf, 2, 3)));
// Text over 255 characters is cut and loses its final newline, which would run it into the next
// line. Keep each call's text below that; longer help can be appended to out directly.
void add_line(std::string *out, const char *format, ...) {
    char line[256];
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(line, sizeof line, format, args);
    va_end(args);
    if (n > 0) out->append(line, static_cast<size_t>(n) < sizeof line ? n : sizeof line - 1);
}

// The member ports come first in PORT_NAMES; the admin port last.
const int MEMBER_PORTS = 5;
const int PORT_COUNT_ALL = 6;

// One figure kept per port: its help and type, then a sample for each of the first ports.
template <typename Figures>
void add_by_port(std::string *out, const char *name, const char *help, const char *type, int ports,
                 const Figures &figures) {
    *out += std::string("# HELP ") + name + " " + help + "\n# TYPE " + name + " " + type + "\n";
    // With MEMBER_PORTS the loop stops before admin; with PORT_COUNT_ALL it takes that in too.
    for (int i = 0; i < ports; ++i)
        add_line(out, "%s{port=\"%s\"} %lld\n", name, PORT_NAMES[i],
                 static_cast<long long>(figures[i].load()));
}

}  // namespace

// Counts a request under its route and status, and files its latency under the route alone. A new
// route adds entries that nothing here removes, and its text goes into the labels unescaped, so
// routes need to be a limited set of plain names.
void metrics_request(service_metrics *m, const char *route, int status, long long elapsed_us) {
    const std::string_view label(route);
    std::lock_guard<std::mutex> hold(m->lock);
    // Looking up by string_view works because the map's comparator is transparent; a std::string
    // is made only when the pair is first seen.
    auto count = m->requests.find(std::pair<std::string_view, int>(label, status));
    if (count == m->requests.end())
        count = m->requests.emplace(std::pair<std::string, int>(label, status), 0).first;
    ++count->second;
    auto histogram = m->latency.find(label);
    if (histogram == m->latency.end())
        histogram = m->latency.emplace(std::string(label), latency_histogram()).first;
    latency_histogram &h = histogram->second;
    double seconds = static_cast<double>(elapsed_us) / 1e6;
    // Finds the first bound not below the time: 700 us is 0.0007 s, passes 0.00025 and 0.0005 and
    // stops at index 2 (0.001). A time equal to a bound stays in that bucket, as le means; over 5
    // s the index reaches 14, the extra slot.
    int bucket = 0;
    while (bucket < LATENCY_BUCKETS && seconds > BUCKET_SECONDS[bucket]) ++bucket;
    ++h.counts[bucket];
    ++h.total;
    h.sum_seconds += seconds;
}

void metrics_refusal(service_metrics *m, refusal why) {
    // The counters are atomic, so this takes no lock. why must be a real reason, not count, which
    // is one past the array.
    ++m->refusals[static_cast<int>(why)];
}

std::string metrics_text(service_metrics *m, long long active_lines, bool database_up) {
    std::string out;
    out +=
        "# HELP bvservice_requests_total HTTP requests this instance answered, by route and "
        "status.\n"
        "# TYPE bvservice_requests_total counter\n";
    // Held until the return, so both maps stay still while they are walked, and metrics_request()
    // waits meanwhile. The atomic figures are read one by one and may be a moment apart.
    std::lock_guard<std::mutex> hold(m->lock);
    for (const auto &[key, count] : m->requests)
        add_line(&out, "bvservice_requests_total{route=\"%s\",status=\"%d\"} %llu\n",
                 key.first.c_str(), key.second, count);
    out +=
        "# HELP bvservice_request_seconds Time from accepting a request to its reply, on this "
        "instance.\n"
        "# TYPE bvservice_request_seconds histogram\n";
    for (const auto &[route, h] : m->latency) {
        // Stored counts are per bucket, but the format wants cumulative ones: 3 and 2 in the first
        // two buckets print as 3 and 5.
        unsigned long long running = 0;
        for (int i = 0; i < LATENCY_BUCKETS; ++i) {
            running += h.counts[i];
            add_line(&out, "bvservice_request_seconds_bucket{route=\"%s\",le=\"%g\"} %llu\n",
                     route.c_str(), BUCKET_SECONDS[i], running);
        }
        // total includes the times over 5 s, which the loop leaves out, so this sample equals the
        // _count one below, as the format requires.
        add_line(&out, "bvservice_request_seconds_bucket{route=\"%s\",le=\"+Inf\"} %llu\n",
                 route.c_str(), h.total);
        add_line(&out, "bvservice_request_seconds_sum{route=\"%s\"} %.6f\n", route.c_str(),
                 h.sum_seconds);
        add_line(&out, "bvservice_request_seconds_count{route=\"%s\"} %llu\n", route.c_str(),
                 h.total);
    }
    add_line(&out,
             "# HELP bvservice_signins_total Sign-ins tried on this instance.\n"
             "# TYPE bvservice_signins_total counter\nbvservice_signins_total %llu\n",
             m->signins.load());
    add_line(&out,
             "# HELP bvservice_signin_failures_total Sign-ins this instance refused for a wrong ID "
             "or password.\n"
             "# TYPE bvservice_signin_failures_total counter\n"
             "bvservice_signin_failures_total %llu\n",
             m->signin_failures.load());
    out +=
        "# HELP bvservice_refusals_total Connections and requests this instance turned away, by "
        "limit.\n"
        "# TYPE bvservice_refusals_total counter\n";
    for (int i = 0; i < static_cast<int>(refusal::count); ++i)
        add_line(&out, "bvservice_refusals_total{limit=\"%s\"} %llu\n", REFUSAL_NAMES[i],
                 m->refusals[i].load());
    add_by_port(&out, "bvservice_connections", "Connections open now on this instance, by port.",
                "gauge", PORT_COUNT_ALL, m->connections);
    add_by_port(&out, "bvservice_evictions_total",
                "Waiting connections this instance ended on a full port to seat a client from an "
                "address holding fewer of its seats, by port.",
                "counter", MEMBER_PORTS, m->evictions);
    add_by_port(&out, "bvservice_queued_connections",
                "Connections open now on this instance that wait for a seat on a full port, by "
                "port.",
                "gauge", MEMBER_PORTS, m->queued);
    // Written in both cases: a database that is away shows here as 0, while the sessions figure is
    // left out.
    add_line(&out,
             "# HELP bvservice_database_up Whether the database answered this instance's scrape.\n"
             "# TYPE bvservice_database_up gauge\nbvservice_database_up %d\n",
             database_up ? 1 : 0);
    // Unknown while the database is away: no sample rather than a false zero.
    if (database_up)
        add_line(&out,
                 "# HELP bvservice_active_sessions Dial-up lines open now in the whole cluster"
                 " (every instance reports the same figure: take the max, never the sum).\n"
                 "# TYPE bvservice_active_sessions gauge\n"
                 "bvservice_active_sessions{scope=\"cluster\"} %lld\n",
                 active_lines);
    return out;
}
