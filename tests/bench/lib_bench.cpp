// Library benchmarks: the inbox list scan, the four-port probe, one HTTP request, and the
// raw-socket floor beneath them.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "bench_http.h"
#include "bvproto.h"
#include "json.h"
#include "mail.h"

namespace {

const char *const probe_host = "127.0.0.20";
const char *const floor_host = "127.0.0.21";
const int floor_port = 7000;

// A list reply that fills the mail calls' whole reply buffer: 32 messages, 24575 characters.
std::string full_list_reply() {
    std::string head = "{\"ok\":true,\"inbox_unread\":9,\"messages\":[";
    std::string tail = "]}";
    std::string objects[32];
    size_t used = head.size() + tail.size() + 31;  // the commas between objects
    for (int i = 0; i < 32; ++i) {
        objects[i] = "{\"id\":" + std::to_string(1000 + i) +
                     ",\"is_read\":" + std::to_string(i % 2) + ",\"sender\":\"member" +
                     std::to_string(i) + "@brevane.example\",\"subject\":\"Weekly digest number " +
                     std::to_string(i) + "\",\"preview\":\"";
        used += objects[i].size() + 2;  // the preview's closing quote and the brace
    }
    // Spread the padding over the previews so that every object stays below 1023 characters.
    size_t pad = (BV_MAIL_REPLY_CAPACITY - 1) - used;
    std::string reply = head;
    for (int i = 0; i < 32; ++i) {
        size_t mine = pad / 32 + (static_cast<size_t>(i) < pad % 32 ? 1 : 0);
        if (i > 0) reply += ",";
        reply += objects[i] + std::string(mine, 'p') + "\"}";
    }
    return reply + tail;
}

void BM_mail_list_scan(benchmark::State &state) {
    const std::string reply = full_list_reply();
    if (reply.size() != BV_MAIL_REPLY_CAPACITY - 1) {
        state.SkipWithError("reply is not full");
        return;
    }
    bv_mail_item items[32];
    for (auto _ : state) {
        // What the list call does with a reply: the unread count, then the scan.
        int unread = json_get_int(reply.c_str(), "inbox_unread", 0);
        int count = mail_list_scan(reply.c_str(), items, 32);
        benchmark::DoNotOptimize(unread);
        if (count != 32) state.SkipWithError("scan did not store 32 entries");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) *
                            static_cast<int64_t>(reply.size()));
}
BENCHMARK(BM_mail_list_scan);

// A minimal responder: one thread per port, one connection at a time, nothing recorded, so
// that the probe and the floor meet the same small, fixed cost on the other side.
struct responder {
    int listener = -1;
    std::string greeting;  // sent on accept, before reading
    const char *until;     // what ends the client's words: "\r\n" or "\r\n\r\n"
    std::string reply;     // sent after reading, then the connection is closed
    std::thread worker;
};

std::atomic<bool> stopping{false};
responder responders[6];

void serve(responder *r) {
    char buffer[2048];
    while (!stopping) {
        pollfd p{r->listener, POLLIN, 0};
        if (poll(&p, 1, 100) <= 0) continue;
        int c = accept(r->listener, nullptr, nullptr);
        if (c < 0) continue;
        if (!r->greeting.empty()) send(c, r->greeting.data(), r->greeting.size(), MSG_NOSIGNAL);
        std::string heard;
        while (heard.find(r->until) == std::string::npos) {
            ssize_t n = recv(c, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            heard.append(buffer, static_cast<size_t>(n));
        }
        if (!r->reply.empty()) send(c, r->reply.data(), r->reply.size(), MSG_NOSIGNAL);
        close(c);
    }
}

bool start_responder(responder *r, const char *address, int port, const std::string &greeting,
                     const char *until, const std::string &reply) {
    r->listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (r->listener < 0) return false;
    int on = 1;
    setsockopt(r->listener, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<uint16_t>(port));
    at.sin_addr.s_addr = inet_addr(address);
    if (bind(r->listener, reinterpret_cast<sockaddr *>(&at), sizeof at) != 0 ||
        listen(r->listener, 64) != 0)
        return false;
    r->greeting = greeting;
    r->until = until;
    r->reply = reply;
    r->worker = std::thread(serve, r);
    return true;
}

bool start_responders() {
    const std::string health = "{\"ok\":true,\"pops\":12}";
    return start_responder(&responders[0], probe_host, 80, "", "\r\n\r\n",
                           "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(health.size()) + "\r\n\r\n" + health) &&
           start_responder(&responders[1], probe_host, 110, "+OK POP3 ready\r\n", "\r\n", "") &&
           start_responder(&responders[2], probe_host, 587, "220 mail ESMTP\r\n", "\r\n", "") &&
           start_responder(&responders[3], probe_host, 5600, "", "\r\n", "BVOK\r\n") &&
           start_responder(&responders[4], floor_host, floor_port, "", "\r\n", "OK\r\n") &&
           start_responder(&responders[5], BENCH_HTTP_HOST, 80, "", "\r\n\r\n",
                           "HTTP/1.0 200 OK\r\nContent-Type: application/json\r\nContent-Length: " +
                               std::to_string(health.size()) + "\r\n\r\n" + health);
}

void stop_responders() {
    stopping = true;
    for (responder &r : responders) {
        if (r.worker.joinable()) r.worker.join();
        if (r.listener >= 0) close(r.listener);
    }
}

void BM_probe_four_ports(benchmark::State &state) {
    bv_diag_result result;
    for (auto _ : state) {
        if (!bv_probe_diagnostics(probe_host, &result)) {
            state.SkipWithError("probe did not pass");
            break;
        }
    }
}
BENCHMARK(BM_probe_four_ports)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One exchange on plain sockets, no library: connect, send what goes first, receive once, send
// what goes after, receive on until the responder closes when asked to, and close.
bool raw_exchange(const char *address, int port, const char *first, const char *after,
                  bool until_closed) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = inet_addr(address);
    char buffer[1024];
    int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s < 0) return false;
    bool ok = connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    if (ok && first != nullptr) ok = send(s, first, strlen(first), MSG_NOSIGNAL) > 0;
    if (ok) ok = recv(s, buffer, sizeof buffer, 0) > 0;
    if (ok && after != nullptr) ok = send(s, after, strlen(after), MSG_NOSIGNAL) > 0;
    while (ok && until_closed && recv(s, buffer, sizeof buffer, 0) > 0) {}
    close(s);
    return ok;
}

// The floor: a single exchange of one request line and one reply.
void BM_raw_socket_floor(benchmark::State &state) {
    for (auto _ : state) {
        if (!raw_exchange(floor_host, floor_port, "PING\r\n", nullptr, true)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_raw_socket_floor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The probe's four exchanges with the same bytes and the same waits (only the HTTP one reads
// until the responder closes), on plain sockets: what the network alone costs.
void BM_raw_four_exchanges(benchmark::State &state) {
    const std::string health =
        "GET /api/health.json HTTP/1.0\r\nHost: " + std::string(probe_host) +
        "\r\nUser-Agent: Brevane-Win32/4.0\r\nContent-Type: application/json\r\n"
        "Content-Length: 0\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        bool ok = raw_exchange(probe_host, 80, health.c_str(), nullptr, true) &&
                  raw_exchange(probe_host, 110, nullptr, "QUIT\r\n", false) &&
                  raw_exchange(probe_host, 587, nullptr, "QUIT\r\n", false) &&
                  raw_exchange(probe_host, 5600, "BVHELLO\r\n", nullptr, false);
        if (!ok) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_raw_four_exchanges)->UseRealTime()->Unit(benchmark::kMicrosecond);

// One HTTP/1.0 exchange on a fresh connection: the library's call, and below it the same bytes
// on plain sockets (connect, send the head, receive the whole reply, close).
void BM_http_request(benchmark::State &state) {
    char reply[256];
    int status = 0;
    for (auto _ : state) {
        if (!bv_http_request(BENCH_HTTP_HOST, 80, "GET", BENCH_HTTP_PATH, nullptr, nullptr, &status,
                             reply, sizeof reply) ||
            status != 200) {
            state.SkipWithError("request failed");
            break;
        }
    }
}
BENCHMARK(BM_http_request)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_http_raw_socket_floor(benchmark::State &state) {
    const std::string head = "GET " BENCH_HTTP_PATH " HTTP/1.0\r\nHost: " BENCH_HTTP_HOST
                             "\r\nUser-Agent: Brevane-Win32/4.0\r\nContent-Type: "
                             "application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    // The floor knows the reply's length beforehand and stops there, as the library stops at the
    // reply's Content-Length; it does no parsing at all.
    const size_t reply_length = responders[5].reply.size();
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(80);
    to.sin_addr.s_addr = inet_addr(BENCH_HTTP_HOST);
    char buffer[1024];
    for (auto _ : state) {
        int s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        bool ok =
            s >= 0 && connect(s, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0 &&
            send(s, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
        size_t got = 0;
        while (ok && got < reply_length) {
            ssize_t n = recv(s, buffer, sizeof buffer, 0);
            if (n <= 0) break;
            got += static_cast<size_t>(n);
        }
        if (s >= 0) close(s);
        if (!ok || got != reply_length) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_http_raw_socket_floor)->UseRealTime()->Unit(benchmark::kMicrosecond);

// The plain HTTP/1.0 way to find the reply's end: receive until the responder closes.
void BM_http_raw_socket_to_close(benchmark::State &state) {
    const std::string head = "GET " BENCH_HTTP_PATH " HTTP/1.0\r\nHost: " BENCH_HTTP_HOST
                             "\r\nUser-Agent: Brevane-Win32/4.0\r\nContent-Type: "
                             "application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    for (auto _ : state) {
        if (!raw_exchange(BENCH_HTTP_HOST, 80, head.c_str(), nullptr, true)) {
            state.SkipWithError("exchange failed");
            break;
        }
    }
}
BENCHMARK(BM_http_raw_socket_to_close)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char **argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    if (!bv_net_init()) return 1;
    int code = 0;
    if (start_responders()) {
        benchmark::RunSpecifiedBenchmarks();
    } else {
        fprintf(stderr, "cannot bind the responders: run inside a private network namespace\n");
        code = 1;
    }
    stop_responders();
    benchmark::Shutdown();
    bv_net_shutdown();
    return code;
}
