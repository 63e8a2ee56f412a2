// The portal's frame and shared pieces: reading a visit, form tokens, cookies, the layout.
// Pages are Mustache templates through Debian's header-only kainjow mustache: {{value}} escapes
// &, <, >, " and ' by default, so member text can only ever show as text; {{{...}}} is kept for
// fragments this file rendered itself.
#include "api/portal_view.h"

#include <cstring>
#include <ctime>

#include "base/clock.h"
#include "base/credentials.h"
#include "bv_deploy.h"

namespace {

// Turns a request into a portal_visit and builds the portal's replies from it. visit_read has to
// run first: it settles the form token, looks up the session and decodes the fields, and
// visit_form_ok then judges a posted token against that. page_reply renders twice, first the
// page's own fragment and then the layout around it. Pages and redirects both finish in
// portal_headers, which hands out the form cookie when visit_read had to make a new token.
const char *const SESSION_COOKIE = "bvsession";
const char *const FORM_COOKIE = "bvform";

// The content goes in with triple braces because it was rendered, and its values escaped, in the
// first pass. The notice and error come from the page's own data.
const char *const LAYOUT = R"(<!DOCTYPE html>
<html lang="en">
<head>
<meta charset="utf-8">
<meta name="viewport" content="width=device-width, initial-scale=1">
<title>{{title}} - Brevane</title>
<link rel="stylesheet" href="/portal.css">
</head>
<body>
<header>
<p class="brand"><a href="/">Brevane</a></p>
<nav aria-label="Portal">
<ul>
<li><a href="/">Home</a></li>
<li><a href="/mail">Mail</a></li>
<li><a href="/plans">Plans and hours</a></li>
{{^signed_in}}<li><a href="/signup">Become a member</a></li>
{{/signed_in}}</ul>
</nav>
{{#signed_in}}<form method="post" action="/signout" class="signout">
<p><input type="hidden" name="csrf" value="{{csrf}}">Signed in as {{member_id}}
<input type="submit" value="Sign out"></p>
</form>
{{/signed_in}}</header>
<main>
<h1>{{title}}</h1>
{{#notice}}<p class="notice" role="status">{{notice}}</p>
{{/notice}}{{#error}}<p class="error" role="alert">{{error}}</p>
{{/error}}{{{content}}}</main>
<footer>
<p>Brevane Dovetrak &middot; {{domain}}</p>
</footer>
</body>
</html>
)";

// The hidden field has the same name as in the signed-in forms but holds the form cookie's token,
// since there is no session yet to take one from.
const char *const SIGNIN_FORM = R"(<form method="post" action="/signin">
<p><input type="hidden" name="csrf" value="{{form_token}}">
<input type="hidden" name="then" value="{{then}}">
<label for="member_id">Member ID</label><br>
<input id="member_id" name="member_id" type="text" autocomplete="username" maxlength="64" required value="{{member_id}}"></p>
<p><label for="password">Password</label><br>
<input id="password" name="password" type="password" autocomplete="current-password" maxlength="256" required></p>
<p><input type="submit" value="Sign in"></p>
</form>
)";

// TOKEN_TEXT_MAX counts the closing null, so the text itself is one shorter. Upper-case digits are
// refused too, and a cookie that fails here is treated as absent and never reaches the store.
bool is_token_text(const std::string &text) {
    if (text.size() != TOKEN_TEXT_MAX - 1) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool same_secret(const std::string &a, const std::string &b) {
    // Two empty texts do not count as equal, so a token that was never set cannot be matched by an
    // empty field.
    if (a.size() != b.size() || a.empty()) return false;
    unsigned char diff = 0;
    // Gathers the differing bits of every position instead of stopping at the first; any
    // difference leaves diff non-zero.
    for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
    return diff == 0;
}

// An empty value adds Max-Age=0, which makes the browser drop the cookie. The value is written as
// it stands, so it must be plain cookie text such as the hex tokens.
std::string cookie_header(const char *name, const std::string &value, bool secure) {
    std::string text = std::string(name) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (value.empty()) text += "; Max-Age=0";
    if (secure) text += "; Secure";
    return text;
}

// Headers every portal reply carries: no script at all, no framing, no sniffing, no referrer.
void portal_headers(http_reply *reply, const portal_visit &visit) {
    reply->headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self'; script-src 'none'; object-src 'none'; base-uri 'none'; "
        "frame-ancestors 'none'; form-action 'self'");
    reply->headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply->headers.emplace_back("Referrer-Policy", "no-referrer");
    reply->headers.emplace_back("X-Frame-Options", "DENY");
    // A browser that sent a usable form cookie keeps it, so forms already open in other tabs still
    // match.
    if (visit.new_form_token)
        reply->headers.emplace_back("Set-Cookie",
                                    cookie_header(FORM_COOKIE, visit.form_token, visit.secure));
}

}  // namespace

bool visit_read(api_context *context, const api_request &request, portal_visit *visit) {
    const http_request &head = *request.head;
    // Both are needed: a forwarded HTTPS mark counts only when the request came through the
    // trusted proxy.
    visit->secure = context->via_trusted_proxy && head.forwarded_https;
    std::string value;
    if (cookie_value(head.cookie, FORM_COOKIE, &value) && is_token_text(value)) {
        visit->form_token = value;
    } else {
        char fresh[TOKEN_TEXT_MAX];
        token_new(fresh, sizeof fresh);
        visit->form_token = fresh;
        visit->new_form_token = true;
    }
    if (cookie_value(head.cookie, SESSION_COOKIE, &value) && is_token_text(value)) {
        // The cookie is kept even when the store finds no session for it; only signed_in tells
        // whether the session is good.
        visit->cookie = value;
        visit->signed_in =
            store_portal_find(context->db, value.c_str(), &visit->session) == store_result::ok;
    }
    // Decoding comes last, so on false the tokens and the sign-in are already set and the caller
    // can still build a page from the visit.
    if (!form_parse(head.query, std::strlen(head.query), &visit->query)) return false;
    if (std::strcmp(head.method, "POST") == 0 &&
        !form_parse(request.body, head.content_length, &visit->form))
        return false;
    return true;
}

bool visit_form_ok(const portal_visit &visit, bool signed_out_form) {
    std::string sent;
    if (!form_value(visit.form, "csrf", &sent)) return false;
    // A token made during this request cannot have been in the page the form came from, so without
    // a usable form cookie the post is refused.
    if (signed_out_form) return !visit.new_form_token && same_secret(sent, visit.form_token);
    return visit.signed_in && same_secret(sent, visit.session.csrf);
}

// Callers cannot tell a missing field from one sent empty.
std::string form_text(const portal_visit &visit, const char *name) {
    std::string value;
    form_value(visit.form, name, &value);
    return value;
}

std::string render_fragment(const char *fragment, const page_data &data) {
    kainjow::mustache::mustache tmpl(fragment);
    // A template that does not parse gives an empty text, so the page comes out with that part
    // blank.
    return tmpl.is_valid() ? tmpl.render(data) : std::string();
}

http_reply page_reply(int status, const char *title, const char *fragment, page_data data,
                      const portal_visit &visit) {
    // Signed out, this is empty, and visit_form_ok would refuse a form that sent it.
    data.set("csrf", visit.signed_in ? visit.session.csrf : std::string());
    data.set("form_token", visit.form_token);
    data.set("domain", BV_SERVICE_DOMAIN);
    // The frame starts as a copy so that the page's notice and error reach the layout. The keys
    // set on it afterwards, such as title and member_id, are not seen by the fragment, which
    // renders with data.
    page_data frame = data;
    frame.set("title", title);
    frame.set("signed_in", visit.signed_in);
    frame.set("member_id", visit.session.member_id);
    frame.set("content", render_fragment(fragment, data));
    http_reply reply;
    reply.status = status;
    reply.content_type = "text/html; charset=utf-8";
    reply.body = render_fragment(LAYOUT, frame);
    portal_headers(&reply, visit);
    return reply;
}

// A 303 makes the browser fetch the path with GET even after a POST. The path goes into the header
// unchanged, so callers pass fixed text.
http_reply see_other(const char *path, const portal_visit &visit) {
    http_reply reply;
    reply.status = 303;
    reply.content_type = "text/plain; charset=utf-8";
    reply.body = "See ";
    reply.body += path;
    reply.body += "\n";
    reply.headers.emplace_back("Location", path);
    portal_headers(&reply, visit);
    return reply;
}

http_reply form_refused(const portal_visit &visit) {
    page_data data;
    // If the form cookie was missing, this reply sets a new one, so opening the page again gives a
    // form that can pass.
    return page_reply(403, "Form refused",
                      "<p>This form came without its security token, or from a page that has "
                      "expired. Please open the page again and send the form from there.</p>\n"
                      "<p><a href=\"/\">Back to the Brevane home page</a></p>\n",
                      data, visit);
}

std::string signin_form(const portal_visit &visit, const std::string &member_id, const char *then) {
    page_data data;
    // Set here because this fragment is rendered before page_reply adds its own keys.
    data.set("form_token", visit.form_token);
    data.set("member_id", member_id);
    data.set("then", then);
    return render_fragment(SIGNIN_FORM, data);
}

void set_session_cookie(http_reply *reply, const portal_visit &visit, const std::string &value) {
    // Adds to the headers already there, beside a form cookie if one is set, so it must be called
    // after the reply is built.
    reply->headers.emplace_back("Set-Cookie", cookie_header(SESSION_COOKIE, value, visit.secure));
}

std::string date_text_utc(long long seconds) {
    time_t t = static_cast<time_t>(seconds);
    struct tm parts;
    char text[40];
    // Seconds are dropped, so both 0 and 59 give "1970-01-01 00:00 UTC". A time that cannot be
    // converted gives an empty text.
    if (!gmtime_r(&t, &parts) || !strftime(text, sizeof text, "%Y-%m-%d %H:%M UTC", &parts))
        return "";
    return text;
}

std::string duration_text(long long seconds) {
    if (seconds < 0) seconds = 0;
    char text[48];
    // Hours are not wrapped into days: 3725 gives 1:02:05 and 360000 gives 100:00:00. Negative
    // input was set to 0 above and shows as 0:00:00.
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

std::string number_text(long long value) {
    return std::to_string(value);
}
