// Two bvservice processes behind HAProxy and PgBouncer, configured from the shipped examples:
// the client's own address reaches the service only from the proxy, the portal over TLS, the
// pooled database's time-outs, members online while one instance is killed and restarted, and
// an instance that has lost its database staying in the rotation with its own honest answers,
// its text ports checked and served on their own.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bv_deploy.h"
#include "contract.h"
#include "scale_rig.h"
#include "svc_client.h"

namespace {

const int MEMBERS = 24;

std::string client(int i) {
    return "127.0.3." + std::to_string(10 + i);
}

raw_reply sign_in_from(const std::string &from, const std::string &member,
                       const std::string &password) {
    return http_call_from(from.c_str(), RIG_PUBLIC, BV_HTTP_PORT, "POST", BV_PATH_LOGIN, "",
                          format_body(BV_BODY_LOGIN_FMT, member, password), 10000);
}

class Scale : public testing::Test {
protected:
    static scale_rig *rig;

    static void SetUpTestSuite() {
        rig = new scale_rig;
        std::vector<std::string> members;
        for (int i = 0; i < MEMBERS; ++i) {
            members.push_back("m" + std::to_string(i) + ":pw-m" + std::to_string(i));
            members.push_back("r" + std::to_string(i) + ":pw-r" + std::to_string(i));
        }
        const std::vector<std::string> common{"--max-per-address",      "4",
                                              "--send-per-minute",      "100000",
                                              "--mailbox-max-messages", "100000"};
        rig->instance_options[0] = rig->instance_options[1] = common;
        // The second instance has a PgBouncer of its own, so its database can be lost alone.
        rig->instance_bouncer[1] = 1;
        std::string err;
        // HAProxy counts a server up before its first check: a modem test must not race the
        // check that could still take it down, so it waits for one that passed.
        auto modem_checked = [](const char *server) {
            for (int waited = 0; waited <= 20000; waited += 100) {
                if (rig_server_status(*rig, "bv_modem", server).rfind("UP", 0) == 0 &&
                    rig_server_stat(*rig, "bv_modem", server, "check_status") == "L7OK")
                    return true;
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            return false;
        };
        bool ready = rig_start(rig, members, &err) && rig_start_pgbouncer(rig, 1, &err) &&
                     rig_start_instance(rig, 0, true, &err) &&
                     rig_start_instance(rig, 1, false, &err) &&
                     rig_wait_status(*rig, "bv_http", "bv1", "UP", 20000) &&
                     rig_wait_status(*rig, "bv_http", "bv2", "UP", 20000) && modem_checked("bv1") &&
                     modem_checked("bv2");
        if (!ready) {
            std::fprintf(stderr, "scale rig: %s\n", err.c_str());
            rig_stop(rig);
            delete rig;
            rig = nullptr;
        }
    }
    static void TearDownTestSuite() {
        if (rig) rig_stop(rig);
        delete rig;
        rig = nullptr;
    }
    void SetUp() override { ASSERT_NE(rig, nullptr) << "the rig did not come up"; }
};

scale_rig *Scale::rig = nullptr;

TEST_F(Scale, APeerThatIsNotAProxyMayNotSendAHeaderAndTheProxyMust) {
    const char *a = RIG_INSTANCE[0];
    const std::string stranger = client(60);
    const std::string header = std::string("PROXY TCP4 203.0.113.9 ") + a + " 5555 80\r\n";
    const std::string health = "GET " BV_PATH_HEALTH " HTTP/1.0\r\n\r\n";
    // From a stranger, straight to an instance: refused on every port.
    raw_reply http =
        parse_reply(raw_exchange_from(stranger.c_str(), a, BV_HTTP_PORT, header + health, 5000));
    EXPECT_EQ(http.status, 400) << http.raw;
    std::string modem =
        raw_exchange_from(stranger.c_str(), a, BV_MODEM_PORT, header + "BVHELLO\r\n", 5000);
    EXPECT_EQ(modem.find("BVOK"), std::string::npos) << modem;
    EXPECT_NE(modem.find("BVERR"), std::string::npos) << modem;
    std::string v2("\r\n\r\n\0\r\nQUIT\n\x21\x11\x00\x0c", 16);
    v2 += std::string("\xcb\x00\x71\x09\x7f\x00\x00\x79\x15\xb3\x01\x6e", 12);
    std::string pop3 = raw_exchange_from(stranger.c_str(), a, BV_POP3_PORT, v2, 5000);
    EXPECT_EQ(pop3.find("+OK bye"), std::string::npos) << pop3;
    EXPECT_NE(pop3.find("-ERR"), std::string::npos) << pop3;
    // The stranger without a header is served as itself.
    EXPECT_EQ(
        parse_reply(raw_exchange_from(stranger.c_str(), a, BV_HTTP_PORT, health, 5000)).status,
        200);
    // From the proxy's address: without a header nothing is answered; with one it is.
    EXPECT_EQ(raw_exchange_from(RIG_PROXY_SOURCE, a, BV_HTTP_PORT, health, 5000), "");
    EXPECT_EQ(
        raw_exchange_from(RIG_PROXY_SOURCE, a, BV_HTTP_PORT, "PROXY TCP4 1.2\r\n" + health, 5000),
        "");
    EXPECT_EQ(
        parse_reply(raw_exchange_from(RIG_PROXY_SOURCE, a, BV_HTTP_PORT, header + health, 5000))
            .status,
        200);
}

TEST_F(Scale, HoldsAndCapsSeeTheMembersAddressThroughTheProxy) {
    const std::string guesser = client(50), other = client(51);
    int held = 0;
    for (int i = 0; i < 12 && held == 0; ++i)
        if (sign_in_from(guesser, "nobody", "wrong-" + std::to_string(i)).status == 429)
            held = i + 1;
    EXPECT_GT(held, 0) << "wrong passwords through the proxy never held their address back";
    // Another address signs in at once: the hold is the guesser's, not the proxy's.
    EXPECT_EQ(sign_in_from(other, "m1", "pw-m1").status, 200);
    std::string err;
    std::vector<std::string> holds =
        rig_query(rig->direct_uri, "SELECT key FROM signin_holds WHERE kind = 'address'", &err);
    EXPECT_EQ(std::set<std::string>(holds.begin(), holds.end()), std::set<std::string>{guesser})
        << err;
    std::vector<std::string> trusted =
        rig_query(rig->direct_uri, "SELECT address FROM signin_trust WHERE member = 'm1'");
    EXPECT_EQ(trusted, std::vector<std::string>{other});

    // Ten modem connections from ten addresses are all served; ten from one address meet the
    // cap of four on each instance: at least two of them are turned away.
    auto hold_open = [](const std::vector<std::string> &from, int *refused) {
        std::vector<int> fds;
        *refused = 0;
        for (const std::string &f : from) {
            int fd = raw_connect_from(f.c_str(), RIG_PUBLIC, BV_MODEM_PORT, 5000);
            send_bytes(fd, "BVHELLO\r\n");
            std::string answer = read_some(fd, 5000);
            if (answer.find("BVERR busy") != std::string::npos) ++*refused;
            EXPECT_TRUE(answer.find("BVOK") != std::string::npos ||
                        answer.find("BVERR busy") != std::string::npos)
                << answer;
            fds.push_back(fd);
        }
        for (int fd : fds) close_socket(fd);
    };
    std::vector<std::string> many, one(10, client(52));
    for (int i = 0; i < 10; ++i) many.push_back(client(53 + i));
    int refused = 0;
    hold_open(many, &refused);
    EXPECT_EQ(refused, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    hold_open(one, &refused);
    EXPECT_GE(refused, 2);
    EXPECT_LE(refused, 6);
}

TEST_F(Scale, ThePortalIsServedOverTlsAndTheApiOnPortEighty) {
    std::string out;
    ASSERT_TRUE(rig_run({"curl", "-sk", "--max-time", "10", "-o", "/dev/null", "-w", "%{http_code}",
                         std::string("https://") + RIG_PUBLIC + "/"},
                        &out))
        << out;
    EXPECT_EQ(out, "200");
    // Its cookies (HAProxy writes header names in lower case) are Secure __Host- ones when TLS
    // ended at the proxy; a client's own claim to have come over TLS, sent in plain HTTP, is
    // dropped by the proxy and never believed.
    ASSERT_TRUE(rig_run({"curl", "-sk", "--max-time", "10", "-D", "-", "-o", "/dev/null",
                         std::string("https://") + RIG_PUBLIC + "/"},
                        &out))
        << out;
    EXPECT_NE(out.find("set-cookie: __Host-bvform="), std::string::npos) << out;
    EXPECT_NE(out.find("; Secure"), std::string::npos) << out;
    ASSERT_TRUE(rig_run({"curl", "-s", "--max-time", "10", "-D", "-", "-o", "/dev/null", "-H",
                         "X-Forwarded-Proto: https", std::string("http://") + RIG_PUBLIC + "/"},
                        &out))
        << out;
    EXPECT_NE(out.find("set-cookie: bvform="), std::string::npos) << out;
    EXPECT_EQ(out.find("; Secure"), std::string::npos) << out;
    raw_reply health =
        http_call_from(client(40).c_str(), RIG_PUBLIC, BV_HTTP_PORT, "GET", BV_PATH_HEALTH);
    EXPECT_EQ(health.status, 200) << health.raw;
}

TEST_F(Scale, PooledConnectionsKeepTheServicesTimeouts) {
    std::string err;
    std::vector<std::string> rows = rig_query(rig->pooled_uri[0], "SHOW statement_timeout", &err);
    EXPECT_EQ(rows, std::vector<std::string>{"5s"}) << err;
    rows = rig_query(rig->pooled_uri[0], "SHOW idle_in_transaction_session_timeout", &err);
    EXPECT_EQ(rows, std::vector<std::string>{"10s"}) << err;
}

struct call_record {
    long long start, end;
    int status;
    char what;  // b heartbeat, p poll, s send
    std::string subject;
};

TEST_F(Scale, MembersStayOnlineWhileAnInstanceIsKilledAndComesBack) {
    std::vector<std::string> tokens(MEMBERS), sessions(MEMBERS);
    for (int i = 0; i < MEMBERS; ++i) {
        std::string id = "m" + std::to_string(i);
        raw_reply r = sign_in_from(client(i), id, "pw-" + id);
        ASSERT_TRUE(flat_string(r.body, "token", &tokens[i])) << r.raw;
        raw_reply dial =
            http_call_from(client(i).c_str(), RIG_PUBLIC, BV_HTTP_PORT, "POST", BV_PATH_DIAL,
                           tokens[i], format_body(BV_BODY_DIAL_FMT, "555-0142", "Scale 56K"));
        ASSERT_TRUE(flat_string(dial.body, "session_id", &sessions[i])) << dial.raw;
    }
    std::atomic<bool> running{true};
    std::mutex lock;
    std::vector<call_record> records;
    std::vector<std::thread> workers;
    for (int i = 0; i < MEMBERS; ++i)
        workers.emplace_back([&, i] {
            std::vector<call_record> mine;
            std::string from = client(i);
            for (int seq = 0; running; ++seq) {
                call_record r{now_ms(), 0, 0, 'b', ""};
                r.status = http_call_from(from.c_str(), RIG_PUBLIC, BV_HTTP_PORT, "POST",
                                          BV_PATH_HEARTBEAT, tokens[i],
                                          heartbeat_body(sessions[i], 100, 10), 10000)
                               .status;
                r.end = now_ms();
                mine.push_back(r);
                r = {now_ms(), 0, 0, 'p', ""};
                r.status = http_call_from(from.c_str(), RIG_PUBLIC, BV_HTTP_PORT, "GET",
                                          BV_PATH_MAIL_LIST, tokens[i], "", 10000)
                               .status;
                r.end = now_ms();
                mine.push_back(r);
                r = {now_ms(), 0, 0, 's', "s-" + std::to_string(i) + "-" + std::to_string(seq)};
                raw_reply sent = http_call_from(
                    from.c_str(), RIG_PUBLIC, BV_HTTP_PORT, "POST", BV_PATH_MAIL_SEND, tokens[i],
                    format_body(BV_BODY_SEND_FMT, "r" + std::to_string(i) + "@" BV_MAIL_DOMAIN,
                                r.subject, "text"),
                    10000);
                r.status = sent.status == 200 && flat_ok(sent.body) ? 200 : sent.status;
                r.end = now_ms();
                mine.push_back(r);
                std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
            std::lock_guard<std::mutex> hold(lock);
            records.insert(records.end(), mine.begin(), mine.end());
        });

    std::this_thread::sleep_for(std::chrono::seconds(3));
    long long killed_at = now_ms();
    rig_kill(&rig->instance[1], SIGKILL);
    // Until the process is gone its ports still take connections into their backlog.
    long long gone_at = now_ms();
    bool left = rig_wait_status(*rig, "bv_http", "bv2", "DOWN", 15000);
    long long left_at = now_ms();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    std::string err;
    bool restarted = rig_start_instance(rig, 1, false, &err);
    bool back = restarted && rig_wait_status(*rig, "bv_http", "bv2", "UP", 20000);
    long long back_at = now_ms();
    std::this_thread::sleep_for(std::chrono::seconds(3));
    running = false;
    for (std::thread &t : workers) t.join();

    EXPECT_TRUE(left) << "HAProxy did not take the killed instance out";
    EXPECT_TRUE(restarted) << err;
    EXPECT_TRUE(back) << "HAProxy did not take the restarted instance back: its check "
                      << rig_server_stat(*rig, "bv_http", "bv2", "check_status") << " "
                      << rig_server_stat(*rig, "bv_http", "bv2", "last_chk")
                      << "; its log: " << rig_read_file(rig->instance[1].log);
    // A lost connection or a gateway's error is the kill's doing; a 500 is the store refusing a
    // message (it says "try again"), which is counted apart and must store nothing twice.
    int in_flight = 0, failed_in_flight = 0, failed_otherwise = 0, after_back = 0, refused = 0;
    std::map<std::string, int> sent;  // subject: 1 acknowledged, 0 not
    for (const call_record &r : records) {
        bool spanned = r.start <= gone_at && r.end >= killed_at;
        in_flight += spanned;
        if (r.status == 500) {
            ++refused;
        } else if (r.status != 200) {
            (spanned ? failed_in_flight : failed_otherwise)++;
        }
        if (r.status != 200 && r.status != 500 && !spanned && failed_otherwise <= 8)
            std::printf("  failed: %c status %d, %+lld..%+lld ms from the kill\n", r.what, r.status,
                        r.start - killed_at, r.end - killed_at);
        if (r.start > back_at) ++after_back;
        if (r.what == 's') sent[r.subject] = r.status == 200;
    }
    std::printf(
        "scale: %zu requests, %d in flight at the kill (gone after %lld ms), %d of them failed, "
        "%d failed otherwise, %d refused by the store; out after %.1f s, back %.1f s after its "
        "restart\n",
        records.size(), in_flight, gone_at - killed_at, failed_in_flight, failed_otherwise, refused,
        (left_at - killed_at) / 1000.0, (back_at - left_at - 3000) / 1000.0);
    EXPECT_EQ(failed_otherwise, 0) << "only requests in flight on the killed instance may fail";
    EXPECT_LE(failed_in_flight, in_flight);
    // Each member has one request out at a time: the one out at the kill, and at most one more
    // begun while the dying process still held its ports.
    EXPECT_LE(failed_in_flight, 2 * MEMBERS);
    EXPECT_GT(after_back, MEMBERS);

    // Every acknowledged message is stored exactly once; one never acknowledged at most once.
    // (Each member writes to a reader of its own: one inbox for all would only measure that
    // inbox's contention.)
    std::vector<std::string> rows = rig_query(
        rig->direct_uri,
        "SELECT subject, count(*) FROM messages WHERE folder = 'inbox' AND subject LIKE 's-%'"
        " GROUP BY subject",
        &err);
    std::map<std::string, int> copies;
    for (const std::string &row : rows) {
        size_t tab = row.find('\t');
        copies[row.substr(0, tab)] = std::atoi(row.c_str() + tab + 1);
    }
    int acknowledged = 0, wrong = 0;
    for (const auto &[subject, acked] : sent) {
        acknowledged += acked;
        int n = copies.count(subject) ? copies[subject] : 0;
        if (acked ? n != 1 : n > 1) {
            if (wrong++ < 5) ADD_FAILURE() << subject << ": " << n << " copies, acked " << acked;
        }
    }
    for (const auto &[subject, n] : copies)
        EXPECT_TRUE(sent.count(subject)) << "stored but never sent: " << subject;
    EXPECT_GT(acknowledged, MEMBERS);
    EXPECT_EQ(wrong, 0);

    // Traffic reaches the restarted instance again: its own figures count member requests.
    raw_reply metrics = http_call_from(nullptr, RIG_INSTANCE[1], 9100, "GET", "/metrics");
    EXPECT_NE(metrics.body.find("bvservice_requests_total{route=\"" BV_PATH_HEARTBEAT "\""),
              std::string::npos)
        << metrics.body.substr(0, 2000);
}

long long stat_number(const scale_rig &rig, const char *server, const char *column) {
    return std::atoll(rig_server_stat(rig, "bv_http", server, column).c_str());
}

// Sends count requests through the proxy, health checks and mail polls in turn; how many were
// answered 200, how many 503 with the service's own "not available" text, and how many times
// HAProxy chose each instance meanwhile.
struct routed {
    int ok = 0;
    int unavailable = 0;
    long long chose[2] = {0, 0};
};

routed send_through(const scale_rig &rig, const std::string &token, int count) {
    routed r;
    long long before[2] = {stat_number(rig, "bv1", "lbtot"), stat_number(rig, "bv2", "lbtot")};
    for (int i = 0; i < count; ++i) {
        bool poll = i % 2;
        raw_reply reply =
            http_call_from(client(30 + i % 8).c_str(), RIG_PUBLIC, BV_HTTP_PORT, "GET",
                           poll ? BV_PATH_MAIL_LIST : BV_PATH_HEALTH, poll ? token : "", "", 10000);
        if (reply.status == 200)
            ++r.ok;
        else if (reply.status == 503 &&
                 reply.body.find("The service is not available right now.") != std::string::npos)
            ++r.unavailable;
        else if (i - r.ok - r.unavailable < 3)
            ADD_FAILURE() << reply.raw;
    }
    r.chose[0] = stat_number(rig, "bv1", "lbtot") - before[0];
    r.chose[1] = stat_number(rig, "bv2", "lbtot") - before[1];
    return r;
}

// Greetings through the proxy's text port: how many came, and how many times HAProxy chose the
// second instance meanwhile.
std::pair<int, long long> text_through(const scale_rig &rig, int port, const char *backend,
                                       const std::string &send, const std::string &greeting,
                                       int count) {
    long long before = std::atoll(rig_server_stat(rig, backend, "bv2", "lbtot").c_str());
    int greeted = 0;
    for (int i = 0; i < count; ++i) {
        std::string answer =
            raw_exchange_from(client(40 + i % 8).c_str(), RIG_PUBLIC, port, send, 5000);
        if (answer.find(greeting) != std::string::npos) ++greeted;
    }
    return {greeted, std::atoll(rig_server_stat(rig, backend, "bv2", "lbtot").c_str()) - before};
}

TEST_F(Scale, AnInstanceWithoutItsDatabaseStaysInTheRotationAndSaysSo) {
    ASSERT_TRUE(rig_wait_status(*rig, "bv_http", "bv1", "UP", 20000));
    ASSERT_TRUE(rig_wait_status(*rig, "bv_http", "bv2", "UP", 20000));
    const char *b = RIG_INSTANCE[1];
    const std::string watcher = client(70);
    raw_reply signed_in = sign_in_from(client(30), "r1", "pw-r1");
    std::string token;
    ASSERT_TRUE(flat_string(signed_in.body, "token", &token)) << signed_in.raw;
    routed both = send_through(*rig, token, 20);
    EXPECT_EQ(both.ok, 20);
    EXPECT_GT(both.chose[1], 0) << "the second instance had no traffic to lose";
    // The text ports are checked on their own, not by the HTTP port's check.
    for (const char *backend : {"bv_pop3", "bv_smtp", "bv_modem"}) {
        ASSERT_TRUE(rig_wait_status(*rig, backend, "bv2", "UP", 20000)) << backend;
        EXPECT_EQ(rig_server_stat(*rig, backend, "bv2", "check_status"), "L7OK") << backend;
    }
    const long long went_down = stat_number(*rig, "bv2", "chkdown");

    // Its PgBouncer dies: the instance says so on /api/health.json, and that it can answer on
    // the balancer's check.
    rig_kill(&rig->pgbouncer[1], SIGKILL);
    int health = 0;
    for (int i = 0; i < 100 && health != 503; ++i) {
        health = http_call_from(watcher.c_str(), b, BV_HTTP_PORT, "GET", BV_PATH_HEALTH).status;
        if (health != 503) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(health, 503) << "an instance without its database still said it was healthy";
    raw_reply alive = http_call_from(watcher.c_str(), b, BV_HTTP_PORT, "GET", "/api/alive.json");
    EXPECT_EQ(alive.status, 200) << alive.raw;
    // A few of HAProxy's checks later it is still in, never having gone out.
    std::this_thread::sleep_for(std::chrono::milliseconds(3500));
    EXPECT_EQ(rig_server_status(*rig, "bv_http", "bv2").rfind("UP", 0), 0u);
    EXPECT_EQ(stat_number(*rig, "bv2", "chkdown"), went_down);
    for (const char *backend : {"bv_pop3", "bv_smtp", "bv_modem"})
        EXPECT_EQ(rig_server_status(*rig, backend, "bv2").rfind("UP", 0), 0u) << backend;

    // Every request is answered: by the first instance, or by the second with its own 503.
    routed one = send_through(*rig, token, 30);
    EXPECT_EQ(one.ok + one.unavailable, 30);
    EXPECT_EQ(one.ok, one.chose[0]);
    EXPECT_EQ(one.unavailable, one.chose[1]);
    EXPECT_GT(one.chose[1], 0) << "the second instance left the rotation";
    // The text ports, which need no database, greet on both instances.
    auto pop3 = text_through(*rig, 110, "bv_pop3", "QUIT\r\n", "+OK Brevane POP3 ready", 12);
    EXPECT_EQ(pop3.first, 12);
    EXPECT_GT(pop3.second, 0) << "the second instance's POP3 port left the rotation";
    auto modem = text_through(*rig, BV_MODEM_PORT, "bv_modem", BV_MODEM_HELLO "BVBYE\r\n",
                              BV_MODEM_PASS_PREFIX, 12);
    EXPECT_EQ(modem.first, 12);
    EXPECT_GT(modem.second, 0) << "the second instance's modem port left the rotation";

    // Its PgBouncer is back: the instance finds its database again and answers everything.
    std::string err;
    ASSERT_TRUE(rig_start_pgbouncer(rig, 1, &err)) << err;
    for (int i = 0; i < 100 && health != 200; ++i) {
        health = http_call_from(watcher.c_str(), b, BV_HTTP_PORT, "GET", BV_PATH_HEALTH).status;
        if (health != 200) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    EXPECT_EQ(health, 200);
    routed again = send_through(*rig, token, 20);
    EXPECT_EQ(again.ok, 20);
    EXPECT_GT(again.chose[1], 0) << "traffic did not come back to the second instance";
    EXPECT_EQ(again.chose[0] + again.chose[1], 20);
}

}  // namespace
