// A stored message as an RFC 5322 message, by GMime: the headers a mail program expects, the
// subject in RFC 2047 words when it is not ASCII, the text as UTF-8 plain text, CRLF line ends.
#include <gmime/gmime.h>

#include <mutex>
#include <vector>

#include "bv_deploy.h"
#include "mail/mail.h"

namespace {

std::once_flag gmime_ready;

// The stored text with every line end as LF, for GMime to write as CRLF.
std::string lf_lines(const std::string &text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '\r') {
            out += text[i];
        } else {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        }
    }
    if (!out.empty() && out.back() != '\n') out += '\n';
    return out;
}

// Every line end CRLF, whatever the writer made of a lone one.
std::string crlf_lines(const char *text) {
    std::string out;
    for (const char *p = text; *p; ++p) {
        if (*p == '\r') continue;
        if (*p == '\n') out += '\r';
        out += *p;
    }
    return out;
}

void add_address(GMimeMessage *message, GMimeAddressType type, const std::string &address) {
    InternetAddressList *list = g_mime_message_get_addresses(message, type);
    InternetAddress *mailbox = internet_address_mailbox_new(nullptr, address.c_str());
    internet_address_list_add(list, mailbox);
    g_object_unref(mailbox);
}

}  // namespace

void mail_gmime_start() {
    std::call_once(gmime_ready, [] { g_mime_init(); });
}

std::string mail_message_id(const mail_row &row) {
    return std::to_string(row.id) + "." + std::to_string(row.sent_at) + "@" + BV_MAIL_DOMAIN;
}

std::string mail_render(const mail_row &row) {
    return mail_render_to(row, {row.recipient}, mail_message_id(row));
}

std::string mail_render_to(const mail_row &row, const std::vector<std::string> &to,
                           const std::string &message_id) {
    mail_gmime_start();
    GMimeMessage *message = g_mime_message_new(TRUE);
    add_address(message, GMIME_ADDRESS_TYPE_FROM, row.sender);
    for (const std::string &address : to) add_address(message, GMIME_ADDRESS_TYPE_TO, address);
    if (to.empty()) {
        InternetAddress *group = internet_address_group_new("undisclosed-recipients");
        internet_address_list_add(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO),
                                  group);
        g_object_unref(group);
    }
    g_mime_message_set_subject(message, row.subject.c_str(), "utf-8");
    GDateTime *date = g_date_time_new_from_unix_utc(row.sent_at);
    if (date) {
        g_mime_message_set_date(message, date);
        g_date_time_unref(date);
    }
    g_mime_message_set_message_id(message, message_id.c_str());
    g_mime_object_set_header(GMIME_OBJECT(message), "MIME-Version", "1.0", nullptr);

    // The stored UTF-8 bytes as they are (set_text would pick a charset of its own for them).
    GMimeTextPart *part = g_mime_text_part_new_with_subtype("plain");
    std::string body = lf_lines(row.body);
    GMimeStream *bytes = g_mime_stream_mem_new_with_buffer(body.data(), body.size());
    GMimeDataWrapper *content =
        g_mime_data_wrapper_new_with_stream(bytes, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(GMIME_PART(part), content);
    g_object_unref(content);
    g_object_unref(bytes);
    g_mime_text_part_set_charset(part, "utf-8");
    // 7bit when it can be, else quoted-printable, which a reader of the raw message can follow.
    GMimeContentEncoding best =
        g_mime_part_get_best_content_encoding(GMIME_PART(part), GMIME_ENCODING_CONSTRAINT_7BIT);
    g_mime_part_set_content_encoding(
        GMIME_PART(part),
        best == GMIME_CONTENT_ENCODING_7BIT ? best : GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE);
    g_mime_message_set_mime_part(message, GMIME_OBJECT(part));
    g_object_unref(part);

    GMimeFormatOptions *format = g_mime_format_options_new();
    g_mime_format_options_set_newline_format(format, GMIME_NEWLINE_FORMAT_DOS);
    char *text = g_mime_object_to_string(GMIME_OBJECT(message), format);
    std::string out = text ? crlf_lines(text) : std::string();
    g_free(text);
    g_mime_format_options_free(format);
    g_object_unref(message);
    return out;
}
