// The whole member flow against the real service, read the way the Dovetrak client reads it.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

#include "bv_deploy.h"
#include "contract.h"
#include "net/server.h"
#include "svc_client.h"
#include "svc_harness.h"

namespace {

// SetUp starts the service at this loopback address and the fixture's tests call it there, so both
// sides must keep using the same constant.
const char *const HOST = "127.0.0.61";
// SetUp creates this member with the password "secret-1". The tests sign in with that literal, so
// a change to it has to be made in both places.
const char *const FRIEND = "friend01";

// The send body as the client formats it; texts come already escaped, as json_escape gives them.
std::string send_body(const std::string &to, const char *subject, const char *text) {
    return format_body(BV_BODY_SEND_FMT, to, subject, text);
}

// A missing key is recorded as a failure without ending the test, so the caller goes on with
// whatever out holds and later checks still report.
std::string text_of(const std::string &json, const char *key) {
    std::string out;
    EXPECT_TRUE(flat_string(json, key, &out)) << key << " missing in " << json;
    return out;
}

// Every message object of a list reply, checked against the JSON itself: each element of the
// array is found by the client's scan whole, starting exactly {"id".
std::vector<std::string> checked_messages(const std::string &body) {
    // Two readings of one body are compared: the client's flat scan and a real JSON parser. A raw
    // } inside a subject would cut an object short, so it would no longer parse alone. A fake
    // {"id" inside a subject could add an object and make the counts differ.
    std::vector<std::string> objects = flat_message_objects(body);
    // With false as the last argument the parser returns a discarded value on bad input instead of
    // throwing, so the next check can print the body that failed.
    nlohmann::json parsed = nlohmann::json::parse(body, nullptr, false);
    EXPECT_TRUE(parsed.is_object()) << body;
    EXPECT_EQ(objects.size(), parsed["messages"].size()) << body;
    for (const std::string &object : objects) {
        EXPECT_EQ(object.compare(0, 5, "{\"id\""), 0) << object;
        EXPECT_TRUE(nlohmann::json::parse(object, nullptr, false).is_object()) << object;
    }
    return objects;
}

// Keeps the whole reply beside the token, so a caller can check the other fields without signing
// in a second time.
struct signed_in {
    std::string token;
    std::string body;
};

// The checks here are non-fatal: after a refused sign-in the caller still gets a result, and its
// own expectations fail after this one. The empty fourth argument means that no token is sent, as
// nobody is signed in yet.
signed_in sign_in(const char *member, const char *password) {
    raw_reply r = http_call(HOST, "POST", BV_PATH_LOGIN, "",
                            format_body(BV_BODY_LOGIN_FMT, member, password));
    EXPECT_EQ(r.status, 200) << r.raw;
    // The ten characters of {"ok":true must open the body, so ok has to stay the first key and be
    // written without spaces.
    EXPECT_EQ(r.body.compare(0, 10, "{\"ok\":true"), 0) << r.body;
    return {text_of(r.body, "token"), r.body};
}

class ServiceFlow : public ::testing::Test {
protected:
    // googletest builds a new fixture object for each test, so each one starts its own service.
    // The unread counts and byte totals expected below therefore don't depend on which tests ran
    // before.
    void SetUp() override {
        svc = start_service_at(HOST, {std::string(FRIEND) + ":secret-1"});
        // A fatal failure in SetUp makes googletest skip the test body, which is why the bodies
        // can use svc->db without checking svc again.
        ASSERT_NE(svc, nullptr);
    }
    void TearDown() override { service_stop(svc); }
    service *svc = nullptr;
};

// The steps form one story and their order matters. The unread count goes from 2 to 1 when a
// message is viewed, then back to 2 when the friend's message arrives. The session opened by the
// dial stays up throughout the mail steps and is closed at the end.
TEST_F(ServiceFlow, MemberSignsInDialsReadsSendsAndHangsUp) {
    raw_reply health = http_call(HOST, "GET", BV_PATH_HEALTH);
    ASSERT_EQ(health.status, 200) << health.raw;
    EXPECT_TRUE(flat_ok(health.body));
    EXPECT_EQ(flat_int(health.body, "pops", 0), 5);

    signed_in demo = sign_in(BV_DEMO_MEMBER_ID, BV_DEMO_PASSWORD);
    // regex_match has to match the whole string, so the token must be exactly 64 lower-case hex
    // digits with nothing before or after them.
    EXPECT_TRUE(std::regex_match(demo.token, std::regex("[0-9a-f]{64}"))) << demo.token;
    EXPECT_EQ(text_of(demo.body, "member_id"), BV_DEMO_MEMBER_ID);
    EXPECT_EQ(text_of(demo.body, "display_name"), BV_DEMO_MEMBER_ID);
    EXPECT_EQ(text_of(demo.body, "email"), BV_DEMO_MAILBOX);
    EXPECT_EQ(text_of(demo.body, "plan"), "Dovetrak Classic");
    // Both messages that the demo mailbox starts with are unread, so the unread count and the
    // total agree here. They part once one is viewed.
    EXPECT_EQ(flat_int(demo.body, "inbox_unread", -1), 2);
    EXPECT_EQ(flat_int(demo.body, "inbox", -1), 2);
    // 36000 seconds is ten hours. The heartbeat replies below are held to the same figure as their
    // upper limit.
    EXPECT_EQ(flat_int(demo.body, "remaining_seconds", -1), 36000);

    // The modem name is already JSON-escaped. In the source, \\\" puts a backslash and a quote
    // into the body, so the service reads the name with plain quotes around Accura.
    raw_reply dial =
        http_call(HOST, "POST", BV_PATH_DIAL, demo.token,
                  format_body(BV_BODY_DIAL_FMT, "555-0142", "Hayes \\\"Accura\\\" 56K"));
    ASSERT_EQ(dial.status, 200) << dial.raw;
    EXPECT_EQ(dial.body.compare(0, 10, "{\"ok\":true"), 0) << dial.body;
    std::string session_id = text_of(dial.body, "session_id");
    EXPECT_TRUE(std::regex_match(session_id, std::regex("S[0-9a-f]{24}"))) << session_id;
    EXPECT_EQ(text_of(dial.body, "assigned_ip"), "10.50.0.2");
    EXPECT_EQ(flat_int(dial.body, "baud_rate", 0), BV_BAUD_RATE);
    EXPECT_EQ(text_of(dial.body, "transport"), "vc6");

    // Two equal beats show that the service adds the deltas up instead of storing the last one: 2
    // x 8192 gives 16384 bytes received and 2 x 1024 gives 2048 sent. One ad impression is counted
    // for each beat.
    for (int beat = 0; beat < 2; ++beat) {
        raw_reply hb = http_call(HOST, "POST", BV_PATH_HEARTBEAT, demo.token,
                                 heartbeat_body(session_id, 8192, 1024));
        EXPECT_EQ(hb.status, 200) << hb.raw;
        // Only an upper limit is checked, because the exact number of seconds left may depend on
        // how long the test has been running.
        EXPECT_LE(flat_int(hb.body, "remaining_seconds", -1), 36000);
    }
    session_totals totals;
    // The totals are read straight from the store, not from a reply, so this checks what was
    // saved. It is fatal because the lines below read the struct it fills.
    ASSERT_TRUE(store_session_totals(svc->db, session_id.c_str(), &totals));
    EXPECT_EQ(totals.rx_bytes, 16384);
    EXPECT_EQ(totals.tx_bytes, 2048);
    EXPECT_EQ(totals.ad_impressions, 2);
    EXPECT_EQ(totals.heartbeats, 2);
    EXPECT_TRUE(totals.active);

    raw_reply list = http_call(HOST, "GET", BV_PATH_MAIL_LIST, demo.token);
    ASSERT_EQ(list.status, 200) << list.raw;
    EXPECT_EQ(flat_int(list.body, "inbox_unread", -1), 2);
    std::vector<std::string> messages = checked_messages(list.body);
    ASSERT_EQ(messages.size(), 2u);
    // This id is kept for two uses: the order check on the next line and the path of the message
    // viewed below.
    long long newest = flat_int(messages[0], "id", 0);
    EXPECT_GT(newest, flat_int(messages[1], "id", 0));  // newest first
    EXPECT_EQ(flat_int(messages[0], "is_read", -1), 0);
    EXPECT_EQ(text_of(messages[0], "sender"), std::string("welcome@") + BV_MAIL_DOMAIN);
    EXPECT_EQ(text_of(messages[0], "subject"), "Your access numbers");

    char view_path[64];
    // snprintf is variadic, so the argument's type must suit the format. The id is read as a long
    // long and is narrowed to int here.
    std::snprintf(view_path, sizeof view_path, BV_PATH_MAIL_VIEW_FMT, static_cast<int>(newest));
    raw_reply view = http_call(HOST, "GET", view_path, demo.token);
    ASSERT_EQ(view.status, 200) << view.raw;
    // rfind with position 0 can match only at the very start, so this asks whether the text begins
    // with these words.
    EXPECT_EQ(text_of(view.body, "body").rfind("Dial any of our local access numbers", 0), 0u)
        << view.body;
    // Viewing a message marks it read. The same message is still first in the list, now with
    // is_read 1, and the unread count has dropped from 2 to 1. at(0) throws on an empty list,
    // where [0] would be undefined.
    list = http_call(HOST, "GET", BV_PATH_MAIL_LIST, demo.token);
    EXPECT_EQ(flat_int(list.body, "inbox_unread", -1), 1);
    EXPECT_EQ(flat_int(checked_messages(list.body).at(0), "is_read", -1), 1);

    // A subject that would end an object early, or fake one, if the service let it through.
    // The demo account mails only itself, so the member writes to it.
    std::string subject = "Lunch {\"id\":9} at noon?";
    signed_in pal = sign_in(FRIEND, "secret-1");
    // The subject is the escaped form of the string above, and the text holds a lone } as well, so
    // both the list and the single view have to cope with braces inside strings.
    raw_reply send =
        http_call(HOST, "POST", BV_PATH_MAIL_SEND, pal.token,
                  send_body(BV_DEMO_MAILBOX, "Lunch {\\\"id\\\":9} at noon?", "See you } there."));
    EXPECT_EQ(send.status, 200) << send.raw;
    EXPECT_TRUE(flat_ok(send.body));

    // One message was still unread and one new message has come in, so 2 are unread while the list
    // has grown from 2 to 3. The new one comes first.
    raw_reply demo_list = http_call(HOST, "GET", BV_PATH_MAIL_LIST, demo.token);
    EXPECT_EQ(flat_int(demo_list.body, "inbox_unread", -1), 2);
    std::vector<std::string> demo_messages = checked_messages(demo_list.body);
    ASSERT_EQ(demo_messages.size(), 3u) << demo_list.body;
    EXPECT_EQ(flat_int(demo_messages[0], "is_read", -1), 0);
    EXPECT_EQ(text_of(demo_messages[0], "sender"), std::string(FRIEND) + "@" + BV_MAIL_DOMAIN);
    // A full parser must give the subject back exactly as it was written, so whatever escaping
    // protects the client's scan must not change the text itself.
    EXPECT_EQ(nlohmann::json::parse(demo_list.body)["messages"][0]["subject"], subject);
    // The path buffer is refilled with the id of the new message. The friend's request below uses
    // the same path, so its 404 concerns the recipient's copy.
    std::snprintf(view_path, sizeof view_path, BV_PATH_MAIL_VIEW_FMT,
                  static_cast<int>(flat_int(demo_messages[0], "id", 0)));
    EXPECT_EQ(text_of(http_call(HOST, "GET", view_path, demo.token).body, "body"),
              "See you } there.");
    // The sender may not read the recipient's copy, and the recipient's copy was the one read.
    EXPECT_EQ(http_call(HOST, "GET", view_path, pal.token).status, 404);
    // The sender has a separate copy in the sent folder, so the message still shows there although
    // the recipient's copy is closed to the sender.
    raw_reply sent = http_call(HOST, "GET", "/api/mail?folder=sent", pal.token);
    EXPECT_EQ(checked_messages(sent.body).size(), 1u) << sent.body;

    // Hanging up ends the session but keeps its record: the totals can still be read below, with
    // active now false.
    raw_reply hangup = http_call(HOST, "POST", BV_PATH_HANGUP, demo.token,
                                 format_body(BV_BODY_HANGUP_FMT, session_id.c_str(), ""));
    EXPECT_EQ(hangup.status, 200) << hangup.raw;
    EXPECT_TRUE(flat_ok(hangup.body));
    ASSERT_TRUE(store_session_totals(svc->db, session_id.c_str(), &totals));
    EXPECT_FALSE(totals.active);
    // A session that has ended answers 409, whereas a session that never existed answers 404, as
    // the token test below checks. The two must stay distinct.
    EXPECT_EQ(
        http_call(HOST, "POST", BV_PATH_HEARTBEAT, demo.token, heartbeat_body(session_id, 1, 1))
            .status,
        409);
    // Hanging up twice is accepted with 200, so a client that repeats the request after losing the
    // first reply sees no error.
    EXPECT_EQ(http_call(HOST, "POST", BV_PATH_HANGUP, demo.token,
                        format_body(BV_BODY_HANGUP_FMT, session_id.c_str(), ""))
                  .status,
              200);
}

// An unknown member and a wrong password get the same status and the same text, so the reply
// doesn't reveal which member names exist.
TEST_F(ServiceFlow, RefusalsCarryTheTextTheClientShows) {
    // field is the key that carries the text: the login and dial refusals put it under error, the
    // mail refusals under message. Moving a text to the other key would fail its row here.
    const struct {
        const char *path;
        bool bearer;
        std::string body;
        int status;
        const char *field;
        const char *text;
    } cases[] = {
        {BV_PATH_LOGIN, false, format_body(BV_BODY_LOGIN_FMT, BV_DEMO_MEMBER_ID, "wrong"), 401,
         "error", "Invalid Member ID or password."},
        {BV_PATH_LOGIN, false, format_body(BV_BODY_LOGIN_FMT, "nosuchmember", "x"), 401, "error",
         "Invalid Member ID or password."},
        {BV_PATH_DIAL, false, format_body(BV_BODY_DIAL_FMT, "555-0142", "m"), 401, "error",
         "Sign-in required."},
        {BV_PATH_MAIL_SEND, true, send_body("nobody@" BV_MAIL_DOMAIN, "s", "b"), 404, "message",
         "No Brevane member has the address nobody@" BV_MAIL_DOMAIN "."},
        {BV_PATH_MAIL_SEND, true, send_body(BV_DEMO_MEMBER_ID "@elsewhere.example", "s", "b"), 400,
         "message", "Mail can only go to Brevane members (name@" BV_MAIL_DOMAIN ")."},
        {BV_PATH_MAIL_SEND, false, send_body(BV_DEMO_MAILBOX, "s", "b"), 401, "message",
         "Sign-in required."},
    };
    std::string token = sign_in(FRIEND, "secret-1").token;  // the demo account mails only itself
    for (const auto &c : cases) {
        // Rows with bearer false send an empty token, which the service treats as no sign-in at
        // all and answers with "Sign-in required."
        raw_reply r = http_call(HOST, "POST", c.path, c.bearer ? token : "", c.body);
        EXPECT_EQ(r.status, c.status) << c.path << " " << r.raw;
        EXPECT_EQ(r.body.compare(0, 11, "{\"ok\":false"), 0) << r.body;
        EXPECT_EQ(text_of(r.body, c.field), c.text) << c.path;
    }
}

// The heartbeat and the inbox poll look their token up with their own work, yet a request
// with a token that is not valid is told to sign in again before what else is wrong with it.
TEST_F(ServiceFlow, AHeartbeatOrPollIsJudgedByItsTokenFirst) {
    const std::string good = sign_in(FRIEND, "secret-1").token;
    const std::string stale = "no-such-token-0123456789abcdef";
    const char *const expired = "Your sign-in has expired. Please sign in again.";
    // Bad requests are sent with both tokens: broken JSON gives 401 with the stale token and 400
    // with the good one, and the junk folder does the same. An empty token is told that sign-in is
    // required, not that it has expired.
    const struct {
        const char *method;
        const char *path;
        // Being a reference, this binds to good or stale above, or to a temporary made from "".
        // Brace initialization of an aggregate keeps such a temporary alive as long as the array
        // itself.
        const std::string &token;
        std::string body;
        int status;
        const char *text;  // in the body; null: not looked at
    } cases[] = {
        {"POST", BV_PATH_HEARTBEAT, "", heartbeat_body("s", 1, 1), 401, "Sign-in required."},
        {"POST", BV_PATH_HEARTBEAT, stale, "{not json", 401, expired},
        {"POST", BV_PATH_HEARTBEAT, stale, "{\"rx_delta\":1}", 401, expired},
        {"POST", BV_PATH_HEARTBEAT, stale, heartbeat_body("s", 1, 1), 401, expired},
        {"POST", BV_PATH_HEARTBEAT, good, "{not json", 400, nullptr},
        {"POST", BV_PATH_HEARTBEAT, good, "{\"rx_delta\":1}", 400, nullptr},
        {"POST", BV_PATH_HEARTBEAT, good, heartbeat_body("no-such-line", 1, 1), 404,
         "No such session."},
        {"GET", "/api/mail?folder=junk", stale, "", 401, expired},
        {"GET", "/api/mail?folder=junk", good, "", 400, "Unknown folder: use inbox or sent."},
        {"GET", BV_PATH_MAIL_LIST, stale, "", 401, expired},
        {"GET", BV_PATH_MAIL_LIST, "", "", 401, "Sign-in required."},
        {"GET", BV_PATH_MAIL_LIST, good, "", 200, "\"inbox\":"},
    };
    for (const auto &c : cases) {
        raw_reply r = http_call(HOST, c.method, c.path, c.token, c.body);
        EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << " " << c.body << "\n"
                                      << r.raw;
        // The text is searched for in the whole body because the rows differ in what they look
        // for: mostly a refusal's words, but in the last row the inbox key of a successful list.
        if (c.text) {
            EXPECT_NE(r.body.find(c.text), std::string::npos) << c.path << ": " << r.body;
        }
    }
}

TEST_F(ServiceFlow, TextPortsGreetAndPartPolitely) {
    // say_first is null where the server speaks first, as on the POP3 and SMTP ports. The modem
    // port gives its greeting after the client's hello, so reading before sending would wait in
    // vain.
    const struct {
        int port;
        const char *say_first;
        const char *greeting;
        const char *bye;
    } ports[] = {
        {BV_POP3_PORT, nullptr, "+OK ", "+OK bye\r\n"},
        {BV_SMTP_PORT, nullptr, "220 ", "221 bye\r\n"},
        {BV_MODEM_PORT, BV_MODEM_HELLO, "BVOK ", "BVBYE\r\n"},
    };
    for (const auto &p : ports) {
        int fd = raw_connect(HOST, p.port, 5000);
        ASSERT_GE(fd, 0) << p.port;
        if (p.say_first) {
            ASSERT_TRUE(send_bytes(fd, p.say_first));
        }
        std::string first = read_some(fd, 5000);
        EXPECT_EQ(first.compare(0, std::strlen(p.greeting), p.greeting), 0) << first;
        // The first line break must also be the last two bytes, so the greeting is one whole line.
        // For "+OK x\r\n" the size is 7 and the break is found at 5. The size test comes first
        // because size() - 2 would wrap around on a shorter string.
        EXPECT_TRUE(first.size() >= 2 && first.find("\r\n") == first.size() - 2)
            << "one line: " << first;
        ASSERT_TRUE(send_bytes(fd, BV_QUIT_LINE));
        std::string rest;
        // The server has to close the connection itself after QUIT. Everything read until then
        // must equal the farewell, so extra bytes fail the test too.
        EXPECT_TRUE(read_to_close(fd, 5000, &rest)) << p.port;
        EXPECT_EQ(rest, p.bye);
        close_socket(fd);
    }
    // The probe's way: read the greeting, send QUIT and leave at once, many times over.
    for (int i = 0; i < 20; ++i) {
        int fd = raw_connect(HOST, BV_POP3_PORT, 5000);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(read_some(fd, 5000).compare(0, 3, BV_POP3_PASS_PREFIX), 0);
        // The result of the send is not checked and the farewell is left unread, since the socket
        // is closed at once. What counts is that the service still answers the health request
        // after the loop.
        send_bytes(fd, BV_QUIT_LINE);
        close_socket(fd);
    }
    EXPECT_EQ(http_call(HOST, "GET", BV_PATH_HEALTH).status, 200);
}

// Two checks: whether the instance can answer (a load balancer's, no database in it), and
// whether its database is reachable too (the client's probe and check tools read it), each
// with its fixed answer and only to a GET.
TEST_F(ServiceFlow, TheInstanceAndItsDatabaseAreCheckedApart) {
    // Adjacent literals are joined at compile time. Both bodies below are compared as exact text,
    // so the order of keys and the lack of spaces are part of what is checked.
    const std::string version = "\"service\":\"bvservice\",\"version\":\"" BV_VERSION_STRING "\"";
    raw_reply alive = http_call(HOST, "GET", "/api/alive.json");
    ASSERT_EQ(alive.status, 200) << alive.raw;
    EXPECT_EQ(alive.body, "{\"ok\":true," + version + "}");
    raw_reply health = http_call(HOST, "GET", BV_PATH_HEALTH);
    ASSERT_EQ(health.status, 200) << health.raw;
    // The store here is in memory: its one server, always the one written to.
    EXPECT_EQ(health.body, "{\"ok\":true,\"pops\":5," + version +
                               ",\"database\":{\"server\":\":memory:\",\"primary\":true}}");
    raw_reply posted = http_call(HOST, "POST", "/api/alive.json");
    EXPECT_EQ(posted.status, 405);
    EXPECT_NE(posted.head.find("Allow: GET\r\n"), std::string::npos) << posted.head;
}

TEST_F(ServiceFlow, PortalPagesArePlainHtml) {
    for (const char *page : {"/", "/signup", "/mail", "/plans"}) {
        raw_reply r = http_call(HOST, "GET", page);
        EXPECT_EQ(r.status, 200) << page;
        EXPECT_NE(r.head.find("Content-Type: text/html"), std::string::npos) << r.head;
        EXPECT_EQ(r.body.rfind("<!DOCTYPE html>", 0), 0u) << page;
        // The announced length must equal the bytes received. The line break after the number
        // matters: without it, a length of 12 would also be found in 123.
        EXPECT_NE(r.head.find("Content-Length: " + std::to_string(r.body.size()) + "\r\n"),
                  std::string::npos);
    }
    // An unknown path gives 404, while a known path asked with the wrong method gives 405 and
    // names the method it takes.
    EXPECT_EQ(http_call(HOST, "GET", "/no-such-page").status, 404);
    EXPECT_EQ(http_call(HOST, "GET", "/api/nothing").status, 404);
    raw_reply wrong = http_call(HOST, "GET", BV_PATH_LOGIN);
    EXPECT_EQ(wrong.status, 405);
    EXPECT_NE(wrong.head.find("Allow: POST\r\n"), std::string::npos) << wrong.head;
}

// Caps and sign-in holds count a client by its IPv4 address, or by the prefix a subscriber's
// IPv6 addresses share (a /56 unless --ipv6-prefix says otherwise); an IPv4-mapped IPv6 address
// is the IPv4 client it stands for.
TEST(ServiceAddresses, ClientsAreCountedByTheirAddressOrTheirIPv6Prefix) {
    // The default is read from the options, while the expected keys below are written for a /56.
    // The check on the next line shows at once when the two no longer agree.
    const int by_default = service_options().ipv6_prefix;
    EXPECT_EQ(by_default, 56);
    // Bits past the prefix are cleared. In 2001:db8:1:2ab::1 the fourth group is 02ab: /56 keeps
    // 02 and gives 200, /60 keeps 02a and gives 2a0, /63 clears the last bit and gives 2aa. IPv4
    // keys carry no suffix and ignore the prefix.
    const struct {
        const char *address;
        int prefix;
        const char *key;
    } cases[] = {
        {"127.0.4.1", by_default, "127.0.4.1"},
        {"::ffff:192.0.2.7", by_default, "192.0.2.7"},
        {"::ffff:192.0.2.7", 128, "192.0.2.7"},
        {"2001:db8:1:2:aaaa:bbbb:cccc:dddd", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:2::1", 64, "2001:db8:1:2::/64"},
        {"2001:db8:1:3::1", 64, "2001:db8:1:3::/64"},
        {"::1", 64, "::/64"},
        {"2001:db8:1:2ab::1", by_default, "2001:db8:1:200::/56"},
        {"2001:db8:1:2ff:1::1", by_default, "2001:db8:1:200::/56"},
        {"2001:db8:1:300::1", by_default, "2001:db8:1:300::/56"},
        {"2001:db8:1:ffff::1", 48, "2001:db8:1::/48"},
        {"2001:db8:1:12ab::1", 52, "2001:db8:1:1000::/52"},
        {"2001:db8:1:2ab::1", 60, "2001:db8:1:2a0::/60"},
        {"2001:db8:1:2ab::1", 63, "2001:db8:1:2aa::/63"},
        {"2001:db8::ff", 121, "2001:db8::80/121"},
        {"2001:db8::1", 128, "2001:db8::1/128"},
        {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", 128,
         "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff/128"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(client_key(boost::asio::ip::make_address(c.address), c.prefix), c.key)
            << c.address << " /" << c.prefix;
}

}  // namespace
