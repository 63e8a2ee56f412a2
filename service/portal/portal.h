// The member portal: its pages under /, for browsers, as handlers the API's route table points at.
// Beneath the API and above mail/ and signin/, whose rules its forms go through.
//   portal.cpp       sign-in and sign-out, the member's page, the password change, applications,
//                    plans, the stylesheet, "not found" and "not a page"
//   portal_mail.cpp  web mail: folders by pages, a message, compose and reply, deletion
//   portal_view.cpp  a visit read, form tokens, cookies, and the pages rendered from templates
//   templates/*.mustache, portal.css  the pages' text, embedded at build time (embed.cmake)
#ifndef BVS_PORTAL_H
#define BVS_PORTAL_H

#include <string>

#include "http/handler.h"

// Parses every template, once for the process (the start does it before any page is asked
// for); false with the first that did not parse (its file and why).
bool pages_valid(std::string *fault);

// An applicant's text (filed through the sign-up form) as the operator's terminal may safely
// show it: each control character, C0 or C1 (an escape sequence's start either way), and each
// byte that is not UTF-8 (a lone C1 byte to an 8-bit terminal) becomes '?'.
std::string applicant_text_shown(const std::string &text);

http_reply portal_home(api_context *context, const api_request &request);
// Whether the request carries no session cookie, so its page needs nothing from the store.
bool portal_signed_out(const http_request &head);
bool portal_signin_gate(api_context *context, const api_request &request, http_reply *reply);
http_reply portal_signin(api_context *context, const api_request &request);
http_reply portal_signout(api_context *context, const api_request &request);
bool portal_password_gate(api_context *context, const api_request &request, http_reply *reply);
http_reply portal_password(api_context *context, const api_request &request);
http_reply portal_signup_form(api_context *context, const api_request &request);
bool portal_signup_gate(api_context *context, const api_request &request, http_reply *reply);
http_reply portal_signup(api_context *context, const api_request &request);
http_reply portal_plans(api_context *context, const api_request &request);
http_reply portal_css(api_context *context, const api_request &request);
http_reply portal_not_found(api_context *context, const api_request &request);
http_reply portal_not_allowed(api_context *context, const api_request &request);
http_reply portal_mail(api_context *context, const api_request &request);
http_reply portal_mail_view(api_context *context, const api_request &request);
http_reply portal_mail_compose(api_context *context, const api_request &request);
http_reply portal_mail_send(api_context *context, const api_request &request);
http_reply portal_mail_delete(api_context *context, const api_request &request);
http_reply portal_mail_delete_read(api_context *context, const api_request &request);

#endif
