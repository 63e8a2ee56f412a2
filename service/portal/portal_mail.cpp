// Brevane Mail on the portal: the inbox and the sent folder by pages, a message opened (marked
// read as the dialer marks it), compose and reply sent through mail/'s rules as the API's are,
// and deletion, which gives the inbox's room back.
#include <string>
#include <vector>

#include "http/http_frame.h"
#include "mail/mail.h"
#include "portal/portal.h"
#include "portal/portal_view.h"

namespace {

// Serves web mail to signed-in members: a folder by pages, one message, the compose form, sending
// and deletion. Every handler starts with begin_mail, which turns away visitors without a session
// and posted forms without its token, so the code after it can rely on visit.session. The
// session's member ID goes into each store and send call, and a message number from the request is
// looked up only together with it. Handlers that change mail finish by redirecting to /mail with a
// notice code, which notice_text turns into words on the next page. Nothing is kept here between
// requests.
const int PAGE_SIZE = 20;

// Knows only the mail pages' codes; the function of the same name in portal.cpp has its own, and
// the unnamed namespaces keep the two apart. An unknown code gives null and no notice.
const char *notice_text(const portal_visit &visit) {
    std::string code;
    form_value(visit.query, "notice", &code);
    if (code == "sent") return "Message sent.";
    if (code == "deleted") return "Message deleted.";
    if (code == "cleared") return "Every read message is deleted.";
    return nullptr;
}

// The sign-in form in place of the mail, for a visitor who is not signed in.
http_reply signin_first(const portal_visit &visit) {
    page_data data;
    // "mail" makes portal_signin redirect to /mail. The page first asked for, such as a single
    // message, is not remembered.
    data.set("signin_form", signin_form(visit, "", "mail"));
    return page_reply(200, "Brevane Mail", page_part::mail_signin, data, visit);
}

// Reads the visit, signed in; false with the reply otherwise. Posted forms must carry the
// session's token.
bool begin_mail(api_context *context, const api_request &request, portal_visit *visit,
                http_reply *reply) {
    if (!visit_begin(context, request, visit, reply)) return false;
    bool posted = std::string(request.head->method) == "POST";
    // A posted form without a session is refused outright, since what it carried would be lost
    // behind a sign-in form; a GET gets that form instead.
    if (!visit->signed_in) {
        *reply = posted ? form_refused(*visit) : signin_first(*visit);
        return false;
    }
    // Tested after the sign-in because false compares the form's token with the session's csrf,
    // which only a signed-in visit has.
    if (posted && !visit_form_ok(*visit, false)) {
        *reply = form_refused(*visit);
        return false;
    }
    return true;
}

// Gives 0 when the name is missing. Callers use the number only when it is above 0.
int query_number(const portal_visit &visit, const char *name) {
    std::string text;
    if (!form_value(visit.query, name, &text)) return 0;
    return read_positive_id(text.c_str());
}

std::string subject_or_none(const std::string &subject) {
    return subject.empty() ? std::string("(no subject)") : subject;
}

// Serves an empty form, a prepared reply and a failed send alike; after a failed send the texts
// come back, so the member need not write them again.
http_reply compose_page(int status, const portal_visit &visit, const std::string &to,
                        const std::string &subject, const std::string &body,
                        const std::string &error) {
    page_data data;
    data.set("to", to);
    data.set("subject", subject);
    data.set("body", body);
    if (!error.empty()) data.set("error", error);
    return page_reply(status, "Write a message", page_part::compose, data, visit);
}

// The 404 of a message not in the member's mailbox; back: with a link to the inbox.
http_reply no_message(const portal_visit &visit, bool back) {
    page_data data;
    data.set("back", back);
    return page_reply(404, "No such message", page_part::no_message, data, visit);
}

}  // namespace

http_reply portal_mail(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin_mail(context, request, &visit, &reply)) return reply;
    std::string folder = "inbox";
    form_value(visit.query, "folder", &folder);
    // Only the two fixed names get past here, so the store and the page links never see a folder
    // name made up in the query.
    if (folder != "inbox" && folder != "sent") folder = "inbox";
    bool inbox = folder == "inbox";
    page_span span = query_page(visit, PAGE_SIZE);
    std::vector<mail_row> rows;
    int total = 0;
    const char *member_id = visit.session.member_id.c_str();
    if (!store_mail_page(context->db, member_id, folder.c_str(), span.offset(), span.rows, &rows,
                         &total))
        return reply_unreachable();
    // With 20 rows a page, 41 messages make 3 pages. An empty folder counts as 1 page, so the
    // number shown is never below 1.
    int pages = page_count(span, total);
    // Past the last page (an old link, or a number made up): the last page instead.
    if (span.number > pages) {
        span.number = pages;
        if (!store_mail_page(context->db, member_id, folder.c_str(), span.offset(), span.rows,
                             &rows, &total))
            return reply_unreachable();
        // Counted again because mail may have come or gone between the two reads.
        pages = page_count(span, total);
    }
    int page = span.number;
    page_data data;
    data.set("inbox", inbox);
    mailbox_figures(context->db, visit, &data);
    data.set("folder_title", inbox ? "Inbox" : "Sent messages");
    data.set("who_heading", inbox ? "From" : "To");
    data.set("page", number_text(page));
    data.set("pages", number_text(pages));
    page_data list{page_data::type::list};
    for (const mail_row &row : rows) {
        page_data item;
        item.set("id", number_text(row.id));
        // The unread mark is for the inbox only; a sent message never shows it, whatever its
        // is_read says.
        item.set("unread", inbox && !row.is_read);
        item.set("who", inbox ? row.sender : row.recipient);
        item.set("subject", subject_or_none(row.subject));
        item.set("date", date_text_utc(row.sent_at));
        list.push_back(item);
    }
    data.set("has_rows", !rows.empty());
    data.set("rows", list);
    // Page links are made here from the folder's fixed name and a number.
    std::string base = inbox ? "/mail?page=" : "/mail?folder=sent&page=";
    data.set("has_pages", pages > 1);
    data.set("has_newer", page > 1);
    // Both links are built on every page, even where they lead nowhere: on page 1 this one says
    // page=0. has_newer and has_older tell which of them count.
    data.set("newer", base + number_text(page - 1));
    data.set("has_older", page < pages);
    data.set("older", base + number_text(page + 1));
    if (const char *notice = notice_text(visit)) data.set("notice", notice);
    return page_reply(200, inbox ? "Brevane Mail" : "Sent messages", page_part::folder, data,
                      visit);
}

http_reply portal_mail_view(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin_mail(context, request, &visit, &reply)) return reply;
    int id = query_number(visit, "id");
    mail_row row;
    store_result result =
        id > 0 ? store_view_mail(context->db, visit.session.member_id.c_str(), id, &row)
               : store_result::not_found;
    // A missing or unusable number never reaches the store and gets the same 404 as a message not
    // in this mailbox.
    if (result == store_result::not_found) return no_message(visit, true);
    if (result != store_result::ok) return reply_unreachable();
    page_data data;
    data.set("id", number_text(row.id));
    data.set("sender", row.sender);
    data.set("recipient", row.recipient);
    data.set("date", date_text_utc(row.sent_at));
    data.set("body", row.body);
    // Kept in a variable because page_reply takes a C string, which must stay valid during the
    // call. The subject reaches the page only as this title.
    std::string title = subject_or_none(row.subject);
    return page_reply(200, title.c_str(), page_part::message, data, visit);
}

http_reply portal_mail_compose(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin_mail(context, request, &visit, &reply)) return reply;
    int reply_to = query_number(visit, "reply");
    if (reply_to <= 0) return compose_page(200, visit, "", "", "", "");
    mail_row row;
    // The same store call that opens a message, so preparing a reply counts as opening it. Any
    // failure, not just a missing message, gives the 404 with an empty form.
    if (store_view_mail(context->db, visit.session.member_id.c_str(), reply_to, &row) !=
        store_result::ok)
        return compose_page(404, visit, "", "", "", "There is no such message to reply to.");
    // Only an exact "Re:" at the start counts: "Re: lunch" stays as it is, "lunch" becomes "Re:
    // lunch", and "re: lunch" becomes "Re: re: lunch". A subject shorter than three characters is
    // compared as far as it goes.
    std::string subject =
        row.subject.compare(0, 3, "Re:") == 0 ? row.subject : "Re: " + row.subject;
    std::string quoted = "\r\n\r\n" + row.sender + " wrote:\r\n> ";
    for (char c : row.body) {
        // Carriage returns are dropped and each newline writes a full CR LF with the next quote
        // mark, so bodies with either line ending quote alike: "a", newline, "b" becomes "> a" and
        // "> b" on two lines.
        if (c == '\r') continue;
        quoted += c == '\n' ? std::string("\r\n> ") : std::string(1, c);
    }
    // The limit covers the whole prepared text, quote marks and opening line included, so a body
    // somewhat under 8000 bytes can be cut too.
    if (quoted.size() > 8000) quoted.resize(8000);
    return compose_page(200, visit, row.sender, subject, quoted, "");
}

http_reply portal_mail_send(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin_mail(context, request, &visit, &reply)) return reply;
    std::string to = form_text(visit, "to"), subject = form_text(visit, "subject"),
                body = form_text(visit, "body");
    send_outcome sent =
        mail_send(context->db, context->relay, visit.session.member_id, to, subject, body);
    // Missing fields arrive as empty strings and are left to mail_send to judge; its status and
    // text become those of the page.
    if (sent.status != 200) return compose_page(sent.status, visit, to, subject, body, sent.text);
    return see_other("/mail?notice=sent", visit);
}

http_reply portal_mail_delete(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin_mail(context, request, &visit, &reply)) return reply;
    // Read from the posted form, not the query, so the number comes with the token begin_mail has
    // checked.
    int id = read_positive_id(form_text(visit, "id").c_str());
    store_result result = id > 0
                              ? store_delete_mail(context->db, visit.session.member_id.c_str(), id)
                              : store_result::not_found;
    if (result == store_result::not_found) return no_message(visit, false);
    if (result != store_result::ok) return reply_unreachable();
    return see_other("/mail?notice=deleted", visit);
}

http_reply portal_mail_delete_read(api_context *context, const api_request &request) {
    portal_visit visit;
    http_reply reply;
    if (!begin_mail(context, request, &visit, &reply)) return reply;
    int deleted = 0;
    // The number deleted is not looked at, so the notice is the same whether many messages went or
    // none.
    if (store_delete_read_mail(context->db, visit.session.member_id.c_str(), &deleted) !=
        store_result::ok)
        return reply_unreachable();
    return see_other("/mail?notice=cleared", visit);
}
