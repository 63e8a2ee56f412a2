// Transport tests: request heads byte for byte, the reply parse table, and stalls and time-outs.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <string>

#include "bvproto.h"
#include "fake_service.h"
#include "transport.h"

namespace {

// The expected request heads below spell this address out as literal text, so a change here has to
// be made in those strings as well.
const char *const host = "127.0.0.2";

// Networking is switched on before the fake starts and off after it stops, and every test gets a
// new fake, so connection counts and recorded requests start from nothing. Replies are queued with
// script before the call that should receive them.
struct network : ::testing::Test {
    fake_server *server = nullptr;
    void SetUp() override {
        ASSERT_EQ(bv_net_init(), 1);
        server = fake_start(host, 80);
        ASSERT_NE(server, nullptr)
            << "cannot bind " << host << ":80 (run inside the test namespace)";
    }
    void TearDown() override {
        fake_stop(server);
        bv_net_shutdown();
    }
    // A large hold_ms keeps the connection open after the reply, so a test can tell a call that
    // ended by itself from one ended by the service closing.
    void script(const std::string &reply, int hold_ms = 0) {
        fake_step step;
        step.reply = reply;
        step.hold_ms = hold_ms;
        fake_push(server, step);
    }
    // The index counts from zero, so request(0) waits for one finished connection and request(3)
    // for four. With too few recorded requests it returns an empty string, which makes the
    // caller's comparison fail instead of reading past the list.
    std::string request(size_t i = 0) {
        fake_wait_finished(server, static_cast<int>(i + 1), 20000);
        auto all = fake_requests(server);
        return i < all.size() ? all[i] : std::string();
    }
};

TEST_F(network, head_with_token_and_body_byte_for_byte) {
    script(fake_http(200, "{\"ok\":true}"));
    int status = -1;
    char reply[64];
    EXPECT_EQ(bv_http_request(host, 80, "POST", "/api/login", "tok-1", "{\"a\":1}", &status, reply,
                              sizeof reply),
              1);
    EXPECT_EQ(status, 200);
    EXPECT_STREQ(reply, "{\"ok\":true}");
    // The whole head is compared, so header order, spacing and line ends are all fixed here.
    // Content-Length is 7 because {"a":1} is seven bytes.
    EXPECT_EQ(request(),
              "POST /api/login HTTP/1.0\r\nHost: 127.0.0.2\r\nUser-Agent: Brevane-Win32/4.0\r\n"
              "Authorization: Bearer tok-1\r\nContent-Type: application/json\r\n"
              "Content-Length: 7\r\nConnection: close\r\n\r\n{\"a\":1}");
}

// Null and "" must give the same bytes for token and body alike, so the four combinations share
// one expected text. The calls also pass a null status and a null reply with capacity 0, which
// must not make them fail.
TEST_F(network, null_or_empty_token_and_body_send_no_authorization_and_length_zero) {
    const std::string expected =
        "GET /api/health.json HTTP/1.0\r\nHost: 127.0.0.2\r\nUser-Agent: Brevane-Win32/4.0\r\n"
        "Content-Type: application/json\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
    const char *tokens[] = {nullptr, ""};
    const char *bodies[] = {nullptr, ""};
    // One reply is queued for four requests, so the test counts on the fake answering the later
    // three too.
    script(fake_http(200, "{}"));
    // Runs on across both loops, from 0 to 3, so each pass compares the request it has just sent
    // and not an earlier one.
    size_t i = 0;
    for (const char *token : tokens) {
        for (const char *body : bodies) {
            EXPECT_EQ(bv_http_request(host, 80, "GET", "/api/health.json", token, body, nullptr,
                                      nullptr, 0),
                      1);
            EXPECT_EQ(request(i++), expected);
        }
    }
}

TEST_F(network, other_port_keeps_host_line_without_port) {
    fake_server *other = fake_start(host, 8080);
    ASSERT_NE(other, nullptr);
    fake_step step;
    step.reply = fake_http(404, "nope", "Not Found");
    fake_push(other, step);
    int status = 0;
    char reply[16];
    EXPECT_EQ(
        bv_http_request(host, 8080, "GET", "/x", nullptr, nullptr, &status, reply, sizeof reply),
        1);
    EXPECT_EQ(status, 404);
    EXPECT_STREQ(reply, "nope");
    // The wait has to come first: indexing the list with [0] needs a request that has already been
    // recorded.
    fake_wait_finished(other, 1, 20000);
    // 34 is the request line (17 bytes with its CR LF) plus the Host line (also 17). The CR LF
    // straight after the address is what shows that 8080 was left out.
    EXPECT_EQ(fake_requests(other)[0].substr(0, 34), "GET /x HTTP/1.0\r\nHost: 127.0.0.2\r\n");
    fake_stop(other);
}

TEST_F(network, reply_over_32767_bytes_is_cut_there) {
    std::string head = "HTTP/1.0 200 OK\r\n\r\n";
    // The head is 19 bytes, so the body has 39981 and the whole reply is exactly 40000. There is
    // no Content-Length, so the cut reply still counts as complete.
    std::string reply_bytes = head + std::string(40000 - head.size(), 'x');
    script(reply_bytes);
    // Larger than the body that is sent, so the caller's capacity cannot be what shortens the
    // text. The zero fill also keeps strlen inside the buffer.
    std::string body(40000, '\0');
    int status = 0;
    EXPECT_EQ(bv_http_request(host, 80, "GET", "/big", nullptr, nullptr, &status, body.data(),
                              static_cast<int>(body.size())),
              1);
    EXPECT_EQ(status, 200);
    // The limit covers head and body together: 32767 - 19 leaves 32748 body bytes.
    EXPECT_EQ(strlen(body.c_str()), 32767 - head.size());
}

TEST_F(network, silent_service_gives_up_after_the_receive_time_out) {
    script("", 9000);
    int status = -1;
    // Filled beforehand, like status, so the checks below prove that a failed call clears both and
    // does not merely leave them alone.
    char reply[8] = "junk";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bv_http_request(host, 80, "GET", "/", nullptr, nullptr, &status, reply, sizeof reply),
              0);
    auto seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(reply, "");
    EXPECT_GT(seconds, 4.0);  // it did wait for the time-out, not fail at once
    EXPECT_LT(seconds, 30.0);
}

// With no Content-Length a time-out ends the reply just as a close would, so the seven bytes that
// came are returned as a success. With a declared length the same stall is a failure, as a later
// test shows.
TEST_F(network, status_line_then_stall_is_parsed_after_the_time_out) {
    script("HTTP/1.0 200 OK\r\nX: y\r\n\r\npartial", 9000);
    int status = 0;
    char reply[32];
    EXPECT_EQ(bv_http_request(host, 80, "GET", "/", nullptr, nullptr, &status, reply, sizeof reply),
              1);
    EXPECT_EQ(status, 200);
    EXPECT_STREQ(reply, "partial");
}

// Uses the steady clock, so a change of the system time during a test cannot upset the limits
// checked against it.
double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

TEST_F(network, content_length_ends_the_reply_without_waiting_for_the_close) {
    script(fake_http(200, "{\"ok\":true}"), 9000);  // the service keeps the connection open
    int status = 0;
    char reply[64];
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bv_http_request(host, 80, "GET", "/", nullptr, nullptr, &status, reply, sizeof reply),
              1);
    // Far below the 9000 ms hold and the receive time-out, so passing means that the declared
    // length ended the read.
    EXPECT_LT(seconds_since(start), 3.0);
    EXPECT_EQ(status, 200);
    EXPECT_STREQ(reply, "{\"ok\":true}");
}

// Covers how Content-Length is found and when a reply counts as whole. In the first row 6 of 20
// declared bytes arrive before the close, so the call fails with status 0 and an empty body,
// although a valid status line was received.
TEST_F(network, content_length_replies_table) {
    const struct {
        const char *name;
        std::string reply;
        int trickle_bytes;
        int result;
        int status;
        const char *body;
    } cases[] = {
        {"cut short, then closed", "HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\n{\"ok\":", 0, 0, 0,
         ""},
        {"any case, blanks before the number",
         "HTTP/1.0 200 OK\r\ncontent-LENGTH: \t 4\r\n\r\nbody", 0, 1, 200, "body"},
        {"pieces of one byte, the separator split", fake_http(201, "{\"id\":7}", "Created"), 1, 1,
         201, "{\"id\":7}"},
        {"length 0", "HTTP/1.0 204 No Content\r\nContent-Length: 0\r\n\r\n", 0, 1, 204, ""},
        {"no digits counts as absent", "HTTP/1.0 200 OK\r\nContent-Length: x\r\n\r\nabc", 0, 1, 200,
         "abc"},
        {"the status line is not a header", "HTTP/1.0 200 Content-Length: 99\r\n\r\nabc", 0, 1, 200,
         "abc"},
    };
    size_t i = 0;
    for (const auto &c : cases) {
        fake_step step;
        step.reply = c.reply;
        step.trickle_bytes = c.trickle_bytes;
        // Matters to the one-byte row, where the pause makes the blank line between head and body
        // arrive over several receives, so the search for it has to work across pieces.
        step.trickle_ms = 2;
        fake_push(server, step);
        int status = -1;
        char reply[64] = "stale";
        EXPECT_EQ(
            bv_http_request(host, 80, "GET", "/", nullptr, nullptr, &status, reply, sizeof reply),
            c.result)
            << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        EXPECT_STREQ(reply, c.body) << c.name;
        // The text is not needed. The call waits for this connection to finish before the next row
        // queues its step, and i keeps pace with the number of connections made.
        request(i++);
    }
}

TEST_F(network, reply_cut_short_of_its_length_by_the_time_out_fails) {
    script("HTTP/1.0 200 OK\r\nContent-Length: 20\r\n\r\n{\"ok\":", 9000);
    int status = -1;
    char reply[64] = "stale";
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bv_http_request(host, 80, "GET", "/", nullptr, nullptr, &status, reply, sizeof reply),
              0);
    // The lower limit shows that the call waited for the missing 14 bytes and did not give up as
    // soon as the first 6 had come.
    EXPECT_GT(seconds_since(start), 4.0);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(reply, "");
}

// The limit belongs to the whole exchange, not to a single receive. A clock started with 6000 ends
// after 12000 ms in all, which is why both cases must finish between 11 and 13.5 seconds.
TEST_F(network, a_trickling_service_cannot_hold_a_call_past_twice_the_time_out) {
    // The head at once, then one body byte each half second: each piece would restart a
    // per-receive clock for minutes.
    const struct {
        const char *name;
        std::string head;
        int result;
        int status;
    } cases[] = {
        // Without a length, what arrived is the reply, as at a close.
        {"no length", "HTTP/1.0 200 OK\r\n\r\n", 1, 200},
        {"cut short of its length", "HTTP/1.0 200 OK\r\nContent-Length: 200\r\n\r\n", 0, 0},
    };
    for (const auto &c : cases) {
        fake_step step;
        step.greeting = c.head;
        // 200 bytes at one per 500 ms would last 100 seconds, far beyond the limit, so the service
        // cannot finish first.
        step.reply = std::string(200, 'x');
        step.trickle_bytes = 1;
        step.trickle_ms = 500;
        fake_push(server, step);
        int status = -1;
        // Holds seven characters, fewer than arrive before the limit. A body cut to the caller's
        // buffer does not turn the call into a failure, so the first case still returns 1.
        char reply[8];
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(
            bv_http_request(host, 80, "GET", "/", nullptr, nullptr, &status, reply, sizeof reply),
            c.result)
            << c.name;
        double seconds = seconds_since(start);
        EXPECT_GT(seconds, 11.0) << c.name;
        EXPECT_LT(seconds, 13.5) << c.name;
        EXPECT_EQ(status, c.status) << c.name;
        fake_stop(server);  // ends the trickle
        // Stored in the fixture's member because the next case and TearDown both use whatever
        // server points to.
        server = fake_start(host, 80);
        ASSERT_NE(server, nullptr);
    }
}

TEST_F(network, no_control_byte_reaches_the_request_head) {
    // With a good reply waiting, a request that did get out would return 1, so the expected 0
    // comes from the refusal.
    script(fake_http(200, "{}"));
    const struct {
        const char *name;
        const char *method, *path, *host, *token;
    } cases[] = {
        {"CR LF in the token", "GET", "/", host, "tok\r\nX-Admin: 1"},
        {"LF in the token", "GET", "/", host, "tok\nX"},
        {"other control byte in the token", "GET", "/", host, "to\x01k"},
        {"DEL in the token", "GET", "/", host, "tok\x7F"},
        {"CR LF in the path", "GET", "/x HTTP/1.0\r\nX: y\r\n", host, nullptr},
        {"tab in the method", "G\tET", "/", host, nullptr},
    };
    for (const auto &c : cases) {
        int status = -1;
        char reply[8] = "stale";
        EXPECT_EQ(bv_http_request(c.host, 80, c.method, c.path, c.token, nullptr, &status, reply,
                                  sizeof reply),
                  0)
            << c.name;
        EXPECT_EQ(status, 0) << c.name;
        EXPECT_STREQ(reply, "") << c.name;
    }
    EXPECT_EQ(fake_connections(server), 0);  // refused before connecting
    char head[BV_HEAD_CAPACITY];
    // Checks the formatter without a connection: a lone CR is enough for -1, and head is left as
    // an empty string, so no partly built request remains.
    EXPECT_EQ(http_format_head(head, "GET", "/", "h", "a\rb", 0), -1);
    EXPECT_STREQ(head, "");
}

// Brackets are added to a bare IPv6 address and not doubled when the caller already wrote them.
// IPv4 addresses and names stay as they are.
TEST(transport, an_ipv6_address_names_its_host_in_brackets) {
    const struct {
        const char *host, *line;
    } cases[] = {
        {"::1", "Host: [::1]\r\n"},
        {"[::1]", "Host: [::1]\r\n"},
        {"2001:db8::7", "Host: [2001:db8::7]\r\n"},
        {"127.0.0.2", "Host: 127.0.0.2\r\n"},
        {"isp.example.net", "Host: isp.example.net\r\n"},
    };
    for (const auto &c : cases) {
        char head[BV_HEAD_CAPACITY];
        ASSERT_GT(http_format_head(head, "GET", "/", c.host, nullptr, 0), 0) << c.host;
        // The searched text runs from "Host: " to the CR LF, so a missing or extra bracket, or an
        // added port, would not match.
        EXPECT_NE(strstr(head, c.line), nullptr) << c.host << ": " << head;
    }
}

TEST(transport, a_connect_that_is_never_answered_gives_up_after_the_time_out) {
    ASSERT_EQ(bv_net_init(), 1);
    fake_black_hole *hole = fake_black_hole_start("127.0.0.3", 80);
    ASSERT_NE(hole, nullptr);
    int status = -1;
    auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(bv_http_request("127.0.0.3", 80, "GET", "/", nullptr, nullptr, &status, nullptr, 0),
              0);
    double seconds = seconds_since(start);
    EXPECT_GT(seconds, 5.0);  // it did wait for the connect, and no more than the time-out
    EXPECT_LT(seconds, 8.0);
    EXPECT_EQ(status, 0);

    exchange_clock clock;
    // A clock shorter than the one used by the full request. The upper limit of 3.5 seconds lies
    // below the 5 seconds required above, which proves that the connect obeys the clock it is
    // given and not a fixed wait.
    clock_start(&clock, 1500);
    start = std::chrono::steady_clock::now();
    EXPECT_EQ(tcp_connect("127.0.0.3", 80, &clock), NET_INVALID);
    seconds = seconds_since(start);
    EXPECT_GT(seconds, 1.0);
    EXPECT_LT(seconds, 3.5);
    fake_black_hole_stop(hole);
    bv_net_shutdown();
}

// Moving start_ms back stands in for time passing, so nothing has to sleep. One wait is at most
// the time-out, and all waits together end at twice the time-out.
TEST(transport, the_clock_shortens_the_last_waits_and_then_ends) {
    exchange_clock clock;
    clock_start(&clock, 6000);
    EXPECT_EQ(clock_wait_ms(&clock), 6000);
    clock.start_ms -= 7000;  // seven seconds into the exchange
    int wait = clock_wait_ms(&clock);
    // 7000 of 12000 ms are used, so 5000 remain, less than a full wait of 6000. The range leaves
    // room for the real time the test itself takes.
    EXPECT_LE(wait, 5000);
    EXPECT_GT(wait, 4000);
    clock.start_ms -= 6000;
    // Now 13000 ms have gone, past the end at 12000, and the result is 0, not a negative wait.
    EXPECT_EQ(clock_wait_ms(&clock), 0);
}

TEST(transport, unreachable_or_unresolvable_hosts_fail_cleanly) {
    ASSERT_EQ(bv_net_init(), 1);
    int status = -1;
    char reply[8] = "junk";
    // Nothing listens on this address inside the test namespace.
    EXPECT_EQ(bv_http_request("127.0.0.29", 80, "GET", "/", nullptr, nullptr, &status, reply, 8),
              0);
    EXPECT_EQ(status, 0);
    EXPECT_STREQ(reply, "");
    // The .invalid domain is reserved and has no hosts, so this fails at the name look-up and not
    // at the connect.
    EXPECT_EQ(bv_http_request("no-such-host.invalid", 80, "GET", "/", nullptr, nullptr, &status,
                              reply, 8),
              0);
    exchange_clock clock;
    clock_start(&clock, 1000);
    EXPECT_EQ(tcp_connect("no-such-host.invalid", 80, &clock), NET_INVALID);
    bv_net_shutdown();
}

// Makes no bv_net_init call of its own. It depends on the tests before it giving back every use
// they took, since one left over would keep networking on.
TEST(transport, nothing_connects_while_networking_is_off) {
    exchange_clock clock;
    clock_start(&clock, 1000);
    EXPECT_EQ(tcp_connect("127.0.0.2", 80, &clock), NET_INVALID);
}

// The name becomes part of the test's name, so it must be unique and hold just letters, digits and
// underscores.
struct parse_case {
    const char *name;
    const char *reply;
    int result;
    int status;
    const char *body;
};

// The result is 1 just when the status is above zero, so -5 is stored but still fails. The number
// is read after the first space beyond the prefix, even on a later line: "X 301" gives 301, while
// "Server: x" gives 0. The body is copied whether or not the status was good, and a number too
// large for an int becomes 2147483647.
const parse_case parse_cases[] = {
    {"ok", "HTTP/1.0 200 OK\r\n\r\n{\"ok\":true}", 1, 200, "{\"ok\":true}"},
    {"not_found_still_succeeds", "HTTP/1.1 404 Not Found\r\nA: b\r\n\r\nmissing", 1, 404,
     "missing"},
    {"no_status_line", "garbage\r\n\r\nbody", 0, 0, "body"},
    {"lower_case_prefix", "http/1.0 200 OK\r\n\r\nbody", 0, 0, "body"},
    {"no_space_anywhere", "HTTP/1.0\r\n\r\nbody", 0, 0, "body"},
    {"space_only_on_a_later_line", "HTTP/1.0\r\nServer: x\r\n\r\nb", 0, 0, "b"},
    {"space_later_before_digits", "HTTP/1.0\r\nX 301\r\n\r\nb", 1, 301, "b"},
    {"not_a_number", "HTTP/1.0 abc\r\n\r\nbody", 0, 0, "body"},
    {"status_zero", "HTTP/1.0 0 Zero\r\n\r\nbody", 0, 0, "body"},
    {"negative_status", "HTTP/1.0 -5 Odd\r\n\r\nbody", 0, -5, "body"},
    {"blank_before_status", "HTTP/1.0   \t201 Created\r\n\r\n", 1, 201, ""},
    {"no_separator", "HTTP/1.0 200 OK\r\nContent-Length: 4\r\n", 1, 200, ""},
    {"huge_status_saturates", "HTTP/1.0 99999999999 Big\r\n\r\nx", 1, 2147483647, "x"},
    {"empty_reply", "", 0, 0, ""},
};

class parse_table : public ::testing::TestWithParam<parse_case> {};

TEST_P(parse_table, status_result_and_body) {
    const parse_case &c = GetParam();
    // A value no row expects, so a parse that left status unwritten on failure would be noticed.
    int status = 12345;
    char body[64];
    // Leaves no terminator in the buffer, so the body comparison depends on the parse writing its
    // own.
    memset(body, 'Z', sizeof body);
    EXPECT_EQ(http_parse_reply(c.reply, &status, body, sizeof body), c.result);
    EXPECT_EQ(status, c.status);
    // The caller empties the buffer at entry; the parse writes it only when the separator exists.
    if (strstr(c.reply, "\r\n\r\n") != nullptr) {
        EXPECT_STREQ(body, c.body);
    }
}

INSTANTIATE_TEST_SUITE_P(cases, parse_table, ::testing::ValuesIn(parse_cases),
                         [](const auto &test) { return std::string(test.param.name); });

// Capacity counts the terminator: 1 gives an empty string, 3 gives two characters, and 0 leaves
// the buffer untouched. A null status is accepted throughout.
TEST(transport, reply_capacity_zero_and_one) {
    const char *reply = "HTTP/1.0 200 OK\r\n\r\nbody";
    char one[4] = "abc";
    EXPECT_EQ(http_parse_reply(reply, nullptr, one, 1), 1);
    EXPECT_STREQ(one, "");
    char untouched[4] = "abc";
    EXPECT_EQ(http_parse_reply(reply, nullptr, untouched, 0), 1);
    EXPECT_STREQ(untouched, "abc");
    char cut[3];
    http_parse_reply(reply, nullptr, cut, sizeof cut);
    EXPECT_STREQ(cut, "bo");
}

TEST(transport, head_is_cut_at_4095_characters) {
    std::string path = "/" + std::string(5000, 'p');
    char head[BV_HEAD_CAPACITY];
    // The result is the length stored, not what the uncut head would need. "GET " takes 4
    // characters, so the cut falls after 4091 characters of the path, and the version and headers
    // are lost.
    EXPECT_EQ(http_format_head(head, "GET", path.c_str(), "h", nullptr, 0), 4095);
    EXPECT_EQ(strlen(head), 4095u);
}

// A length of zero or less returns success before the socket is used. The invalid socket proves
// it, as a real send on it would fail.
TEST(transport, send_all_of_nothing_succeeds_without_a_socket) {
    exchange_clock clock;
    clock_start(&clock, 1000);
    EXPECT_EQ(send_all(NET_INVALID, "x", 0, &clock), 1);
    EXPECT_EQ(send_all(NET_INVALID, "x", -3, &clock), 1);
}

}  // namespace
