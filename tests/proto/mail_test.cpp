// Mail call tests: list, body and send against the scripted fake service.
#include <cstring>
#include <string>

#include "lib_service.h"
#include "record_text.h"

namespace {

// Runs the three mail calls over real connections to the fake service that the fixture starts for
// each test. A test scripts or routes the reply first, makes the call, checks the result and the
// output values, and then compares the recorded bytes with exact_request. Replies and recorded
// requests are kept in order, so tests with several calls track how many connections were made.
// Refusals are proved by a connection count that does not grow.
struct mail_calls : service_test {
    mail_calls() : service_test("127.0.0.11") {}
};

std::string repeat(const std::string &piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// Clearing the structure first gives the fields not set here a known zero value. The token must
// fit the session's field, as strcpy does not check. An empty token gives a session that is marked
// signed in but has nothing to authorize with.
bv_session signed_in(const char *token) {
    bv_session s;
    memset(&s, 0, sizeof s);
    s.signed_in = 1;
    strcpy(s.token, token);
    return s;
}

// The ids run from 101 to 110, and the unread count of 7 matches neither the ten messages nor the
// four slots a test offers, so a count taken from the wrong place shows.
std::string ten_messages() {
    std::string s = "{\"ok\":true,\"inbox_unread\":7,\"messages\":[";
    for (int i = 1; i <= 10; ++i) {
        if (i > 1) s += ",";
        s += "{\"id\":" + std::to_string(100 + i) + ",\"is_read\":0,\"sender\":\"from" +
             std::to_string(i) + "@brevane.example\",\"subject\":\"Note " + std::to_string(i) +
             "\"}";
    }
    return s + "]}";
}

TEST_F(mail_calls, list_sends_exact_request_and_stores_the_first_entries) {
    script(fake_http(200, ten_messages()));
    bv_session s = signed_in("tok-m");
    bv_mail_item items[4];
    int unread = -1;
    // The call must return the number stored, 4, although the reply carries ten messages.
    ASSERT_EQ(bv_fetch_mail_list(host, &s, items, 4, &unread), 4);
    EXPECT_EQ(request(), exact_request("GET", "/api/mail?folder=inbox", host, "tok-m", ""));
    // The unread count is the reply's, not a count of what was stored.
    EXPECT_EQ(unread, 7);
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(items[i].id, 101 + i);
        EXPECT_EQ(std::string(items[i].sender),
                  "from" + std::to_string(i + 1) + "@brevane.example");
        EXPECT_EQ(std::string(items[i].subject), "Note " + std::to_string(i + 1));
    }
}

TEST_F(mail_calls, list_and_body_decode_escapes_and_utf8) {
    fake_route(server, "GET /api/mail?",
               {"", fake_read::http,
                fake_http(200,
                          "{\"ok\":true,\"inbox_unread\":1,\"messages\":[{\"id\":5,\"is_read\":0,"
                          "\"sender\":\"Ren\xC3\xA9\",\"subject\":\"Re: \\u007bdraft\\u007d\"}]}"),
                0, false, 0, 0});
    // The body mixes an escaped letter, a raw UTF-8 letter and a surrogate pair. Its literal is
    // split before the e because a hex escape takes in every hex digit that follows.
    fake_route(server, "GET /api/mail/view",
               {"", fake_read::http,
                fake_http(200,
                          "{\"ok\":true,\"body\":\"Gr\\u00fc\xC3\x9F"
                          "e \\ud83d\\ude00\"}"),
                0, false, 0, 0});
    bv_session s = signed_in("tok-m");
    bv_mail_item items[4];
    ASSERT_EQ(bv_fetch_mail_list(host, &s, items, 4, nullptr), 1);
    EXPECT_EQ(std::string(items[0].sender), record_text("René"));
    EXPECT_STREQ(items[0].subject, "Re: {draft}");
    char body[64];
    ASSERT_EQ(bv_fetch_mail_body(host, &s, 5, body, sizeof body), 1);
    EXPECT_EQ(std::string(body), record_text("Grüße \xF0\x9F\x98\x80"));
}

// The first four rows are refused before connecting. The unread count is written in every row: it
// is 0 on refusal, on a failed connection and on status 500, but a 200 reply without messages
// still delivers its count of 4.
TEST_F(mail_calls, list_failures_table) {
    bv_session good = signed_in("tok-m");
    bv_session no_token = signed_in("");
    bv_mail_item items[2];
    const struct {
        const char *name;
        std::string reply;  // empty: nothing is scripted and nothing may be sent
        const char *target;
        const bv_session *session;
        bv_mail_item *items;
        int max_items;
        int unread;
        int sent;
    } cases[] = {
        {"no session", "", host, nullptr, items, 2, 0, 0},
        {"empty token", "", host, &no_token, items, 2, 0, 0},
        {"no array", "", host, &good, nullptr, 2, 0, 0},
        {"max_items 0", "", host, &good, items, 0, 0, 0},
        {"unreachable", "", BV_NOBODY_HOST, &good, items, 2, 0, 0},
        {"status 500", fake_http(500, "{\"inbox_unread\":4,\"messages\":[{\"id\":1}]}"), host,
         &good, items, 2, 0, 1},
        {"status 200 without messages", fake_http(200, "{\"ok\":true,\"inbox_unread\":4}"), host,
         &good, items, 2, 4, 1},
    };
    // The service counts connections over the whole test, so the expected number is a running
    // total.
    int sent = 0;
    for (const auto &c : cases) {
        if (!c.reply.empty()) script(c.reply);
        memset(items, 0x5A, sizeof items);
        int unread = -1;
        EXPECT_EQ(bv_fetch_mail_list(c.target, c.session, c.items, c.max_items, &unread), 0)
            << c.name;
        EXPECT_EQ(unread, c.unread) << c.name;
        EXPECT_EQ(items[0].id, 0x5A5A5A5A) << c.name << ": items untouched";
        sent += c.sent;
        // Called only for its wait: the connection has finished before the count is compared. With
        // a total of 1 the index is 0.
        if (c.sent) request(static_cast<size_t>(sent - 1));
        EXPECT_EQ(connections(), sent) << c.name;
    }
    // A null out-value is allowed.
    script(fake_http(200, ten_messages()));
    EXPECT_EQ(bv_fetch_mail_list(host, &good, items, 2, nullptr), 2);
}

// Success depends on status 200 and a body string, not on the ok flag. An empty body string is a
// success, while null or status 404 gives 0 and an empty buffer.
TEST_F(mail_calls, body_sends_exact_request_and_delivers_the_text) {
    bv_session s = signed_in("tok-b");
    const struct {
        const char *name;
        int id;
        std::string reply;
        int body_cap;
        int result;
        const char *body;
    } cases[] = {
        {"escapes arrive unescaped", 42,
         fake_http(200, "{\"ok\":true,\"body\":\"Hi\\nthere\\r\\n\\tBob \\\"B\\\"\"}"), 64, 1,
         "Hi\nthere\r\n\tBob \"B\""},
        {"cut at body_cap minus one", 7, fake_http(200, "{\"body\":\"0123456789\"}"), 5, 1, "0123"},
        {"ok false does not matter", 8, fake_http(200, "{\"ok\":false,\"body\":\"still\"}"), 64, 1,
         "still"},
        {"no body string", 9, fake_http(200, "{\"ok\":true,\"body\":null}"), 64, 0, ""},
        {"status 404", 10, fake_http(404, "{\"body\":\"gone\"}", "Not Found"), 64, 0, ""},
        {"largest id", 2147483647, fake_http(200, "{\"body\":\"\"}"), 64, 1, ""},
    };
    // Every row sends exactly one request, so the row number is also the request number.
    size_t i = 0;
    for (const auto &c : cases) {
        script(c.reply);
        char body[64];
        strcpy(body, "stale");
        EXPECT_EQ(bv_fetch_mail_body(host, &s, c.id, body, c.body_cap), c.result) << c.name;
        EXPECT_STREQ(body, c.body) << c.name;
        std::string path = "/api/mail/view?id=" + std::to_string(c.id);
        EXPECT_EQ(request(i++), exact_request("GET", path.c_str(), host, "tok-b", "")) << c.name;
    }
}

// An id below 1, an empty token or a null session is refused without a connection. The output
// buffer is emptied both for id 0 and when the host cannot be reached.
TEST_F(mail_calls, body_refuses_without_sending) {
    bv_session good = signed_in("tok-b");
    bv_session no_token = signed_in("");
    char body[16];
    strcpy(body, "stale");
    EXPECT_EQ(bv_fetch_mail_body(host, &good, 0, body, sizeof body), 0);
    EXPECT_STREQ(body, "");
    strcpy(body, "stale");
    EXPECT_EQ(bv_fetch_mail_body(host, &good, -1, body, sizeof body), 0);
    EXPECT_EQ(bv_fetch_mail_body(host, &no_token, 5, body, sizeof body), 0);
    EXPECT_EQ(bv_fetch_mail_body(host, nullptr, 5, body, sizeof body), 0);
    EXPECT_EQ(connections(), 0);
    strcpy(body, "stale");
    EXPECT_EQ(bv_fetch_mail_body(BV_NOBODY_HOST, &good, 5, body, sizeof body), 0);
    EXPECT_STREQ(body, "");
}

TEST_F(mail_calls, send_sends_exact_request) {
    script(fake_http(200, "{\"ok\":true,\"message\":\"Sent.\"}"));
    bv_session s = signed_in("tok-s");
    // The old text must be gone after a success, so a caller may show err without looking at the
    // result first.
    char err[64] = "stale";
    EXPECT_EQ(bv_send_mail(host, &s, "pal@brevane.example", "Re: \"plans\"",
                           "Line 1\r\nLine 2\tend\\", err, sizeof err),
              1);
    EXPECT_STREQ(err, "");
    // Quotes, line breaks, tabs and backslashes are expected in escaped form, and exact_request
    // takes the Content-Length from that escaped text.
    EXPECT_EQ(request(),
              exact_request("POST", "/api/mail/send", host, "tok-s",
                            "{\"to\":\"pal@brevane.example\",\"subject\":\"Re: \\\"plans\\\"\","
                            "\"body\":\"Line 1\\r\\nLine 2\\tend\\\\\"}"));
}

TEST_F(mail_calls, send_takes_the_longest_compose_texts_whole) {
    // What the compose dialog accepts, every character in its widest form: quotes, accented
    // letters and signs of three UTF-8 bytes.
    script(fake_http(200, "{\"ok\":true}"));
    bv_session s = signed_in("tok-s");
    std::string to = std::string(127, '"');
    std::string subject = repeat(record_text("é"), 191);
    // On the wire this text takes 3000 bytes for the euro signs, 1068 for the escaped line breaks
    // and 2 for the backslash, 4070 in all.
    std::string text = repeat(record_text("€"), 1000) + repeat("\r\n", 267) + "\\";
    // The line breaks and the backslash make up 267 * 2 + 1 = 535 bytes; the euro sign's size
    // depends on the records' encoding.
    ASSERT_EQ(text.size(), 1000 * record_text("€").size() + 535);
    EXPECT_EQ(bv_send_mail(host, &s, to.c_str(), subject.c_str(), text.c_str(), nullptr, 0), 1);
    // The expected body uses the letters directly, without record_text, because requests carry
    // UTF-8 whatever encoding the records use.
    EXPECT_EQ(request(), exact_request("POST", "/api/mail/send", host, "tok-s",
                                       "{\"to\":\"" + repeat("\\\"", 127) + "\",\"subject\":\"" +
                                           repeat("é", 191) + "\",\"body\":\"" + repeat("€", 1000) +
                                           repeat("\\r\\n", 267) + "\\\\\"}"));
}

// A text that does not fit refuses the whole mail, so the recipient never gets a shortened one.
TEST_F(mail_calls, send_refuses_a_text_that_cannot_go_whole) {
    bv_session s = signed_in("tok-s");
    const std::string fits_to(127, '"'), fits_subject(191, '"'), fits_text(1535, '"');
    // The limit applies to the escaped form: 3100 quotes double to 6200 bytes, as many as the 6200
    // plain letters in the row before.
    const struct {
        const char *name;
        std::string to, subject, text;
    } cases[] = {
        {"recipient", std::string(600, 't'), "s", "b"},
        {"subject", "t", std::string(800, 's'), "b"},
        {"message text", "t", "s", std::string(6200, 'b')},
        {"message text of quotes", fits_to, fits_subject, std::string(3100, '"')},
    };
    for (const auto &c : cases) {
        char err[64] = "stale";
        EXPECT_EQ(bv_send_mail(host, &s, c.to.c_str(), c.subject.c_str(), c.text.c_str(), err,
                               sizeof err),
                  0)
            << c.name;
        EXPECT_STREQ(err, "Message too long.") << c.name;
    }
    EXPECT_EQ(connections(), 0);  // refused before anything was sent
}

// A message string in the reply takes the place of the general text, even when it is empty; a
// number does not. Status 202 fails in spite of its ok flag. Unlike the two fetch calls, sending
// with an empty token does reach the service, which then gives the reason.
TEST_F(mail_calls, send_failures_table) {
    const struct {
        const char *name;
        std::string reply;
        const char *target;
        const char *token;
        const char *err;
    } cases[] = {
        {"unreachable", "", BV_NOBODY_HOST, "tok-s", "Could not reach Brevane Mail server."},
        {"ok false without message", fake_http(200, "{\"ok\":false}"), host, "tok-s",
         "Email send failed."},
        {"refusal with message", fake_http(400, "{\"ok\":false,\"message\":\"Mailbox full.\"}"),
         host, "tok-s", "Mailbox full."},
        {"empty message delivered empty", fake_http(400, "{\"message\":\"\"}"), host, "tok-s", ""},
        {"message that is not a string", fake_http(400, "{\"message\":42}"), host, "tok-s",
         "Email send failed."},
        {"ok true but status 202", fake_http(202, "{\"ok\":true}", "Accepted"), host, "tok-s",
         "Email send failed."},
        {"empty token still sends", fake_http(401, "{\"ok\":false,\"message\":\"Sign in first.\"}"),
         host, "", "Sign in first."},
    };
    // Without a buffer the outcome is the same and no text is written.
    bv_session plain = signed_in("tok-s");
    char untouched[16] = "untouched";
    // A null buffer with a capacity and a buffer with capacity 0 both mean that no error text is
    // wanted.
    EXPECT_EQ(bv_send_mail(BV_NOBODY_HOST, &plain, "a", "b", "c", nullptr, 64), 0);
    EXPECT_EQ(bv_send_mail(BV_NOBODY_HOST, &plain, "a", "b", "c", untouched, 0), 0);
    EXPECT_STREQ(untouched, "untouched");
    // Counts only the rows that reach the service, since the unreachable row records no request.
    size_t i = 0;
    for (const auto &c : cases) {
        if (!c.reply.empty()) script(c.reply);
        bv_session s = signed_in(c.token);
        char err[64] = "stale";
        // Null for the recipient and the message text is allowed and goes out as empty strings.
        EXPECT_EQ(bv_send_mail(c.target, &s, nullptr, "x", nullptr, err, sizeof err), 0) << c.name;
        EXPECT_STREQ(err, c.err) << c.name;
        // Comparing pointers is enough here, because the rows store host itself. For the empty
        // token, exact_request leaves out the Authorization line.
        if (c.target == host) {
            EXPECT_EQ(request(i++), exact_request("POST", "/api/mail/send", host, c.token,
                                                  "{\"to\":\"\",\"subject\":\"x\",\"body\":\"\"}"))
                << c.name;
        }
    }
}

}  // namespace
