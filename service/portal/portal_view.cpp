// The portal's frame and shared pieces: reading a visit, form tokens, cookies, the templates.
// Pages are Mustache templates through Debian's header-only kainjow mustache: {{value}} escapes
// &, <, >, " and ' by default, so member text can only ever show as text; {{{...}}} is kept for
// fragments this file rendered itself.
#include "portal/portal_view.h"

#include "portal/portal.h"

#include <cctype>
#include <climits>
#include <cstdio>
#include <cstring>
#include <vector>

#include <sodium.h>

#include "base/clock.h"
#include "base/credentials.h"
#include "bv_deploy.h"
#include "mail/mail.h"
#include "portal_files.h"  // generated from templates/ at build time

namespace {

// Over HTTPS the cookies are __Host- ones: Secure, for the whole host and no other, so no page
// over plain HTTP or on another host can set one; the plain names are not read there.
const char *session_cookie(bool secure) {
    return secure ? "__Host-bvsession" : "bvsession";
}
const char *form_cookie(bool secure) {
    return secure ? "__Host-bvform" : "bvform";
}
// Token cookies read from one request: the visitor's own and a few strays set elsewhere.
const size_t FORM_COOKIES_MAX = 4;
// A token made this much later than now by another instance's clock is still good.
const long long FORM_TOKEN_SKEW_MS = 5 * 60 * 1000;
const size_t FORM_TOKEN_STAMP_BYTES = 16;  // when it was made and random bytes
const size_t FORM_TOKEN_BYTES = 32;        // those and the first half of their signature

// The file of each part: a switch, so a part without one does not compile.
const char *part_file(page_part part) {
    switch (part) {
    case page_part::layout: return "templates/layout.mustache";
    case page_part::signin_form: return "templates/signin_form.mustache";
    case page_part::welcome: return "templates/welcome.mustache";
    case page_part::home: return "templates/home.mustache";
    case page_part::signup: return "templates/signup.mustache";
    case page_part::applied: return "templates/applied.mustache";
    case page_part::plans: return "templates/plans.mustache";
    case page_part::not_found: return "templates/not_found.mustache";
    case page_part::not_allowed: return "templates/not_allowed.mustache";
    case page_part::form_refused: return "templates/form_refused.mustache";
    case page_part::form_unreadable: return "templates/form_unreadable.mustache";
    case page_part::mail_signin: return "templates/mail_signin.mustache";
    case page_part::folder: return "templates/folder.mustache";
    case page_part::message: return "templates/message.mustache";
    case page_part::compose: return "templates/compose.mustache";
    case page_part::no_message: return "templates/no_message.mustache";
    case page_part::password_form: return "templates/password_form.mustache";
    case page_part::count: break;
    }
    return "";
}

struct parsed_part {
    const char *file;
    bool embedded;  // the build embedded the file
    kainjow::mustache::mustache page;
};

std::vector<parsed_part> parse_parts() {
    std::vector<parsed_part> parts;
    for (int i = 0; i < static_cast<int>(page_part::count); ++i) {
        const char *file = part_file(static_cast<page_part>(i));
        const embedded_file *found = nullptr;
        for (size_t f = 0; f < PORTAL_FILE_COUNT; ++f)
            if (std::strcmp(PORTAL_FILES[f].path, file) == 0) found = &PORTAL_FILES[f];
        std::string text = found ? std::string(found->text) : std::string();
        parts.push_back({file, found != nullptr, kainjow::mustache::mustache(text)});
    }
    return parts;
}

// Parsed once, by the first page (or pages_valid), and never changed: not while statics are
// made, since kainjow's own default delimiters are statics made in no set order. kainjow's
// render is not const (a partial or a lambda records its errors in the template), so renders
// work on copies of the parsed tree, one per thread: no text is parsed again, threads share
// nothing they write, and a copy that recorded an error is copied afresh before its next use.
const std::vector<parsed_part> &parsed_parts() {
    static const std::vector<parsed_part> parts = parse_parts();
    return parts;
}

std::string render_part(page_part part, const page_data &data) {
    const parsed_part &parsed = parsed_parts()[static_cast<size_t>(part)];
    if (!parsed.embedded || !parsed.page.is_valid()) return std::string();
    thread_local std::vector<kainjow::mustache::mustache> copies;
    if (copies.empty())
        for (const parsed_part &each : parsed_parts()) copies.push_back(each.page);
    kainjow::mustache::mustache &page = copies[static_cast<size_t>(part)];
    if (!page.is_valid()) page = parsed.page;
    std::string out;
    page.render(data, [&out](const std::string &text) { out += text; });
    return out;
}

bool is_token_text(const std::string &text) {
    if (text.size() != TOKEN_TEXT_MAX - 1) return false;
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    return true;
}

// Equal texts, compared in a time that does not depend on where they differ.
bool same_secret(const std::string &a, const std::string &b) {
    if (a.size() != b.size() || a.empty()) return false;
    return sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

void form_token_sign(const unsigned char *key, unsigned char *token) {
    unsigned char mac[crypto_auth_hmacsha256_BYTES];
    crypto_auth_hmacsha256(mac, token, FORM_TOKEN_STAMP_BYTES, key);
    std::memcpy(token + FORM_TOKEN_STAMP_BYTES, mac, FORM_TOKEN_BYTES - FORM_TOKEN_STAMP_BYTES);
}

// Whether a browser says a POST came from a page that is not one of ours. Sec-Fetch-Site, where
// sent, says so itself; else an Origin must be ours, scheme and host (our own pages send "null"
// under no-referrer, which tells nothing); a browser old enough to send neither is let be.
bool posted_from_elsewhere(const http_request &head, bool secure) {
    if (std::strcmp(head.method, "POST") != 0) return false;
    if (head.origin_doubtful) return true;
    if (head.fetch_site[0])
        return std::strcmp(head.fetch_site, "same-origin") != 0 &&
               std::strcmp(head.fetch_site, "none") != 0;
    if (!head.origin[0] || std::strcmp(head.origin, "null") == 0) return false;
    std::string ours = std::string(secure ? "https://" : "http://") + head.host;
    if (!head.host[0] || std::strlen(head.origin) != ours.size()) return true;
    for (size_t i = 0; i < ours.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(head.origin[i])) !=
            std::tolower(static_cast<unsigned char>(ours[i])))
            return true;
    return false;
}

std::string cookie_header(const char *name, const std::string &value, bool secure) {
    std::string text = std::string(name) + "=" + value + "; Path=/; HttpOnly; SameSite=Strict";
    if (value.empty()) text += "; Max-Age=0";
    if (secure) text += "; Secure";
    return text;
}

// Headers every portal reply carries: no script at all, no framing, no sniffing, no referrer.
void portal_headers(http_reply *reply, const portal_visit &visit) {
    reply->headers.reserve(reply->headers.size() + 5);  // the page's own, and its cookie
    reply->headers.emplace_back(
        "Content-Security-Policy",
        "default-src 'self'; script-src 'none'; object-src 'none'; base-uri 'none'; "
        "frame-ancestors 'none'; form-action 'self'");
    reply->headers.emplace_back("X-Content-Type-Options", "nosniff");
    reply->headers.emplace_back("Referrer-Policy", "no-referrer");
    reply->headers.emplace_back("X-Frame-Options", "DENY");
    if (visit.new_form_token)
        reply->headers.emplace_back(
            "Set-Cookie", cookie_header(form_cookie(visit.secure), visit.form_token, visit.secure));
}

bool visit_read(api_context *context, const api_request &request, portal_visit *visit) {
    const http_request &head = *request.head;
    visit->secure = context->via_trusted_proxy && head.forwarded_https;
    visit->from_elsewhere = posted_from_elsewhere(head, visit->secure);
    unsigned char key[STORE_FORM_KEY_BYTES];
    store_form_key(context->db, key);
    const long long now = wall_ms();
    std::vector<std::string> sent;
    cookie_values(head.cookie, form_cookie(visit->secure), FORM_COOKIES_MAX, &sent);
    for (const std::string &token : sent)
        if (form_token_good(key, token, now)) visit->form_tokens.push_back(token);
    if (!visit->form_tokens.empty()) {
        visit->form_token = visit->form_tokens.front();
    } else {
        visit->form_token = form_token_new(key, now);
        visit->new_form_token = true;
    }
    sodium_memzero(key, sizeof key);
    std::string value;
    if (cookie_value(head.cookie, session_cookie(visit->secure), &value) && is_token_text(value)) {
        visit->cookie = value;
        visit->signed_in =
            store_portal_find(context->db, value.c_str(), &visit->session) == store_result::ok;
    }
    if (!form_parse(head.query, std::strlen(head.query), &visit->query)) return false;
    if (std::strcmp(head.method, "POST") == 0 &&
        !form_parse(request.body, head.content_length, &visit->form))
        return false;
    return true;
}

}  // namespace

bool portal_signed_out(const http_request &head) {
    // Either name, whichever the visit turns out to be read under: only the store can say
    // whether a session cookie is good.
    std::string value;
    return !cookie_value(head.cookie, session_cookie(false), &value) &&
           !cookie_value(head.cookie, session_cookie(true), &value);
}

bool pages_valid(std::string *fault) {
    for (const parsed_part &part : parsed_parts()) {
        if (part.embedded && part.page.is_valid()) continue;
        *fault = std::string(part.file) +
                 (part.embedded ? ": " + part.page.error_message() : ": not embedded by the build");
        return false;
    }
    return true;
}

bool visit_begin(api_context *context, const api_request &request, portal_visit *visit,
                 http_reply *reply) {
    if (visit_read(context, request, visit)) return true;
    *reply = page_reply(400, "Bad request", page_part::form_unreadable, page_data(), *visit);
    return false;
}

std::string form_token_new(const unsigned char *key, long long now_ms) {
    unsigned char token[FORM_TOKEN_BYTES];
    unsigned long long made = static_cast<unsigned long long>(now_ms);
    for (int i = 0; i < 8; ++i) token[i] = static_cast<unsigned char>(made >> (56 - 8 * i));
    random_bytes(token + 8, FORM_TOKEN_STAMP_BYTES - 8);
    form_token_sign(key, token);
    return to_hex(token, sizeof token);
}

bool form_token_good(const unsigned char *key, const std::string &token, long long now_ms) {
    unsigned char sent[FORM_TOKEN_BYTES], expected[FORM_TOKEN_BYTES];
    if (!is_token_text(token) || !from_hex(token, sent, sizeof sent)) return false;
    std::memcpy(expected, sent, FORM_TOKEN_STAMP_BYTES);
    form_token_sign(key, expected);
    if (sodium_memcmp(sent, expected, sizeof sent) != 0) return false;
    unsigned long long made = 0;
    for (int i = 0; i < 8; ++i) made = made << 8 | sent[i];
    if (made > static_cast<unsigned long long>(LLONG_MAX)) return false;
    long long made_ms = static_cast<long long>(made);
    return made_ms <= now_ms + FORM_TOKEN_SKEW_MS && now_ms - made_ms < FORM_TOKEN_LIFETIME_MS;
}

bool visit_form_ok(const portal_visit &visit, bool signed_out_form) {
    std::string sent;
    if (visit.from_elsewhere || !form_value(visit.form, "csrf", &sent)) return false;
    if (signed_out_form) {
        bool matched = false;  // each compared, so the time does not tell which one
        for (const std::string &token : visit.form_tokens) matched |= same_secret(sent, token);
        return matched;
    }
    return visit.signed_in && same_secret(sent, visit.session.csrf);
}

std::string form_text(const portal_visit &visit, const char *name) {
    std::string value;
    form_value(visit.form, name, &value);
    return value;
}

http_reply page_reply(int status, const char *title, page_part part, page_data data,
                      const portal_visit &visit) {
    data.set("csrf", visit.signed_in ? visit.session.csrf : std::string());
    data.set("form_token", visit.form_token);
    data.set("domain", BV_SERVICE_DOMAIN);
    page_data frame = data;
    frame.set("title", title);
    frame.set("signed_in", visit.signed_in);
    frame.set("member_id", visit.session.member_id);
    frame.set("content", render_part(part, data));
    return page_reply_text(status, render_part(page_part::layout, frame), visit);
}

http_reply page_reply_text(int status, std::string text, const portal_visit &visit) {
    http_reply reply;
    reply.status = status;
    reply.content_type = "text/html; charset=utf-8";
    reply.body = std::move(text);
    portal_headers(&reply, visit);
    return reply;
}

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
    return page_reply(403, "Form refused", page_part::form_refused, data, visit);
}

std::string signin_form(const portal_visit &visit, const std::string &member_id, const char *then) {
    page_data data;
    data.set("form_token", visit.form_token);
    data.set("member_id", member_id);
    data.set("then", then);
    return render_part(page_part::signin_form, data);
}

std::string password_form(const portal_visit &visit) {
    page_data data;
    data.set("csrf", visit.session.csrf);
    return render_part(page_part::password_form, data);
}

void set_session_cookie(http_reply *reply, const portal_visit &visit, const std::string &value) {
    reply->headers.emplace_back("Set-Cookie",
                                cookie_header(session_cookie(visit.secure), value, visit.secure));
}

page_span query_page(const portal_visit &visit, int rows) {
    page_span span;
    span.rows = rows < 1 ? 1 : rows > PAGE_ROWS_MAX ? PAGE_ROWS_MAX : rows;
    std::string text;
    if (!form_value(visit.query, "page", &text) || text.empty()) return span;
    long long number = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return span;
        // Past the bound it stays there, however many digits follow.
        if (number <= PAGE_NUMBER_MAX) number = number * 10 + (c - '0');
    }
    if (number < 1) return span;
    span.number = number > PAGE_NUMBER_MAX ? PAGE_NUMBER_MAX : static_cast<int>(number);
    return span;
}

int page_count(const page_span &span, long long total) {
    if (total <= 0) return 1;
    long long pages = total / span.rows + (total % span.rows != 0);
    return pages > PAGE_NUMBER_MAX ? PAGE_NUMBER_MAX : static_cast<int>(pages);
}

void mailbox_figures(store *db, const portal_visit &visit, page_data *data) {
    mailbox_use use = store_mailbox_use(db, visit.session.member_id.c_str());
    data->set("inbox_messages", number_text(use.messages));
    data->set("max_messages", number_text(use.max_messages));
    data->set("inbox_kb", number_text((use.bytes + 1023) / 1024));
    data->set("max_kb", number_text(use.max_bytes / 1024));
}

std::string date_text_utc(long long seconds) {
    std::string text = date_text(seconds);
    return text.empty() ? text : text + " UTC";
}

std::string duration_text(long long seconds) {
    if (seconds < 0) seconds = 0;
    char text[48];
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", seconds / 3600, seconds / 60 % 60,
                  seconds % 60);
    return text;
}

std::string number_text(long long value) {
    return std::to_string(value);
}
