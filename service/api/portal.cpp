// The member portal's own pages: the member's page, sign-in and sign-out, the password change,
// applications for membership, plans, the stylesheet and "not found".
#include <cstring>
#include <string>

#include "api/api.h"
#include "api/portal_view.h"
#include "signin/signin.h"
#include "base/clock.h"
#include "base/credentials.h"
#include "bv_deploy.h"

namespace {

// The limit member_page hands to store_member_overview. The table on HOME prints one row for each
// session that comes back, so a shorter history simply gives a shorter table.
const int RECENT_LINES = 5;
// Both limits are compared with std::string::size(), so they count bytes. HOME and SIGNUP repeat 8
// and 256 in minlength, maxlength and their labels, and two error texts below name them too:
// change them all together.
const size_t PASSWORD_MIN = 8;
const size_t PASSWORD_MAX = 256;
// This and CONTACT_MAX match the maxlength of their fields in SIGNUP. The browser's limit is only
// a help to the visitor; application_fault applies these again to what really arrives.
const size_t FULL_NAME_MAX = 100;
const size_t CONTACT_MAX = 200;

// The triple braces insert signin_form's markup as it is, where double braces would escape it and
// show the tags as text.
const char *const WELCOME = R"(<p>Welcome to Brevane, your window on the Internet at 50,666 bps.
Members sign in here to see their plan and time, read and write mail, and change their password.</p>
<h2>Sign in</h2>
{{{signin_form}}}<p>Not a member yet? <a href="/signup">Become a member</a>.</p>
)";

// Filled by member_page, which sets the names used here except csrf. A {{#name}} block is printed
// when the value is true, or once per item for a list, and {{^name}} when it is false or empty, so
// each pair of blocks prints exactly one of its two texts.
const char *const HOME = R"(<p>Welcome back, {{display_name}}.</p>
{{#has_failures}}<p class="error" role="alert">{{failures_text}} If this was not you, change your password below.</p>
{{/has_failures}}{{^has_failures}}<p>No failed sign-ins since your last visit.</p>
{{/has_failures}}<h2>Your plan</h2>
<dl>
<dt>Plan</dt><dd>{{plan}}</dd>
<dt>Time remaining</dt><dd>{{remaining}}</dd>
<dt>Mailbox</dt><dd>{{inbox_messages}} of {{max_messages}} messages, {{inbox_kb}} of {{max_kb}} KB used (<a href="/mail">open Brevane Mail</a>)</dd>
</dl>
<h2>Your connection</h2>
{{#line_open}}<p>Online now with the address {{line_address}}, since {{line_since}}.</p>
{{/line_open}}{{^line_open}}<p>Not connected now.</p>
{{/line_open}}{{#has_recent}}<table>
<caption>Your last sessions</caption>
<thead><tr><th scope="col">Started</th><th scope="col">Length</th><th scope="col">Address</th></tr></thead>
<tbody>
{{#recent}}<tr><td>{{start}}</td><td>{{length}}</td><td>{{address}}</td></tr>
{{/recent}}</tbody>
</table>
{{/has_recent}}{{^has_recent}}<p>No sessions yet.</p>
{{/has_recent}}<h2>Change your password</h2>
<p>A new password signs out the dialer and every other browser.</p>
<form method="post" action="/password">
<p><input type="hidden" name="csrf" value="{{csrf}}">
<label for="current">Current password</label><br>
<input id="current" name="current" type="password" autocomplete="current-password" maxlength="256" required></p>
<p><label for="new1">New password (8 characters or more)</label><br>
<input id="new1" name="new1" type="password" autocomplete="new-password" minlength="8" maxlength="256" required></p>
<p><label for="new2">New password again</label><br>
<input id="new2" name="new2" type="password" autocomplete="new-password" minlength="8" maxlength="256" required></p>
<p><input type="submit" value="Change password"></p>
</form>
)";

// Serves both the first visit, with empty page data and so blank fields, and the return after a
// refusal, when signup_page puts the three texts back. The password fields have no value slot, so
// passwords are never sent back to the browser and must be typed again.
const char *const SIGNUP =
    R"(<p>Tell us who you are and choose your Member ID and password. The Member ID is also
your mail address: <i>Member ID</i>@{{domain}}.</p>
<form method="post" action="/signup">
<p><input type="hidden" name="csrf" value="{{form_token}}">
<label for="wished_id">Member ID you would like (letters, digits, dot, dash, underscore; up to 32)</label><br>
<input id="wished_id" name="wished_id" type="text" maxlength="32" autocomplete="username" required value="{{wished_id}}"></p>
<p><label for="full_name">Your name</label><br>
<input id="full_name" name="full_name" type="text" maxlength="100" autocomplete="name" required value="{{full_name}}"></p>
<p><label for="contact">How we can reach you (telephone number or mail address)</label><br>
<input id="contact" name="contact" type="text" maxlength="200" required value="{{contact}}"></p>
<p><label for="password">Password (8 characters or more)</label><br>
<input id="password" name="password" type="password" autocomplete="new-password" minlength="8" maxlength="256" required></p>
<p><label for="password2">Password again</label><br>
<input id="password2" name="password2" type="password" autocomplete="new-password" minlength="8" maxlength="256" required></p>
<p><input type="submit" value="Apply for membership"></p>
</form>
<h2>What happens next</h2>
<p>Our customer service reads every application within two working days and may contact you
to confirm it. Once it is approved you sign in, here or with the Dovetrak dialer, with the
Member ID and password you chose; a welcome message waits in your mailbox.</p>
)";

const char *const APPLIED = R"(<p>Thank you, {{full_name}}. Your application number is {{id}}.</p>
<h2>What happens next</h2>
<p>Our customer service reads every application within two working days and may contact you at
{{contact}} to confirm it. Once it is approved, sign in with the Member ID {{wished_id}} and the
password you chose, here or with the Dovetrak dialer; a welcome message waits in your mailbox.</p>
<p><a href="/">Back to the Brevane home page</a></p>
)";

const char *const PLANS = R"(<table>
<caption>Brevane plans</caption>
<thead><tr><th scope="col">Plan</th><th scope="col">Hours</th></tr></thead>
<tbody><tr><td>Dovetrak Classic</td><td>10 hours</td></tr></tbody>
</table>
<p>Your remaining time is counted while you are connected.</p>
)";

const char *const NOT_FOUND =
    "<p>There is no such page on the Brevane portal.</p>\n"
    "<p><a href=\"/\">Back to the Brevane home page</a></p>\n";

const char *const NOT_ALLOWED =
    "<p>This portal address is only for its own form or link, so it cannot be opened this "
    "way.</p>\n"
    "<p><a href=\"/\">Back to the Brevane home page</a></p>\n";

// Plain enough for text browsers to need none of it; contrast well above 4.5:1 throughout.
const char *const STYLESHEET = R"(body { font-family: Verdana, Tahoma, sans-serif; margin: 0;
  color: #1a1a1a; background: #ffffff; line-height: 1.4; }
header { background: #0b3d6b; color: #ffffff; padding: 0.5em 1em; }
header a { color: #ffffff; }
.brand { font-size: 1.4em; font-weight: bold; margin: 0.2em 0; }
nav ul { list-style: none; margin: 0; padding: 0; }
nav li { display: inline; margin-right: 1em; }
.signout p { margin: 0.4em 0; }
main { padding: 0.5em 1em 1em; max-width: 50em; }
h1 { color: #0b3d6b; font-size: 1.5em; }
h2 { color: #0b3d6b; font-size: 1.15em; }
a { color: #0645ad; }
.error { color: #8b0000; background: #fff0f0; border: 1px solid #8b0000; padding: 0.4em; }
.notice { background: #eef6ee; border: 1px solid #1e5e1e; padding: 0.4em; }
table { border-collapse: collapse; }
caption { text-align: left; font-weight: bold; padding: 0.3em 0; }
th, td { border: 1px solid #767676; padding: 0.25em 0.5em; text-align: left; }
tr.unread td { font-weight: bold; }
dt { font-weight: bold; }
pre.body { white-space: pre-wrap; word-wrap: break-word; border: 1px solid #767676;
  padding: 0.5em; font-family: "Courier New", monospace; }
input, textarea { font-size: 1em; }
footer { border-top: 1px solid #767676; padding: 0 1em; color: #4a4a4a; }
)";

// Notices a redirect may name; the text is ours, never the request's.
const char *notice_text(const portal_visit &visit) {
    // The two codes are those that portal_password and portal_signout write into their redirects.
    // Rename one there and it must be renamed here, or the notice goes missing without an error.
    // For a code that is neither, the result is null and the callers leave the notice unset.
    std::string code;
    form_value(visit.query, "notice", &code);
    if (code == "password") return "Your password is changed. The dialer signs in again with it.";
    if (code == "signedout") return "You are signed out.";
    return nullptr;
}

// Whole hours and whole minutes, with the odd seconds dropped: 7325 seconds give 7325 / 3600 = 2
// hours and 122 % 60 = 2 minutes, and the last 5 seconds are not shown.
std::string remaining_text(long long seconds) {
    // Division keeps the sign, so without this an overdrawn plan of -90 seconds would read "0
    // hours -1 minutes".
    if (seconds < 0) seconds = 0;
    return std::to_string(seconds / 3600) + " hours " + std::to_string(seconds / 60 % 60) +
           " minutes";
}

// Accepts one non-empty line of at most max bytes. Control characters, and with them tabs and line
// breaks, are refused, while bytes from 0x80 up pass, so names in UTF-8 are accepted.
bool plain_text(const std::string &text, size_t max) {
    if (text.empty() || text.size() > max) return false;
    // The unsigned type matters: where char is signed, a byte such as 0xC3 would be negative, fall
    // below 0x20 and turn away every accented name.
    for (unsigned char c : text)
        if (c < 0x20 || c == 0x7f) return false;
    return true;
}

// The page of a visitor who is not signed in, used for the plain visit and for each refused
// sign-in; only status, member_id and error differ. The typed Member ID goes back into the form,
// the password does not. An empty error leaves its key unset.
http_reply welcome_page(int status, const portal_visit &visit, const std::string &member_id,
                        const std::string &error) {
    page_data data;
    // This value skips the template's escaping, so member_id has to be escaped inside signin_form.
    data.set("signin_form", signin_form(visit, member_id, "home"));
    if (!error.empty()) data.set("error", error);
    if (const char *notice = notice_text(visit)) data.set("notice", notice);
    return page_reply(status, "Brevane Dovetrak", WELCOME, data, visit);
}

// The signed-in home page, used as well to show why a password change was refused. The visit must
// be signed in, because its session names the member whose data is read.
http_reply member_page(api_context *context, const portal_visit &visit, int status,
                       const std::string &error) {
    // Points into visit.session, which the caller keeps alive for the whole call.
    const char *member_id = visit.session.member_id.c_str();
    member_overview overview;
    // This comes first because it is the call whose failure ends the page: the count of failed
    // sign-ins is then not taken for a page nobody sees.
    if (!store_member_overview(context->db, member_id, RECENT_LINES, &overview))
        return reply_unreachable();
    // Runs each time this page is built, also when the page carries an error from the password
    // form.
    int failures = store_signin_unseen_take(context->db, member_id);
    mailbox_use use = store_mailbox_use(context->db, member_id);
    page_data data;
    data.set("display_name", overview.member.display_name);
    // Decides which of the two sentences HOME prints. The text below is set even for a count of 0,
    // when the template passes over it.
    data.set("has_failures", failures > 0);
    data.set("failures_text", failures == 1
                                  ? std::string("There was 1 failed sign-in since your last visit.")
                                  : "There were " + std::to_string(failures) +
                                        " failed sign-ins since your last visit.");
    data.set("plan", overview.member.plan);
    data.set("remaining", remaining_text(overview.member.remaining_seconds));
    data.set("inbox_messages", number_text(use.messages));
    data.set("max_messages", number_text(use.max_messages));
    // Rounded up, so a mailbox holding a single byte shows 1 KB and not 0: 1025 bytes give 2048 /
    // 1024 = 2, while an empty one stays at 0. The limit on the next line is rounded down.
    data.set("inbox_kb", number_text((use.bytes + 1023) / 1024));
    data.set("max_kb", number_text(use.max_bytes / 1024));
    // The address and start time are set in either case, but HOME prints them only inside the
    // line_open block, so what open_line holds while no line is open never reaches the page.
    data.set("line_open", overview.line_open);
    data.set("line_address", overview.open_line.address);
    data.set("line_since", date_text_utc(overview.open_line.started_at));
    // HOME repeats its table row for each item pushed here, and start, length and address are
    // looked up in that item.
    page_data lines{page_data::type::list};
    for (const line_row &row : overview.recent) {
        page_data item;
        item.set("start", date_text_utc(row.started_at));
        // The length of a session still running is also taken from its ended_at; the active flag
        // only adds the remark.
        item.set("length", duration_text(row.ended_at - row.started_at) +
                               (row.active ? " (online now)" : ""));
        item.set("address", row.address);
        lines.push_back(item);
    }
    // A separate flag, because a block on the list itself repeats per item: the caption and
    // heading would then be printed once for every session.
    data.set("has_recent", !overview.recent.empty());
    data.set("recent", lines);
    if (!error.empty()) data.set("error", error);
    if (const char *notice = notice_text(visit)) data.set("notice", notice);
    return page_reply(status, "Your Brevane account", HOME, data, visit);
}

// Reads the visit; false with the reply when the request cannot go on.
bool begin(api_context *context, const api_request &request, portal_visit *visit,
           http_reply *reply) {
    // Handlers that need the visit call this before they touch its fields. On false the 400 page
    // is already in reply: a handler returns it, and a gate returns true.
    if (!visit_read(context, request, visit)) {
        *reply = page_reply(400, "Bad request", "<p>The form could not be read.</p>\n", page_data(),
                            *visit);
        return false;
    }
    return true;
}

// A page that only says something, with a link home.
http_reply notice_page(api_context *context, const api_request &request, int status,
                       const char *title, const char *fragment) {
    // The visit is read even for a fixed text, since page_reply needs one. A form that cannot be
    // read therefore gets the 400 page in place of the status asked for.
    portal_visit visit;
    http_reply reply;
    if (!begin(context, request, &visit, &reply)) return reply;
    return page_reply(status, title, fragment, page_data(), visit);
}

// The sign-in form's fields; false when they are missing.
bool signin_fields(const portal_visit &visit, std::string *member_id, std::string *password) {
    // Shared by portal_signin_gate and portal_signin, so both agree on which forms are complete.
    // When member_id is missing, the password is not looked for.
    return form_value(visit.form, "member_id", member_id) &&
           form_value(visit.form, "password", password);
}

}  // namespace

// One address serves two pages: a visitor without a session gets the sign-in form with status 200,
// since arriving signed out is no error.
http_reply portal_home(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin(context, request, &visit, &reply)) return reply;
    if (!visit.signed_in) return welcome_page(200, visit, "", "");
    return member_page(context, visit, 200, "");
}

// Runs before the route's pool. True means reply already holds the answer and the handler is not
// needed; false lets the request go on to portal_signin. Only the verdict is passed on, which is
// why the handler reads the visit and checks the form again.
bool portal_signin_gate(api_context *context, const api_request &request, http_reply *reply) {
    portal_visit visit;
    if (!begin(context, request, &visit, reply)) return true;
    // The forms a visitor may send without being signed in, sign-in and signup, pass true here;
    // those that need a session, sign-out and the password change, pass false.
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
    // Asks only whether sign-ins for this member or address are on hold. The password itself is
    // judged in portal_signin, by signin_check.
    if (!signin_held(context->db, context->metrics, context->address, member_id, password, &held))
        return false;
    *reply = welcome_page(held.status, visit, member_id, held.text);
    return true;
}

// Goes from the form's check to the password check, then opens the session and last sets the
// cookie. Each failure returns before the next step, so a refused sign-in opens no session and
// sets no cookie.
http_reply portal_signin(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin(context, request, &visit, &reply)) return reply;
    if (!visit_form_ok(visit, true)) return form_refused(visit);
    std::string member_id, password;
    if (!signin_fields(visit, &member_id, &password))
        return welcome_page(400, visit, "", "Please give your Member ID and password.");
    signin_outcome outcome =
        signin_check(context->db, context->metrics, context->address, member_id, password);
    // The member ID goes back into the form, so that after a mistyped password only the password
    // has to be entered again.
    if (outcome.status != 200) return welcome_page(outcome.status, visit, member_id, outcome.text);
    char cookie[TOKEN_TEXT_MAX];
    std::string csrf;
    // Opened for the ID in the outcome, not for the text the visitor typed. The call fills cookie
    // with the value the browser is to send back.
    if (!store_portal_open(context->db, outcome.member.id.c_str(), cookie, sizeof cookie, &csrf))
        return welcome_page(500, visit, member_id,
                            "Sign-in is not available right now. Please try again.");
    // Where to go next is one of our own pages, chosen by name, never an address sent to us.
    reply = see_other(form_text(visit, "then") == "mail" ? "/mail" : "/", visit);
    // Must follow the assignment of reply, which would otherwise replace the reply that carries
    // the cookie.
    set_session_cookie(&reply, visit, cookie);
    return reply;
}

http_reply portal_signout(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin(context, request, &visit, &reply)) return reply;
    // A second press of the button, or one in another tab, finds no session left. It goes home
    // quietly, without the form check and without a notice.
    if (!visit.signed_in) return see_other("/", visit);
    // Comes before the store is touched, so a form that fails the check leaves the member signed
    // in.
    if (!visit_form_ok(visit, false)) return form_refused(visit);
    // Emptying the cookie alone would leave the session open in the store for anyone who still had
    // its value.
    store_portal_close(context->db, visit.cookie.c_str());
    reply = see_other("/?notice=signedout", visit);
    set_session_cookie(&reply, visit, "");
    return reply;
}

// Answers with true, as portal_signin_gate does, when the request must not reach portal_password:
// no session, a form that fails its check, or a hold.
bool portal_password_gate(api_context *context, const api_request &request, http_reply *reply) {
    portal_visit visit;
    if (!begin(context, request, &visit, reply)) return true;
    if (!visit.signed_in) {
        *reply = welcome_page(401, visit, "", "Please sign in first.");
        return true;
    }
    if (!visit_form_ok(visit, false)) {
        *reply = form_refused(visit);
        return true;
    }
    signin_outcome held;
    // The member comes from the session and not from a form field, so the hold that is looked up
    // is the one for the member signed in.
    if (!signin_held(context->db, context->metrics, context->address, visit.session.member_id,
                     form_text(visit, "current"), &held))
        return false;
    *reply = member_page(context, visit, held.status, held.text);
    return true;
}

// Changes the password only after the new one has passed its own checks and signin_check has
// accepted the current one. Refusals of a signed-in member are shown on the member's page, with
// the status that fits.
http_reply portal_password(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin(context, request, &visit, &reply)) return reply;
    if (!visit.signed_in) return welcome_page(401, visit, "", "Please sign in first.");
    if (!visit_form_ok(visit, false)) return form_refused(visit);
    std::string current = form_text(visit, "current"), new1 = form_text(visit, "new1"),
                new2 = form_text(visit, "new2");
    // The new passwords are compared and measured before signin_check, so a slip in them is not
    // counted as a failed sign-in.
    if (new1 != new2)
        return member_page(context, visit, 400, "The two new passwords are not the same.");
    if (new1.size() < PASSWORD_MIN || new1.size() > PASSWORD_MAX)
        return member_page(context, visit, 400, "The new password must have 8 to 256 characters.");
    // The current password is checked as a sign-in is: the same holds, the same counting.
    signin_outcome outcome = signin_check(context->db, context->metrics, context->address,
                                          visit.session.member_id, current);
    // Gets its own wording because the Member ID came from the session: only the current password
    // can be wrong here. Other refusals, such as a hold, keep the text of signin_check.
    if (outcome.status == 401)
        return member_page(context, visit, 401, "Your current password is not right.");
    if (outcome.status != 200) return member_page(context, visit, outcome.status, outcome.text);
    // The cookie tells the store which session is this browser's own. HOME promises that the
    // dialer and every other browser are signed out, not this one.
    if (!store_change_password(context->db, visit.session.member_id.c_str(), new1.c_str(),
                               visit.cookie.c_str()))
        return member_page(context, visit, 500,
                           "The password could not be changed now. Please try again.");
    // A redirect and not a page, so that reloading the result fetches the home page instead of
    // sending the form again.
    return see_other("/?notice=password", visit);
}

http_reply portal_signup_form(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin(context, request, &visit, &reply)) return reply;
    return page_reply(200, "Become a Brevane member", SIGNUP, page_data(), visit);
}

namespace {

// The form once more after a refusal, with the visitor's own texts put back from the request. They
// may be the very values just refused, so they must stay in double braces in SIGNUP, which escape
// them.
http_reply signup_page(int status, const portal_visit &visit, const std::string &error) {
    page_data data;
    data.set("wished_id", form_text(visit, "wished_id"));
    data.set("full_name", form_text(visit, "full_name"));
    data.set("contact", form_text(visit, "contact"));
    data.set("error", error);
    return page_reply(status, "Become a Brevane member", SIGNUP, data, visit);
}

// Used for both checks of an address's share: store_may_apply in the gate and too_fast from
// store_apply in the handler.
const char *const APPLICATIONS_HELD =
    "Too many applications came from your address. Please try again tomorrow.";

// What is wrong with an application's fields, or null.
const char *application_fault(const portal_visit &visit) {
    // Reports the first fault only, in the order of the form's fields. The gate and the handler
    // both call it, so a change to a rule takes effect in both.
    std::string id = form_text(visit, "wished_id");
    // member_id_valid gets a C string and sees nothing after a zero byte: "ann", a zero byte and
    // "x" would be judged as "ann". The search covers the whole std::string and refuses it.
    if (!member_id_valid(id.c_str()) || id.find('\0') != std::string::npos)
        return "A Member ID has 1 to 32 letters, digits, dots, dashes or underscores.";
    if (!plain_text(form_text(visit, "full_name"), FULL_NAME_MAX)) return "Please give your name.";
    if (!plain_text(form_text(visit, "contact"), CONTACT_MAX))
        return "Please tell us how we can reach you.";
    std::string password = form_text(visit, "password");
    if (password != form_text(visit, "password2")) return "The two passwords are not the same.";
    if (password.size() < PASSWORD_MIN || password.size() > PASSWORD_MAX)
        return "The password must have 8 to 256 characters.";
    return nullptr;
}

}  // namespace

// Settles the cheap refusals before the route's pool, and the fields come before the store, so a
// form with a fault in it costs no query.
bool portal_signup_gate(api_context *context, const api_request &request, http_reply *reply) {
    portal_visit visit;
    if (!begin(context, request, &visit, reply)) return true;
    if (!visit_form_ok(visit, true)) {
        *reply = form_refused(visit);
        return true;
    }
    if (const char *fault = application_fault(visit)) {
        *reply = signup_page(400, visit, fault);
        return true;
    }
    // Before the hash: an address that has used its share costs no hashing at all.
    if (store_may_apply(context->db, context->address)) return false;
    *reply = signup_page(429, visit, APPLICATIONS_HELD);
    return true;
}

// Repeats the gate's checks on the form and its fields, then hashes the password and stores the
// application. A failure at any step brings the form back with the visitor's texts in it.
http_reply portal_signup(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin(context, request, &visit, &reply)) return reply;
    if (!visit_form_ok(visit, true)) return form_refused(visit);
    if (const char *fault = application_fault(visit)) return signup_page(400, visit, fault);
    application_row row;
    row.wished_id = form_text(visit, "wished_id");
    row.full_name = form_text(visit, "full_name");
    row.contact = form_text(visit, "contact");
    // Taken from the connection and not from the form, so the applicant cannot choose which
    // address the application is counted under.
    row.address = context->address;
    // The password is hashed at once; only the hash is kept, until the operator decides.
    char hash[CREDENTIAL_HASH_MAX];
    // When hashing fails nothing has been stored yet, so the visitor can simply send the form
    // again.
    if (!credential_hash(form_text(visit, "password").c_str(), hash, sizeof hash))
        return signup_page(500, visit, "Applications cannot be taken now. Please try again.");
    long long id = 0;
    // Only ok leaves the switch; every other result returns, so the page below always has a stored
    // application behind it. too_fast can still come up after the gate let the request through,
    // because other applications from the same address may have been stored in between.
    switch (store_apply(context->db, row, hash, &id)) {
    case store_result::ok: break;
    case store_result::refused:
        return signup_page(409, visit, "That Member ID is taken. Please choose another.");
    case store_result::too_fast: return signup_page(429, visit, APPLICATIONS_HELD);
    default: return signup_page(500, visit, "Applications cannot be taken now. Please try again.");
    }
    // Sent directly as the answer to the form, with no redirect, because this is the one page here
    // that shows the application number.
    page_data data;
    data.set("full_name", row.full_name);
    data.set("contact", row.contact);
    data.set("wished_id", row.wished_id);
    data.set("id", number_text(id));
    return page_reply(200, "Application received", APPLIED, data, visit);
}

http_reply portal_plans(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin(context, request, &visit, &reply)) return reply;
    return page_reply(200, "Plans and hours", PLANS, page_data(), visit);
}

// Uses neither the context nor the request and reads no visit, so the stylesheet does not depend
// on a session or on the store.
http_reply portal_css(api_context *, const api_request &) {
    http_reply reply;
    reply.content_type = "text/css; charset=utf-8";
    reply.body = STYLESHEET;
    // With nosniff a browser refuses a stylesheet whose type is not text/css, so the content type
    // above has to stay exact.
    reply.headers.emplace_back("X-Content-Type-Options", "nosniff");
    return reply;
}

http_reply portal_not_found(api_context *context, const api_request &request) {
    return notice_page(context, request, 404, "Not found", NOT_FOUND);
}

// Differs from portal_not_found in meaning: the address exists, but serves only its own form or
// link.
http_reply portal_not_allowed(api_context *context, const api_request &request) {
    return notice_page(context, request, 405, "Not a page", NOT_ALLOWED);
}
