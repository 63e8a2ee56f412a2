// Sign-in dialog logic without window handles: access numbers, diagnostics report, fixed texts.
#ifndef BVDIAL_SIGNIN_LOGIC_H
#define BVDIAL_SIGNIN_LOGIC_H

#include "bvproto.h"

#define BV_ACCESS_NUMBER_COUNT 10
#define BV_ACCESS_TEXT_CAP 128
#define BV_SIGNIN_ERROR_CAP 256
#define BV_DIAG_REPORT_CAP 512

// The rows of the access-number box, in the order the box lists them.
extern const char *const access_numbers[BV_ACCESS_NUMBER_COUNT];

// The number dialled when the box's text gives none.
extern const char *const default_access_number;

extern const char *const signin_dialing_text;
extern const char *const signin_probing_text;
extern const char *const signin_failed_caption;
extern const char *const dial_failed_caption;
extern const char *const diagnostics_caption;

// Cuts an access-number text at its first space into number (capacity number_cap); an empty cut
// gives the default number.
void cut_access_number(const char *text, char *number, int number_cap);

// Formats the diagnostics report for host into report (capacity report_cap), always terminated.
void format_diag_report(char *report, int report_cap, const char *host,
                        const bv_diag_result *result);

// The status line after a probe: all four checks passed or not.
const char *diag_status_text(const bv_diag_result *result);

#endif
