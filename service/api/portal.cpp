// The portal pages the dialer opens in the browser: small, plain HTML.
#include <cstring>

#include "api/api.h"
#include "bv_deploy.h"

namespace {

struct page {
    const char *path;
    const char *title;
    const char *content;
};

const page PAGES[] = {
    {"/", "Brevane Dovetrak",
     "<p>Welcome to Brevane, your window on the Internet at 50,666 bps.</p>\n"
     "<ul><li><a href=\"/mail\">Brevane Mail</a></li><li><a href=\"/plans\">Plans and "
     "hours</a></li>"
     "<li><a href=\"/signup\">Become a member</a></li></ul>\n"},
    {"/signup", "Become a Brevane member",
     "<p>Membership is arranged by our customer service. Ask your Brevane representative for a "
     "Member ID and password, then sign in with the Dovetrak dialer.</p>\n"},
    {"/mail", "Brevane Mail",
     "<p>Your mailbox is <i>member ID</i>@" BV_MAIL_DOMAIN
     ". Read and write mail with the Mail button on the Dovetrak bar; the bar chimes when new mail "
     "arrives.</p>\n"},
    {"/plans", "Plans and hours",
     "<table border=\"1\" cellpadding=\"4\"><tr><th>Plan</th><th>Hours</th></tr>"
     "<tr><td>Dovetrak Classic</td><td>10 hours</td></tr></table>\n"
     "<p>Your remaining time is counted while you are connected.</p>\n"},
};

}  // namespace

http_reply handle_portal(api_context *, const api_request &request) {
    http_reply reply;
    const page *found = nullptr;
    for (const page &p : PAGES)
        if (std::strcmp(p.path, request.head->path) == 0) found = &p;
    reply.status = found ? 200 : 404;
    reply.content_type = "text/html; charset=us-ascii";
    reply.body = "<!DOCTYPE html>\n<html><head><title>";
    reply.body += found ? found->title : "Not found";
    reply.body += "</title></head>\n<body>\n<h1>";
    reply.body += found ? found->title : "Not found";
    reply.body += "</h1>\n";
    reply.body += found ? found->content : "<p>There is no such page on the Brevane portal.</p>\n";
    reply.body += "<hr><p><a href=\"/\">Brevane home</a> &middot; " BV_SERVICE_DOMAIN
                  "</p>\n</body></html>\n";
    return reply;
}
