// Hostile clients against the real service: malformed, oversized, stalled and lying requests
// are refused, and the service keeps serving everyone else with its store intact.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "bv_deploy.h"
#include "contract.h"
#include "svc_client.h"
#include "svc_harness.h"

namespace {

// The fixture starts the service at this address and all requests below go to it.
const char *const HOST = "127.0.0.60";
// Far below the 5000 ms that the tests allow on their own sockets, so the service gives up on a
// silent client well before the test does.
const int CLIENT_TIMEOUT_MS = 300;
// Both the limit handed to the service and the number of stalled connections opened below; the
// stall test fills every slot only while the two agree.
const int MAX_CLIENTS = 8;

// Sends the bytes exactly as given, which malformed heads and doubled headers need.
raw_reply raw_http(const std::string &bytes) {
    return parse_reply(raw_exchange(HOST, BV_HTTP_PORT, bytes));
}

// The login reply itself is not checked here, so callers assert that the token is not empty before
// they use it. Otherwise a failed login would surface later as a puzzling 401.
std::string sign_in(const char *member, const char *password) {
    std::string token;
    flat_string(http_call(HOST, "POST", BV_PATH_LOGIN, "", login_body(member, password)).body,
                "token", &token);
    return token;
}

// The refusal carries a readable text under both names the client looks for.
void expect_refusal(const raw_reply &r, int status, const std::string &what) {
    EXPECT_EQ(r.status, status) << what << "\n" << r.raw;
    // The eleven characters are {"ok":false, so ok has to be the first key of the body, with no
    // blanks around it.
    EXPECT_EQ(r.body.compare(0, 11, "{\"ok\":false"), 0) << what << ": " << r.body;
    std::string error, message;
    EXPECT_TRUE(flat_string(r.body, "error", &error) && !error.empty()) << what;
    EXPECT_TRUE(flat_string(r.body, "message", &message) && !message.empty()) << what;
}

// GoogleTest builds a new fixture for each test, so each one starts its own service and ends with
// the checks in TearDown. What one test sends is not meant to be seen by the next.
class ServiceHostile : public ::testing::Test {
protected:
    void SetUp() override {
        svc = start_service_at(HOST, {"victim:victim-pw", "mallory:mallory-pw"}, CLIENT_TIMEOUT_MS,
                               MAX_CLIENTS);
        // A fatal failure in SetUp keeps the test body from running against a service that did not
        // start.
        ASSERT_NE(svc, nullptr);
    }
    void TearDown() override {
        // Whatever came before, the service still answers and the demo account is whole.
        EXPECT_EQ(http_call(HOST, "GET", BV_PATH_HEALTH).status, 200);
        std::string token = sign_in(BV_DEMO_MEMBER_ID, BV_DEMO_PASSWORD);
        ASSERT_FALSE(token.empty());
        raw_reply list = http_call(HOST, "GET", BV_PATH_MAIL_LIST, token);
        // The demo inbox must hold exactly two messages, so a test that mails the demo member
        // would fail here. The default -1 cannot be mistaken for a real count when the field is
        // missing.
        EXPECT_EQ(flat_int(list.body, "inbox", -1), 2) << list.body;
        service_stop(svc);
    }
    // Set in SetUp and handed to service_stop in TearDown; the tests themselves talk to the
    // service only through sockets.
    service *svc = nullptr;
};

TEST_F(ServiceHostile, MalformedRequestsGet400) {
    // The two requests with NUL bytes give their length, 15 and 34. Without it the string would
    // end at the first NUL, and the service would wait for the rest of a request instead of
    // refusing it.
    const std::vector<std::string> requests = {
        "HELLO\r\n\r\n",
        std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n", 15),
        "GET / HTTP/9.9\r\n\r\n",
        "GET /api/health.json HTTP/1.0\r\nHost x\r\n\r\n",
        "POST /api/login HTTP/1.0\r\nContent-Length: 2\r\nContent-Length: 3\r\n\r\n{}",
        "POST /api/login HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n2\r\n{}\r\n0\r\n\r\n",
        std::string("GET /api/health.json\0 HTTP/1.0\r\n\r\n", 34),
        "GET /api/health.json HTTP/1.0\r\nX: a\r\n folded\r\n\r\n",
    };
    for (const std::string &request : requests) expect_refusal(raw_http(request), 400, request);
}

TEST_F(ServiceHostile, OversizedBodiesGet413AndLongHeads431) {
    std::string body(70000, 'a');
    std::string head =
        "POST /api/login HTTP/1.0\r\nContent-Type: application/json\r\nContent-Length: "
        "70000\r\n\r\n";
    expect_refusal(raw_http(head + body), 413, "70000-byte body sent");
    // No body byte follows, so the 413 must come from the announced length alone; a service that
    // waited for the body would answer 408 after its timeout.
    expect_refusal(raw_http(head), 413, "70000-byte body announced only");
    expect_refusal(raw_http("GET / HTTP/1.0\r\nX-Pad: " + std::string(9000, 'p') + "\r\n\r\n"), 431,
                   "9000-byte head");
    // Exactly 64 KiB is still framed; it is refused as JSON, not as size.
    std::string limit(65536, ' ');
    // One brace and 65535 blanks make exactly 65536 bytes: the size passes and the JSON parser
    // meets an object that never closes.
    limit[0] = '{';
    expect_refusal(http_call(HOST, "POST", BV_PATH_LOGIN, "", limit), 400, "64 KiB of broken JSON");
}

TEST_F(ServiceHostile, StalledClientsAreDroppedWhileOthersAreServed) {
    // Fill every connection slot with clients that stall, silent or halfway through a request.
    std::vector<int> stalled;
    for (int i = 0; i < MAX_CLIENTS; ++i) {
        int fd = raw_connect(HOST, BV_HTTP_PORT, 5000);
        ASSERT_GE(fd, 0);
        // Odd clients announce 40 body bytes and send 13, even ones send nothing, so both kinds of
        // stall take up half of the slots.
        if (i % 2)
            send_bytes(fd, "POST /api/login HTTP/1.0\r\nContent-Length: 40\r\n\r\n{\"member_id\":");
        stalled.push_back(fd);
    }
    // One more client waits in the backlog and is served once the stalled ones are dropped.
    raw_reply health = http_call(HOST, "GET", BV_PATH_HEALTH);
    // This answer can only come after a slot is free again, so it also shows that the timeout
    // gives slots back.
    EXPECT_EQ(health.status, 200) << health.raw;
    for (int fd : stalled) {
        std::string reply;
        EXPECT_TRUE(read_to_close(fd, 5000, &reply)) << "stalled client not dropped";
        // A client that never sent a byte gets the 408 too, not just a closed connection.
        EXPECT_EQ(parse_reply(reply).status, 408) << reply;
        close_socket(fd);
    }
    // A text port that hears nothing closes too.
    int fd = raw_connect(HOST, BV_MODEM_PORT, 5000);
    ASSERT_GE(fd, 0);
    std::string nothing;
    EXPECT_TRUE(read_to_close(fd, 5000, &nothing));
    // Unlike the HTTP port, which explains itself with a 408, this one closes without sending a
    // byte.
    EXPECT_EQ(nothing, "");
    close_socket(fd);
}

TEST_F(ServiceHostile, BrokenOrWrongJsonIsRefusedWithAText) {
    // The token is valid, so a 400 below is the verdict on the request's content and cannot be
    // confused with a 401.
    std::string token = sign_in("mallory", "mallory-pw");
    ASSERT_FALSE(token.empty());
    // Each body stays under 64 KiB, so framing lets it through and the JSON parser or the handler
    // has to refuse it. The last one, 60000 brackets, tests nesting depth; the 9000-byte mail text
    // is a field that is too long and gives 400, not 413.
    const struct {
        const char *path;
        std::string body;
    } cases[] = {
        {BV_PATH_LOGIN, "{\"member_id\":"},
        {BV_PATH_LOGIN, "{\"member_id\":7,\"password\":\"x\"}"},
        {BV_PATH_LOGIN, ""},
        {BV_PATH_DIAL, "[1,2]"},
        {BV_PATH_DIAL, "{\"pop_number\":{\"a\":1}}"},
        {BV_PATH_DIAL, "{\"baud_rate\":\"fast\"}"},
        {BV_PATH_DIAL, "{\"baud_rate\":99999999999999999999999}"},
        {BV_PATH_DIAL, "{\"modem_model\":\"" + std::string(300, 'm') + "\"}"},
        {BV_PATH_HEARTBEAT, "not json"},
        {BV_PATH_HEARTBEAT, "{\"session_id\":\"S1\",\"rx_delta\":-5}"},
        {BV_PATH_HEARTBEAT, "{\"session_id\":\"S1\",\"tx_delta\":1e20}"},
        {BV_PATH_HEARTBEAT, "{\"rx_delta\":1}"},
        {BV_PATH_HANGUP, "{\"session_id\":null}"},
        {BV_PATH_MAIL_SEND, "{\"to\":5}"},
        {BV_PATH_MAIL_SEND,
         "{\"to\":\"victim@" BV_MAIL_DOMAIN "\",\"body\":\"" + std::string(9000, 'b') + "\"}"},
        {BV_PATH_MAIL_SEND, "{\"to\":\"victim@" BV_MAIL_DOMAIN "\"} trailing"},
        {BV_PATH_MAIL_SEND, std::string(30000, '[') + std::string(30000, ']')},
    };
    // Only the first 80 characters go into the failure text, since some bodies are thousands of
    // bytes long.
    for (const auto &c : cases)
        expect_refusal(http_call(HOST, "POST", c.path, token, c.body), 400,
                       c.path + (": " + c.body.substr(0, 80)));
    const char *views[] = {"/api/mail/view?id=0",   "/api/mail/view?id=-1",
                           "/api/mail/view?id=abc", "/api/mail/view?id=99999999999",
                           "/api/mail/view",        "/api/mail?folder=../../etc"};
    for (const char *path : views) expect_refusal(http_call(HOST, "GET", path, token), 400, path);
    // The id is well formed but belongs to no message, hence 404 where the unreadable ids above
    // give 400.
    expect_refusal(http_call(HOST, "GET", "/api/mail/view?id=999999", token), 404,
                   "no such message");
}

TEST_F(ServiceHostile, TokensAreCheckedAndMembersKeptApart) {
    // No header, an unknown token, another scheme and two tokens at once must all look alike from
    // outside: 401. The empty entry leaves a request without any Authorization line.
    const char *bad_credentials[] = {"", "Authorization: Bearer 0000\r\n",
                                     "Authorization: Basic bWFsbG9yeQ==\r\n",
                                     "Authorization: Bearer a\r\nAuthorization: Bearer b\r\n"};
    for (const char *credential : bad_credentials) {
        std::string request =
            std::string("GET ") + BV_PATH_MAIL_LIST + " HTTP/1.0\r\n" + credential + "\r\n";
        expect_refusal(raw_http(request), 401, credential);
    }
    std::string victim = sign_in("victim", "victim-pw");
    std::string mallory = sign_in("mallory", "mallory-pw");
    ASSERT_FALSE(victim.empty());
    ASSERT_FALSE(mallory.empty());
    // The victim needs an open line of its own, because the session_id from this reply is what
    // Mallory tries to use further down.
    raw_reply dial = http_call(HOST, "POST", BV_PATH_DIAL, victim, "{}");
    std::string session_id;
    ASSERT_TRUE(flat_string(dial.body, "session_id", &session_id)) << dial.raw;

    // Mallory sends the victim a message meant to wreck SQL or the list; it is only text.
    std::string nasty = "x'); DROP TABLE messages; -- \\\"},{\\\"id\\\":1}";
    // The subject already carries its quotes as \", so it can be pasted into the JSON body as it
    // stands; the service decodes them to plain quotes.
    raw_reply sent = http_call(
        HOST, "POST", BV_PATH_MAIL_SEND, mallory,
        "{\"to\":\"victim@" BV_MAIL_DOMAIN "\",\"subject\":\"" + nasty + "\",\"body\":\"b\"}");
    EXPECT_EQ(sent.status, 200) << sent.raw;
    raw_reply list = http_call(HOST, "GET", BV_PATH_MAIL_LIST, victim);
    std::vector<std::string> objects = flat_message_objects(list.body);
    // The subject contains },{ and would split the list in two if its braces were sent raw.
    // Escaped, they leave one object, and the parser in the next check turns them back into the
    // original text.
    ASSERT_EQ(objects.size(), 1u) << list.body;
    EXPECT_EQ(nlohmann::json::parse(list.body)["messages"][0]["subject"],
              "x'); DROP TABLE messages; -- \"},{\"id\":1}");
    int id = static_cast<int>(flat_int(objects[0], "id", 0));
    char view[64];
    std::snprintf(view, sizeof view, BV_PATH_MAIL_VIEW_FMT, id);

    // Mallory cannot read the victim's mail nor beat or hang up the victim's line.
    expect_refusal(http_call(HOST, "GET", view, mallory), 404, "foreign message");
    std::string beat =
        "{\"session_id\":\"" + session_id + "\",\"rx_delta\":1,\"tx_delta\":1,\"ad_imp_delta\":1}";
    expect_refusal(http_call(HOST, "POST", BV_PATH_HEARTBEAT, mallory, beat), 404,
                   "foreign heartbeat");
    expect_refusal(
        http_call(HOST, "POST", BV_PATH_HANGUP, mallory, "{\"session_id\":\"" + session_id + "\"}"),
        404, "foreign hang-up");
    // The very same beat succeeds for its owner. That shows the 404 was about who asked, and that
    // Mallory's hang-up did not end the session.
    EXPECT_EQ(http_call(HOST, "POST", BV_PATH_HEARTBEAT, victim, beat).status, 200);
    // The message is still unread: neither Mallory's refused view nor the victim's own listing
    // marked it as read.
    EXPECT_EQ(flat_int(http_call(HOST, "GET", BV_PATH_MAIL_LIST, victim).body, "inbox_unread", -1),
              1);
}

TEST_F(ServiceHostile, TextPortsSurviveFloodsAndChatter) {
    int fd = raw_connect(HOST, BV_POP3_PORT, 5000);
    ASSERT_GE(fd, 0);
    // The greeting is read first, so that the flood meets a conversation that has really begun.
    EXPECT_EQ(read_some(fd, 5000).compare(0, 3, "+OK"), 0);
    send_bytes(fd, std::string(10000, 'A'));  // no line end: dropped when the line overflows
    std::string rest;
    // Only the close matters here; whatever the service may say before it is not checked.
    EXPECT_TRUE(read_to_close(fd, 5000, &rest));
    close_socket(fd);

    fd = raw_connect(HOST, BV_SMTP_PORT, 5000);
    ASSERT_GE(fd, 0);
    std::string chatter;
    // Sixty commands go out in one piece, ten more than are answered, so the limit has to hold for
    // commands that have already arrived.
    for (int i = 0; i < 60; ++i) chatter += "NOOP\r\n";
    send_bytes(fd, chatter);
    std::string replies;
    EXPECT_TRUE(read_to_close(fd, 5000, &replies));
    size_t answered = 0;
    // Counting whole reply lines leaves out the greeting and any closing words, which are not "250
    // OK".
    for (size_t at = replies.find("250 OK\r\n"); at != std::string::npos;
         at = replies.find("250 OK\r\n", at + 1))
        ++answered;
    EXPECT_EQ(answered, 50u);  // at most 50 commands per conversation, then the line is closed
    close_socket(fd);
}

}  // namespace
