// Fuzz target: mail bodies and list fields from the service through the inbox's text helpers.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "mail_logic.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
    static char body[BV_MAIL_BODY_CAP];
    static char view[BV_MAIL_VIEW_CAP];
    size_t n = size < sizeof body - 1 ? size : sizeof body - 1;
    memcpy(body, data, n);
    body[n] = '\0';

    int len = convert_line_ends(body, view, sizeof view);
    if (len < 0 || len > BV_MAIL_VIEW_CAP - 1 || view[len] != '\0' ||
        strlen(view) != static_cast<size_t>(len))
        abort();
    // Dropping the inserted carriage returns gives back a prefix of the body.
    size_t b = 0;
    for (int i = 0; i < len; ++i) {
        if (view[i] == '\r' && i + 1 < len && view[i + 1] == '\n' && body[b] == '\n') continue;
        if (view[i] != body[b]) abort();
        ++b;
    }
    for (int i = 0; i < len; ++i) {
        if (view[i] == '\n' && (i == 0 || view[i - 1] != '\r')) abort();
    }

    // The same bytes as unterminated record fields: the line stays inside its buffer.
    bv_mail_item item;
    memset(&item, 0, sizeof item);
    memcpy(&item, data, size < sizeof item ? size : sizeof item);
    char line[BV_MAIL_LINE_CAP];
    format_mail_line(line, sizeof line, &item);
    if (strlen(line) > BV_MAIL_LINE_CAP - 1) abort();
    return 0;
}
