// Diagnostics probe tests: four fakes on the service's four ports, one check failing at a time.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bvproto.h"
#include "fake_service.h"
#include "lib_service.h"

namespace {

// Runs bv_probe_diagnostics against scripted servers on one loopback address and compares its
// result, the four flags, the four texts and the bytes each port heard. The fixture binds the
// servers before each of its tests and stops them afterwards. A test queues one step per port with
// script, calls the probe, then reads back what arrived with heard. The tests without the fixture
// cover targets where no port can be reached, so they start and stop the network themselves.
const char *const host = "127.0.0.12";
const int ports[4] = {80, 110, 587, 5600};
// These values index ports, servers, steps and pass_texts alike, so all must keep one order: smtp
// is 2 and ports[2] is 587.
enum { http, pop3, smtp, modem };

// Greeting ports are read first and then hear QUIT; the modem port hears the hello first.
fake_step greeting_step(const std::string &greeting) {
    fake_step step;
    step.greeting = greeting;
    step.read = fake_read::line;
    return step;
}

// Either text may be empty. The passing case sends no greeting and answers the hello, while the
// row where the modem speaks first has a greeting and no reply.
fake_step modem_step(const std::string &greeting, const std::string &reply) {
    fake_step step;
    step.greeting = greeting;
    step.read = fake_read::line;
    step.reply = reply;
    return step;
}

// Keeps fake_step's own read mode, because an HTTP request is longer than the single line the
// other steps read.
fake_step http_step(const std::string &reply) {
    fake_step step;
    step.reply = reply;
    return step;
}

// A fatal assertion in SetUp skips the test body but TearDown still runs, so the array starts as
// null pointers and never holds garbage when a bind fails halfway.
struct probe : ::testing::Test {
    fake_server *servers[4] = {};
    void SetUp() override {
        ASSERT_EQ(bv_net_init(), 1);
        for (int i = 0; i < 4; ++i) {
            servers[i] = fake_start(host, ports[i]);
            ASSERT_NE(servers[i], nullptr) << "cannot bind " << host << ":" << ports[i];
        }
    }
    void TearDown() override {
        // The servers are stopped before the network use is given back, the reverse of the order
        // in SetUp.
        for (fake_server *server : servers) fake_stop(server);
        bv_net_shutdown();
    }
    void script(const fake_step steps[4]) {
        for (int i = 0; i < 4; ++i) fake_push(servers[i], steps[i]);
    }
    // What the port's n-th connection received, once it has finished.
    std::string heard(int port, int n) {
        // n counts from zero, so the request of the third row, n = 2, needs three finished
        // connections.
        fake_wait_finished(servers[port], n + 1, 20000);
        auto all = fake_requests(servers[port]);
        // If too few connections arrived, an empty string makes the caller's comparison fail
        // instead of reading past the end of the list.
        return static_cast<size_t>(n) < all.size() ? all[static_cast<size_t>(n)] : std::string();
    }
};

// Success texts are fixed wordings, not the service's own: the passing steps send "+OK POP3 ready"
// and "BVOK", yet the results must read as here. Only the pops count follows the reply.
const char *const pass_texts[4] = {"HTTP 200 OK (pops=12)", "+OK Brevane POP3 Ready",
                                   "220 Brevane ESMTP Ready", "BVOK 56K V.90 Hayes+PPP NAS Ready"};

// ok serves twice: as the flag of the changed port and as the result of the whole probe, since the
// other three ports pass.
struct probe_case {
    const char *name;
    int port;  // the one check this row changes
    fake_step step;
    int ok;
    std::string text;
};

TEST_F(probe, one_check_at_a_time) {
    // The refusal is 5 + 295 + 2 = 302 characters long. Its row expects the first 127, which are
    // "-ERR " and 122 times r, without the line end.
    const std::string refusal = "-ERR " + std::string(295, 'r') + "\r\n";
    // On failure the HTTP text gives just the status, while the other ports give back what the
    // service said, line end included. Status 200 with ok false still fails, and a reply without a
    // status line counts as status 0. The last row passes the length 8 so that the zero byte and
    // the tail are sent too.
    const probe_case cases[] = {
        {"all pass", http, http_step(fake_http(200, "{\"ok\":true,\"pops\":12}")), 1,
         pass_texts[http]},
        {"health ok false", http, http_step(fake_http(200, "{\"ok\":false,\"pops\":3}")), 0,
         "HTTP FAIL (status=200)"},
        {"health 503", http, http_step(fake_http(503, "{\"ok\":true}", "Unavailable")), 0,
         "HTTP FAIL (status=503)"},
        {"health without pops", http, http_step(fake_http(200, "{\"ok\":true}")), 1,
         "HTTP 200 OK (pops=0)"},
        {"health not HTTP", http, http_step("hello\r\n\r\n{\"ok\":true}"), 0,
         "HTTP FAIL (status=0)"},
        {"POP3 words of its own", pop3, greeting_step("+OK dovecot at your service\r\n"), 1,
         pass_texts[pop3]},
        {"POP3 300-character refusal", pop3, greeting_step(refusal), 0, refusal.substr(0, 127)},
        {"SMTP refusal keeps its line end", smtp, greeting_step("554 go away\r\n"), 0,
         "554 go away\r\n"},
        {"SMTP short prefix", smtp, greeting_step("22 short\r\n"), 0, "22 short\r\n"},
        {"modem lower-case bvok", modem, modem_step("", "bvok\r\n"), 0, "bvok\r\n"},
        {"modem speaks first", modem, modem_step("BVOK early bird\r\n", ""), 1, pass_texts[modem]},
        {"modem zero byte ends the text", modem, modem_step("", std::string("ERR\0tail", 8)), 0,
         "ERR"},
    };
    const fake_step passing[4] = {http_step(fake_http(200, "{\"ok\":true,\"pops\":12}")),
                                  greeting_step("+OK POP3 ready\r\n"),
                                  greeting_step("220 mail ESMTP\r\n"), modem_step("", "BVOK\r\n")};
    // The servers live through the whole table and each row makes one connection per port, so n is
    // also the index of the row's request.
    int n = 0;
    for (const auto &c : cases) {
        fake_step steps[4] = {passing[0], passing[1], passing[2], passing[3]};
        steps[c.port] = c.step;
        script(steps);
        bv_diag_result r;
        // The fill makes a field the probe forgets to set show up as a wrong flag or text.
        memset(&r, 0x5A, sizeof r);
        const int expect_all = c.ok;
        EXPECT_EQ(bv_probe_diagnostics(host, &r), expect_all) << c.name;
        const int flags[4] = {r.http_ok, r.pop3_ok, r.smtp_ok, r.modem_ok};
        const char *texts[4] = {r.http_text, r.pop3_text, r.smtp_text, r.modem_text};
        for (int p = 0; p < 4; ++p) {
            // The ports the row does not change must still pass, so one failed check may not stop
            // the others.
            EXPECT_EQ(flags[p], p == c.port ? c.ok : 1) << c.name << " port " << ports[p];
            EXPECT_EQ(std::string(texts[p]), p == c.port ? c.text : std::string(pass_texts[p]))
                << c.name << " port " << ports[p];
        }
        // What the ports hear is the same in passing and failing rows: a refusal is still answered
        // with QUIT, and a modem that speaks first still gets the hello.
        EXPECT_EQ(heard(http, n), exact_request("GET", "/api/health.json", host, nullptr, ""))
            << c.name;
        EXPECT_EQ(heard(pop3, n), "QUIT\r\n") << c.name;
        EXPECT_EQ(heard(smtp, n), "QUIT\r\n") << c.name;
        EXPECT_EQ(heard(modem, n), "BVHELLO\r\n") << c.name;
        ++n;
    }
}

TEST_F(probe, silent_pop3_port_leaves_empty_text_and_still_hears_quit) {
    const fake_step steps[4] = {http_step(fake_http(200, "{\"ok\":true,\"pops\":12}")),
                                greeting_step(""), greeting_step("220 mail ESMTP\r\n"),
                                modem_step("", "BVOK\r\n")};
    script(steps);
    bv_diag_result r;
    // The connection succeeds but no greeting comes, so the text stays empty instead of naming a
    // failed connect.
    EXPECT_EQ(bv_probe_diagnostics(host, &r), 0);
    EXPECT_EQ(r.pop3_ok, 0);
    EXPECT_STREQ(r.pop3_text, "");
    EXPECT_EQ(heard(pop3, 0), "QUIT\r\n");
    EXPECT_EQ(r.http_ok + r.smtp_ok + r.modem_ok, 3);
    EXPECT_STREQ(r.modem_text, pass_texts[modem]);
}

TEST_F(probe, closed_port_gives_its_connect_failed_text) {
    const fake_step steps[4] = {http_step(fake_http(200, "{\"ok\":true,\"pops\":12}")),
                                greeting_step("+OK\r\n"), greeting_step("220\r\n"),
                                modem_step("", "BVOK\r\n")};
    script(steps);
    fake_stop(servers[smtp]);
    // Cleared so that TearDown does not stop the same server a second time.
    servers[smtp] = nullptr;
    bv_diag_result r;
    EXPECT_EQ(bv_probe_diagnostics(host, &r), 0);
    EXPECT_EQ(r.smtp_ok, 0);
    EXPECT_STREQ(r.smtp_text, "SMTP :587 connect failed");
    EXPECT_STREQ(r.http_text, pass_texts[http]);
    EXPECT_STREQ(r.pop3_text, pass_texts[pop3]);
    EXPECT_STREQ(r.modem_text, pass_texts[modem]);
}

TEST(probe_unreachable, host_that_does_not_resolve_or_answer) {
    ASSERT_EQ(bv_net_init(), 1);
    // Names under .invalid are reserved and never resolve. Both targets must give the same texts,
    // and for HTTP that is status 0, not a connect message.
    for (const char *target : {"nowhere.brevane.invalid", BV_NOBODY_HOST}) {
        bv_diag_result r;
        memset(&r, 0x5A, sizeof r);
        EXPECT_EQ(bv_probe_diagnostics(target, &r), 0) << target;
        EXPECT_EQ(r.http_ok + r.pop3_ok + r.smtp_ok + r.modem_ok, 0) << target;
        EXPECT_STREQ(r.http_text, "HTTP FAIL (status=0)") << target;
        EXPECT_STREQ(r.pop3_text, "POP3 :110 connect failed") << target;
        EXPECT_STREQ(r.smtp_text, "SMTP :587 connect failed") << target;
        EXPECT_STREQ(r.modem_text, "Modem :5600 connect failed") << target;
    }
    bv_net_shutdown();
}

TEST(probe_unreachable, host_that_drops_packets_costs_each_port_its_time_out_once) {
    ASSERT_EQ(bv_net_init(), 1);
    const char *const target = "127.0.0.14";
    fake_black_hole *holes[4];
    for (int i = 0; i < 4; ++i) {
        holes[i] = fake_black_hole_start(target, ports[i]);
        ASSERT_NE(holes[i], nullptr) << ports[i];
    }
    bv_diag_result r;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bv_probe_diagnostics(target, &r), 0);
    double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // 6 s for the HTTP connect and 5 s for each other port, not the platform's own limit.
    EXPECT_GT(seconds, 20.0);
    // One try per port takes 6 + 3 * 5 = 21 seconds. A second try on any port would add at least 5
    // and break this bound.
    EXPECT_LT(seconds, 24.0);
    EXPECT_STREQ(r.http_text, "HTTP FAIL (status=0)");
    EXPECT_STREQ(r.pop3_text, "POP3 :110 connect failed");
    EXPECT_STREQ(r.smtp_text, "SMTP :587 connect failed");
    EXPECT_STREQ(r.modem_text, "Modem :5600 connect failed");
    for (fake_black_hole *hole : holes) fake_black_hole_stop(hole);
    bv_net_shutdown();
}

}  // namespace
