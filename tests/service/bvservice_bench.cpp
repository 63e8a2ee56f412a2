// Benchmark driver against a running bvservice: an attack with health probes (stalled 64 KiB
// bodies among its kinds), many online
// members at a steady request rate, sign-ins as fast as they are answered, a mail flood ended by
// kill -9, and the check afterwards.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <string>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "bv_deploy.h"
#include "contract.h"
#include "svc_client.h"

namespace {

// The default target until main points it at the text of --listen. That happens before any thread
// starts, so the worker threads read it without a lock.
const char *host = "127.0.0.1";
// Health probes and sign_in come from this address, which address_in is never asked for here (the
// modes use blocks 1 to 8). Limits the service keeps per address therefore do not mix the probes
// with the load.
const char *const PROBE_FROM = "127.0.0.99";

std::string address_in(int block, int i) {
    // The last part runs from 1 to 250 and then wraps: i = 249 gives .250 and i = 250 gives .1
    // again. With 1000 connections in one block, each address carries four.
    return "127.0." + std::to_string(block) + "." + std::to_string(1 + i % 250);
}

// Signs in as a member would: "busy" and "wait" answers are tried again a second later.
std::string sign_in(const std::string &member, const std::string &password,
                    const char *target = nullptr) {
    std::string token;
    raw_reply r;
    // At most 90 tries, with a second's pause after each refusal. Any status other than 503 or 429
    // ends the loop at once. A failure is only printed, and the callers carry on with the token
    // they get.
    for (int attempt = 0; attempt < 90; ++attempt) {
        r = http_call_from(PROBE_FROM, target ? target : host, BV_HTTP_PORT, "POST", BV_PATH_LOGIN,
                           "", login_body(member, password), 30000);
        if (r.status != 503 && r.status != 429) break;
        std::this_thread::sleep_for(std::chrono::seconds(1));
    }
    if (!flat_string(r.body, "token", &token))
        std::fprintf(stderr, "sign-in of %s failed: %s\n", member.c_str(), r.raw.c_str());
    return token;
}

// Sorts the caller's vector in place and takes the value at the rounded-down position p * (n - 1).
// For ten values, 0.5 gives 4.5 and so index 4, 0.99 gives 8.91 and so index 8, and 1.0 gives the
// maximum. An empty vector yields 0.
double percentile(std::vector<long long> *values, double p) {
    if (values->empty()) return 0;
    std::sort(values->begin(), values->end());
    size_t at = static_cast<size_t>(p * static_cast<double>(values->size() - 1));
    return static_cast<double>((*values)[at]);
}

// ---- attack: idlers, silent connections, slowloris and wrong-password sign-ins at once

enum class kind { idler, silent, slowloris, signin, stalled };

// One simulated connection. A negative fd means there is none at the moment, which the loop in
// attack treats like a closed one and connects again. next_ms matters only to the kinds that send
// on a timer, and sent only to slowloris.
struct attacker {
    kind what;
    int index;
    int fd = -1;
    long long next_ms = 0;
    size_t sent = 0;
};

// Sent one byte at a time. It stops inside a header's value, so the filler that follows only makes
// that value longer and the head never reaches its closing blank line.
const std::string SLOW_HEAD = "POST /api/login HTTP/1.0\r\nX-Pad: ";
// A head announcing 64 KiB, then all of the body but its last byte, then nothing.
const std::string STALLED_HEAD =
    "POST /api/mail/send HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: 65536"
    "\r\n\r\n";
const int STALLED_PER_ADDRESS = 64;  // the service's default cap per address

void attacker_connect(attacker *a) {
    // Both tables are indexed by the numeric value of kind, so they must keep the enumerators'
    // order and grow with them. Each kind has an address block of its own, so one kind does not
    // use up another's allowance per address.
    static const int BLOCK[] = {2, 1, 3, 4, 8};
    static const int PORT[] = {BV_POP3_PORT, BV_HTTP_PORT, BV_HTTP_PORT, BV_HTTP_PORT,
                               BV_HTTP_PORT};
    int k = static_cast<int>(a->what);
    int spot = a->what == kind::stalled ? a->index / STALLED_PER_ADDRESS : a->index;
    a->fd = raw_connect_from(address_in(BLOCK[k], spot).c_str(), host, PORT[k], 2000);
    a->sent = 0;
    // The first timed byte or command goes out a second after connecting, and a reconnect starts
    // the schedule afresh.
    a->next_ms = now_ms() + 1000;
    if (a->fd >= 0 && a->what == kind::signin) {
        // Odd indexes try a name the other modes sign in with, even ones a name of their own:
        // index 3 uses bench0, index 4 uses nobody4. The clock in the password varies the guess
        // from one connection to the next.
        std::string body = login_body(a->index % 2 ? "bench0" : "nobody" + std::to_string(a->index),
                                      "wrong-" + std::to_string(now_ms()));
        // One guess per connection. The loop in attack throws the answer away and comes back here
        // for another guess once the connection has ended.
        send_bytes(a->fd, client_request(host, "POST", BV_PATH_LOGIN, "", body));
    }
    if (a->fd >= 0 && a->what == kind::stalled) {
        // One byte short of the 65536 the head announces, so the request stays incomplete however
        // long the connection lasts. The text is static because every stalled connection sends the
        // same one.
        static const std::string body(65535, 'x');
        if (!send_bytes(a->fd, STALLED_HEAD) || !send_bytes(a->fd, body)) {
            close_socket(a->fd);
            // Marks the attacker as unconnected, so the next pass of the loop tries again.
            a->fd = -1;
        }
    }
}

// One thread drives all the attackers while the calling thread measures health probes, so slow
// probes do not slow the attack. The result is 0 only if no probe was late or failed.
int attack(int seconds, int probe_every_ms, int stalled) {
    std::vector<attacker> all;
    auto add = [&](kind what, int count) {
        // Indexes start at 0 again for each kind, which is what the address arithmetic in
        // attacker_connect expects. Without stalled bodies the calls below add up to 2300
        // connections.
        for (int i = 0; i < count; ++i) all.push_back({what, i});
    };
    add(kind::idler, 300);
    add(kind::silent, 1000);
    add(kind::slowloris, 400);
    add(kind::signin, 600);
    add(kind::stalled, stalled);
    // The first round of connections is attempted before probing begins, so the first probe
    // already meets the load.
    for (attacker &a : all) attacker_connect(&a);
    std::atomic<bool> running{true};
    std::atomic<long long> reconnects{0};
    std::thread loop([&] {
        std::vector<pollfd> fds(all.size());
        while (running) {
            // Entry i here belongs to attacker i, so the list must not change size while the loop
            // runs. poll ignores a negative descriptor and reports no events for it.
            for (size_t i = 0; i < all.size(); ++i) fds[i] = {all[i].fd, POLLIN, 0};
            // The 100 ms limit lets timed sends and the stop flag be noticed even when no socket
            // has anything to report.
            poll(fds.data(), fds.size(), 100);
            long long now = now_ms();
            for (size_t i = 0; i < all.size(); ++i) {
                attacker &a = all[i];
                bool ended = a.fd < 0;
                if (!ended && (fds[i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    char sink[4096];
                    // Reads at most one buffer a pass; poll reports the socket again if more is
                    // waiting. Zero bytes means the peer closed, while an error that only says
                    // "nothing now" leaves the connection alive.
                    ssize_t n = recv(a.fd, sink, sizeof sink, MSG_DONTWAIT);
                    ended = n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
                }
                if (!ended && now >= a.next_ms) {
                    // Only idlers and slowloris act on the timer. Silent, sign-in and stalled
                    // connections have already sent whatever they will send.
                    if (a.what == kind::idler) {
                        ended = !send_bytes(a.fd, "NOOP\r\n");
                        a.next_ms = now + 8000;
                    } else if (a.what == kind::slowloris) {
                        // Passes 0 to 32 send the 33 characters of SLOW_HEAD, one a second, and
                        // every later pass sends another "a" into the open header.
                        std::string next = a.sent < SLOW_HEAD.size() ? SLOW_HEAD.substr(a.sent, 1)
                                                                     : std::string("a");
                        ended = !send_bytes(a.fd, next);
                        ++a.sent;
                        a.next_ms = now + 1000;
                    }
                }
                if (ended) {
                    close_socket(a.fd);
                    // Also counts retries after a failed connect, since those arrive here with a
                    // negative descriptor.
                    ++reconnects;
                    if (running) attacker_connect(&a);
                }
            }
        }
    });
    std::vector<long long> probes;
    int late = 0;
    long long end = now_ms() + seconds * 1000LL;
    while (now_ms() < end) {
        long long t0 = now_ms();
        raw_reply r =
            http_call_from(PROBE_FROM, host, BV_HTTP_PORT, "GET", BV_PATH_HEALTH, "", "", 5000);
        long long took = now_ms() - t0;
        probes.push_back(took);
        if (r.status != 200 || took >= 1000) ++late;
        // The pause is measured from the probe's start: with a period of 2000 ms and an answer
        // after 300 ms it sleeps 1700 ms. A probe that outlasts the period is followed by the next
        // at once.
        long long wait = probe_every_ms - (now_ms() - t0);
        if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
    }
    running = false;
    loop.join();
    for (attacker &a : all) close_socket(a.fd);
    std::vector<long long> sorted = probes;
    std::printf(
        "attack: %zu probes, %d late or failed, worst %.0f ms, median %.0f ms, "
        "attacker reconnects %lld\n",
        probes.size(), late, percentile(&sorted, 1.0), percentile(&sorted, 0.5), reconnects.load());
    return late == 0 ? 0 : 1;
}

// ---- members: each online member sends a heartbeat and a mail poll once a period

// "A,B,C" as its parts; empty parts are dropped.
std::vector<std::string> split_targets(const std::string &list) {
    std::vector<std::string> parts;
    size_t from = 0;
    // The bound includes the end of the text, so the last part is handled without a comma after
    // it. "A,,B" gives A and B, and a text without any part gives an empty list, which main
    // refuses.
    while (from <= list.size()) {
        size_t comma = list.find(',', from);
        if (comma == std::string::npos) comma = list.size();
        if (comma > from) parts.push_back(list.substr(from, comma - from));
        from = comma + 1;
    }
    return parts;
}

// With several targets (instances over one member base) a member signs in and dials on one and
// spreads its heartbeats and polls over all, so each instance sees sessions another one made.
int members(int count, int rate, int seconds, const std::vector<std::string> &targets) {
    // Must not be zero, because every choice of target below is taken modulo n.
    const size_t n = targets.size();
    // Full size from the start, so the sign-in threads can each write their own elements without a
    // lock and nothing moves under them.
    std::vector<std::string> tokens(static_cast<size_t>(count)), sessions(tokens.size());
    std::atomic<int> next{0}, failed{0};
    std::vector<std::thread> threads;
    long long t0 = now_ms();
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([&] {
            char body[256];
            std::snprintf(body, sizeof body, BV_BODY_DIAL_FMT, "555-0142", "Bench 56K");
            // The shared counter hands each member to exactly one thread, so a slow sign-in holds
            // up only the thread that has it.
            for (int i = next++; i < count; i = next++) {
                std::string name = "bench" + std::to_string(i);
                const char *home = targets[static_cast<size_t>(i) % n].c_str();
                tokens[i] = sign_in(name, "pw-" + name, home);
                raw_reply dial = http_call_from(address_in(5, i).c_str(), home, BV_HTTP_PORT,
                                                "POST", BV_PATH_DIAL, tokens[i], body);
                // failed goes up only when the dial gave no session, and only the first such reply
                // is printed.
                if (!flat_string(dial.body, "session_id", &sessions[i]) && failed++ == 0)
                    std::fprintf(stderr, "first failed dial: %s\n", dial.raw.c_str());
            }
        });
    for (std::thread &t : threads) t.join();
    threads.clear();
    std::printf("members: %d signed in and dialled in %.1f s, %d failed\n", count,
                (now_ms() - t0) / 1000.0, failed.load());
    // Two requests per member per period make the rate.
    double period_ms = 2000.0 * count / rate;
    const int workers = std::min(48, count);  // a worker without members would spin
    std::mutex lock;
    std::vector<long long> latencies;
    std::atomic<long long> errors{0}, requests{0};
    // Half a second ahead, which gives the workers time to start before the first request is due.
    long long start = now_ms() + 500, end = start + seconds * 1000LL;
    for (int w = 0; w < workers; ++w)
        threads.emplace_back([&, w] {
            std::vector<long long> mine;
            for (long long round = 0;; ++round) {
                // Worker w serves members w, w + workers, w + 2 * workers and so on, so no two
                // workers share a member.
                for (int i = w; i < count; i += workers) {
                    // Due times are fixed in advance, and members are spread evenly over the
                    // period. With 1000 members at 800 requests a second the period is 2500 ms, so
                    // member 400 in round 2 is due 6000 ms after start. A worker that falls behind
                    // sends at once until it has caught up.
                    long long due =
                        start + static_cast<long long>(round * period_ms + i * period_ms / count);
                    // A worker's due times only rise, so the first one past the end means there
                    // are no more. The jump leaves both loops but still hands over the latencies.
                    if (due >= end) goto done;
                    long long wait = due - now_ms();
                    if (wait > 0) std::this_thread::sleep_for(std::chrono::milliseconds(wait));
                    char body[256];
                    std::snprintf(body, sizeof body, BV_BODY_HEARTBEAT_FMT, sessions[i].c_str(),
                                  8192, 1024);
                    std::string from = address_in(5, i);
                    // Over the targets in turn, from one round to the next, so each kind of
                    // request reaches every instance and not only the one that signed in.
                    size_t k = static_cast<size_t>(i) + static_cast<size_t>(round);
                    // With three targets, member 4 signs in on target 1. In round 0 its heartbeat
                    // goes to target 2 and its poll to 0; in round 1 they go to 0 and 1. With a
                    // single target every index is 0.
                    const char *beat_to = targets[(k + 1) % n].c_str();
                    const char *poll_to = targets[(k + 2) % n].c_str();
                    long long a = now_ms();
                    raw_reply beat = http_call_from(from.c_str(), beat_to, BV_HTTP_PORT, "POST",
                                                    BV_PATH_HEARTBEAT, tokens[i], body, 10000);
                    long long b = now_ms();
                    raw_reply poll_reply =
                        http_call_from(from.c_str(), poll_to, BV_HTTP_PORT, "GET",
                                       BV_PATH_MAIL_LIST, tokens[i], "", 10000);
                    long long c = now_ms();
                    // Kept per thread and merged once at the end, so taking the lock does not
                    // disturb the timings. Latency runs from the actual send, not from the due
                    // time.
                    mine.push_back(b - a);
                    mine.push_back(c - b);
                    requests += 2;
                    // Heartbeats and polls share this counter, so only the first failure of either
                    // kind is printed.
                    if (beat.status != 200 && errors++ == 0)
                        std::fprintf(stderr, "first failed heartbeat (%s): %s\n", beat_to,
                                     beat.raw.c_str());
                    if (poll_reply.status != 200 && errors++ == 0)
                        std::fprintf(stderr, "first failed mail poll (%s): %s\n", poll_to,
                                     poll_reply.raw.c_str());
                }
            }
        done:
            std::lock_guard<std::mutex> hold(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    for (std::thread &t : threads) t.join();
    double achieved = static_cast<double>(requests.load()) / (now_ms() - start) * 1000.0;
    std::printf(
        "members: %d online on %zu target(s), %lld requests in %d s (%.0f/s), %lld errors, "
        "p50 %.0f ms, p99 %.0f ms, max %.0f ms\n",
        count, n, requests.load(), seconds, achieved, errors.load(), percentile(&latencies, 0.5),
        percentile(&latencies, 0.99), percentile(&latencies, 1.0));
    return errors.load() == 0 && failed.load() == 0 ? 0 : 1;
}

// ---- sign-ins: clients signing members in back to back, so the hashing pool never idles

int signins(int member_count, int clients, int seconds) {
    std::atomic<long long> done{0}, busy{0}, failed{0};
    std::mutex lock;
    std::vector<long long> latencies;
    std::vector<std::thread> threads;
    long long start = now_ms(), end = start + seconds * 1000LL;
    for (int c = 0; c < clients; ++c)
        threads.emplace_back([&, c] {
            std::vector<long long> mine;
            std::string from = address_in(7, c);
            for (int round = 0; now_ms() < end; ++round) {
                // Clients step through the members side by side. With 8 clients and 32 members,
                // client 3 takes bench3, bench11, bench19 and bench27, then bench3 again.
                // member_count must not be zero.
                std::string name = "bench" + std::to_string((c + round * clients) % member_count);
                long long t0 = now_ms();
                raw_reply r =
                    http_call_from(from.c_str(), host, BV_HTTP_PORT, "POST", BV_PATH_LOGIN, "",
                                   login_body(name, "pw-" + name), 30000);
                std::string token;
                // Only successful sign-ins enter the latencies. A 503 is counted apart and does
                // not fail the run, while a 429 counts as failed here, unlike in sign_in.
                if (r.status == 200 && flat_string(r.body, "token", &token)) {
                    mine.push_back(now_ms() - t0);
                    ++done;
                } else if (r.status == 503) {
                    ++busy;  // the queue was full or the wait too long: the client tries later
                } else if (failed++ == 0) {
                    std::fprintf(stderr, "first failed sign-in: %s\n", r.raw.c_str());
                }
            }
            std::lock_guard<std::mutex> hold(lock);
            latencies.insert(latencies.end(), mine.begin(), mine.end());
        });
    for (std::thread &t : threads) t.join();
    // Sign-ins begun just before the end still finish, so the rate uses the time really taken and
    // not the seconds asked for.
    double took = (now_ms() - start) / 1000.0;
    std::printf(
        "signin: %lld sign-ins by %d clients in %.1f s: %.1f/s, p50 %.0f ms, p99 %.0f ms, "
        "%lld busy, %lld failed\n",
        done.load(), clients, took, done.load() / took, percentile(&latencies, 0.5),
        percentile(&latencies, 0.99), busy.load(), failed.load());
    return failed.load() == 0 && done.load() > 0 ? 0 : 1;
}

// ---- flood: senders as fast as they go; at the end the log's size, then kill -9 mid-flood

long long file_size(const std::string &path) {
    struct stat st;
    // A path that cannot be examined counts as 0 bytes, so a log that is not there yet leaves the
    // peak unchanged.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : 0;
}

int flood(int seconds, const std::string &wal, int pid, const std::string &acked_path) {
    // verify reads back this many counts and signs in to as many sinks, so the two numbers must
    // agree.
    const int senders = 4;
    std::vector<std::string> tokens;
    for (int i = 0; i < senders; ++i)
        tokens.push_back(sign_in("flood" + std::to_string(i), "pw-flood" + std::to_string(i)));
    // One counter per sender, because each writes to a sink of its own and verify compares them
    // inbox by inbox.
    std::vector<std::atomic<long long>> acked(senders);
    std::atomic<bool> running{true};
    std::atomic<long long> wal_peak{0};
    std::vector<std::thread> threads;
    std::string text(8192, 'f');
    for (int i = 0; i < senders; ++i)
        threads.emplace_back([&, i] {
            std::string body = "{\"to\":\"sink" + std::to_string(i) +
                               "@" BV_MAIL_DOMAIN "\",\"subject\":\"flood\",\"body\":\"" + text +
                               "\"}";
            while (running) {
                raw_reply r = http_call_from(address_in(6, i).c_str(), host, BV_HTTP_PORT, "POST",
                                             BV_PATH_MAIL_SEND, tokens[i], body, 10000);
                // Counted only after a complete positive answer. A message stored just as the kill
                // cut off its answer is missing from the count, so the inbox may hold more than
                // this but should not hold fewer.
                if (r.status == 200 && flat_ok(r.body)) ++acked[i];
            }
        });
    long long end = now_ms() + seconds * 1000LL;
    while (now_ms() < end) {
        // The peak is the largest of samples taken every 200 ms. Only this thread writes it.
        wal_peak = std::max(wal_peak.load(), file_size(wal));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    long long wal_end = file_size(wal);
    // Read before the kill, because the process's entry under /proc goes away with it. VmHWM is
    // the kernel's figure for peak resident memory; if it cannot be read, the report shows "?".
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line, peak = "?";
    while (std::getline(status, line))
        if (line.compare(0, 6, "VmHWM:") == 0) peak = line.substr(6);
    // The kill comes before the stop flag on purpose: clearing the flag first would let the
    // senders finish, and no write would be under way when the process dies.
    kill(pid, SIGKILL);  // while the senders are still sending
    running = false;
    for (std::thread &t : threads) t.join();
    // Written after the join, when the counts are final: one line per sender, in the order verify
    // reads them.
    std::ofstream out(acked_path);
    long long total = 0;
    for (int i = 0; i < senders; ++i) {
        out << acked[i].load() << "\n";
        total += acked[i].load();
    }
    std::printf(
        "flood: %lld messages of 8 KiB acknowledged in %d s (%.0f/s), WAL peak %.1f MB, "
        "at the end %.1f MB; service peak memory%s; killed with SIGKILL mid-flood\n",
        total, seconds, total / static_cast<double>(seconds), wal_peak.load() / 1048576.0,
        wal_end / 1048576.0, peak.c_str());
    // Passes only if the sampled log stayed below 64 MiB. The message rate is reported but not
    // judged.
    return wal_peak.load() < 64LL * 1024 * 1024 ? 0 : 1;
}

// Needs the service running again after the flood's kill, with the same stored data, since it
// signs in to each sink and reads its inbox figure.
int verify(const std::string &acked_path) {
    std::ifstream in(acked_path);
    int lost = 0;
    long long total = 0, stored = 0;
    for (int i = 0; i < 4; ++i) {
        long long acked = 0;
        in >> acked;
        std::string name = "sink" + std::to_string(i);
        std::string token = sign_in(name, "pw-" + name);
        raw_reply list = http_call(host, "GET", BV_PATH_MAIL_LIST, token, "", 20000);
        // A reply without the figure gives -1, which is below any count, so even a sink with
        // nothing acknowledged adds one to lost and fails the check.
        long long inbox = flat_int(list.body, "inbox", -1);
        // Shortfalls are added per sink, so a surplus in one cannot hide a loss in another: 100
        // acknowledged with 98 stored, beside 50 with 51, is 2 lost.
        if (inbox < acked) lost += static_cast<int>(acked - inbox);
        total += acked;
        stored += inbox;
    }
    std::printf("after kill -9: %lld acknowledged, %lld stored, %d lost\n", total, stored, lost);
    return lost == 0 ? 0 : 1;
}

}  // namespace

// Exit status 0 means the mode's own check passed, 1 that it failed, and 2 that the command line
// was unusable.
int main(int argc, char **argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    auto arg = [&](const char *name, const char *fallback) -> std::string {
        // Options are name and value pairs after the mode. The first match wins, and a name at the
        // very end without a value is ignored in favour of the fallback.
        for (int i = 2; i + 1 < argc; ++i)
            if (std::strcmp(argv[i], name) == 0) return argv[i + 1];
        return fallback;
    };
    // Static so that its text outlives every use of host, which only points into it.
    static std::string listen = arg("--listen", "127.0.0.1");
    // The attack alone holds thousands of connections.
    rlimit files;
    // Raises the soft limit to the hard one, which needs no privilege. A failure is not reported,
    // and the run goes on with the limit it has.
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    host = listen.c_str();
    if (mode == "attack")
        return attack(std::atoi(arg("--seconds", "30").c_str()),
                      std::atoi(arg("--probe-every-ms", "2000").c_str()),
                      std::atoi(arg("--stalled", "0").c_str()));
    if (mode == "members") {
        // The fallback is host, so this has to come after host was set from --listen.
        std::vector<std::string> targets = split_targets(arg("--targets", host));
        if (targets.empty()) {
            std::fprintf(stderr, "--targets needs at least one address\n");
            return 2;
        }
        return members(std::atoi(arg("--members", "1000").c_str()),
                       std::atoi(arg("--rate", "800").c_str()),
                       std::atoi(arg("--seconds", "60").c_str()), targets);
    }
    if (mode == "signin")
        return signins(std::atoi(arg("--members", "32").c_str()),
                       std::atoi(arg("--clients", "8").c_str()),
                       std::atoi(arg("--seconds", "20").c_str()));
    if (mode == "flood")
        return flood(std::atoi(arg("--seconds", "60").c_str()), arg("--wal", ""),
                     std::atoi(arg("--pid", "0").c_str()), arg("--acked", "acked.txt"));
    if (mode == "verify") return verify(arg("--acked", "acked.txt"));
    std::fprintf(stderr,
                 "usage: bvservice_bench attack|members|signin|flood|verify [--listen ADDR] ...\n"
                 "       attack [--seconds N] [--probe-every-ms N] [--stalled N] (64 KiB\n"
                 "       bodies stalled, 64 connections from each address of 127.0.8.x)\n"
                 "       members [--targets ADDR,ADDR...] (default: the --listen address)\n"
                 "       signin [--members N] [--clients N] [--seconds N] (members benchN)\n");
    return 2;
}
