// Inside the member portal: who is visiting (the sign-in a cookie names, the form tokens, the
// posted form) and the pages, rendered from templates with every value escaped.
#ifndef BVS_PORTAL_VIEW_H
#define BVS_PORTAL_VIEW_H

#include <string>

#include <kainjow/mustache.hpp>

#include "api/api.h"
#include "http/form.h"

using page_data = kainjow::mustache::data;

// One request to the portal as its pages see it.
struct portal_visit {
    bool signed_in = false;
    portal_session session;  // while signed in: the member and the session's form token
    std::string cookie;      // the session cookie as sent (64 hex digits), or empty
    std::string form_token;  // the signed-out forms' token (its cookie), made when absent
    bool new_form_token = false;
    bool secure = false;  // cookies get Secure: HTTPS at a trusted proxy
    form_fields form;     // a POST's fields
    form_fields query;
};

// Reads the visit: cookies, the sign-in they name (expired ones end here), query and form.
// false when the form or the query cannot be decoded.
bool visit_read(api_context *context, const api_request &request, portal_visit *visit);
// Whether the posted form carries the token of its kind: the session's while signed in
// (signed_out_form false), else the signed-out forms' cookie token.
bool visit_form_ok(const portal_visit &visit, bool signed_out_form);
// The value of a posted field, or empty.
std::string form_text(const portal_visit &visit, const char *name);

// A page: the template's fragment rendered with data, inside the portal's frame (title, the
// menu, the notice or error, the sign-out button), with the portal's headers.
http_reply page_reply(int status, const char *title, const char *fragment, page_data data,
                      const portal_visit &visit);
// A fragment of page text rendered on its own (to be placed in a page with {{{...}}}).
std::string render_fragment(const char *fragment, const page_data &data);
// 303 to one of the portal's own fixed paths.
http_reply see_other(const char *path, const portal_visit &visit);
// The refusal of a form posted without its token.
http_reply form_refused(const portal_visit &visit);
// The sign-in form, filled with the visit's token; then names the page to go to afterwards.
std::string signin_form(const portal_visit &visit, const std::string &member_id, const char *then);
// Cookie headers of a reply: the session cookie set (value) or ended (empty value).
void set_session_cookie(http_reply *reply, const portal_visit &visit, const std::string &value);

// Texts of figures and times.
std::string date_text_utc(long long seconds);
std::string duration_text(long long seconds);
std::string number_text(long long value);

#endif
