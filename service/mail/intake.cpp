// A message a mail program submits, read by GMime: the subject decoded from its RFC 2047 words,
// the plain text kept, attachments noted and dropped, HTML-only mail refused, and who it is from.
#include <gmime/gmime.h>

#include <cstring>

#include "mail/mail.h"

namespace {

// Turns the raw bytes of a message into a mail_intake, or into a 554 with a text saying why.
// mail_take_in parses the bytes, copies out the subject and addresses, then has GMime call visit
// for each part; visit gathers its findings in one walk, from which the final text or the refusal
// is made. What GMime hands out by pointer belongs to the parsed message, so it is copied before
// that is released.
struct walk {
    bool have_text = false;
    bool saw_html = false;
    std::string text;
    std::string dropped;  // the notes of the parts not kept
};

// CRLF and a lone CR each become one LF: a, CR, LF, b, CR, c gives three lines. Looking at p[1]
// stays in bounds, since after the last character it is the terminator.
std::string lf_only(const char *text) {
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p == '\r') {
            out += '\n';
            if (p[1] == '\n') ++p;
        } else {
            out += *p;
        }
    }
    return out;
}

// Only a GMimePart has a file name to ask for, so an attached message is noted without one, as is
// a part that gives none.
void note_dropped(walk *w, GMimeObject *part) {
    const char *name = GMIME_IS_PART(part) ? g_mime_part_get_filename(GMIME_PART(part)) : nullptr;
    w->dropped += std::string("[An attachment") + (name ? std::string(" (") + name + ")" : "") +
                  " was not kept: Brevane Mail keeps the text only.]\n";
}

void visit(GMimeObject *, GMimeObject *part, gpointer data) {
    walk *w = static_cast<walk *>(data);
    if (GMIME_IS_MULTIPART(part)) return;  // its parts come on their own
    if (GMIME_IS_MESSAGE_PART(part)) {
        note_dropped(w, part);
        return;
    }
    if (!GMIME_IS_PART(part)) return;
    GMimeContentType *type = g_mime_object_get_content_type(part);
    bool attachment = g_mime_part_is_attachment(GMIME_PART(part));
    // A text file sent as an attachment fails this test and is noted below instead of becoming the
    // body.
    if (!attachment && GMIME_IS_TEXT_PART(part) &&
        g_mime_content_type_is_type(type, "text", "plain")) {
        // The first plain part is the body; later ones are passed over without a note. have_text
        // is set even if the part is empty, so an empty text beside HTML is not refused.
        if (!w->have_text) {
            char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(part));
            w->text = text ? lf_only(text) : "";
            g_free(text);
            w->have_text = true;
        }
        return;
    }
    if (!attachment && g_mime_content_type_is_type(type, "text", "html")) {
        w->saw_html = true;  // the other side of a multipart/alternative, or the only one
        return;
    }
    note_dropped(w, part);
}

// The mailboxes of a header's list, a group's members among them.
void add_shown(InternetAddressList *list, std::vector<std::string> *out) {
    if (!list) return;
    int n = internet_address_list_length(list);
    // The limit is on out, which groups, To and Cc share, so To addresses take the places first.
    for (int i = 0; i < n && out->size() < MAIL_SHOWN_MAX; ++i) {
        InternetAddress *a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(a)) {
            add_shown(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)), out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(a)) {
            const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a));
            // An address over the limit is left out, not cut, since a cut one would name another
            // mailbox.
            if (addr && *addr && std::strlen(addr) <= MAIL_TO_MAX) out->push_back(addr);
        }
    }
}

}  // namespace

mail_intake mail_take_in(const std::string &message) {
    mail_gmime_start();
    mail_intake out;
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(message.data(), message.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *parsed = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    if (!parsed) {
        out.status = 554;
        out.text_refused = "The message could not be read as a mail message.";
        return out;
    }
    const char *subject = g_mime_message_get_subject(parsed);
    out.subject = subject ? subject : "";
    // The bare address (no display name): what the mailbox shows as the sender.
    InternetAddressList *from = g_mime_message_get_from(parsed);
    // Only the first From entry counts; if it is a group, out.from is not set here.
    InternetAddress *first = from && internet_address_list_length(from) > 0
                                 ? internet_address_list_get_address(from, 0)
                                 : nullptr;
    if (first && INTERNET_ADDRESS_IS_MAILBOX(first)) {
        const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(first));
        out.from = addr ? addr : "";
    }
    add_shown(g_mime_message_get_addresses(parsed, GMIME_ADDRESS_TYPE_TO), &out.shown_to);
    add_shown(g_mime_message_get_addresses(parsed, GMIME_ADDRESS_TYPE_CC), &out.shown_to);
    walk w;
    g_mime_message_foreach(parsed, visit, &w);
    g_object_unref(parsed);
    // Mail with neither text nor HTML, such as a lone PDF, passes, and its text is then just the
    // note.
    if (!w.have_text && w.saw_html) {
        out.status = 554;
        out.text_refused = "Brevane Mail keeps plain text: send the message with a text part.";
        return out;
    }
    out.text = w.text;
    if (!w.dropped.empty()) {
        // Starts the notes on a line of their own when the text does not end in a line break.
        if (!out.text.empty() && out.text.back() != '\n') out.text += '\n';
        out.text += w.dropped;
    }
    return out;
}
