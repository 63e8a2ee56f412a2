// The service under attack and at its bounds: budgets, deadlines, the cap per address, sign-in
// costs and throttling, mail quotas and rates, the log's size, the demo account's time, and
// the figures on the admin port.
#include <gtest/gtest.h>

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "bv_deploy.h"
#include "contract.h"
#include "svc_client.h"
#include "svc_harness.h"

namespace {

// Starts a service with deliberately small or large limits for each test, loads it from many
// loopback source addresses and checks who is refused, who is still served and what is left
// behind. The source address matters throughout, because connection caps and sign-in waits are
// tied to it, so tests give their clients separate address ranges. The helpers wrap sign-in, mail
// sending and option defaults, and the tests change those defaults before starting the service.
// Several checks depend on real time, so the sleeps are chosen against the timeouts set in the
// same test.
const char *const HOST = "127.0.0.66";
const char *const PROBE_FROM = "127.0.0.99";  // the honest client: an address of its own
const int ADMIN_PORT = 9166;

// 127.0.1.1, 127.0.1.2, ...: attackers spread over many addresses.
std::string attacker_address(int i) {
    // The last part runs from 1 to 250 and then wraps: 0 gives 1, 249 gives 250, and 250 gives 1
    // again. It thus stays clear of 0 and 255.
    return "127.0.1." + std::to_string(1 + i % 250);
}

raw_reply login_from(const char *source, const std::string &member, const std::string &password) {
    return http_call_from(source, HOST, BV_HTTP_PORT, "POST", BV_PATH_LOGIN, "",
                          login_body(member, password));
}

// Takes the bare member name and adds the mail domain itself. Values pass through json_quote, so
// quotes or line breaks in a subject or text cannot break the body.
raw_reply send_mail(const std::string &token, const std::string &to, const std::string &subject,
                    const std::string &text) {
    std::string body = "{\"to\":" + json_quote(to + "@" + BV_MAIL_DOMAIN) +
                       ",\"subject\":" + json_quote(subject) + ",\"body\":" + json_quote(text) +
                       "}";
    return http_call(HOST, "POST", BV_PATH_MAIL_SEND, token, body);
}

// The in-memory database gives a test a fresh store that vanishes with the service; tests that
// restart the service or look at its files replace db_path.
service_options options_for_test() {
    service_options options;
    options.listen = HOST;
    options.db_path = ":memory:";
    options.log_requests = false;
    return options;
}

std::string temp_db(const char *name) {
    std::string path = ::testing::TempDir() + "bvservice_limits_" + name;
    // SQLite keeps a write-ahead log and shared memory beside the database. A leftover from an
    // earlier run would bring old members or mail into this one, so all three go.
    for (const char *suffix : {"", "-wal", "-shm"}) std::remove((path + suffix).c_str());
    return path;
}

long long file_size(const std::string &path) {
    struct stat st;
    // -1 marks a file that cannot be examined, so callers can tell a missing log from an empty
    // one.
    return stat(path.c_str(), &st) == 0 ? static_cast<long long>(st.st_size) : -1;
}

TEST(ServiceLimits, HealthProbeAnsweredWhileThePortsAreAttacked) {
    service_options options = options_for_test();
    // A short deadline lets the test see connections expire: the probing below lasts at least 3 s,
    // longer than these 2 s. The 100 POP3 clients also outnumber the 64 text clients allowed.
    options.client_timeout_ms = 2000;
    options.max_text_clients = 64;
    options.members = {"target:right-pw"};
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    // The rightful member has signed in from its usual address before.
    ASSERT_EQ(login_from(PROBE_FROM, "target", "right-pw").status, 200);

    // Shared stop flag for the load threads; it must be cleared before they are joined, or the
    // joins would never return.
    std::atomic<bool> attacking{true};
    std::vector<std::thread> attackers;
    std::vector<int> idlers, silent;
    // POP3 idlers that keep talking: the session deadline ends them, however they pace it.
    for (int i = 0; i < 100; ++i) {
        int fd = raw_connect_from(attacker_address(i).c_str(), HOST, BV_POP3_PORT, 3000);
        if (fd >= 0) idlers.push_back(fd);
    }
    // Silent HTTP connections.
    for (int i = 0; i < 200; ++i) {
        int fd = raw_connect_from(attacker_address(i).c_str(), HOST, BV_HTTP_PORT, 3000);
        if (fd >= 0) silent.push_back(fd);
    }
    // Slowloris clients, reconnecting when dropped; and wrong-password sign-ins in a loop.
    for (int t = 0; t < 4; ++t) {
        // The loop counter is captured by value, because the thread outlives the iteration; the
        // flag is captured by reference, so that clearing it reaches the thread.
        attackers.emplace_back([t, &attacking] {
            while (attacking) {
                int fd =
                    raw_connect_from(attacker_address(100 + t).c_str(), HOST, BV_HTTP_PORT, 1000);
                std::string head = "POST /api/login HTTP/1.0\r\nX-Pad: ";
                // Sends one byte every 50 ms and never ends the header block. The 33 bytes of head
                // and 100 of padding would take about 6.6 s, far past the 2 s deadline, so a
                // dropped connection shows up as a failed send and the outer loop connects again.
                for (size_t i = 0; attacking && fd >= 0 && i < head.size() + 100; ++i) {
                    if (!send_bytes(fd, i < head.size() ? head.substr(i, 1) : "a")) break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(50));
                }
                close_socket(fd);
            }
        });
        attackers.emplace_back([t, &attacking] {
            // Odd rounds guess at the real member and even rounds at one that does not exist, so
            // both sign-in paths are under load.
            for (int i = 0; attacking; ++i)
                login_from(attacker_address(200 + t).c_str(), i % 2 ? "target" : "nobody",
                           "guess-" + std::to_string(i));
        });
    }
    std::thread chatter([&] {
        while (attacking) {
            // Send failures are ignored, since the service is expected to close these sockets
            // while the loop still runs. The list must not change until this thread has been
            // joined.
            for (int fd : idlers) send_bytes(fd, "NOOP\r\n");
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
        }
    });

    long long worst = 0;
    int answered = 0;
    for (int probe = 0; probe < 12; ++probe) {
        long long t0 = now_ms();
        raw_reply health =
            http_call_from(PROBE_FROM, HOST, BV_HTTP_PORT, "GET", BV_PATH_HEALTH, "", "", 5000);
        long long took = now_ms() - t0;
        worst = std::max(worst, took);
        // The call may take up to 5 s, but a probe counts only when it returns 200 in under 1 s.
        // The slowest time is kept for the failure message.
        if (health.status == 200 && took < 1000) ++answered;
        std::this_thread::sleep_for(std::chrono::milliseconds(250));
    }
    // The rightful member still signs in (from an address of its own) during the attack.
    raw_reply rightful = login_from(PROBE_FROM, "target", "right-pw");
    attacking = false;
    // The threads end before the sockets are read and closed below. Otherwise the chatter could
    // write to a closed descriptor, or to one already reused for another socket.
    for (std::thread &t : attackers) t.join();
    chatter.join();
    EXPECT_EQ(answered, 12) << "slowest probe " << worst << " ms";
    EXPECT_EQ(rightful.status, 200) << rightful.raw;

    // Every POP3 idler was cut at the session deadline, though it sent a line every 300 ms.
    int cut = 0;
    for (int fd : idlers) {
        std::string seen;
        if (read_to_close(fd, 4000, &seen)) ++cut;
        close_socket(fd);
    }
    EXPECT_EQ(cut, static_cast<int>(idlers.size()));
    int timed_out = 0;
    for (int fd : silent) {
        std::string seen;
        // A silent client must be told 408 before the close; a bare disconnect does not count.
        if (read_to_close(fd, 4000, &seen) && parse_reply(seen).status == 408) ++timed_out;
        close_socket(fd);
    }
    EXPECT_EQ(timed_out, static_cast<int>(silent.size()));
    service_stop(svc);
}

TEST(ServiceLimits, OneAddressGetsItsCapAndNoMore) {
    service_options options = options_for_test();
    options.max_per_address = 8;
    // The held connections must still be open when the ninth arrives, so this timeout has to be
    // well above the 200 ms pause below.
    options.client_timeout_ms = 3000;
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    const char *greedy = "127.0.2.1";
    std::vector<int> held;
    for (int i = 0; i < 8; ++i) {
        // Even rounds go to SMTP and odd ones to HTTP, four of each. Neither port alone reaches
        // eight, so a refusal shows that the cap is counted across ports.
        int fd = raw_connect_from(greedy, HOST, i % 2 ? BV_HTTP_PORT : BV_SMTP_PORT, 2000);
        ASSERT_GE(fd, 0);
        held.push_back(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // all eight accepted
    raw_reply ninth = http_call_from(greedy, HOST, BV_HTTP_PORT, "GET", BV_PATH_HEALTH);
    EXPECT_EQ(ninth.status, 503) << ninth.raw;
    // The turned-away client gets the whole refusal: its length as announced, a JSON object.
    EXPECT_NE(ninth.head.find("Content-Length: " + std::to_string(ninth.body.size()) + "\r\n"),
              std::string::npos)
        << ninth.raw;
    EXPECT_NE(ninth.body.find("\"ok\":false"), std::string::npos) << ninth.raw;
    EXPECT_EQ(ninth.body.back(), '}') << ninth.raw;
    // Another address is served while the eight are still held, so the 503 came from the cap per
    // address and not from a full service.
    EXPECT_EQ(http_call_from(PROBE_FROM, HOST, BV_HTTP_PORT, "GET", BV_PATH_HEALTH).status, 200);
    for (int fd : held) close_socket(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the slots are given back
    EXPECT_EQ(http_call_from(greedy, HOST, BV_HTTP_PORT, "GET", BV_PATH_HEALTH).status, 200);
    service_stop(svc);
}

// An ISP hands a subscriber a /56 or a /48 of IPv6, not one address: every address within the
// prefix --ipv6-prefix gives (a /56 unless told) counts as one client, here through a load
// balancer's PROXY headers, whose client addresses may be any. One connection held from an
// address fills its cap of one; a probe from the same prefix is turned away, one from another
// is answered.
TEST(ServiceLimits, IPv6ClientsOfOnePrefixShareOneCap) {
    const char *const balancer = "127.0.2.50";
    const struct {
        int prefix;  // 0: the default
        const char *held;
        const char *probe;
        int status;
    } cases[] = {
        {0, "2001:db8:0:100::1", "2001:db8:0:1ff::2", 503},
        {0, "2001:db8:0:100::1", "2001:db8:0:200::1", 200},
        {64, "2001:db8:0:100::1", "2001:db8:0:100:ffff::2", 503},
        {64, "2001:db8:0:100::1", "2001:db8:0:101::1", 200},
        {48, "2001:db8:0:100::1", "2001:db8:0:ff00::1", 503},
        {48, "2001:db8:0:100::1", "2001:db8:1::1", 200},
        {128, "2001:db8::1", "2001:db8::2", 200},
    };
    auto header = [](const char *client) {
        return std::string("PROXY TCP6 ") + client + " ::1 40000 " + std::to_string(BV_HTTP_PORT) +
               "\r\n";
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.held) + " then " + c.probe + " under /" +
                     std::to_string(c.prefix));
        service_options options = options_for_test();
        if (c.prefix) options.ipv6_prefix = c.prefix;
        options.max_per_address = 1;
        options.proxy_from = {balancer};
        service *svc = start_service_with(options);
        ASSERT_NE(svc, nullptr);
        int held = raw_connect_from(balancer, HOST, BV_HTTP_PORT, 2000);
        ASSERT_GE(held, 0);
        ASSERT_TRUE(send_bytes(held, header(c.held)));
        std::this_thread::sleep_for(std::chrono::milliseconds(200));  // admitted under its client
        raw_reply probe = parse_reply(raw_exchange_from(
            balancer, HOST, BV_HTTP_PORT,
            header(c.probe) + client_request(HOST, "GET", BV_PATH_HEALTH, "", ""), 4000));
        EXPECT_EQ(probe.status, c.status) << probe.raw;
        close_socket(held);
        service_stop(svc);
    }
}

// One client from one address keeps as many connections open as it may, each closed as soon as
// its reply has come and another opened at once (what `ab -c N` does). An answered connection
// gives its place under its address and its seat back before the client sees the end of the
// reply, so the next one is never counted against the old: nothing is refused, and a
// connection queued for a seat is seated as soon as one frees, not left to its deadline. Before,
// both went back only once the ended connection's last waits had run, and the client was
// refused ("busy", or a reset) while it had no more connections open than it may.
TEST(ServiceLimits, AClientAtItsCapFindsItsClosedConnectionsGivenBack) {
    const struct {
        const char *name;
        int max_clients;      // seats of the HTTP port; a sixteenth, eight at least, may queue
        int max_per_address;  // connections of one address
        int connections;      // the client keeps this many open
    } cases[] = {
        {"as many as the address may", 256, 16, 16},
        {"as many as the port seats and queues", 4, 64, 4 + 8},
    };
    const int ROUNDS = 60;
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        service_options options = options_for_test();
        options.max_clients = c.max_clients;
        options.max_per_address = c.max_per_address;
        service *svc = start_service_with(options);
        ASSERT_NE(svc, nullptr);
        const char *client = "127.0.2.60";
        std::atomic<int> answered{0};
        std::vector<std::string> wrong(c.connections);
        std::vector<std::thread> threads;
        for (int t = 0; t < c.connections; ++t)
            threads.emplace_back([&] {
                for (int i = 0; i < ROUNDS; ++i) {
                    // Well inside the 10 s a stalled request would wait for its 408.
                    raw_reply r = http_call_from(client, HOST, BV_HTTP_PORT, "GET", BV_PATH_HEALTH,
                                                 "", "", 5000);
                    if (r.status == 200)
                        ++answered;
                    else if (wrong[t].empty())
                        wrong[t] = "round " + std::to_string(i) + ": " + r.raw.substr(0, 200);
                }
            });
        for (std::thread &t : threads) t.join();
        EXPECT_EQ(answered.load(), c.connections * ROUNDS);
        for (const std::string &w : wrong) EXPECT_EQ(w, "");
        service_stop(svc);
    }
}

TEST(ServiceLimits, UnknownAndKnownIdsCostTheSame) {
    service_options options = options_for_test();
    options.members = {"known:the-password"};
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    // Tries for one member come from different addresses, so no single address collects the
    // failures. The 401 check inside the timed call matters: a throttled 429 would skip the work
    // being timed and spoil the median.
    auto median_ms = [](const std::string &member, int first_address) {
        return median_ms_of_five([&](int i) {
            std::string from = "127.0.3." + std::to_string(first_address + i);
            raw_reply r = login_from(from.c_str(), member, "wrong-password");
            EXPECT_EQ(r.status, 401) << r.raw;
        });
    };
    long long known = median_ms("known", 1);
    long long unknown = median_ms("nobody-here", 11);
    // Before, an unknown ID answered about 80 times faster; now both pay for a hash.
    EXPECT_GT(unknown * 2, known) << "unknown " << unknown << " ms, known " << known << " ms";
    EXPECT_GT(known * 2, unknown) << "unknown " << unknown << " ms, known " << known << " ms";
    service_stop(svc);
}

TEST(ServiceLimits, FailedSignInsAreThrottledButTheMemberGetsIn) {
    service_options options = options_for_test();
    options.members = {"alice:alice-pw", "bob:bob-pw"};
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    const char *home = "127.0.4.1";
    const char *guesser = "127.0.4.2";
    const char *elsewhere = "127.0.4.3";
    ASSERT_EQ(login_from(home, "alice", "alice-pw").status, 200);  // her usual address
    // These five failures and the next are all answered 401, so it is the seventh try that first
    // meets the wait. Adding a failed try before this loop would shift that boundary.
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(login_from(guesser, "alice", "guess" + std::to_string(i)).status, 401) << i;
    EXPECT_EQ(login_from(guesser, "alice", "guess5").status, 401);  // the sixth starts the wait
    // The guesser is held back, on any member, even with the right password.
    raw_reply held = login_from(guesser, "alice", "alice-pw");
    EXPECT_EQ(held.status, 429) << held.raw;
    std::string why;
    EXPECT_TRUE(flat_string(held.body, "error", &why) && why.find("wait") != std::string::npos);
    EXPECT_EQ(login_from(guesser, "bob", "bob-pw").status, 429);
    // A new address waits on alice's account for a moment; her usual address does not.
    EXPECT_EQ(login_from(elsewhere, "alice", "alice-pw").status, 429);
    EXPECT_EQ(login_from(home, "alice", "alice-pw").status, 200);
    EXPECT_EQ(login_from(elsewhere, "bob", "bob-pw").status, 200);
    // The member's wait is short, and grows with further failures up to a cap.
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));
    EXPECT_EQ(login_from(elsewhere, "alice", "alice-pw").status, 200);
    service_stop(svc);
}

TEST(ServiceLimits, WaitingSignInsGiveUpWithTheirClients) {
    service_options options = options_for_test();
    // One hashing thread and a 200 ms patience make forty simultaneous sign-ins more than the
    // service can finish in time. Each client has its own address, so the cap per address plays no
    // part.
    options.signin_threads = 1;
    options.signin_wait_ms = 200;
    options.max_per_address = 256;
    options.members = {"crowd:crowd-pw"};
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    std::vector<std::thread> crowd;
    std::atomic<int> ok{0}, busy{0}, other{0};
    for (int i = 0; i < 40; ++i)
        crowd.emplace_back([&, i] {
            std::string from = "127.0.5." + std::to_string(1 + i);
            // The conditional picks one of the three atomics and increments that one: 200 counts
            // as ok, 503 as busy, and anything else, a failed connection included, as other.
            int status = login_from(from.c_str(), "crowd", "crowd-pw").status;
            (status == 200 ? ok : status == 503 ? busy : other)++;
        });
    long long t0 = now_ms();
    // Asked while the crowd is still running, before the joins, so it shows that waiting sign-ins
    // do not hold up an ordinary request.
    int health = http_call_from(PROBE_FROM, HOST, BV_HTTP_PORT, "GET", BV_PATH_HEALTH).status;
    long long probe_ms = now_ms() - t0;
    for (std::thread &t : crowd) t.join();
    EXPECT_EQ(health, 200);
    EXPECT_LT(probe_ms, 1000);
    // How many get in depends on the machine's speed, so the test asks for at least one of each
    // outcome and no third kind.
    EXPECT_GT(ok.load(), 0);
    EXPECT_GT(busy.load(), 0) << "forty hashes one at a time outlast 200 ms";
    EXPECT_EQ(other.load(), 0);
    service_stop(svc);
}

// Every request that costs a password hash spends its address's budget, a successful sign-in
// (the demo account's, whose password is public) as much as a failed one, and the hashes of
// the addresses that wait take the pool in turns. One address signing in from 32 connections
// at once gets its budget's hashes and "busy" with a Retry-After past it; meanwhile another
// address's sign-ins are answered, each behind at most one hash of the loud address (the one
// running and the one whose turn it is), not behind all it queued. Before, the loud address
// hashed without end and another's sign-in waited behind its whole queue, or was told "busy".
TEST(ServiceLimits, OneAddressSpendingItsHashesDelaysNoOtherSignIn) {
    service_options options = options_for_test();
    options.signin_threads = 1;
    options.members = {"loud:loud-pw", "quiet:quiet-pw"};
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    const char *loud = "127.0.5.101";
    const char *quiet = "127.0.5.102";
    std::atomic<bool> stop{false};
    std::atomic<int> hashed{0}, spent{0}, other{0};
    std::vector<std::thread> loud_threads;
    long long started = now_ms();
    for (int i = 0; i < 32; ++i)
        loud_threads.emplace_back([&] {
            while (!stop) {
                raw_reply r = login_from(loud, "loud", "loud-pw");
                if (r.status == 200)
                    ++hashed;
                else if (r.status == 503 && r.head.find("\r\nRetry-After: ") != std::string::npos)
                    ++spent;
                else
                    ++other;
            }
        });
    // The loud address's budget is all queued once it is first told to come back later.
    for (int i = 0; i < 1000 && spent == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(spent.load(), 0) << "the loud address was never told its budget is spent";
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        int before = hashed;
        raw_reply r = login_from(quiet, "quiet", "quiet-pw");
        int behind = hashed - before;
        EXPECT_EQ(r.status, 200) << r.raw;
        EXPECT_LE(behind, 3) << "the quiet sign-in waited behind the loud address's queue";
    }
    stop = true;
    for (std::thread &t : loud_threads) t.join();
    long long took = now_ms() - started;
    EXPECT_EQ(other.load(), 0);
    // Twenty at once, then one each half second (and the one coming back as it stopped).
    EXPECT_LE(hashed.load(), options.signin_budget + took / options.signin_budget_ms + 1);
    EXPECT_GE(hashed.load(), options.signin_budget);
    std::printf("loud address: %d hashes, %d told busy in %lld ms\n", hashed.load(), spent.load(),
                took);
    service_stop(svc);
}

TEST(ServiceLimits, MailboxQuotaAndSendingRateAreRefusedWithAText) {
    service_options options = options_for_test();
    options.members = {"sender:sender-pw", "small:small-pw", "fast:fast-pw"};
    // The three limits are small enough to be reached one after another in a handful of sends: 3
    // messages, 3000 bytes, 4 sends a minute. The order of the sends below decides which limit
    // trips.
    options.limits.mailbox_messages = 3;
    options.limits.mailbox_bytes = 3000;
    options.limits.sends_per_minute = 4;
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    std::string sender = token_of(login_from(PROBE_FROM, "sender", "sender-pw"));
    std::string fast = token_of(login_from(PROBE_FROM, "fast", "fast-pw"));
    ASSERT_FALSE(sender.empty());
    ASSERT_FALSE(fast.empty());

    // Bytes first: one message of 2000 fits, a second does not.
    EXPECT_EQ(send_mail(sender, "small", "big", std::string(2000, 'b')).status, 200);
    // The mailbox holds about 2000 bytes of its 3000, so another 2000 would go over, although the
    // count is still just one of three.
    raw_reply bytes = send_mail(sender, "small", "big", std::string(2000, 'b'));
    EXPECT_EQ(bytes.status, 507) << bytes.raw;
    std::string why;
    EXPECT_TRUE(flat_string(bytes.body, "error", &why) && why.find("full") != std::string::npos)
        << bytes.body;
    // Then the count: two small ones fill it to three.
    EXPECT_EQ(send_mail(fast, "small", "one", "x").status, 200);
    EXPECT_EQ(send_mail(fast, "small", "two", "x").status, 200);
    EXPECT_EQ(send_mail(fast, "small", "three", "x").status, 507);
    // The rate: four attempts a minute, the refused one above counted too, so the fourth goes
    // and the fifth is refused, to a member or to no member alike.
    EXPECT_EQ(send_mail(fast, "sender", "three", "x").status, 200);
    raw_reply rate = send_mail(fast, "sender", "four", "x");
    EXPECT_EQ(rate.status, 429) << rate.raw;
    EXPECT_TRUE(flat_string(rate.body, "error", &why) && why.find("too fast") != std::string::npos)
        << rate.body;
    // A 429 instead of an unknown-member answer shows that the rate is applied before the
    // recipient matters.
    EXPECT_EQ(send_mail(fast, "nobody-here", "five", "x").status, 429);
    // Nothing refused was stored.
    raw_reply inbox = http_call(HOST, "GET", BV_PATH_MAIL_LIST,
                                token_of(login_from(PROBE_FROM, "small", "small-pw")));
    // One big and two small messages were accepted, which makes three.
    EXPECT_EQ(flat_int(inbox.body, "inbox", -1), 3) << inbox.body;
    service_stop(svc);
}

TEST(ServiceLimits, SendFloodLeavesASmallLogAndOwnerOnlyFiles) {
    std::string db = temp_db("flood.db");
    service_options options = options_for_test();
    options.db_path = db;
    options.members = {"flooder:flood-pw", "sink:sink-pw"};
    // The quotas and the rate are lifted far above the 1200 messages and roughly 10 MB that reach
    // the sink, so a failed send cannot be put down to a limit.
    options.limits.mailbox_messages = 1000000;
    options.limits.mailbox_bytes = 1LL << 40;
    options.limits.sends_per_minute = 1000000;
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    std::string token = token_of(login_from(PROBE_FROM, "flooder", "flood-pw"));
    ASSERT_FALSE(token.empty());
    // 1200 messages of 8 KiB, each stored twice: about 20 MB written through the log.
    std::atomic<int> sent{0};
    std::vector<std::thread> flood;
    for (int t = 0; t < 4; ++t)
        flood.emplace_back([&] {
            std::string text(8192, 'm');
            // Four threads of 300 sends give the 1200 expected below; they share one token, which
            // they only read.
            for (int i = 0; i < 300; ++i)
                if (send_mail(token, "sink", "flood", text).status == 200) ++sent;
        });
    for (std::thread &t : flood) t.join();
    EXPECT_EQ(sent.load(), 1200);
    // Measured while the service still runs, because SQLite normally removes the log when the last
    // connection closes. With about 20 MB written, staying below 8 MiB is possible only if the log
    // was checkpointed and reused along the way.
    long long wal = file_size(db + "-wal");
    EXPECT_GE(wal, 0);
    EXPECT_LT(wal, 8LL * 1024 * 1024) << "the log was not checkpointed";
    struct stat st;
    for (const char *suffix : {"", "-wal", "-shm"}) {
        ASSERT_EQ(stat((db + suffix).c_str(), &st), 0) << suffix;
        // The mask keeps just the permission bits. The side files are held to the same rule as the
        // database, since the log carries the same mail.
        EXPECT_EQ(st.st_mode & 0777, 0600u) << db << suffix;
    }
    service_stop(svc);
}

TEST(ServiceLimits, DemoAccountDialsAfterItsTimeWouldHaveRunOut) {
    std::string db = temp_db("demo.db");
    service_options options = options_for_test();
    options.db_path = db;
    options.members = {"payer:payer-pw"};
    // This first run exists to create the tables and the accounts in the file. It is stopped
    // before the file is edited, so that nothing else has the database open.
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    service_stop(svc);
    // Ten hours of demo use and a member's own plan both spent.
    sqlite3 *handle = nullptr;
    ASSERT_EQ(sqlite3_open(db.c_str(), &handle), SQLITE_OK);
    ASSERT_EQ(
        sqlite3_exec(handle, "UPDATE members SET remaining_seconds = 0", nullptr, nullptr, nullptr),
        SQLITE_OK);
    sqlite3_close(handle);
    // The payer is not passed in again; the later sign-in uses the account stored by the first
    // run, with its time still at zero.
    options.members.clear();
    svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    char body[256];
    std::snprintf(body, sizeof body, BV_BODY_DIAL_FMT, "555-0142", "Demo Modem");
    // The second round signs in and dials again without hanging up the first line, so the demo
    // account must get through repeatedly. A missing field reads as 0 and fails the check for at
    // least an hour.
    for (int round = 0; round < 2; ++round) {
        std::string demo = token_of(login_from(PROBE_FROM, BV_DEMO_MEMBER_ID, BV_DEMO_PASSWORD));
        raw_reply dial = http_call(HOST, "POST", BV_PATH_DIAL, demo, body);
        EXPECT_EQ(dial.status, 200) << dial.raw;
        EXPECT_GE(flat_int(dial.body, "remaining_seconds", 0), 3600) << dial.body;
    }
    std::string payer = token_of(login_from(PROBE_FROM, "payer", "payer-pw"));
    EXPECT_EQ(http_call(HOST, "POST", BV_PATH_DIAL, payer, body).status, 403)
        << "only the demo account is topped up";
    service_stop(svc);
}

// The value of one sample line ("name{labels} value") in a scrape, or -1.
long long sample(const std::string &scrape, const std::string &series) {
    // The newline ties the match to the start of a line and the space to the end of the series
    // name, so a longer name cannot match. The caller must put a newline before the scrape. For
    // "\nfoo 7" the match is at 0, and 0 + 3 + 2 lands on the 7.
    size_t at = scrape.find("\n" + series + " ");
    if (at == std::string::npos) return -1;
    return std::atoll(scrape.c_str() + at + series.size() + 2);
}

// Many clients at once on the routes answered without a worker of their own each (alive.json
// and the signed-out page on the network threads, health.json's requests sharing runs): every
// request gets its own whole answer, and each is counted once.
TEST(ServiceLimits, RequestsAtOnceAreEachAnsweredAndCountedOnce) {
    const char *const host = "127.0.0.221";
    const int admin_port = 9221;
    service_options options = options_for_test();
    options.listen = host;
    options.admin_listen = std::string(host) + ":" + std::to_string(admin_port);
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    const raw_reply health_first = http_call(host, "GET", BV_PATH_HEALTH);
    ASSERT_EQ(health_first.status, 200) << health_first.raw;
    const struct {
        const char *path;
        const char *route;  // as the figures count it
    } routes[] = {
        {BV_PATH_HEALTH, "/api/health.json"}, {"/api/alive.json", "/api/alive.json"}, {"/", "/"}};
    const int clients = 12, each = 15;
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < clients; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < each; ++i)
                for (const auto &r : routes) {
                    raw_reply got = http_call(host, "GET", r.path);
                    bool good =
                        got.status == 200 &&
                        (r.path != std::string(BV_PATH_HEALTH) || got.body == health_first.body) &&
                        (r.path != std::string("/") ||
                         got.body.find("name=\"csrf\" value=\"") != std::string::npos);
                    if (!good) ++wrong;
                }
        });
    for (std::thread &t : threads) t.join();
    EXPECT_EQ(wrong.load(), 0);
    raw_reply scrape = http_call_from(nullptr, host, admin_port, "GET", "/metrics");
    ASSERT_EQ(scrape.status, 200) << scrape.raw;
    const std::string m = "\n" + scrape.body;
    for (const auto &r : routes) {
        long long expected = clients * each + (r.path == std::string(BV_PATH_HEALTH) ? 1 : 0);
        EXPECT_EQ(sample(m, "bvservice_requests_total{route=\"" + std::string(r.route) +
                                "\",status=\"200\"}"),
                  expected)
            << r.route;
        EXPECT_EQ(
            sample(m, "bvservice_request_seconds_count{route=\"" + std::string(r.route) + "\"}"),
            expected)
            << r.route;
    }
    service_stop(svc);
}

TEST(ServiceLimits, MetricsOnTheAdminPortMatchTheRequestsMade) {
    service_options options = options_for_test();
    options.admin_listen = std::string(HOST) + ":" + std::to_string(ADMIN_PORT);
    options.members = {"counted:counted-pw"};
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    // From here to the scrape, every call is counted below. Adding or removing one means changing
    // the expected figures as well.
    for (int i = 0; i < 7; ++i) EXPECT_EQ(http_call(HOST, "GET", BV_PATH_HEALTH).status, 200);
    // Two failures and one success give 3 sign-ins and 2 failures in the scrape. Two failures are
    // too few to start the wait, so the good sign-in from the same address goes through.
    EXPECT_EQ(login_from("127.0.6.1", "counted", "wrong").status, 401);
    EXPECT_EQ(login_from("127.0.6.1", "nobody", "wrong").status, 401);
    std::string token = token_of(login_from("127.0.6.1", "counted", "counted-pw"));
    char body[256];
    std::snprintf(body, sizeof body, BV_BODY_DIAL_FMT, "555-0142", "Counted Modem");
    EXPECT_EQ(http_call(HOST, "POST", BV_PATH_DIAL, token, body).status, 200);
    // A path the service does not know is counted under the shared route /api/other, not under its
    // own name.
    EXPECT_EQ(http_call(HOST, "GET", "/api/nothing").status, 404);
    // Kept open through the scrape so that the modem gauge reads 1; the pause gives the service
    // time to accept it.
    int held = raw_connect(HOST, BV_MODEM_PORT, 2000);
    ASSERT_GE(held, 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));

    raw_reply scrape = http_call_from(nullptr, HOST, ADMIN_PORT, "GET", "/metrics");
    ASSERT_EQ(scrape.status, 200) << scrape.raw;
    EXPECT_NE(scrape.head.find("Content-Type: text/plain; version=0.0.4"), std::string::npos);
    // The added newline lets sample() find a series on the very first line. Binding the temporary
    // to a const reference keeps it alive to the end of the test.
    const std::string &m = "\n" + scrape.body;
    EXPECT_EQ(sample(m, "bvservice_requests_total{route=\"/api/health.json\",status=\"200\"}"), 7);
    EXPECT_EQ(sample(m, "bvservice_requests_total{route=\"/api/login\",status=\"401\"}"), 2);
    EXPECT_EQ(sample(m, "bvservice_requests_total{route=\"/api/login\",status=\"200\"}"), 1);
    EXPECT_EQ(sample(m, "bvservice_requests_total{route=\"/api/dial\",status=\"200\"}"), 1);
    EXPECT_EQ(sample(m, "bvservice_requests_total{route=\"/api/other\",status=\"404\"}"), 1);
    EXPECT_EQ(sample(m, "bvservice_signins_total"), 3);
    EXPECT_EQ(sample(m, "bvservice_signin_failures_total"), 2);
    // Read from the shared database: the cluster's figure, labelled so nobody sums instances.
    EXPECT_EQ(sample(m, "bvservice_active_sessions{scope=\"cluster\"}"), 1);
    EXPECT_EQ(sample(m, "bvservice_connections{port=\"modem\"}"), 1);
    EXPECT_EQ(sample(m, "bvservice_request_seconds_count{route=\"/api/health.json\"}"), 7);
    // Histogram buckets are cumulative, so the +Inf bucket must equal the count of 7.
    EXPECT_EQ(sample(m, "bvservice_request_seconds_bucket{route=\"/api/health.json\",le=\"+Inf\"}"),
              7);
    // Sub-millisecond resolution: a quarter-millisecond bucket, and a sum that is not rounded
    // to whole milliseconds (seven health checks cannot all take exactly 0 or N ms).
    EXPECT_GE(
        sample(m, "bvservice_request_seconds_bucket{route=\"/api/health.json\",le=\"0.00025\"}"),
        0);
    // Read by hand because sample() parses whole numbers and would cut a sum such as 0.004 down to
    // 0.
    size_t sum_at = m.find("\nbvservice_request_seconds_sum{route=\"/api/health.json\"} ");
    ASSERT_NE(sum_at, std::string::npos);
    double sum = std::atof(m.c_str() + m.find("} ", sum_at) + 2);
    EXPECT_GT(sum, 0.0);
    // Expecting 0 and not -1 means the series must be listed even before anything has been
    // refused.
    EXPECT_EQ(sample(m, "bvservice_refusals_total{limit=\"address_cap\"}"), 0);
    close_socket(held);
    // Never on the member-facing port.
    raw_reply member_side = http_call(HOST, "GET", "/metrics");
    EXPECT_EQ(member_side.status, 404);
    EXPECT_EQ(member_side.body.find("bvservice_"), std::string::npos);
    service_stop(svc);
}

// Highest descriptor open in this process.
int highest_fd() {
    int highest = 0;
    // Linux lists a process's open descriptors here as numbered entries. The dot entries convert
    // to 0 and so cannot raise the maximum.
    DIR *dir = opendir("/proc/self/fd");
    if (!dir) return -1;
    while (dirent *entry = readdir(dir)) highest = std::max(highest, std::atoi(entry->d_name));
    closedir(dir);
    return highest;
}

double cpu_seconds() {
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    // User and system time of the whole process, all threads included, so the service's own
    // threads are counted. The microseconds are scaled to seconds: 1 s and 500000 us give 1.5.
    return usage.ru_utime.tv_sec + usage.ru_stime.tv_sec +
           (usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

TEST(ServiceLimits, OutOfDescriptorsTheListenerWaitsInsteadOfSpinning) {
    service_options options = options_for_test();
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    // Sockets made now, connected once no descriptor is left: the service cannot accept them.
    std::vector<int> clients;
    for (int i = 0; i < 4; ++i) clients.push_back(socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(highest_fd() + 1);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    // The gaps below the limit filled too, as an inherited descriptor can sit far above the rest.
    // None is left over: the sanitizers' own checks open a pipe, and report falsely without one.
    std::vector<int> fillers;
    for (int fd; (fd = open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) fillers.push_back(fd);
    sockaddr_in where{};
    where.sin_family = AF_INET;
    where.sin_port = htons(BV_HTTP_PORT);
    inet_pton(AF_INET, HOST, &where.sin_addr);
    for (int fd : clients)
        EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr *>(&where), sizeof where), 0);
    double before = cpu_seconds();
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    double spent = cpu_seconds() - before;
    for (int fd : fillers) close(fd);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    // A spinning acceptor burns a core or two for the whole wait.
    EXPECT_LT(spent, 0.5) << "CPU seconds while out of descriptors";
    // With descriptors back, the waiting clients are served.
    std::string request = client_request(HOST, "GET", BV_PATH_HEALTH, "", "");
    for (int fd : clients) {
        timeval limit = {5, 0};
        setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        ASSERT_TRUE(send_bytes(fd, request));
        std::string reply;
        EXPECT_TRUE(read_to_close(fd, 5000, &reply));
        EXPECT_EQ(parse_reply(reply).status, 200) << reply;
        close_socket(fd);
    }
    service_stop(svc);
}

}  // namespace
