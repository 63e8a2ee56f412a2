// Mail dialog logic without window handles: list lines, line-end conversion, fixed texts.
#ifndef BVDIAL_MAIL_LOGIC_H
#define BVDIAL_MAIL_LOGIC_H

#include "bvproto.h"

#define BV_MAIL_LINE_CAP 256
#define BV_MAIL_BODY_CAP 8192
#define BV_MAIL_VIEW_CAP 12288
#define BV_COMPOSE_TO_CAP 128
#define BV_COMPOSE_SUBJECT_CAP 192
#define BV_COMPOSE_TEXT_CAP 1536
#define BV_COMPOSE_ERROR_CAP 256

extern const char *const inbox_placeholder_line;
extern const char *const inbox_view_prompt;
extern const char *const mail_caption;
extern const char *const compose_default_recipient;
extern const char *const compose_default_subject;
extern const char *const compose_recipient_warning;
extern const char *const compose_sent_text;
extern const char *const compose_failed_text;

// Formats one inbox line "NEW #id | sender | subject" into line (capacity line_cap).
void format_mail_line(char *line, int line_cap, const bv_mail_item *item);

// Whether a list selection names a listed message (and so fetches its body).
bool mail_selection_valid(int index, int mail_count);

// Copies body into view (capacity view_cap), giving every bare line feed a carriage return
// before it. Stops once view_cap - 2 characters are written; view is always terminated.
// Returns the view's length.
int convert_line_ends(const char *body, char *view, int view_cap);

// Whether a list call's result shows that the service answered: a listed message or an unread
// count. Both 0 is what every failure gives, and an empty inbox too.
bool list_answered(int count, int unread);

// The text a failed send shows: the library's text, or the fixed one when that is empty.
const char *send_failure_text(const char *error);

#endif
