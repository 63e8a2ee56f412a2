// The portal over HTTP on the real service (127.0.0.111): its sign-in held back exactly as the
// API's is, unknown IDs paying for a hash, forms refused without their token, its headers and
// cookies, failed sign-ins shown once, a failed password change answered beside its form, pages
// of mail; and its form and cookie decoding.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/service.h"
#include "base/clock.h"
#include "bv_deploy.h"
#include "contract.h"
#include "http/form.h"
#include "portal/portal_view.h"
#include "svc_client.h"
#include "svc_harness.h"

namespace {

const char *const HOST = "127.0.0.111";
// A load balancer the service believes (--proxy-from): TLS ends there.
const char *const BALANCER = "127.0.9.9";

// One portal request from a chosen source address.
raw_reply portal_call(const char *from, const char *method, const std::string &path,
                      const std::string &cookie = "", const std::string &form = "",
                      const std::string &extra = "") {
    return portal_call_from(from, HOST, method, path, cookie, form, extra);
}

// The same through the balancer, for a client it names, that came over HTTPS.
raw_reply https_call(const char *client, const char *method, const std::string &path,
                     const std::string &cookie = "", const std::string &form = "") {
    std::string bytes = std::string("PROXY TCP4 ") + client + " " + HOST + " 40000 " +
                        std::to_string(BV_HTTP_PORT) + "\r\n" + method + " " + path +
                        " HTTP/1.0\r\nHost: " + HOST + "\r\nX-Forwarded-Proto: https\r\n";
    if (!cookie.empty()) bytes += "Cookie: " + cookie + "\r\n";
    if (std::string(method) == "POST")
        bytes += "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
                 std::to_string(form.size()) + "\r\n";
    bytes += "\r\n" + form;
    return parse_reply(raw_exchange_from(BALANCER, HOST, BV_HTTP_PORT, bytes, 20000));
}

// Returns the first matching line whole, name included and without its line end, such as "Allow:
// POST", or an empty string when there is none. The name is matched with its case as given.
std::string header_line(const raw_reply &r, const std::string &name) {
    size_t at = r.head.find(name + ": ");
    if (at == std::string::npos) return "";
    return r.head.substr(at, r.head.find("\r\n", at) - at);
}

// The signed-out forms' token of a fresh visitor: cookie and field are the same value.
std::string form_token(const char *from) {
    return set_cookie(portal_call(from, "GET", "/"), "bvform");
}

// Takes two requests: a GET for a fresh token, then the POST that sends it back as both cookie and
// field. The values go into the body without encoding, so callers must not pass characters such as
// '&', '%' or '+'.
raw_reply portal_signin(const char *from, const std::string &member, const std::string &password,
                        const std::string &then = "home") {
    std::string token = form_token(from);
    return portal_call(
        from, "POST", "/signin", "bvform=" + token,
        "csrf=" + token + "&member_id=" + member + "&password=" + password + "&then=" + then);
}

// The other door to the same accounts: one request and no form token.
raw_reply api_login(const char *from, const std::string &member, const std::string &password) {
    return http_call_from(from, HOST, BV_HTTP_PORT, "POST", BV_PATH_LOGIN, "",
                          format_body(BV_BODY_LOGIN_FMT, member, password));
}

// A signed-in visitor: its cookie header and the session's form token.
struct member_visit {
    std::string cookie;
    std::string csrf;
    std::string home;  // the member's page as first shown
};

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// sign-in the caller therefore still gets a visit, with csrf empty if the page had no form token.
member_visit signed_in(const char *from, const std::string &member, const std::string &password) {
    member_visit v;
    raw_reply r = portal_signin(from, member, password);
    EXPECT_EQ(r.status, 303) << r.raw;
    v.cookie = "bvsession=" + set_cookie(r, "bvsession");
    raw_reply home = portal_call(from, "GET", "/", v.cookie);
    size_t at = home.body.find("name=\"csrf\" value=\"");
    // 19 is the length of the text searched for, so the cut starts at the token itself, which is
    // 64 characters long.
    if (at != std::string::npos) v.csrf = home.body.substr(at + 19, 64);
    // Kept because this first view uses up the notice of failed sign-ins; fetching the page again
    // would not show it.
    v.home = home.body;
    return v;
}

class PortalHttp : public testing::Test {
protected:
    service *svc = nullptr;
    void SetUp() override {
        service_options options;
        options.listen = HOST;
        options.db_path = ":memory:";
        options.log_requests = false;
        options.limits.sends_per_minute = 1000;
        options.limits.sent_kept = 1000;
        options.members = {"alice:alice-pass-1", "bob:bob-pass-1", "carol:carol-pass-1",
                           "known:the-password"};
        options.proxy_from = {BALANCER};
        svc = start_service_with(options);
        ASSERT_NE(svc, nullptr);
    }
    void TearDown() override { service_stop(svc); }
};

TEST(PortalForm, FormsQueriesAndCookiesAreDecodedOrRefusedWhole) {
    struct form_case {
        const char *text;
        bool ok;
        std::vector<std::pair<std::string, std::string>> fields;
    };
    const form_case cases[] = {
        {"a=1&b=two+words", true, {{"a", "1"}, {"b", "two words"}}},
        {"to=bob%40brevane.example&s=%3Cscript%3E",
         true,
         {{"to", "bob@brevane.example"}, {"s", "<script>"}}},
        {"&&a=&b&", true, {{"a", ""}, {"b", ""}}},
        {"a=%e2%82%AC", true, {{"a", "\xe2\x82\xac"}}},
        {"a=%", false, {}},
        {"a=%4", false, {}},
        {"a=%zz", false, {}},
        {"a=%00", false, {}},
        {"", true, {}},
        // Text that is not UTF-8, escaped or sent raw, in a name or a value, refuses the form.
        {"a=%ff", false, {}},
        {"a=\xff", false, {}},
        {"%c3=1", false, {}},
        {"a=%c3", false, {}},
        {"a=%c3+", false, {}},
        {"a=%c0%af", false, {}},        // an overlong '/'
        {"a=%ed%a0%80", false, {}},     // a UTF-16 surrogate
        {"a=%f4%90%80%80", false, {}},  // past U+10FFFF
        {"a=%e2%82", false, {}},        // cut short
        {"a=%80", false, {}},           // a continuation alone
        {"a=%c3%a9&b=%f0%9f%98%80", true, {{"a", "\xc3\xa9"}, {"b", "\xf0\x9f\x98\x80"}}},
        {"a=%c2%9b", true, {{"a", "\xc2\x9b"}}},  // a C1 control is UTF-8: fields judge it
    };
    for (const form_case &c : cases) {
        form_fields fields;
        EXPECT_EQ(form_parse(c.text, std::strlen(c.text), &fields), c.ok) << c.text;
        EXPECT_EQ(fields, c.fields) << c.text;
    }
    std::string many;
    for (size_t i = 0; i <= FORM_FIELDS_MAX; ++i) many += "f=1&";
    form_fields fields;
    EXPECT_FALSE(form_parse(many.data(), many.size(), &fields));
    EXPECT_TRUE(fields.empty());

    struct cookie_case {
        const char *header;
        bool found;
        const char *value;
    };
    const cookie_case cookies[] = {
        {"bvsession=abc", true, "abc"},
        {"x=1; bvsession=abc ; y=2", true, "abc"},
        {"xbvsession=abc", false, ""},
        {"bvsession=a; bvsession=b", false, ""},  // two: neither is trusted
        {"bvsession", false, ""},
        {"", false, ""},
    };
    for (const cookie_case &c : cookies) {
        std::string value;
        EXPECT_EQ(cookie_value(c.header, "bvsession", &value), c.found) << c.header;
        if (c.found) {
            EXPECT_EQ(value, c.value) << c.header;
        }
    }
    // Every value, for cookies whose values are each checked: in order, and no more than asked.
    struct values_case {
        const char *header;
        size_t max;
        std::vector<std::string> values;
    };
    const values_case all[] = {
        {"bvform=a; bvform=b", 4, {"a", "b"}},
        {"x=1; bvform=a ;bvform=b; bvform=c", 2, {"a", "b"}},
        {"xbvform=a; bvform", 4, {}},
        {"bvform=; y=2", 4, {""}},
        {"bvform=a", 0, {}},
    };
    for (const values_case &c : all) {
        std::vector<std::string> values = {"left over"};
        cookie_values(c.header, "bvform", c.max, &values);
        EXPECT_EQ(values, c.values) << c.header;
    }
}

// Failures through either door hold the guesser back at both, with the same texts.
TEST_F(PortalHttp, WrongPortalPasswordsHoldBackExactlyAsTheApisDo) {
    // The member signs in properly from home, the wrong passwords come from guesser, and elsewhere
    // is an address that has done neither. Each row has its own member and addresses, so the
    // second starts without any failures from the first.
    struct door_case {
        const char *member;
        const char *home;
        const char *guesser;
        const char *elsewhere;
        bool guess_on_portal;
    };
    const door_case cases[] = {
        {"alice", "127.0.5.1", "127.0.5.2", "127.0.5.3", true},
        {"bob", "127.0.5.11", "127.0.5.12", "127.0.5.13", false},
    };
    for (const door_case &c : cases) {
        SCOPED_TRACE(c.member);
        std::string right = std::string(c.member) + "-pass-1";
        // Must come before the guesses: this success is what sets home apart from the other two
        // addresses, and the last check of the loop depends on it.
        ASSERT_EQ(portal_signin(c.home, c.member, right).status, 303);  // the usual address
        // All six guesses are still answered as plain wrong passwords; the hold-back shows from
        // the seventh attempt on.
        for (int i = 0; i < 6; ++i) {
            std::string guess = "guess" + std::to_string(i);
            raw_reply r = c.guess_on_portal ? portal_signin(c.guesser, c.member, guess)
                                            : api_login(c.guesser, c.member, guess);
            EXPECT_EQ(r.status, 401) << r.raw;
            EXPECT_NE(r.body.find("Invalid Member ID or password."), std::string::npos);
        }
        // The password is now right, so a 429 can come only from the hold-back. Both doors are
        // tried whichever one took the guesses, which shows that they share the count.
        raw_reply portal = portal_signin(c.guesser, c.member, right);
        raw_reply api = api_login(c.guesser, c.member, right);
        EXPECT_EQ(portal.status, 429) << portal.raw;
        EXPECT_EQ(api.status, 429) << api.raw;
        for (const raw_reply *r : {&portal, &api})
            EXPECT_NE(r->body.find("Too many failed sign-ins. Please wait "), std::string::npos)
                << r->body;
        EXPECT_NE(portal.body.find("seconds and try again."), std::string::npos);
        // This address never guessed, so its refusal shows that the hold follows the member and
        // not just the guesser's address.
        EXPECT_EQ(portal_signin(c.elsewhere, c.member, right).status, 429);
        EXPECT_EQ(api_login(c.elsewhere, c.member, right).status, 429);
        // The member's usual address still gets in, so a guesser cannot lock the member out there.
        EXPECT_EQ(portal_signin(c.home, c.member, right).status, 303);
    }
}

TEST_F(PortalHttp, UnknownIdsCostTheSameAsKnownOnes) {
    // Each attempt comes from its own address, and the two starting points, 1 and 11, keep the
    // runs apart. Fetching the token is timed too, but equally for both IDs. The 401 check matters
    // because a held-back attempt would skip the work being measured.
    auto median_ms = [](const std::string &member, int first_address) {
        return median_ms_of_five([&](int i) {
            std::string from = "127.0.6." + std::to_string(first_address + i);
            std::string token = form_token(from.c_str());
            raw_reply r =
                portal_call(from.c_str(), "POST", "/signin", "bvform=" + token,
                            "csrf=" + token + "&member_id=" + member + "&password=wrong-password");
            EXPECT_EQ(r.status, 401) << r.raw;
        });
    };
    long long known = median_ms("known", 1);
    long long unknown = median_ms("nobody-here", 11);
    // The two checks together demand that neither median reach twice the other: with 50 ms for the
    // known ID, 26 ms for the unknown one passes and 25 ms fails.
    EXPECT_GT(unknown * 2, known) << "unknown " << unknown << " ms, known " << known << " ms";
    EXPECT_GT(known * 2, unknown) << "unknown " << unknown << " ms, known " << known << " ms";
}

TEST_F(PortalHttp, FormsWithoutTheirTokenAreRefused) {
    const char *from = "127.0.7.1";
    member_visit alice = signed_in(from, "alice", "alice-pass-1");
    // Stops here if signed_in found no token, since the cases below would otherwise be refused for
    // the wrong reason.
    ASSERT_EQ(alice.csrf.size(), 64u);
    std::string token = form_token(from);
    struct post_case {
        const char *path;
        std::string cookie;
        std::string form;
    };
    const std::string mail = "to=bob%40" BV_MAIL_DOMAIN "&subject=s&body=b";
    // The sign-in rows lack the field, lack the cookie, or carry two values that differ; the first
    // two have the right password, so only the token can be at fault. The mail rows show that a
    // signed-out token does not stand in for the session's, even when its own cookie comes along.
    const post_case cases[] = {
        {"/signin", "bvform=" + token, "member_id=alice&password=alice-pass-1"},
        {"/signin", "", "csrf=" + token + "&member_id=alice&password=alice-pass-1"},
        {"/signin", "bvform=" + token, "csrf=" + std::string(64, '0') + "&member_id=alice"},
        {"/signup", "bvform=" + token, "wished_id=x&full_name=x&contact=x"},
        {"/mail/send", alice.cookie, mail},
        {"/mail/send", alice.cookie, "csrf=" + token + "&" + mail},  // the signed-out token
        {"/mail/send", alice.cookie + "; bvform=" + token, "csrf=" + token + "&" + mail},
        {"/mail/delete", alice.cookie, "id=1"},
        {"/mail/delete-read", alice.cookie, ""},
        {"/password", alice.cookie, "current=alice-pass-1&new1=abcdefgh1&new2=abcdefgh1"},
        {"/signout", alice.cookie, ""},
        {"/mail/send", "", "csrf=" + alice.csrf + "&" + mail},  // a token without its session
    };
    for (const post_case &c : cases) {
        raw_reply r = portal_call(from, "POST", c.path, c.cookie, c.form);
        EXPECT_EQ(r.status, 403) << c.path << " " << c.form << "\n" << r.raw;
    }
    // Nothing went out, and the session still stands.
    raw_reply inbox = portal_call(from, "GET", "/mail?folder=sent", alice.cookie);
    EXPECT_NE(inbox.body.find("No messages here."), std::string::npos) << inbox.body;
    // The same mail with the session's token goes through, so the refusals above were due to the
    // token and not to the message. It also shows that the refused sign-out did not end the
    // session.
    raw_reply sent =
        portal_call(from, "POST", "/mail/send", alice.cookie, "csrf=" + alice.csrf + "&" + mail);
    EXPECT_EQ(sent.status, 303) << sent.raw;
}

// The signed-out forms take only a token this service made (on any instance sharing its
// database) and not too long ago, posted from the portal's own pages: a value set by a page
// elsewhere on the host, or a post another site's page sends, signs nobody in. A stray second
// token cookie beside the visitor's own locks nobody out.
TEST_F(PortalHttp, SignedOutFormsTakeOnlyOurTokensFromOurOwnPages) {
    const char *from = "127.0.7.20";
    const std::string signin = "&member_id=carol&password=carol-pass-1";
    const std::string theirs = form_token("127.0.7.21");  // another visitor's, made by us
    unsigned char key[STORE_FORM_KEY_BYTES];
    store_form_key(svc->db, key);
    const long long now = wall_ms();
    const std::string stale = form_token_new(key, now - FORM_TOKEN_LIFETIME_MS - 60000);
    const std::string ahead = form_token_new(key, now + FORM_TOKEN_LIFETIME_MS);
    unsigned char other_key[STORE_FORM_KEY_BYTES] = {1, 2, 3};
    const std::string forged = form_token_new(other_key, now);
    const std::string made_up = std::string(32, 'a') + std::string(32, 'b');
    const std::string mine = "<mine>";  // the visitor's own token, fetched per case
    struct post_case {
        std::string cookie;  // bvform values, "; "-joined
        std::string csrf;
        std::string extra;
        int status;
    };
    const post_case cases[] = {
        {mine, mine, "", 303},
        {mine, mine, "Sec-Fetch-Site: same-origin\r\n", 303},
        {mine, mine, "Origin: http://127.0.0.111\r\n", 303},
        {mine, mine, "Origin: null\r\n", 303},  // what our no-referrer pages send
        {mine, mine, "Sec-Fetch-Site: same-site\r\n", 403},
        {mine, mine, "Sec-Fetch-Site: cross-site\r\n", 403},
        {mine, mine, "Origin: http://127.0.0.111:8080\r\n", 403},
        {mine, mine, "Origin: https://127.0.0.111\r\n", 403},
        {mine, mine, "Origin: http://evil.example\r\n", 403},
        {mine, mine, "Origin: http://127.0.0.111\r\nOrigin: http://127.0.0.111\r\n", 403},
        {made_up, made_up, "", 403},
        {forged, forged, "", 403},
        {stale, stale, "", 403},
        {ahead, ahead, "", 403},
        {theirs + "; bvform=" + mine, mine, "", 303},  // a stray cookie beside the visitor's
        {mine + "; bvform=" + theirs, mine, "", 303},
        {theirs + "; bvform=" + mine, theirs, "Origin: http://127.0.0.111:8080\r\n", 403},
        {theirs + "; bvform=" + mine, theirs, "Sec-Fetch-Site: same-site\r\n", 403},
    };
    for (const post_case &c : cases) {
        std::string own = form_token(from);
        ASSERT_EQ(own.size(), 64u);
        auto fill = [&](std::string text) {
            for (size_t at; (at = text.find(mine)) != std::string::npos;)
                text.replace(at, mine.size(), own);
            return text;
        };
        raw_reply r = portal_call(from, "POST", "/signin", "bvform=" + fill(c.cookie),
                                  "csrf=" + fill(c.csrf) + signin, c.extra);
        EXPECT_EQ(r.status, c.status) << c.cookie << " / " << c.csrf << " / " << c.extra << "\n"
                                      << r.raw;
        if (c.status == 403) {
            EXPECT_NE(r.body.find("Form refused"), std::string::npos) << r.body;
        }
    }
    // The session's forms are judged by where they came from too.
    member_visit carol = signed_in(from, "carol", "carol-pass-1");
    const std::string mail = "to=bob%40" BV_MAIL_DOMAIN "&subject=s&body=b";
    raw_reply r = portal_call(from, "POST", "/mail/send", carol.cookie,
                              "csrf=" + carol.csrf + "&" + mail, "Sec-Fetch-Site: cross-site\r\n");
    EXPECT_EQ(r.status, 403) << r.raw;
    r = portal_call(from, "POST", "/mail/send", carol.cookie, "csrf=" + carol.csrf + "&" + mail,
                    "Sec-Fetch-Site: same-origin\r\n");
    EXPECT_EQ(r.status, 303) << r.raw;
}

// Over HTTPS (TLS ended at a balancer the service believes) the cookies are __Host- ones, which
// no page over plain HTTP and no other host can set; the plain names are not read there.
TEST_F(PortalHttp, OverHttpsTheCookiesAreHostOnes) {
    const char *client = "203.0.113.7";
    raw_reply home = https_call(client, "GET", "/");
    std::string cookie = header_line(home, "Set-Cookie");
    EXPECT_TRUE(cookie.starts_with("Set-Cookie: __Host-bvform=")) << home.head;
    EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Strict; Secure"), std::string::npos)
        << cookie;
    EXPECT_EQ(cookie.find("Domain"), std::string::npos) << cookie;
    std::string token = set_cookie(home, "__Host-bvform");
    ASSERT_EQ(token.size(), 64u) << home.head;
    const std::string signin = "&member_id=carol&password=carol-pass-1";
    raw_reply plain =
        https_call(client, "POST", "/signin", "bvform=" + token, "csrf=" + token + signin);
    EXPECT_EQ(plain.status, 403) << plain.raw;
    raw_reply in =
        https_call(client, "POST", "/signin", "__Host-bvform=" + token, "csrf=" + token + signin);
    ASSERT_EQ(in.status, 303) << in.raw;
    std::string session = set_cookie(in, "__Host-bvsession");
    ASSERT_EQ(session.size(), 64u) << in.head;
    EXPECT_NE(in.head.find("; Path=/; HttpOnly; SameSite=Strict; Secure"), std::string::npos)
        << in.head;
    raw_reply page = https_call(client, "GET", "/", "__Host-bvsession=" + session);
    EXPECT_NE(page.body.find("Signed in as carol"), std::string::npos) << page.body;
    page = https_call(client, "GET", "/", "bvsession=" + session);
    EXPECT_EQ(page.body.find("Signed in as carol"), std::string::npos) << page.body;
    // Plain HTTP keeps the plain names, and the session cookie set over HTTPS is not read there.
    page = portal_call("127.0.7.22", "GET", "/", "__Host-bvsession=" + session);
    EXPECT_EQ(page.body.find("Signed in as carol"), std::string::npos) << page.body;
    EXPECT_FALSE(set_cookie(page, "bvform").empty()) << page.head;
}

TEST_F(PortalHttp, PagesCarryTheirHeadersCookiesAndFixedRedirects) {
    const char *from = "127.0.7.2";
    // Fetched without a cookie, and including an unknown path and an address that only takes POST,
    // so the headers are required on error pages as well.
    const char *pages[] = {"/",        "/signup",         "/mail",  "/plans",
                           "/nowhere", "/mail/view?id=1", "/signin"};
    for (const char *page : pages) {
        raw_reply r = portal_call(from, "GET", page);
        // Compares the whole line, so adding or reordering a directive in the service means
        // changing it here too.
        EXPECT_EQ(header_line(r, "Content-Security-Policy"),
                  "Content-Security-Policy: default-src 'self'; script-src 'none'; "
                  "object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
                  "form-action 'self'")
            << page;
        EXPECT_EQ(header_line(r, "X-Content-Type-Options"), "X-Content-Type-Options: nosniff");
        EXPECT_EQ(header_line(r, "Referrer-Policy"), "Referrer-Policy: no-referrer");
        EXPECT_NE(r.body.find("<html lang=\"en\">"), std::string::npos) << page;
    }
    // A form's address opened as a link, or a page posted to, is a page saying so, with Allow.
    const struct {
        const char *method, *path, *allow;
    } wrong[] = {
        {"GET", "/signin", "POST"}, {"GET", "/mail/send", "POST"}, {"POST", "/plans", "GET"}};
    for (const auto &w : wrong) {
        raw_reply r = portal_call(from, w.method, w.path);
        EXPECT_EQ(r.status, 405) << w.path;
        EXPECT_EQ(header_line(r, "Allow"), std::string("Allow: ") + w.allow) << w.path;
        EXPECT_NE(header_line(r, "Content-Type").find("text/html"), std::string::npos) << w.path;
        EXPECT_NE(r.body.find("<a href=\"/\">"), std::string::npos) << r.body;
    }
    // The address to go to after signing in is one of ours, whatever the form asks for; and
    // an https claim from a peer that is no trusted proxy does not make the cookie Secure.
    std::string token = form_token(from);
    // Built by hand because portal_signin cannot add a header. The "then" value decodes to an
    // address on another host.
    raw_reply r = portal_call(
        from, "POST", "/signin", "bvform=" + token,
        "csrf=" + token + "&member_id=carol&password=carol-pass-1&then=http%3A%2F%2Fevil",
        "X-Forwarded-Proto: https\r\n");
    ASSERT_EQ(r.status, 303) << r.raw;
    // An unknown destination does not fail the sign-in; it falls back to the home page.
    EXPECT_EQ(header_line(r, "Location"), "Location: /");
    std::string cookie = header_line(r, "Set-Cookie");
    EXPECT_NE(cookie.find("; Path=/; HttpOnly; SameSite=Strict"), std::string::npos) << cookie;
    EXPECT_EQ(cookie.find("Secure"), std::string::npos) << cookie;
    // "then" carries a name, not a path: "mail" is turned into "/mail" by the service.
    r = portal_signin(from, "carol", "carol-pass-1", "mail");
    EXPECT_EQ(header_line(r, "Location"), "Location: /mail");
    // Signing out ends the session on the server, not only in the browser.
    member_visit carol = signed_in(from, "carol", "carol-pass-1");
    r = portal_call(from, "POST", "/signout", carol.cookie, "csrf=" + carol.csrf);
    EXPECT_EQ(r.status, 303);
    EXPECT_NE(r.head.find("Set-Cookie: bvsession=; Path=/; HttpOnly; SameSite=Strict; Max-Age=0"),
              std::string::npos)
        << r.head;
    // The test client does not act on Set-Cookie, so carol.cookie still holds the old value and
    // the service itself has to turn it down.
    r = portal_call(from, "GET", "/mail", carol.cookie);
    EXPECT_NE(r.body.find("Please sign in"), std::string::npos);
}

TEST_F(PortalHttp, FailedSignInsAreShownOnceOnTheMembersPage) {
    const char *from = "127.0.7.3";
    // One failure through each door, so the total of 2 below shows that both are counted. Two are
    // also too few to hold carol back before she signs in.
    EXPECT_EQ(api_login("127.0.7.4", "carol", "wrong-1").status, 401);
    EXPECT_EQ(portal_signin("127.0.7.4", "carol", "wrong-2").status, 401);
    member_visit carol = signed_in(from, "carol", "carol-pass-1");
    EXPECT_NE(carol.home.find("There were 2 failed sign-ins since your last visit."),
              std::string::npos)
        << carol.home;
    // The first view reset the count, so the second must report none.
    raw_reply again = portal_call(from, "GET", "/", carol.cookie);
    EXPECT_NE(again.body.find("No failed sign-ins since your last visit."), std::string::npos);
}

// A change that fails is answered with its error right above the form to try again, and the
// member's own mistyped password is not told back as somebody's failed sign-in, while the holds
// still count it and others' failures still wait for the member's page.
TEST_F(PortalHttp, AFailedPasswordChangeShowsItsFormUnderItsError) {
    const char *from = "127.0.7.10";
    member_visit alice = signed_in(from, "alice", "alice-pass-1");
    ASSERT_EQ(alice.csrf.size(), 64u);
    EXPECT_EQ(portal_signin("127.0.7.11", "alice", "not-hers").status, 401);  // somebody else
    struct change_case {
        const char *fields;
        int status;
        const char *error;
    };
    const change_case cases[] = {
        {"current=alice-pass-x&new1=abcdefgh1&new2=abcdefgh1", 401,
         "Your current password is not right."},
        {"current=alice-pass-1&new1=abcdefgh1&new2=abcdefgh2", 400,
         "The two new passwords are not the same."},
        {"current=alice-pass-1&new1=short&new2=short", 400,
         "The new password must have 8 to 256 characters."},
        {"current=alice-pass-y&new1=abcdefgh1&new2=abcdefgh1", 401,
         "Your current password is not right."},
    };
    const std::string form = "<form method=\"post\" action=\"/password\">";
    for (const change_case &c : cases) {
        raw_reply r = portal_call(from, "POST", "/password", alice.cookie,
                                  "csrf=" + alice.csrf + "&" + c.fields);
        EXPECT_EQ(r.status, c.status) << c.fields << "\n" << r.raw;
        size_t error = r.body.find(std::string("<p class=\"error\" role=\"alert\">") + c.error);
        ASSERT_NE(error, std::string::npos) << c.fields << "\n" << r.body;
        // Nothing but the form's own words between the error and the form.
        size_t at = r.body.find(form, error);
        ASSERT_NE(at, std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("<h2>", error), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("<table>", error), std::string::npos) << r.body;
        EXPECT_EQ(r.body.find("failed sign-in"), std::string::npos) << c.fields << "\n" << r.body;
        EXPECT_NE(r.body.find("name=\"csrf\" value=\"" + alice.csrf + "\"", at), std::string::npos);
    }
    raw_reply home = portal_call(from, "GET", "/", alice.cookie);
    EXPECT_NE(home.body.find("There was 1 failed sign-in since your last visit."),
              std::string::npos)
        << home.body;
    EXPECT_NE(home.body.find(form), std::string::npos) << home.body;
    // The mistypes count as failures all the same: four more hold the change back.
    for (int i = 0; i < 4; ++i)
        portal_call(from, "POST", "/password", alice.cookie,
                    "csrf=" + alice.csrf + "&current=wrong&new1=abcdefgh1&new2=abcdefgh1");
    raw_reply held =
        portal_call(from, "POST", "/password", alice.cookie,
                    "csrf=" + alice.csrf + "&current=alice-pass-1&new1=abcdefgh1&new2=abcdefgh1");
    EXPECT_EQ(held.status, 429) << held.raw;
    size_t wait = held.body.find("Too many failed sign-ins. Please wait ");
    ASSERT_NE(wait, std::string::npos) << held.body;
    EXPECT_NE(held.body.find(form, wait), std::string::npos) << held.body;
    home = portal_call(from, "GET", "/", alice.cookie);
    EXPECT_NE(home.body.find("No failed sign-ins since your last visit."), std::string::npos)
        << home.body;
}

TEST_F(PortalHttp, ThePasswordChangeEndsTheLineAndSaysWhatTheDialerWillDo) {
    const char *from = "127.0.7.9";
    auto api = [&](const char *path, const std::string &token, const std::string &body) {
        return http_call_from(from, HOST, BV_HTTP_PORT, "POST", path, token, body);
    };
    std::string token = token_of(api_login(from, "bob", "bob-pass-1"));
    ASSERT_FALSE(token.empty());
    raw_reply dial = api(BV_PATH_DIAL, token, format_body(BV_BODY_DIAL_FMT, "555-0100", "Modem"));
    std::string line;
    ASSERT_TRUE(flat_string(dial.body, "session_id", &line)) << dial.raw;
    ASSERT_EQ(api(BV_PATH_HEARTBEAT, token, heartbeat_body(line, 123456, 7890)).status, 200);

    member_visit bob = signed_in(from, "bob", "bob-pass-1");
    EXPECT_NE(bob.home.find("Online now"), std::string::npos) << bob.home;
    // The line's traffic, and the time left to the second.
    EXPECT_NE(bob.home.find("<td>123456</td><td>7890</td>"), std::string::npos) << bob.home;
    EXPECT_NE(bob.home.find(" seconds</dd>"), std::string::npos) << bob.home;

    raw_reply changed =
        portal_call(from, "POST", "/password", bob.cookie,
                    "csrf=" + bob.csrf + "&current=bob-pass-1&new1=bob-pass-2&new2=bob-pass-2");
    ASSERT_EQ(changed.status, 303) << changed.raw;
    raw_reply after = portal_call(from, "GET", "/?notice=password", bob.cookie);
    EXPECT_NE(after.body.find("The connection in use has been ended; the dialer will ask for the "
                              "new password the next time you sign in."),
              std::string::npos)
        << after.body;
    EXPECT_NE(after.body.find("Not connected now."), std::string::npos) << after.body;
    EXPECT_EQ(api(BV_PATH_HEARTBEAT, token, heartbeat_body(line, 1, 1)).status, 401);
}

TEST_F(PortalHttp, TheInboxComesInPagesAndMemberTextIsEscaped) {
    for (int i = 0; i < 25; ++i)
        ASSERT_EQ(store_deliver(svc->db, "bob", "alice", "<b>n" + std::to_string(i) + "</b>", "x"),
                  store_result::ok);
    const char *from = "127.0.7.5";
    member_visit alice = signed_in(from, "alice", "alice-pass-1");
    struct page_case {
        const char *path;
        const char *caption;
        int rows;
        const char *newest;
    };
    // A page number that is none is the first page; one past the last is the last, however
    // far past (numbers whose offset would not fit included).
    const char *first = "&lt;b&gt;n24&lt;/b&gt;", *last = "&lt;b&gt;n4&lt;/b&gt;";
    const page_case pages[] = {
        {"/mail", "Inbox, page 1 of 2", 20, first},
        {"/mail?page=2", "Inbox, page 2 of 2", 5, last},
        {"/mail?page=x", "Inbox, page 1 of 2", 20, first},
        {"/mail?page=0", "Inbox, page 1 of 2", 20, first},
        {"/mail?page=-3", "Inbox, page 1 of 2", 20, first},
        {"/mail?page=2x", "Inbox, page 1 of 2", 20, first},
        {"/mail?page=3", "Inbox, page 2 of 2", 5, last},
        {"/mail?page=107374184", "Inbox, page 2 of 2", 5, last},
        {"/mail?page=2147483647", "Inbox, page 2 of 2", 5, last},
        {"/mail?page=99999999999999999999", "Inbox, page 2 of 2", 5, last},
        {"/mail?folder=sent&page=107374184", "No messages here.", 0, "Sent messages"},
    };
    for (const page_case &p : pages) {
        raw_reply r = portal_call(from, "GET", p.path, alice.cookie);
        ASSERT_EQ(r.status, 200) << r.raw;
        EXPECT_NE(r.body.find(p.caption), std::string::npos) << p.path;
        size_t rows = 0;
        for (size_t at = r.body.find("/mail/view?id="); at != std::string::npos;
             at = r.body.find("/mail/view?id=", at + 1))
            ++rows;
        EXPECT_EQ(static_cast<int>(rows), p.rows) << p.path;
        EXPECT_NE(r.body.find(p.newest), std::string::npos) << p.path;
        EXPECT_EQ(r.body.find("<b>n"), std::string::npos) << p.path;
        // No link past either end.
        EXPECT_EQ(r.body.find("page=0\""), std::string::npos) << p.path;
        EXPECT_EQ(r.body.find("page=3\""), std::string::npos) << p.path;
    }
}

}  // namespace
