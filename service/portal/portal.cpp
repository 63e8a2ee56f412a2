// The member portal's own pages: the member's page, sign-in and sign-out, the password change,
// applications for membership, plans, the stylesheet and "not found".
#include <cstring>
#include <string>

#include "base/credentials.h"
#include "portal/portal.h"
#include "portal/portal_view.h"
#include "portal_files.h"  // generated from portal.css at build time
#include "signin/signin.h"

namespace {

// Serves the portal's account pages and the posted forms behind them. Except for the stylesheet, a
// request starts with visit_begin, which fills a portal_visit or leaves a finished 400 reply; then
// come the sign-in, the form token and the fields, and only after these the calls that check
// passwords or change the store. Each gate runs the opening checks of its handler and returns true
// when *reply is already the answer, false when the handler must do the work. Handlers repeat
// those checks because they read the visit afresh. The only state kept between requests is the
// welcome page, rendered once and cut into pieces.
const int RECENT_LINES = 5;
// Both password bounds count bytes. The numbers are also written out in the error texts of
// portal_password and application_fault, so a change here must be made there too.
const size_t PASSWORD_MIN = 8;
const size_t PASSWORD_MAX = 256;
// In bytes, as plain_text measures them: 100 bytes hold only 50 letters of two bytes each.
const size_t FULL_NAME_MAX = 100;
const size_t CONTACT_MAX = 200;

// Notices a redirect may name; the text is ours, never the request's.
const char *notice_text(const portal_visit &visit) {
    std::string code;
    form_value(visit.query, "notice", &code);
    if (code == "password")
        return "Your password is changed. The connection in use has been ended; the dialer will "
               "ask "
               "for the new password the next time you sign in.";
    // An unknown code falls through to null, which callers take as no notice at all. A new code
    // must also go into NOTICE_CODES, or the pre-rendered welcome page will not show it.
    if (code == "signedout") return "You are signed out.";
    return nullptr;
}

// To the second, as the store counts it.
std::string remaining_text(long long seconds) {
    if (seconds < 0) seconds = 0;
    // Hours are not wrapped into days: 3725 gives "1 hours 2 minutes 5 seconds" and 90000 gives
    // "25 hours 0 minutes 0 seconds".
    return std::to_string(seconds / 3600) + " hours " + std::to_string(seconds / 60 % 60) +
           " minutes " + std::to_string(seconds % 60) + " seconds";
}

// A one-line text of at most max bytes: UTF-8 with no control character, C0 or C1 (the
// operator reads applicants' texts on a terminal).
bool plain_text(const std::string &text, size_t max) {
    // An empty text is refused, so the fields checked with this are required ones. The length is
    // tested first, so an overlong text is never decoded.
    if (text.empty() || text.size() > max) return false;
    unsigned code_point = 0;
    for (size_t at = 0; at < text.size();) {
        size_t size = utf8_sequence(text.data() + at, text.size() - at, &code_point);
        // A size of 0 marks bytes that are not UTF-8. Returning on it also keeps the loop from
        // standing still, since at would not move on.
        if (size == 0 || control_code(code_point)) return false;
        at += size;
    }
    return true;
}

}  // namespace

// The same walk as plain_text, but it replaces what plain_text would refuse. Every replacement
// takes one byte for one or more, so the result never outgrows the reserve.
std::string applicant_text_shown(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    unsigned code_point = 0;
    for (size_t at = 0; at < text.size();) {
        size_t size = utf8_sequence(text.data() + at, text.size() - at, &code_point);
        if (size == 0 || control_code(code_point)) {
            out += '?';
            // A bad byte is stepped over alone, so decoding resumes at the very next byte, while a
            // control character is skipped whole. An escape character followed by "[2J" becomes
            // "?[2J", and the two bytes C2 9B become a single '?'.
            at += size ? size : 1;
            continue;
        }
        out.append(text, at, size);
        at += size;
    }
    return out;
}

namespace {

// The welcome page's notices by their query code, the page without one first.
const char *const NOTICE_CODES[] = {"", "password", "signedout"};
// Must equal the number of entries in NOTICE_CODES, since both loops over the codes run to it.
const int NOTICE_COUNT = 3;

// Where the form token goes in a page rendered once for every visit: no template text has it,
// and escaping leaves it as it is, as it does a token's hex digits.
const char *const TOKEN_MARK = "\x01form-token\x01";

// The signed-out welcome page with no member ID and no error, for each notice, rendered once
// with the mark in the token's place and cut there: a visit's page is the pieces joined by its
// token, the bytes a render for the visit would give.
const std::vector<std::string> &plain_welcome_pieces(int notice) {
    // Filled by the first call, with other threads waiting until it is done, and only read
    // afterwards. The reference returned therefore stays good for the life of the process.
    static const std::vector<std::vector<std::string>> pages = [] {
        std::vector<std::vector<std::string>> made;
        for (int i = 0; i < NOTICE_COUNT; ++i) {
            // page_reply also puts the session's csrf and member ID into a page. They are left at
            // their defaults here, which is why welcome_page must keep visits that have them away
            // from these pieces.
            portal_visit marked;
            marked.form_token = TOKEN_MARK;
            // Entry 0 parses an empty query, the others one like "notice=password", so notice_text
            // picks the text by the same path as for a real request.
            form_parse(i ? (std::string("notice=") + NOTICE_CODES[i]).c_str() : "",
                       i ? std::strlen("notice=") + std::strlen(NOTICE_CODES[i]) : 0,
                       &marked.query);
            page_data data;
            // These fields must stay the same as those welcome_page_rendered sets for an empty ID
            // and error, or the two paths would give different pages.
            data.set("signin_form", signin_form(marked, "", "home"));
            if (const char *shown = notice_text(marked)) data.set("notice", shown);
            // Only the body is kept. Status and headers belong to one visit and are added by
            // page_reply_text when the page is served.
            std::string page =
                page_reply(200, "Brevane Dovetrak", page_part::welcome, data, marked).body;
            std::vector<std::string> pieces;
            size_t from = 0;
            // Each round keeps the text before a mark and jumps past the mark, so a page "A mark B
            // mark C" gives the three pieces A, B and C.
            for (size_t at; (at = page.find(TOKEN_MARK, from)) != std::string::npos;) {
                pieces.push_back(page.substr(from, at - from));
                from = at + std::strlen(TOKEN_MARK);
            }
            // The rest is pushed even when no mark was found, so a list of pieces is never empty
            // and welcome_page may take its front.
            pieces.push_back(page.substr(from));
            made.push_back(std::move(pieces));
        }
        return made;
    }();
    // The index is not checked: notice must be from 0 to NOTICE_COUNT - 1.
    return pages[static_cast<size_t>(notice)];
}

http_reply welcome_page_rendered(int status, const portal_visit &visit,
                                 const std::string &member_id, const std::string &error) {
    page_data data;
    // "home" is the form's then value; portal_signin sends anything but "mail" to "/".
    data.set("signin_form", signin_form(visit, member_id, "home"));
    if (!error.empty()) data.set("error", error);
    if (const char *notice = notice_text(visit)) data.set("notice", notice);
    return page_reply(status, "Brevane Dovetrak", page_part::welcome, data, visit);
}

http_reply welcome_page(int status, const portal_visit &visit, const std::string &member_id,
                        const std::string &error) {
    // A session, a member ID or an error makes the page this visitor's own, so it is rendered in
    // full. The session's ID is tested even without a sign-in because page_reply puts it into the
    // frame either way.
    if (visit.signed_in || !visit.session.member_id.empty() || !member_id.empty() || !error.empty())
        return welcome_page_rendered(status, visit, member_id, error);
    std::string code;
    form_value(visit.query, "notice", &code);
    // A code not in the list stays at 0, the page without a notice, just as notice_text gives null
    // for it.
    int notice = 0;
    for (int i = 1; i < NOTICE_COUNT; ++i)
        if (code == NOTICE_CODES[i]) notice = i;
    const std::vector<std::string> &pieces = plain_welcome_pieces(notice);
    // A copy, since the pieces are shared by all threads and the page grows by appending.
    std::string page = pieces.front();
    for (size_t i = 1; i < pieces.size(); ++i) {
        page += visit.form_token;
        page += pieces[i];
    }
    // The headers must come from the same visit as the token in the page: for a new token they set
    // the cookie that visit_form_ok later compares the form with.
    return page_reply_text(status, std::move(page), visit);
}

http_reply member_page(api_context *context, const portal_visit &visit) {
    const char *member_id = visit.session.member_id.c_str();
    member_overview overview;
    if (!store_member_overview(context->db, member_id, RECENT_LINES, &overview))
        return reply_unreachable();
    // Asked for only once the overview is in hand, so a store that cannot give the overview does
    // not get this far.
    int failures = store_signin_unseen_take(context->db, member_id);
    page_data data;
    data.set("display_name", overview.member.display_name);
    data.set("has_failures", failures > 0);
    data.set("failures_text", failures == 1
                                  ? std::string("There was 1 failed sign-in since your last visit.")
                                  : "There were " + std::to_string(failures) +
                                        " failed sign-ins since your last visit.");
    data.set("plan", overview.member.plan);
    data.set("remaining", remaining_text(overview.member.remaining_seconds));
    mailbox_figures(context->db, visit, &data);
    data.set("line_open", overview.line_open);
    data.set("line_address", overview.open_line.address);
    data.set("line_since", date_text_utc(overview.open_line.started_at));
    // The list type must be given: a default page_data is an object, and push_back adds nothing to
    // an object.
    page_data lines{page_data::type::list};
    for (const line_row &row : overview.recent) {
        page_data item;
        item.set("start", date_text_utc(row.started_at));
        // A line of 3725 seconds reads "1:02:05", with the online mark added while it is active;
        // an end before the start counts as zero.
        item.set("length", duration_text(row.ended_at - row.started_at) +
                               (row.active ? " (online now)" : ""));
        item.set("address", row.address);
        item.set("received", number_text(row.rx_bytes));
        item.set("sent", number_text(row.tx_bytes));
        lines.push_back(item);
    }
    data.set("has_recent", !overview.recent.empty());
    data.set("recent", lines);
    data.set("password_form", password_form(visit));
    if (const char *notice = notice_text(visit)) data.set("notice", notice);
    return page_reply(200, "Your Brevane account", page_part::home, data, visit);
}

// A password change that did not go through: its error, and right under it the form again.
http_reply password_page(const portal_visit &visit, int status, const std::string &error) {
    // Only the error is passed on; the passwords typed are not put back into the page. The form's
    // csrf is added by page_reply, which needs the visit to be signed in.
    page_data data;
    data.set("error", error);
    return page_reply(status, "Change your password", page_part::password_form, data, visit);
}

// A page that only says something, with a link home.
http_reply notice_page(api_context *context, const api_request &request, int status,
                       const char *title, page_part part) {
    portal_visit visit;
    http_reply reply;
    // A request that cannot be parsed is answered with the 400 page here, not with the status
    // asked for.
    if (!visit_begin(context, request, &visit, &reply)) return reply;
    return page_reply(status, title, part, page_data(), visit);
}

// The sign-in form's fields; false when they are missing.
bool signin_fields(const portal_visit &visit, std::string *member_id, std::string *password) {
    // Without a member_id the password is not looked up, so the two outputs count only when this
    // returns true.
    return form_value(visit.form, "member_id", member_id) &&
           form_value(visit.form, "password", password);
}

}  // namespace

http_reply portal_home(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!visit_begin(context, request, &visit, &reply)) return reply;
    // signed_in is set only when the store finds the session, so a cookie whose session is not
    // found gets the welcome page with a 200, not an error.
    if (!visit.signed_in) return welcome_page(200, visit, "", "");
    return member_page(context, visit);
}

// Answers sign-ins that need no password check: an unreadable request, a refused form, missing
// fields, or a hold reported by signin_held. On false, *reply is not an answer and portal_signin
// must run.
bool portal_signin_gate(api_context *context, const api_request &request, http_reply *reply) {
    portal_visit visit;
    if (!visit_begin(context, request, &visit, reply)) return true;
    // There is no session yet, so true has the form's token compared with those from the visitor's
    // form cookies.
    if (!visit_form_ok(visit, true)) {
        *reply = form_refused(visit);
        return true;
    }
    std::string member_id, password;
    if (!signin_fields(visit, &member_id, &password)) {
        *reply = welcome_page(400, visit, "", "Please give your Member ID and password.");
        return true;
    }
    signin_outcome held;
    if (!signin_held(context->db, context->metrics, context->address, member_id, password, &held))
        return false;
    *reply = welcome_page(held.status, visit, member_id, held.text);
    return true;
}

http_reply portal_signin(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!visit_begin(context, request, &visit, &reply)) return reply;
    if (!visit_form_ok(visit, true)) return form_refused(visit);
    std::string member_id, password;
    if (!signin_fields(visit, &member_id, &password))
        return welcome_page(400, visit, "", "Please give your Member ID and password.");
    signin_outcome outcome =
        signin_check(context->db, context->metrics, context->address, member_id, password);
    // Every outcome but 200 goes back to the form with the member ID filled in again; the password
    // is not returned.
    if (outcome.status != 200) return welcome_page(outcome.status, visit, member_id, outcome.text);
    // TOKEN_TEXT_MAX counts the closing null too: is_token_text accepts a cookie of one character
    // less.
    char cookie[TOKEN_TEXT_MAX];
    std::string csrf;
    // The session is opened for the member signin_check returned, not for the text typed into the
    // form.
    if (!store_portal_open(context->db, outcome.member.id.c_str(), cookie, sizeof cookie, &csrf))
        return welcome_page(500, visit, member_id,
                            "Sign-in is not available right now. Please try again.");
    // Where to go next is one of our own pages, chosen by name, never an address sent to us.
    reply = see_other(form_text(visit, "then") == "mail" ? "/mail" : "/", visit);
    // Must follow see_other, whose reply replaces the whole of reply, headers included.
    set_session_cookie(&reply, visit, cookie);
    return reply;
}

http_reply portal_signout(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!visit_begin(context, request, &visit, &reply)) return reply;
    // With no session there is nothing to close and no csrf to compare, so a repeated sign-out
    // simply goes home.
    if (!visit.signed_in) return see_other("/", visit);
    if (!visit_form_ok(visit, false)) return form_refused(visit);
    // The session is closed in the store and not only in the browser: dropping the cookie alone
    // would leave its value usable to anyone still sending it.
    store_portal_close(context->db, visit.cookie.c_str());
    reply = see_other("/?notice=signedout", visit);
    // An empty value makes cookie_header add Max-Age=0, on which the browser deletes the cookie.
    set_session_cookie(&reply, visit, "");
    return reply;
}

// Covers the sign-in, the form token and the holds on the current password. The rules for the new
// password are left to portal_password, which runs when this returns false.
bool portal_password_gate(api_context *context, const api_request &request, http_reply *reply) {
    portal_visit visit;
    if (!visit_begin(context, request, &visit, reply)) return true;
    if (!visit.signed_in) {
        *reply = welcome_page(401, visit, "", "Please sign in first.");
        return true;
    }
    if (!visit_form_ok(visit, false)) {
        *reply = form_refused(visit);
        return true;
    }
    signin_outcome held;
    if (!signin_held(context->db, context->metrics, context->address, visit.session.member_id,
                     form_text(visit, "current"), &held))
        return false;
    *reply = password_page(visit, held.status, held.text);
    return true;
}

http_reply portal_password(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!visit_begin(context, request, &visit, &reply)) return reply;
    if (!visit.signed_in) return welcome_page(401, visit, "", "Please sign in first.");
    if (!visit_form_ok(visit, false)) return form_refused(visit);
    std::string current = form_text(visit, "current"), new1 = form_text(visit, "new1"),
                new2 = form_text(visit, "new2");
    // The new passwords are compared and measured before signin_check, so a slip in them never
    // counts as a try at the current password.
    if (new1 != new2) return password_page(visit, 400, "The two new passwords are not the same.");
    if (new1.size() < PASSWORD_MIN || new1.size() > PASSWORD_MAX)
        return password_page(visit, 400, "The new password must have 8 to 256 characters.");
    // The current password is checked as a sign-in is, with the same holds; a mistype is the
    // member's own, so it is not shown back as a failed sign-in.
    signin_outcome outcome = signin_check(context->db, context->metrics, context->address,
                                          visit.session.member_id, current, signin_by::member);
    // Only the 401 gets a text of its own, since no member ID was typed here; other failures keep
    // the status and text of signin_check.
    if (outcome.status == 401)
        return password_page(visit, 401, "Your current password is not right.");
    if (outcome.status != 200) return password_page(visit, outcome.status, outcome.text);
    if (!store_change_password(context->db, visit.session.member_id.c_str(), new1.c_str(),
                               visit.cookie.c_str()))
        return password_page(visit, 500,
                             "The password could not be changed now. Please try again.");
    // A 303 makes the browser fetch the next page with GET, so reloading it does not post the
    // passwords again.
    return see_other("/?notice=password", visit);
}

http_reply portal_signup_form(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!visit_begin(context, request, &visit, &reply)) return reply;
    return page_reply(200, "Become a Brevane member", page_part::signup, page_data(), visit);
}

namespace {

http_reply signup_page(int status, const portal_visit &visit, const std::string &error) {
    page_data data;
    // Read from the posted form itself, so texts that were refused come back as typed for
    // correction. The passwords are left out and must be entered again.
    data.set("wished_id", form_text(visit, "wished_id"));
    data.set("full_name", form_text(visit, "full_name"));
    data.set("contact", form_text(visit, "contact"));
    data.set("error", error);
    return page_reply(status, "Become a Brevane member", page_part::signup, data, visit);
}

// Shared by the gate and portal_signup, since the store can report these limits to either of them.
const char *const APPLICATIONS_HELD =
    "Too many applications came from your address. Please try again tomorrow.";
const char *const APPLICATIONS_FULL =
    "Too many applications are waiting for a decision. We take new ones again as soon as those "
    "are decided: please try again in a few days.";
const char *const APPLICATIONS_UNAVAILABLE = "Applications cannot be taken now. Please try again.";

// What is wrong with an application's fields, or null.
const char *application_fault(const portal_visit &visit) {
    std::string id = form_text(visit, "wished_id");
    // member_id_valid sees a C string and stops at the first null byte: an ID of "bob", a null and
    // "x" would pass as "bob", so the whole string is searched for one.
    if (!member_id_valid(id.c_str()) || id.find('\0') != std::string::npos)
        return "A Member ID has 1 to 32 letters, digits, dots, dashes or underscores.";
    if (!plain_text(form_text(visit, "full_name"), FULL_NAME_MAX)) return "Please give your name.";
    if (!plain_text(form_text(visit, "contact"), CONTACT_MAX))
        return "Please tell us how we can reach you.";
    std::string password = form_text(visit, "password");
    // Compared before the length is measured, so two different passwords get this message even
    // when both are too short. Only the first fault found is reported.
    if (password != form_text(visit, "password2")) return "The two passwords are not the same.";
    if (password.size() < PASSWORD_MIN || password.size() > PASSWORD_MAX)
        return "The password must have 8 to 256 characters.";
    return nullptr;
}

}  // namespace

bool portal_signup_gate(api_context *context, const api_request &request, http_reply *reply) {
    portal_visit visit;
    if (!visit_begin(context, request, &visit, reply)) return true;
    if (!visit_form_ok(visit, true)) {
        *reply = form_refused(visit);
        return true;
    }
    if (const char *fault = application_fault(visit)) {
        *reply = signup_page(400, visit, fault);
        return true;
    }
    // Before the hash: an address that has used its share, or a full list of applications,
    // costs no hashing at all.
    switch (store_application_room(context->db, context->address)) {
    // Room now is no promise: other applications may arrive before this one is stored, so
    // portal_signup handles too_fast and full again.
    case store_result::ok: return false;
    case store_result::too_fast: *reply = signup_page(429, visit, APPLICATIONS_HELD); break;
    case store_result::full: *reply = signup_page(503, visit, APPLICATIONS_FULL); break;
    default: *reply = signup_page(500, visit, APPLICATIONS_UNAVAILABLE); break;
    }
    return true;
}

http_reply portal_signup(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!visit_begin(context, request, &visit, &reply)) return reply;
    if (!visit_form_ok(visit, true)) return form_refused(visit);
    if (const char *fault = application_fault(visit)) return signup_page(400, visit, fault);
    application_row row;
    row.wished_id = form_text(visit, "wished_id");
    row.full_name = form_text(visit, "full_name");
    row.contact = form_text(visit, "contact");
    // The address comes from the connection's context, not from a form field, and is the same one
    // the gate asks about.
    row.address = context->address;
    // The password is hashed at once; only the hash is kept, until the operator decides.
    char hash[CREDENTIAL_HASH_MAX];
    // Nothing has been stored yet, so a failed hash leaves no half-made application behind.
    if (!credential_hash(form_text(visit, "password").c_str(), hash, sizeof hash))
        return signup_page(500, visit, APPLICATIONS_UNAVAILABLE);
    long long id = 0;
    switch (store_apply(context->db, row, hash, &id)) {
    case store_result::ok: break;
    case store_result::refused:
        return signup_page(409, visit, "That Member ID is taken. Please choose another.");
    case store_result::too_fast: return signup_page(429, visit, APPLICATIONS_HELD);
    case store_result::full: return signup_page(503, visit, APPLICATIONS_FULL);
    default: return signup_page(500, visit, APPLICATIONS_UNAVAILABLE);
    }
    page_data data;
    data.set("full_name", row.full_name);
    data.set("contact", row.contact);
    data.set("wished_id", row.wished_id);
    data.set("id", number_text(id));
    return page_reply(200, "Application received", page_part::applied, data, visit);
}

http_reply portal_plans(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!visit_begin(context, request, &visit, &reply)) return reply;
    return page_reply(200, "Plans and hours", page_part::plans, page_data(), visit);
}

http_reply portal_css(api_context *, const api_request &) {
    http_reply reply;
    reply.content_type = "text/css; charset=utf-8";
    reply.body = PORTAL_CSS;
    // Set here because this reply does not pass through portal_headers. No visit is read either,
    // so the stylesheet needs neither the store nor a cookie.
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return reply;
}

http_reply portal_not_found(api_context *context, const api_request &request) {
    return notice_page(context, request, 404, "Not found", page_part::not_found);
}

http_reply portal_not_allowed(api_context *context, const api_request &request) {
    return notice_page(context, request, 405, "Not a page", page_part::not_allowed);
}
