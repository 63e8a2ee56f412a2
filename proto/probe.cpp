// Service diagnostics probe: the HTTP health check and the POP3, SMTP and modem port checks.
#include <cstring>

#include "bvproto.h"
#include "contract.h"
#include "json.h"
#include "text.h"
#include "transport.h"

namespace {

// One buffer serves the four checks in turn; a port's reply is one receive of at most 1023 bytes.
const int work_capacity = 1024;

// What a plain-TCP check sends and expects. POP3 and SMTP are read first and told QUIT after;
// the modem port is greeted first and then read.
struct port_check {
    int port;
    const char *hello;        // sent before reading, or null
    const char *prefix;       // what the first piece received must begin with
    const char *pass_text;    // fixed text on a pass
    const char *failed_text;  // text when no connection could be made
    bool quit;                // send QUIT after reading, in every case
};

const port_check pop3_check = {BV_POP3_PORT,
                               nullptr,
                               BV_POP3_PASS_PREFIX,
                               "+OK Brevane POP3 Ready",
                               "POP3 :110 connect failed",
                               true};
const port_check smtp_check = {BV_SMTP_PORT,
                               nullptr,
                               BV_SMTP_PASS_PREFIX,
                               "220 Brevane ESMTP Ready",
                               "SMTP :587 connect failed",
                               true};
const port_check modem_check = {BV_MODEM_PORT,
                                BV_MODEM_HELLO,
                                BV_MODEM_PASS_PREFIX,
                                "BVOK 56K V.90 Hayes+PPP NAS Ready",
                                "Modem :5600 connect failed",
                                false};

void check_http(const char *host, char *work, bv_diag_result *result) {
    int status = 0;
    int reached = bv_http_request(host, BV_HTTP_PORT, "GET", BV_PATH_HEALTH, nullptr, nullptr,
                                  &status, work, work_capacity);
    if (reached && status == 200 && json_is_ok(work)) {
        result->http_ok = 1;
        format_cut(result->http_text, sizeof result->http_text, "HTTP 200 OK (pops=%d)",
                   json_get_int(work, "pops", 0));
    } else {
        format_cut(result->http_text, sizeof result->http_text, "HTTP FAIL (status=%d)", status);
    }
}

// Only the first piece one receive delivers is judged; nothing received leaves the text empty.
void check_port(const char *host, const port_check &check, char *work, int *ok, char *text,
                int text_cap) {
    exchange_clock clock;
    clock_start(&clock, BV_PROBE_TIMEOUT_MS);
    net_socket s = tcp_connect(host, check.port, &clock);
    if (s == NET_INVALID) {
        copy_cut(text, text_cap, check.failed_text);
        return;
    }
    if (check.hello != nullptr) send_all(s, check.hello, text_length(check.hello), &clock);
    int received = recv_some(s, work, work_capacity - 1, &clock);
    if (received > 0) {
        work[received] = '\0';
        if (strncmp(work, check.prefix, strlen(check.prefix)) == 0) {
            *ok = 1;
            copy_cut(text, text_cap, check.pass_text);
        } else {
            copy_cut(text, text_cap, work);
        }
    }
    if (check.quit) send_all(s, BV_QUIT_LINE, text_length(BV_QUIT_LINE), &clock);
    net_close(s);
}

}  // namespace

extern "C" BVPROTO_API int BVCALL bv_probe_diagnostics(const char *host, bv_diag_result *result) {
    if (result == nullptr) return 0;
    memset(result, 0, sizeof *result);
    char work[work_capacity];
    check_http(host, work, result);
    check_port(host, pop3_check, work, &result->pop3_ok, result->pop3_text,
               sizeof result->pop3_text);
    check_port(host, smtp_check, work, &result->smtp_ok, result->smtp_text,
               sizeof result->smtp_text);
    check_port(host, modem_check, work, &result->modem_ok, result->modem_text,
               sizeof result->modem_text);
    return result->http_ok && result->pop3_ok && result->smtp_ok && result->modem_ok ? 1 : 0;
}
