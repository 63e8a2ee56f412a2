// check_brevane's checks: the HTTP health page and the greetings, timed, over the library's
// transport; the sign-in through its exported call.
#include "plugin_probe.h"

#include <chrono>
#include <cstdio>
#include <cstdint>
#include <cstring>

#include "bvproto.h"
#include "contract.h"
#include "json.h"
#include "text.h"
#include "transport.h"

namespace {

// The health page is small; a bigger reply is cut and judged on its head.
const int reply_capacity = 4096;

// A clock whose every wait ends by the deadline, left_ms from now: the transport's clock lets
// an exchange run to twice its time-out from its start, so the start is set back by left_ms.
void clock_until(exchange_clock *clock, int left_ms) {
    clock_start(clock, left_ms);
    clock->start_ms -= static_cast<uint32_t>(left_ms);
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

void check_http(const char *host, int port, int timeout_ms, check_result *result) {
    auto start = std::chrono::steady_clock::now();
    exchange_clock clock;
    clock_until(&clock, timeout_ms);
    net_socket s = tcp_connect(host, port, &clock);
    if (s == NET_INVALID) {
        copy_cut(result->detail, sizeof result->detail, "connect failed");
        return;
    }
    char head[BV_HEAD_CAPACITY];
    int head_length = http_format_head(head, "GET", BV_PATH_HEALTH, host, nullptr, 0);
    char reply[reply_capacity];
    int used = 0;
    if (head_length > 0 && send_all(s, head, head_length, &clock)) {
        for (;;) {
            int n = recv_some(s, reply + used, reply_capacity - 1 - used, &clock);
            if (n <= 0) break;
            used += n;
            if (used >= reply_capacity - 1) break;
        }
    }
    net_close(s);
    double seconds = seconds_since(start);
    reply[used] = '\0';
    int status = 0;
    char body[reply_capacity];
    if (used == 0 || !http_parse_reply(reply, &status, body, sizeof body)) {
        copy_cut(result->detail, sizeof result->detail, "no HTTP reply");
        return;
    }
    if (status != 200 || !json_is_ok(body)) {
        format_cut(result->detail, sizeof result->detail, "HTTP %d, health not ok", status);
        return;
    }
    result->answered = 1;
    result->seconds = seconds;
    format_cut(result->detail, sizeof result->detail, "HTTP %d", status);
}

// Reads the greeting (the modem port is greeted first) and judges its first piece.
void check_greeting(const char *host, const check_target &target, int timeout_ms,
                    check_result *result) {
    const char *hello = target.kind == CHECK_MODEM ? BV_MODEM_HELLO : nullptr;
    const char *prefix = target.kind == CHECK_POP3   ? BV_POP3_PASS_PREFIX
                         : target.kind == CHECK_SMTP ? BV_SMTP_PASS_PREFIX
                                                     : BV_MODEM_PASS_PREFIX;
    auto start = std::chrono::steady_clock::now();
    exchange_clock clock;
    clock_until(&clock, timeout_ms);
    net_socket s = tcp_connect(host, target.port, &clock);
    if (s == NET_INVALID) {
        copy_cut(result->detail, sizeof result->detail, "connect failed");
        return;
    }
    char work[512];
    int received = 0;
    if (hello == nullptr || send_all(s, hello, text_length(hello), &clock))
        received = recv_some(s, work, sizeof work - 1, &clock);
    double seconds = seconds_since(start);
    if (hello == nullptr) send_all(s, BV_QUIT_LINE, text_length(BV_QUIT_LINE), &clock);
    net_close(s);
    if (received <= 0) {
        copy_cut(result->detail, sizeof result->detail, "no greeting");
        return;
    }
    work[received] = '\0';
    // The greeting's first line, for the operator to read.
    work[std::strcspn(work, "\r\n")] = '\0';
    copy_cut(result->detail, sizeof result->detail, work);
    if (std::strncmp(work, prefix, std::strlen(prefix)) != 0) return;
    result->answered = 1;
    result->seconds = seconds;
}

}  // namespace

void probe_port(const char *host, const check_target &target, int timeout_ms,
                check_result *result) {
    std::memset(result, 0, sizeof *result);
    result->target = target;
    if (target.kind == CHECK_HTTP)
        check_http(host, target.port, timeout_ms, result);
    else
        check_greeting(host, target, timeout_ms, result);
}

void probe_login(const char *host, const member_login &member, check_result *result) {
    std::memset(result, 0, sizeof *result);
    result->target = check_target{CHECK_LOGIN, 0};
    bv_session session;
    std::memset(&session, 0, sizeof session);
    char err[160] = "";
    auto start = std::chrono::steady_clock::now();
    int ok = bv_login(host, member.member_id, member.password, &session, err, sizeof err);
    double seconds = seconds_since(start);
    // The token is a secret of the member's: nothing of the session is kept or shown.
    std::memset(&session, 0, sizeof session);
    if (!ok) {
        format_cut(result->detail, sizeof result->detail, "%s", err[0] ? err : "sign-in failed");
        return;
    }
    result->answered = 1;
    result->seconds = seconds;
    copy_cut(result->detail, sizeof result->detail, "signed in");
}
