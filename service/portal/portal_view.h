// Inside the member portal: who is visiting (the sign-in a cookie names, the form tokens, the
// posted form) and the pages, rendered with every value escaped from templates parsed once.
#ifndef BVS_PORTAL_VIEW_H
#define BVS_PORTAL_VIEW_H

#include <string>
#include <vector>

#include <kainjow/mustache.hpp>

#include "http/form.h"
#include "http/handler.h"
#include "store/store.h"

using page_data = kainjow::mustache::data;

// The portal's templates, templates/NAME.mustache each: the frame, the pieces placed in pages,
// and every page's own content. Parsed once, when the service starts.
enum class page_part {
    layout,
    signin_form,
    welcome,
    home,
    signup,
    applied,
    plans,
    not_found,
    not_allowed,
    form_refused,
    form_unreadable,
    mail_signin,
    folder,
    message,
    compose,
    no_message,
    password_form,
    count
};

// The signed-out forms' tokens: when each was made and random bytes, signed with the
// database's form key (store_form_key), so no value the service did not make passes, on any
// instance sharing the database. 64 hex digits, good for FORM_TOKEN_LIFETIME_MS.
const long long FORM_TOKEN_LIFETIME_MS = 12LL * 60 * 60 * 1000;
std::string form_token_new(const unsigned char *key, long long now_ms);
bool form_token_good(const unsigned char *key, const std::string &token, long long now_ms);

// One request to the portal as its pages see it.
struct portal_visit {
    bool signed_in = false;
    portal_session session;  // while signed in: the member and the session's form token
    std::string cookie;      // the session cookie as sent (64 hex digits), or empty
    std::string form_token;  // the signed-out forms' token (its cookie), made when none is good
    std::vector<std::string> form_tokens;  // the good ones among the token cookies sent
    bool new_form_token = false;
    // Cookies get Secure and the __Host- prefix: HTTPS at a trusted proxy.
    bool secure = false;
    // A browser said the request came from a page elsewhere (Sec-Fetch-Site, or an Origin
    // that is not ours): no form it posts is taken.
    bool from_elsewhere = false;
    form_fields form;  // a POST's fields
    form_fields query;
};

// Reads the visit: cookies, the sign-in they name (expired ones end here), query and form.
// false with the 400 page in reply when the form or the query cannot be decoded.
bool visit_begin(api_context *context, const api_request &request, portal_visit *visit,
                 http_reply *reply);
// Whether the posted form carries the token of its kind, from one of the portal's own pages:
// the session's while signed in (signed_out_form false), else one of the signed-out forms'
// good cookie tokens.
bool visit_form_ok(const portal_visit &visit, bool signed_out_form);
// The value of a posted field, or empty.
std::string form_text(const portal_visit &visit, const char *name);

// A page: the template part rendered with data, inside the portal's frame (title, the menu, the
// notice or error, the sign-out button), with the portal's headers.
// A page's reply from its rendered text: the portal's headers, the visit's new form token's cookie.
http_reply page_reply_text(int status, std::string text, const portal_visit &visit);
http_reply page_reply(int status, const char *title, page_part part, page_data data,
                      const portal_visit &visit);
// 303 to one of the portal's own fixed paths.
http_reply see_other(const char *path, const portal_visit &visit);
// The refusal of a form posted without its token.
http_reply form_refused(const portal_visit &visit);
// The sign-in form, filled with the visit's token; then names the page to go to afterwards.
std::string signin_form(const portal_visit &visit, const std::string &member_id, const char *then);
// The password change form, filled with the session's token.
std::string password_form(const portal_visit &visit);
// Cookie headers of a reply: the session cookie set (value) or ended (empty value).
void set_session_cookie(http_reply *reply, const portal_visit &visit, const std::string &value);

// A page of a paged view. Every paged view reads its page number with query_page, so the
// number, its rows' offset and the next page's number always fit an int.
const int PAGE_NUMBER_MAX = 100000;
const int PAGE_ROWS_MAX = 1000;
struct page_span {
    int number = 1;  // 1 to PAGE_NUMBER_MAX
    int rows = 1;    // rows on a page, 1 to PAGE_ROWS_MAX
    int offset() const { return (number - 1) * rows; }
};
// The page the query's "page" asks for, of rows rows: the first when it is absent or not a whole
// number above 0, PAGE_NUMBER_MAX when it is past that.
page_span query_page(const portal_visit &visit, int rows);
// How many pages total rows make (one, empty, when there are none).
int page_count(const page_span &span, long long total);

// The member's inbox in use and its bounds, as the member's page and the mail folders show them.
void mailbox_figures(store *db, const portal_visit &visit, page_data *data);

// Texts of figures and times.
std::string date_text_utc(long long seconds);
std::string duration_text(long long seconds);
std::string number_text(long long value);

#endif
