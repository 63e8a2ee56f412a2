// Mail dialog logic: inbox lines, CR LF conversion for the message pane, compose texts.
#include "mail_logic.h"

#include <cstdio>

#include "bv_deploy.h"

const char *const inbox_placeholder_line = "(Inbox is empty or unreachable)";
const char *const inbox_view_prompt = "Select a message above to read it.";
const char *const mail_caption = "Brevane Mail";
const char *const compose_default_recipient = BV_DEMO_MAILBOX;
const char *const compose_default_subject = "Hello from Brevane Dovetrak Win32!";
const char *const compose_recipient_warning =
    "Please enter a recipient @" BV_MAIL_DOMAIN " address.";
const char *const compose_sent_text = "Message sent via Brevane Message Center!";
const char *const compose_failed_text = "Failed to send message.";

void format_mail_line(char *line, int line_cap, const bv_mail_item *item) {
    if (line == nullptr || line_cap <= 0) return;
    // The field widths keep a reply's text inside its record even if it arrived unterminated.
    snprintf(line, static_cast<size_t>(line_cap), "%s #%d | %.95s | %.127s",
             item->is_read == 0 ? "NEW" : "   ", item->id, item->sender, item->subject);
    line[line_cap - 1] = '\0';
}

bool mail_selection_valid(int index, int mail_count) {
    return index >= 0 && index < mail_count;
}

int convert_line_ends(const char *body, char *view, int view_cap) {
    if (view == nullptr || view_cap <= 0) return 0;
    int limit = view_cap - 2;  // room for an inserted CR, its LF and the terminator
    int n = 0;
    if (body != nullptr) {
        for (int i = 0; body[i] != '\0' && n < limit; ++i) {
            if (body[i] == '\n' && (i == 0 || body[i - 1] != '\r')) view[n++] = '\r';
            view[n++] = body[i];
        }
    }
    view[n] = '\0';
    return n;
}

const char *send_failure_text(const char *error) {
    return error != nullptr && error[0] != '\0' ? error : compose_failed_text;
}

bool list_answered(int count, int unread) {
    return count > 0 || unread > 0;
}
