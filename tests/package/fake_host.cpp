// A working service host for the installed check tool: all four ports on one address, answering as
// a sound service does, until one check run's four HTTP exchanges are over (or a time-out passes).
// Usage: package_fake_host <address>. Prints "ready" once listening; exits 0 when the run asked for
// the health page, signed in, dialled and hung up, in that order.
#include <cstdio>
#include <string>
#include <vector>

#include "fake_service.h"

namespace {

// Each entry ends in a space, so the prefix match in main covers the whole path: "POST /api/dial "
// does not match a request for "/api/dialler". The order here is the order the run must follow,
// and the array's length is the number of exchanges main waits for.
const char *const expected_requests[] = {"GET /api/health.json ", "POST /api/login ",
                                         "POST /api/dial ", "POST /api/hangup "};
const int run_timeout_ms = 120000;

// Owns the servers that started, so every return from main after this object exists stops them. A
// copy would stop the same servers a second time; pass it by reference, as start does.
struct host {
    std::vector<fake_server *> servers;
    ~host() {
        for (fake_server *s : servers) fake_stop(s);
    }
    // A port that cannot be had is reported and returned as null but not stored, so the destructor
    // meets only servers that started.
    fake_server *listen_on(const char *address, int port) {
        fake_server *s = fake_start(address, port);
        if (s != nullptr)
            servers.push_back(s);
        else
            std::fprintf(stderr, "cannot listen on %s:%d\n", address, port);
        return s;
    }
};

fake_step http_reply(const std::string &body) {
    return fake_step{"", fake_read::http, fake_http(200, body)};
}

// Hands the HTTP server back through the last parameter, because main waits on it and reads its
// requests. On false, whatever did start stays in h and is stopped with it.
bool start(host &h, const char *address, fake_server *&http) {
    http = h.listen_on(address, 80);
    if (http == nullptr) return false;
    fake_route(http, "GET /api/health.json", http_reply("{\"ok\":true,\"pops\":12}"));
    fake_route(
        http, "POST /api/login",
        http_reply(
            "{\"ok\":true,\"token\":\"tok-pkg\",\"member_id\":\"demo\",\"display_name\":\"Demo\","
            "\"email\":\"demo@mailbox.test\",\"plan\":\"Gold\",\"inbox_unread\":2,\"inbox\":5}"));
    fake_route(
        http, "POST /api/dial",
        http_reply("{\"ok\":true,\"session_id\":\"S-PKG-1\",\"assigned_ip\":\"10.66.0.70\"}"));
    fake_route(http, "POST /api/hangup", http_reply("{\"ok\":true}"));
    fake_push(http, fake_step{"", fake_read::http, fake_http(404, "{}", "Not Found")});

    // All three are tried before the null check, so one run reports each of these ports that is
    // taken and not just the first.
    fake_server *pop3 = h.listen_on(address, 110);
    fake_server *smtp = h.listen_on(address, 587);
    fake_server *modem = h.listen_on(address, 5600);
    if (pop3 == nullptr || smtp == nullptr || modem == nullptr) return false;
    fake_push(pop3, fake_step{"+OK package test POP3\r\n", fake_read::line, ""});
    fake_push(smtp, fake_step{"220 package test ESMTP\r\n", fake_read::line, ""});
    fake_push(modem, fake_step{"", fake_read::line, "BVOK package test modem\r\n"});
    return true;
}

}  // namespace

int main(int argc, char **argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: package_fake_host <address>\n");
        return 2;
    }
    host h;
    fake_server *http = nullptr;
    if (!start(h, argv[1], http)) return 2;
    std::printf("ready\n");
    // Output to a pipe is normally held in a buffer, so without the flush a parent waiting for
    // "ready" would wait on.
    std::fflush(stdout);

    const int count = static_cast<int>(sizeof expected_requests / sizeof expected_requests[0]);
    bool finished = fake_wait_finished(http, count, run_timeout_ms);
    std::vector<std::string> seen = fake_requests(http);
    // The count must match exactly: a fifth request fails the run even when the first four were
    // right.
    bool in_order = finished && seen.size() == static_cast<size_t>(count);
    // The loop goes on after a mismatch so that the output lists every request seen. The test on i
    // keeps extra requests from reading past expected_requests.
    for (size_t i = 0; i < seen.size(); ++i) {
        std::string line = seen[i].substr(0, seen[i].find('\r'));
        std::printf("request: %s\n", line.c_str());
        // rfind with position 0 can match only at the start, which makes this a "starts with"
        // test.
        if (i < static_cast<size_t>(count) && seen[i].rfind(expected_requests[i], 0) != 0)
            in_order = false;
    }
    std::printf("%s\n", in_order ? "run complete" : "run incomplete");
    std::fflush(stdout);
    return in_order ? 0 : 1;
}
