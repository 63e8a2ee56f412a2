// Request framing of the service: what is accepted, refused, or waited for, byte for byte.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "api/api.h"
#include "bv_deploy.h"
#include "http/http_frame.h"
#include "http/json_io.h"
#include "http/reply.h"

namespace {

// bytes is a std::string and not a C string because some rows contain a NUL, which would end a C
// string early.
struct frame_case {
    const char *name;
    std::string bytes;
    frame_state expected;
};

// Frames all the bytes in one call and passes their length, so a NUL inside them is seen like any
// other byte.
frame_state frame(const std::string &bytes, http_request *r) {
    return http_frame(bytes.data(), bytes.size(), r);
}

// Content-Length must match the two bytes of {} at the end. The later tests rely on this being one
// complete request, and one of them checks the length and the body.
const std::string CLIENT_LOGIN =
    "POST /api/login HTTP/1.0\r\nHost: 127.0.0.1\r\nUser-Agent: Brevane-Win32/4.0\r\n"
    "Content-Type: application/json\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}";

TEST(ServiceFrame, StatesOfWholePartialAndBrokenRequests) {
    // more means that further bytes could still complete the request, as when 2 of 5 body bytes
    // are there; bad means that none could. A body of 65536 bytes is still awaited and 65537 is
    // refused. The huge length is refused before its head has ended. The NUL row passes its
    // length, 19, because the string would otherwise stop at the NUL.
    const frame_case cases[] = {
        {"client login", CLIENT_LOGIN, frame_state::done},
        {"head only so far", "GET / HTTP/1.0\r\nHost: x\r\n", frame_state::more},
        {"body still coming", "POST /a HTTP/1.0\r\nContent-Length: 5\r\n\r\nab", frame_state::more},
        {"bare LF lines", "GET / HTTP/1.1\nHost: x\n\n", frame_state::done},
        {"empty", "", frame_state::more},
        {"lower-case method", "get / HTTP/1.0\r\n\r\n", frame_state::bad},
        {"no target slash", "GET x HTTP/1.0\r\n\r\n", frame_state::bad},
        {"two spaces", "GET  / HTTP/1.0\r\n\r\n", frame_state::bad},
        {"HTTP/2", "GET / HTTP/2.0\r\n\r\n", frame_state::bad},
        {"no version", "GET /\r\n\r\n", frame_state::bad},
        {"header without colon", "GET / HTTP/1.0\r\nHost x\r\n\r\n", frame_state::bad},
        {"space before colon", "GET / HTTP/1.0\r\nHost : x\r\n\r\n", frame_state::bad},
        {"folded header", "GET / HTTP/1.0\r\nA: b\r\n c\r\n\r\n", frame_state::bad},
        {"control char in value", std::string("GET / HTTP/1.0\r\nA: b\x01\r\n\r\n"),
         frame_state::bad},
        {"NUL in request line", std::string("GET /\0 HTTP/1.0\r\n\r\n", 19), frame_state::bad},
        {"stray CR", "GET / HTTP/1.0\r\nA: b\rc\r\n\r\n", frame_state::bad},
        {"signed length", "POST / HTTP/1.0\r\nContent-Length: -1\r\n\r\n", frame_state::bad},
        {"hex length", "POST / HTTP/1.0\r\nContent-Length: 0x10\r\n\r\n", frame_state::bad},
        {"conflicting lengths", "POST / HTTP/1.0\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\n",
         frame_state::bad},
        {"chunked", "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n", frame_state::bad},
        {"64 KiB body announced", "POST / HTTP/1.0\r\nContent-Length: 65536\r\n\r\n",
         frame_state::more},
        {"one byte over 64 KiB", "POST / HTTP/1.0\r\nContent-Length: 65537\r\n\r\n",
         frame_state::too_large},
        {"huge length, head unfinished",
         "POST / HTTP/1.0\r\nContent-Length: 99999999999999999999\r\n", frame_state::too_large},
        {"endless head", "GET / HTTP/1.0\r\nX: " + std::string(FRAME_HEAD_MAX, 'a'),
         frame_state::head_too_large},
        {"long target", "GET /" + std::string(FRAME_TARGET_MAX, 'a') + " HTTP/1.0\r\n\r\n",
         frame_state::bad},
    };
    for (const frame_case &c : cases) {
        // A new request for each row keeps the reason left by one row from satisfying the check of
        // the next.
        http_request r;
        EXPECT_EQ(frame(c.bytes, &r), c.expected) << c.name;
        if (c.expected == frame_state::bad || c.expected == frame_state::too_large) {
            EXPECT_STRNE(r.why, "") << c.name;
        }
    }
}

// A connection feeds the framer what has arrived so far: a byte at a time it must reach the
// verdict (and the request) that the whole bytes give at once, and never revise one.
TEST(ServiceFrame, ByteAtATimeGivesWhatTheWholeGives) {
    std::string many = "GET / HTTP/1.0\r\n";
    // The loop runs up to and including the limit, so it writes one header line more than is
    // allowed.
    for (int i = 0; i <= FRAME_HEADERS_MAX; ++i) many += "A: b\r\n";
    // The list covers each verdict, including a request that stays unfinished, so the branches
    // below are all reached.
    const std::string requests[] = {
        CLIENT_LOGIN,
        "GET /api/mail/view?id=7 HTTP/1.0\nAuthorization: Bearer tok-1\n\n",
        "GET / HTTP/1.0\r\nA: b\r\n c\r\n\r\n",
        std::string("GET /\0 HTTP/1.0\r\n\r\n", 19),
        "POST / HTTP/1.0\r\nContent-Length: 65537\r\n\r\n",
        "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nab",
        "GET / HTTP/1.0\r\nX: " + std::string(FRAME_HEAD_MAX, 'a'),
        "GET /" + std::string(FRAME_TARGET_MAX, 'a') + " HTTP/1.0\r\n\r\n",
        many + "\r\n",
        "HELLO\r\n\r\n",
    };
    for (const std::string &bytes : requests) {
        http_request whole;
        // The one-call framer supplies the expected verdict, so this test checks that the two
        // agree and does not repeat the table above.
        frame_state expected = frame(bytes, &whole);
        http_framer framer;
        http_request r;
        frame_state state = frame_state::more;
        for (size_t n = 1; n <= bytes.size(); ++n) {
            // Each call passes the buffer from its start with a length one greater, not just the
            // new byte, as a connection does with a buffer that fills up.
            frame_state next = framer_feed(&framer, bytes.data(), n, &r);
            // Once a verdict other than more is given, each later call must repeat it although
            // more bytes have come in. Otherwise the outcome would depend on how the network split
            // the request.
            if (state != frame_state::more) {
                ASSERT_EQ(next, state) << bytes.substr(0, 40);
            }
            state = next;
        }
        EXPECT_EQ(state, expected) << bytes.substr(0, 40);
        // For a finished request the fields are compared, and for a refused one the reason. A
        // request still waiting for bytes has neither, so its state alone is checked.
        if (expected == frame_state::done) {
            EXPECT_STREQ(r.target, whole.target);
            EXPECT_STREQ(r.bearer, whole.bearer);
            EXPECT_EQ(r.head_length, whole.head_length);
            EXPECT_EQ(r.content_length, whole.content_length);
        } else if (expected != frame_state::more) {
            EXPECT_STREQ(r.why, whole.why);
        }
        // Reset, the same framer frames the next request afresh.
        framer_reset(&framer);
        // The complete login is fed in one call after the reset. If the framer kept its old
        // verdict or position, the requests refused above would make this fail.
        EXPECT_EQ(framer_feed(&framer, CLIENT_LOGIN.data(), CLIENT_LOGIN.size(), &r),
                  frame_state::done);
    }
}

// The head is closed with its blank line here, so the number of header lines is what refuses it
// and not an unfinished head.
TEST(ServiceFrame, TooManyHeaderLinesAreRefused) {
    std::string bytes = "GET / HTTP/1.0\r\n";
    for (int i = 0; i <= FRAME_HEADERS_MAX; ++i) bytes += "A: b\r\n";
    http_request r;
    EXPECT_EQ(frame(bytes + "\r\n", &r), frame_state::bad);
}

TEST(ServiceFrame, ClientRequestGivesPathQueryBodyAndToken) {
    // The word extra follows a body of length 0. Those five bytes belong to no part of this
    // request, so it is still done and the head ends at size minus 5.
    std::string bytes =
        "GET /api/mail/view?id=7&x=1 HTTP/1.0\r\nHost: isp\r\nAuthorization: Bearer ab12-._~+/=\r\n"
        "Content-Length: 0\r\n\r\nextra";
    http_request r;
    ASSERT_EQ(frame(bytes, &r), frame_state::done);
    EXPECT_STREQ(r.method, "GET");
    EXPECT_STREQ(r.target, "/api/mail/view?id=7&x=1");
    EXPECT_STREQ(r.path, "/api/mail/view");
    EXPECT_STREQ(r.query, "id=7&x=1");
    EXPECT_TRUE(r.has_authorization);
    EXPECT_STREQ(r.bearer, "ab12-._~+/=");
    EXPECT_EQ(r.head_length, bytes.size() - 5);
    EXPECT_EQ(r.content_length, 0u);

    // The same request object is used again, so the query and the authorization flag from the
    // first request must be cleared; the checks below would catch leftovers.
    ASSERT_EQ(frame(CLIENT_LOGIN, &r), frame_state::done);
    EXPECT_STREQ(r.path, "/api/login");
    EXPECT_STREQ(r.query, "");
    EXPECT_FALSE(r.has_authorization);
    EXPECT_EQ(r.content_length, 2u);
    // head_length counts the blank line as well, so it is the offset at which the body starts.
    EXPECT_EQ(CLIENT_LOGIN.substr(r.head_length), "{}");
}

// A bad credential doesn't spoil the framing. The flag says that the header was there while the
// token stays empty, so a request with an unusable credential can be told from one without any.
// Two headers give no token either, although the first alone would be valid.
TEST(ServiceFrame, MalformedOrDoubledCredentialsGiveNoToken) {
    const char *heads[] = {
        "Authorization: Basic dXNlcjpwdw==\r\n",
        "Authorization: Bearer\r\n",
        "Authorization: Bearer a b\r\n",
        "Authorization: Bearer a\"b\r\n",
        "Authorization: Bearer good\r\nAuthorization: Bearer other\r\n",
    };
    for (const char *head : heads) {
        http_request r;
        ASSERT_EQ(frame(std::string("GET / HTTP/1.0\r\n") + head + "\r\n", &r), frame_state::done)
            << head;
        EXPECT_TRUE(r.has_authorization) << head;
        EXPECT_STREQ(r.bearer, "") << head;
    }
    http_request r;
    // A token of FRAME_TOKEN_MAX characters is dropped whole and not cut to fit, since a cut token
    // would be a different one.
    ASSERT_EQ(frame("GET / HTTP/1.0\r\nAuthorization: bearer " + std::string(FRAME_TOKEN_MAX, 'a') +
                        "\r\n\r\n",
                    &r),
              frame_state::done);
    EXPECT_STREQ(r.bearer, "");
}

TEST(ServiceFrame, QueryParametersAndMessageNumbers) {
    // Eight bytes hold seven characters and the closing NUL, so 123456789012 comes back as
    // 1234567. The call still returns true, so the result alone doesn't show that the value was
    // cut.
    char out[8];
    EXPECT_TRUE(query_param("folder=inbox", "folder", out, sizeof out));
    EXPECT_STREQ(out, "inbox");
    EXPECT_TRUE(query_param("a=1&id=42", "id", out, sizeof out));
    EXPECT_STREQ(out, "42");
    // A name with nothing after the equals sign counts as present and gives an empty text, while a
    // missing name returns false.
    EXPECT_TRUE(query_param("id=", "id", out, sizeof out));
    EXPECT_STREQ(out, "");
    EXPECT_TRUE(query_param("id=123456789012", "id", out, sizeof out));
    EXPECT_STREQ(out, "1234567");
    // Names are compared whole: neither idx nor xid may pass for id.
    EXPECT_FALSE(query_param("idx=1&xid=2", "id", out, sizeof out));
    EXPECT_FALSE(query_param("", "id", out, sizeof out));

    // 0 stands for refused, which is unambiguous because 0 itself is not accepted. The largest int
    // passes and one more gives 0 instead of wrapping. Signs and trailing letters are refused, but
    // leading zeros are allowed.
    const struct {
        const char *text;
        int id;
    } ids[] = {{"1", 1},           {"2147483647", 2147483647},
               {"2147483648", 0},  {"0", 0},
               {"-1", 0},          {"+1", 0},
               {"1x", 0},          {"", 0},
               {"99999999999", 0}, {"007", 7}};
    for (const auto &c : ids) EXPECT_EQ(read_positive_id(c.text), c.id) << c.text;
}

TEST(ServiceJson, BracesInsideTextsNeverEndAnObject) {
    // Only braces within strings are rewritten. After q\" the string is still open, so the brace
    // that follows is escaped.
    EXPECT_EQ(escape_braces_in_strings(R"({"id":1,"subject":"a}b{c","x":"q\"}"})"),
              R"({"id":1,"subject":"a\u007db\u007bc","x":"q\"\u007d"})");
    // Here the two backslashes are one escaped backslash, so the next quote does end the string
    // and the brace after it is structure, left as it is. Looking just one character back would
    // get this wrong.
    EXPECT_EQ(escape_braces_in_strings(R"([{"a":"\\"},{}])"), R"([{"a":"\\"},{}])");
    nlohmann::ordered_json reply;
    reply["ok"] = true;
    // The byte ff cannot occur in UTF-8. It is written as the replacement character, bytes ef bf
    // bd, instead of making the dump fail.
    reply["text"] = std::string("bad \xff utf-8 }");
    EXPECT_EQ(flat_dump(reply), "{\"ok\":true,\"text\":\"bad \xef\xbf\xbd utf-8 \\u007d\"}");
}

TEST(ServiceJson, BodiesMustBeOneObject) {
    const char *refused[] = {"", "[]", "1", "\"x\"", "{", "{\"a\":}", "{\"a\":1}x", "null"};
    nlohmann::json out;
    for (const char *text : refused)
        EXPECT_FALSE(parse_object(text, std::strlen(text), &out)) << text;
    // u is the largest unsigned 64-bit value, which a long long cannot hold, so it is refused and
    // not wrapped to -1. A fraction is refused too, not rounded.
    const std::string good = R"({"n":-5,"u":18446744073709551615,"s":"t","f":1.5})";
    ASSERT_TRUE(parse_object(good.data(), good.size(), &out));
    long long n = 0;
    std::string s;
    EXPECT_TRUE(get_integer(out, "n", &n));
    EXPECT_EQ(n, -5);
    EXPECT_FALSE(get_integer(out, "u", &n));
    EXPECT_FALSE(get_integer(out, "f", &n));
    EXPECT_FALSE(get_integer(out, "s", &n));
    EXPECT_TRUE(get_text(out, "s", &s));
    EXPECT_EQ(s, "t");
    EXPECT_FALSE(get_text(out, "n", &s));
    EXPECT_FALSE(get_text(out, "missing", &s));
}

}  // namespace

// The head a connection writes with its body is the head Beast writes for the same reply: the
// fixed headers, the extra ones in order (those with a line break dropped, Connection only once,
// last), and the status line of every status the service answers with.
TEST(ServiceReply, HeadIsWhatBeastWrites) {
    std::vector<http_reply> replies;
    for (int status : {200, 303, 400, 401, 403, 404, 405, 408, 409, 413, 429, 431, 503, 507, 500})
        replies.push_back(reply_refusal(status, "No."));
    http_reply page;
    page.content_type = "text/html; charset=utf-8";
    page.body = std::string(70000, 'p');
    // X-Bad has a line break in its value and Bad:Name a colon in its name; either would garble
    // the head. The repeated Set-Cookie must appear twice and in order.
    page.headers = {{"Set-Cookie", "a=1; Path=/"}, {"Set-Cookie", "b=2"}, {"Retry-After", "2"},
                    {"X-Bad", "one\r\ntwo"},       {"Bad:Name", "x"},     {"connection", "keep"},
                    {"Location", "/mail"}};
    replies.push_back(page);
    http_reply refused = reply_refusal(405, "Method not allowed here.");
    refused.allow = "POST";
    replies.push_back(refused);
    http_reply empty;
    empty.status = 303;
    empty.content_type = "text/plain; charset=utf-8";
    replies.push_back(empty);
    for (const http_reply &reply : replies) {
        SCOPED_TRACE(reply.status);
        const std::string whole = reply_bytes(reply);
        // The string starts out filled to show that reply_head replaces its content. If it
        // appended, the sum on the next check would begin with these words.
        std::string head = "left over";
        reply_head(reply, &head);
        EXPECT_EQ(head + reply.body, whole);
        // The page's own connection header is dropped although it is in lower case, so header
        // names are compared without regard to case.
        EXPECT_EQ(head.find("keep"), std::string::npos);
    }
}

// health.json's body, written by hand, is what the JSON writer makes of the same object, for
// server names that need escaping or are not UTF-8.
TEST(ServiceReply, HealthBodyIsWhatTheWriterMakes) {
    // The last row has bytes that are never valid UTF-8 and ends after two bytes of a three-byte
    // character. The row before it mixes a quote, a backslash and control characters, so each kind
    // of escape has to match the writer's.
    const struct {
        int pops;
        std::string server;
        bool primary;
    } cases[] = {
        {0, "", false},
        {3, "/var/lib/bvservice/members.db", true},
        {2147483647, "db1:5432", false},
        {-1, "a\"b\\c\n\t\x01\x7f", true},
        {12, "caf\xc3\xa9 \xff\xfe half \xe2\x82", true},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.server);
        // An ordered_json keeps the keys in the order they are added. The comparison is of exact
        // text, so the assignments below must follow the order of the hand-written body.
        nlohmann::ordered_json out;
        out["ok"] = true;
        out["pops"] = c.pops;
        out["service"] = "bvservice";
        out["version"] = BV_VERSION_STRING;
        // A braced list of pairs that each start with a string becomes a JSON object, not an
        // array, so this gives a nested object with two keys.
        out["database"] = {{"server", c.server}, {"primary", c.primary}};
        EXPECT_EQ(health_body(c.pops, c.server, c.primary), plain_dump(out));
    }
}
