// The scale benchmark's driver: starts the rig (PostgreSQL, PgBouncer, HAProxy from the shipped
// examples) and measures through HAProxy, with one instance and then two, a storm of members all
// signing in at once and the online members' mixed load; prints one table row per run.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bv_deploy.h"
#include "contract.h"
#include "scale_rig.h"
#include "svc_client.h"

namespace {

// Measures sign-in storms and steady member traffic against a running rig, and reports latency,
// failures and server CPU time. main starts the rig and the first instance, then for each
// requested instance count brings the second one in or out, waits until HAProxy reports the
// change, and runs the storms followed by the load. A storm refills the token list, and the load
// reuses what the last storm left there. CPU figures are differences between two /proc readings
// taken around a run. Once the rig is up, a failure sets the exit status to 1 but the tables are
// still printed.
const int CLIENT_GIVES_UP_MS = 6000;  // the dialer's own time-out for one request

void sleep_ms(long long ms) {
    // Zero and negative waits return at once, which is what lets a late load worker send without
    // delay.
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// Member i dials in from an address of its own, as members behind their own modems do.
std::string member_address(int i) {
    return "127.0." + std::to_string(3 + i / 250) + "." + std::to_string(1 + i % 250);
}

std::string member_name(int i) {
    std::string name = std::to_string(i);
    name.insert(name.begin(), 's');  // not "s" + ...: GCC 12 at -O3 warns of a false overlap
    return name;
}

double percentile(std::vector<long long> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    // The index is rounded down: with ten values, p = 0.99 gives 8.91 and so the ninth smallest. p
    // = 1.0 gives the maximum.
    return static_cast<double>(values[static_cast<size_t>(p * (values.size() - 1))]);
}

// ---- CPU time from /proc: user and system seconds of a process (and of its reaped children)

double cpu_seconds(int pid, bool with_children) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The command name may itself contain spaces and parentheses, so the fields are counted from
    // the last ')'.
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return 0;
    std::istringstream fields(text.substr(paren + 2));
    std::vector<std::string> f;
    std::string word;
    while (fields >> word) f.push_back(word);
    // After "pid (comm) ": state is f[0], so utime (field 14) is f[11].
    if (f.size() < 15) return 0;
    double ticks = std::atof(f[11].c_str()) + std::atof(f[12].c_str());
    // These two fields cover only children that have ended and been waited for; living children
    // have to be added separately.
    if (with_children) ticks += std::atof(f[13].c_str()) + std::atof(f[14].c_str());
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int parent_of(int pid) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    size_t paren = text.rfind(')');
    if (paren == std::string::npos) return -1;
    std::istringstream fields(text.substr(paren + 2));
    std::string state;
    int ppid = -1;
    // The parent's id is the second field after the command name. ppid stays -1 when the process
    // has gone by the time its file is read.
    fields >> state >> ppid;
    return ppid;
}

// PostgreSQL: the postmaster, what it has reaped, and its living backends.
double postgres_seconds(const scale_rig &rig) {
    std::ifstream pidfile(rig.pg.dir + "/data/postmaster.pid");
    int master = 0;
    // The first line of postmaster.pid is the server's process id. If it cannot be read, master
    // stays 0 and PostgreSQL counts as 0 seconds.
    pidfile >> master;
    if (master <= 0) return 0;
    // When a backend ends between two readings, its time moves from the living sum to the reaped
    // one, so the difference between the readings still includes it.
    double total = cpu_seconds(master, true);
    DIR *proc = opendir("/proc");
    while (dirent *e = proc ? readdir(proc) : nullptr) {
        // Names that are not numbers, such as "self", become 0 and are skipped.
        int pid = std::atoi(e->d_name);
        if (pid > 0 && parent_of(pid) == master) total += cpu_seconds(pid, false);
    }
    if (proc) closedir(proc);
    return total;
}

struct cpu_use {
    double service = 0, haproxy = 0, pgbouncer = 0, postgres = 0;
};

cpu_use cpu_now(const scale_rig &rig) {
    cpu_use u;
    for (const rig_process &p : rig.instance)
        if (p.pid > 0) u.service += cpu_seconds(p.pid, false);
    u.haproxy = cpu_seconds(rig.haproxy.pid, false);
    u.pgbouncer = rig.pgbouncer[0].pid > 0 ? cpu_seconds(rig.pgbouncer[0].pid, false) : 0;
    u.postgres = postgres_seconds(rig);
    return u;
}

// The same processes should be running at both readings: an instance stopped in between would take
// its earlier seconds out of the sum and make the difference too small.
cpu_use cpu_since(const scale_rig &rig, const cpu_use &before) {
    cpu_use now = cpu_now(rig);
    return {now.service - before.service, now.haproxy - before.haproxy,
            now.pgbouncer - before.pgbouncer, now.postgres - before.postgres};
}

// ---- one sign-in as the dialer makes it: a fresh connection, given up after 6 s

struct attempt {
    // Holds the status of the reply, or -1 for a 200 whose body has no token.
    int status = 0;
    long long took_ms = 0;
    std::string token;
};

attempt sign_in_once(int i) {
    attempt a;
    const std::string name = member_name(i);
    long long t0 = now_ms();
    raw_reply r =
        http_call_from(member_address(i).c_str(), RIG_PUBLIC, BV_HTTP_PORT, "POST", BV_PATH_LOGIN,
                       "", format_body(BV_BODY_LOGIN_FMT, name, "pw-" + name), CLIENT_GIVES_UP_MS);
    // The time is taken before the token is parsed, so it covers the connection and the exchange
    // only.
    a.took_ms = now_ms() - t0;
    a.status = r.status;
    if (a.status == 200 && !flat_string(r.body, "token", &a.token)) a.status = -1;
    return a;
}

// ---- storm: count members sign in at the same moment; "busy" is tried again after a pause

struct storm_result {
    // back counts the members that got a token before their time ran out; the times to come back
    // below describe only those.
    int members = 0, back = 0;
    long long all_back_ms = 0;
    long long attempts = 0, busy = 0, gave_up = 0, other = 0;
    long long max_attempt_ms = 0;
    double p50_back_ms = 0, p99_back_ms = 0;
    cpu_use cpu;
};

storm_result storm(const scale_rig &rig, int count, int pause_ms, int limit_s,
                   std::vector<std::string> *tokens) {
    storm_result out;
    // The slots are all made before the threads start. A thread writes only to its own member's
    // slot, so tokens needs no lock, while the shared back_at does.
    tokens->assign(static_cast<size_t>(count), "");
    out.members = count;
    std::atomic<int> ready{0};
    std::atomic<bool> go{false};
    std::atomic<long long> attempts{0}, busy{0}, gave_up{0}, other{0}, worst{0};
    std::mutex lock;
    std::vector<long long> back_at;
    std::vector<std::thread> threads;
    // A plain variable is enough: it is written before go is set, and the threads read it only
    // after they have seen go change.
    long long start = 0;
    for (int i = 0; i < count; ++i)
        threads.emplace_back([&, i] {
            ++ready;
            go.wait(false);
            // The deadline is checked before an attempt, not during it, so the last attempt can
            // run past the limit by its own time-out.
            long long deadline = start + limit_s * 1000LL;
            // Spread over the pause, so retries do not come back in lockstep.
            unsigned jitter = static_cast<unsigned>(i) * 2654435761u;
            while (now_ms() < deadline) {
                attempt a = sign_in_once(i);
                ++attempts;
                long long seen = worst.load();
                // Raises the shared maximum without a lock. A failed exchange reloads seen, and
                // the loop ends once the stored value is at least as large as this one.
                while (a.took_ms > seen && !worst.compare_exchange_weak(seen, a.took_ms)) {}
                if (a.status == 200) {
                    (*tokens)[static_cast<size_t>(i)] = a.token;
                    std::lock_guard<std::mutex> hold(lock);
                    back_at.push_back(now_ms() - start);
                    return;
                }
                // 503 is tested first, so a busy answer counts as busy however late it comes. A
                // 200 without a token arrives here as -1 and, unless it was also too slow, lands
                // in other.
                if (a.status == 503)
                    ++busy;
                else if (a.status == 0 || a.took_ms >= CLIENT_GIVES_UP_MS)
                    ++gave_up;
                else if (other++ == 0)
                    std::fprintf(stderr, "storm: a sign-in answered %d\n", a.status);
                // The wait is the pause plus up to half of it. For member 0 the first value is
                // 12345, so a pause of 1000 ms becomes 1000 + 12345 % 501 = 1321 ms.
                jitter = jitter * 1103515245u + 12345u;
                sleep_ms(pause_ms + static_cast<long long>(jitter % (pause_ms / 2 + 1)));
            }
        });
    while (ready < count) std::this_thread::yield();
    // Read while every member is waiting at the gate, so the difference covers the storm alone.
    // start is set after it, which keeps the /proc scan out of the members' times.
    cpu_use before = cpu_now(rig);
    start = now_ms();
    go = true;
    go.notify_all();
    for (std::thread &t : threads) t.join();
    out.cpu = cpu_since(rig, before);
    out.back = static_cast<int>(back_at.size());
    // This is the moment the last returning member got in, or 0 when none did. It is not the
    // length of the whole run, which may go on for members that fail.
    out.all_back_ms = back_at.empty() ? 0 : *std::max_element(back_at.begin(), back_at.end());
    out.p50_back_ms = percentile(back_at, 0.5);
    out.p99_back_ms = percentile(back_at, 0.99);
    out.attempts = attempts;
    out.busy = busy;
    out.gave_up = gave_up;
    out.other = other;
    out.max_attempt_ms = worst;
    return out;
}

// ---- the online members' load: a heartbeat and a mail poll each period, a connection each

struct load_result {
    int members = 0;
    long long requests = 0, errors = 0;
    double seconds = 0, p50 = 0, p99 = 0, max = 0;
    cpu_use cpu;
};

// Members the last storm signed in keep their tokens; the others sign in first.
load_result member_load(const scale_rig &rig, int count, int rate, int seconds, int pause_ms,
                        std::vector<std::string> tokens) {
    load_result out;
    out.members = count;
    // After a storm of 400, a load of 200 keeps the first 200 tokens. After a storm of 200, a load
    // of 300 gains 100 empty ones, which the loop below fills.
    tokens.resize(static_cast<size_t>(count));
    std::vector<std::string> sessions(tokens.size());
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            // The eight threads draw indexes from one counter, so each member is handled by
            // exactly one thread and its token and session need no lock.
            for (int i = next++; i < count; i = next++) {
                // Stops at the first token or after 60 tries. A member still without one goes on
                // to dial with an empty token.
                for (int tries = 0; tries < 60 && tokens[i].empty(); ++tries) {
                    if (tries) sleep_ms(pause_ms);
                    tokens[i] = sign_in_once(i).token;
                }
                raw_reply dial = http_call_from(
                    member_address(i).c_str(), RIG_PUBLIC, BV_HTTP_PORT, "POST", BV_PATH_DIAL,
                    tokens[i], format_body(BV_BODY_DIAL_FMT, "555-0142", "Scale 56K"), 10000);
                // A dial counts as failed when its reply has no session_id, whatever the status.
                // Only the first is printed, to keep a broken run readable.
                if (!flat_string(dial.body, "session_id", &sessions[i]) && failed++ == 0)
                    std::fprintf(stderr, "load: first failed dial: %s\n", dial.raw.c_str());
            }
        });
    for (std::thread &t : threads) t.join();
    threads.clear();
    // Two requests per member per period make the rate; a worker behind its schedule sends at
    // once, so an offered rate above what is served measures what is served.
    double period_ms = 2000.0 * count / rate;
    // With 200 members at 600 requests a second the period is about 667 ms. Worker 0 of 48 then
    // serves members 0, 48, 96, 144 and 192, due 0, 160, 320, 480 and 640 ms into each round.
    const int workers = std::min(48, count);
    std::mutex lock;
    std::vector<long long> latencies;
    // The count starts from the failed dials, so a member without a session shows up in the result
    // even before any load is sent.
    std::atomic<long long> errors{failed.load()}, requests{0};
    cpu_use before = cpu_now(rig);
    // The 200 ms give the workers time to start before the first request is due.
    long long start = now_ms() + 200, end = start + seconds * 1000LL;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            std::vector<long long> mine;
            for (long long round = 0;; ++round) {
                for (int i = w; i < count; i += workers) {
                    long long due =
                        start + static_cast<long long>(round * period_ms + i * period_ms / count);
                    // Due times rise within a worker, so the first one at or after the end means
                    // that nothing is left for it. The goto leaves both loops and still reaches
                    // the merge of its latencies.
                    if (due >= end || now_ms() >= end) goto done;
                    sleep_ms(due - now_ms());
                    std::string from = member_address(i);
                    long long a = now_ms();
                    raw_reply beat = http_call_from(from.c_str(), RIG_PUBLIC, BV_HTTP_PORT, "POST",
                                                    BV_PATH_HEARTBEAT, tokens[i],
                                                    heartbeat_body(sessions[i], 8192, 1024), 10000);
                    long long b = now_ms();
                    raw_reply poll = http_call_from(from.c_str(), RIG_PUBLIC, BV_HTTP_PORT, "GET",
                                                    BV_PATH_MAIL_LIST, tokens[i], "", 10000);
                    long long c = now_ms();
                    // The heartbeat and the poll are recorded as two separate latencies. Waiting
                    // for the due time is not included, so a worker's delay shows in the served
                    // rate and not here.
                    mine.push_back(b - a);
                    mine.push_back(c - b);
                    requests += 2;
                    for (const raw_reply *r : {&beat, &poll})
                        if (r->status != 200 && errors++ == 0)
                            std::fprintf(stderr, "load: first failed request: %s\n",
                                         r->raw.c_str());
                }
            }
        done:
            std::lock_guard<std::mutex> hold(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    for (std::thread &t : threads) t.join();
    // Measured up to the last reply and not to the planned end, so requests that finish late do
    // not inflate the served rate.
    out.seconds = (now_ms() - start) / 1000.0;
    out.cpu = cpu_since(rig, before);
    out.requests = requests;
    out.errors = errors;
    out.p50 = percentile(latencies, 0.5);
    out.p99 = percentile(latencies, 0.99);
    out.max = percentile(latencies, 1.0);
    return out;
}

// "200,400" as numbers.
std::vector<int> numbers(const std::string &list) {
    std::vector<int> out;
    std::istringstream parts(list);
    std::string part;
    // Parts that are not positive numbers are dropped: "200,x,400" gives 200 and 400, and an empty
    // list gives no runs.
    while (std::getline(parts, part, ','))
        if (std::atoi(part.c_str()) > 0) out.push_back(std::atoi(part.c_str()));
    return out;
}

void print_cpu(const char *what, const cpu_use &c, double per, const char *unit) {
    // 12 seconds of service time over 400 sign-ins print as 30.0 ms each. With nothing served, per
    // is 0 and the figure is 0.0 instead of a division by zero.
    std::printf(
        "   cpu (%s): bvservice %.1f s (%.1f ms per %s), haproxy %.1f s, pgbouncer %.1f s, "
        "postgres %.1f s\n",
        what, c.service, per > 0 ? c.service * 1000.0 / per : 0.0, unit, c.haproxy, c.pgbouncer,
        c.postgres);
}

}  // namespace

int main(int argc, char **argv) {
    auto arg = [&](const char *name, const char *fallback) -> std::string {
        // The first match wins. A name in last place has no value after it, so the fallback is
        // used.
        for (int i = 1; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
        return fallback;
    };
    if (argc > 1 && std::strcmp(argv[1], "--help") == 0) {
        std::printf(
            "usage: bvservice_scale_bench [--storms 200,400] [--load-members 200] [--rate 600]\n"
            "       [--seconds 20] [--pause-ms 1000] [--signin-threads 2] [--db-pool 4]\n"
            "       [--instances 1,2]\n"
            "Runs in a private network namespace (it binds 127.0.0.120-125 and 127.0.3.x).\n");
        return 0;
    }
    const std::vector<int> storms = numbers(arg("--storms", "200,400"));
    const std::vector<int> instance_counts = numbers(arg("--instances", "1,2"));
    const int load_members = std::atoi(arg("--load-members", "200").c_str());
    const int rate = std::atoi(arg("--rate", "600").c_str());
    const int seconds = std::atoi(arg("--seconds", "20").c_str());
    // At least 1, so that a member who is refused pauses before trying again.
    const int pause_ms = std::max(1, std::atoi(arg("--pause-ms", "1000").c_str()));
    const std::string threads = arg("--signin-threads", "2");
    const std::string db_pool = arg("--db-pool", "4");
    // The accounts must cover the largest storm as well as the load, since both take members from
    // index 0 upwards.
    int member_count = load_members;
    for (int n : storms) member_count = std::max(member_count, n);
    if (member_count > 250 * 250) {
        std::fprintf(stderr, "at most 62500 members\n");
        return 2;
    }

    scale_rig rig;
    std::vector<std::string> members;
    // The password is "pw-" and the name, as in "s7:pw-s7". sign_in_once builds the same pair, so
    // the two have to change together.
    for (int i = 0; i < member_count; ++i)
        members.push_back(member_name(i) + ":pw-" + member_name(i));
    // Members dial from many addresses, each with one connection at a time; the sign-in pool,
    // not an address cap, is what a storm meets.
    for (std::vector<std::string> &o : rig.instance_options)
        o = {"--signin-threads", threads, "--db-pool", db_pool, "--quiet"};
    std::string err;
    long long t0 = now_ms();
    // Each step runs only if the one before it succeeded. Waiting for UP matters because the
    // measurements go through HAProxy, which has to know the instance before the first storm.
    if (!rig_start(&rig, members, &err) || !rig_start_instance(&rig, 0, true, &err) ||
        !rig_wait_status(rig, "bv_http", "bv1", "UP", 20000)) {
        std::fprintf(stderr, "the rig did not start: %s\n", err.c_str());
        rig_stop(&rig);
        return 1;
    }
    std::printf("rig up in %.1f s (%d members hashed at the first instance's start)\n",
                (now_ms() - t0) / 1000.0, member_count);
    std::fflush(stdout);

    std::vector<std::string> storm_rows, load_rows;
    int status = 0;
    std::vector<std::string> tokens;
    for (int k : instance_counts) {
        // Only a count of 2 starts the second instance; any other value measures with the first
        // alone.
        if (k == 2) {
            if (!rig_start_instance(&rig, 1, false, &err) ||
                !rig_wait_status(rig, "bv_http", "bv2", "UP", 20000)) {
                std::fprintf(stderr, "the second instance did not start: %s\n", err.c_str());
                status = 1;
                break;
            }
        } else {
            rig_kill(&rig.instance[1], SIGTERM);
            // Until HAProxy reports the instance as DOWN, it could still send requests there and
            // spoil a run meant for one instance.
            if (!rig_wait_status(rig, "bv_http", "bv2", "DOWN", 15000)) {
                std::fprintf(stderr, "HAProxy did not see the second instance out\n");
                status = 1;
                break;
            }
        }
        for (int n : storms) {
            // The storm replaces all the tokens, so after this loop they belong to the last size
            // in the list, not the largest.
            storm_result s = storm(rig, n, pause_ms, 240, &tokens);
            double took = s.all_back_ms / 1000.0;
            std::printf(
                "storm: %d instance(s), %d members at once: %d back in %.1f s (%.1f sign-ins/s), "
                "%lld attempts, %lld busy, %lld gave up, %lld other, longest attempt %lld ms, "
                "back p50 %.1f s p99 %.1f s\n",
                k, n, s.back, took, took > 0 ? s.back / took : 0.0, s.attempts, s.busy, s.gave_up,
                s.other, s.max_attempt_ms, s.p50_back_ms / 1000.0, s.p99_back_ms / 1000.0);
            print_cpu("storm", s.cpu, s.back, "sign-in");
            std::fflush(stdout);
            char row[512];
            std::snprintf(row, sizeof row,
                          "| %d | %d | %.1f s | %.1f | %lld | %lld | %lld ms | %.1f s | %.0f ms |",
                          k, n, took, took > 0 ? s.back / took : 0.0, s.busy, s.gave_up + s.other,
                          s.max_attempt_ms, s.p50_back_ms / 1000.0,
                          s.back ? s.cpu.service * 1000.0 / s.back : 0.0);
            storm_rows.push_back(row);
            // Busy answers alone do not fail the run, provided that all members get in. One
            // attempt that reaches the client's time-out does, even if it succeeded in the end.
            if (s.back != n || s.gave_up || s.other || s.max_attempt_ms >= CLIENT_GIVES_UP_MS)
                status = 1;
        }
        // The tokens are passed by value, so sign-ins made inside the load do not reach the list
        // kept here.
        load_result l = member_load(rig, load_members, rate, seconds, pause_ms, tokens);
        double per_s = l.requests / l.seconds;
        std::printf(
            "load: %d instance(s), %d members, offered %d/s: %lld requests in %.1f s (%.0f/s), "
            "%lld errors, p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
            k, l.members, rate, l.requests, l.seconds, per_s, l.errors, l.p50, l.p99, l.max);
        print_cpu("load", l.cpu, static_cast<double>(l.requests), "request");
        std::fflush(stdout);
        char row[512];
        std::snprintf(row, sizeof row,
                      "| %d | %d | %d/s | %.0f/s | %lld | %.0f ms | %.0f ms | %.0f ms | %.2f ms | "
                      "%.2f ms |",
                      k, l.members, rate, per_s, l.errors, l.p50, l.p99, l.max,
                      l.requests ? l.cpu.service * 1000.0 / l.requests : 0.0,
                      l.requests
                          ? (l.cpu.haproxy + l.cpu.pgbouncer + l.cpu.postgres) * 1000.0 / l.requests
                          : 0.0);
        load_rows.push_back(row);
        if (l.errors) status = 1;
    }
    // Reached after a break as well, so the rig is stopped and the rows gathered so far are
    // printed even when an instance did not change state.
    rig_stop(&rig);

    std::printf(
        "\nSign-in storms through HAProxy (each member retries a \"busy\" after %d ms or a "
        "little more):\n\n",
        pause_ms);
    std::printf(
        "| Instances | Members | All back | Sign-ins/s | Busy answers | Failed | Longest attempt | "
        "Half back | bvservice CPU per sign-in |\n|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string &r : storm_rows) std::printf("%s\n", r.c_str());
    std::printf(
        "\nMixed member load through HAProxy (heartbeat and mail poll, a connection "
        "each):\n\n");
    std::printf(
        "| Instances | Members | Offered | Served | Errors | p50 | p99 | max | bvservice CPU per "
        "request | HAProxy+PgBouncer+PostgreSQL CPU per request |\n"
        "|---|---|---|---|---|---|---|---|---|---|\n");
    for (const std::string &r : load_rows) std::printf("%s\n", r.c_str());
    return status;
}
