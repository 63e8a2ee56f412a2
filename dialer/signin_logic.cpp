// Sign-in dialog logic: access-number table and cut, diagnostics report and status text.
#include "signin_logic.h"

#include <cstdio>

#include "bv_deploy.h"

// Supplies the sign-in dialog's fixed texts and turns data into strings for it. The dialog lists
// the rows of access_numbers whole, and cut_access_number later reduces the chosen one to its
// number, so every row must begin with the number followed by a space. A probe result becomes a
// detailed report and a one-line summary. Output goes into the caller's buffer, within the given
// capacity, and a null buffer or a capacity of 0 or less is left untouched.
const char *const access_numbers[BV_ACCESS_NUMBER_COUNT] = {
    "212-555-0199 (New York, NY - 56K V.90)",
    "1-800-555-0100 (Toll-Free Nationwide - 56K V.90)",
    "805-555-0199 (Westlake Village, CA - Brevane HQ)",
    "213-555-0156 (Los Angeles, CA - 56K V.90)",
    "312-555-0180 (Chicago, IL - 56K V.90)",
    "305-555-0177 (Miami, FL - 56K V.90)",
    "214-555-0193 (Dallas, TX - 56K V.90)",
    "206-555-0198 (Seattle, WA - 56K V.90)",
    "617-555-0194 (Boston, MA - 56K V.90)",
    "809-555-0199 (Santo Domingo, DR - " BV_SERVICE_DOMAIN " POP)",
};

// Equals the number in the first row, which the dialog preselects; keep the two in step so an
// emptied box dials the same number as an untouched one.
const char *const default_access_number = "212-555-0199";

const char *const signin_dialing_text = "Dialing Brevane 56K V.90... Negotiating carrier...";
const char *const signin_probing_text =
    "Probing HTTP :80, POP3 :110, SMTP :587, Modem/PPP :5600...";
const char *const signin_failed_caption = "Brevane Sign-In Failed";
const char *const dial_failed_caption = "Brevane Dial-Up Failed";
const char *const diagnostics_caption = "Brevane ISP Diagnostics";

void cut_access_number(const char *text, char *number, int number_cap) {
    if (number == nullptr || number_cap <= 0) return;
    int n = 0;
    if (text != nullptr) {
        // Stops one short of the capacity to leave room for the terminator. Text that starts with
        // a space copies nothing and so ends up as the default number.
        while (n < number_cap - 1 && text[n] != '\0' && text[n] != ' ') {
            number[n] = text[n];
            ++n;
        }
    }
    number[n] = '\0';
    if (n == 0) snprintf(number, static_cast<size_t>(number_cap), "%s", default_access_number);
}

static const char *pass_word(int ok) {
    return ok != 0 ? "PASS" : "FAIL";
}

// host may be null, but result may not. The precision of 127 bounds how much of each service text
// is read, even if one is unterminated.
void format_diag_report(char *report, int report_cap, const char *host,
                        const bv_diag_result *result) {
    if (report == nullptr || report_cap <= 0) return;
    snprintf(report, static_cast<size_t>(report_cap),
             "Brevane Live ISP Diagnostics (%s):\r\n\r\n"
             "  HTTP Portal :80  -> %s (%.127s)\r\n"
             "  POP3 Mail   :110 -> %s (%.127s)\r\n"
             "  SMTP Mail   :587 -> %s (%.127s)\r\n"
             "  56K Modem  :5600 -> %s (%.127s)",
             host != nullptr ? host : "", pass_word(result->http_ok), result->http_text,
             pass_word(result->pop3_ok), result->pop3_text, pass_word(result->smtp_ok),
             result->smtp_text, pass_word(result->modem_ok), result->modem_text);
    // Keeps a cut report terminated even where the runtime's snprintf does not do so itself.
    report[report_cap - 1] = '\0';
}

// One zero flag is enough for the second text, so it also stands for all four checks failing.
const char *diag_status_text(const bv_diag_result *result) {
    bool all = result->http_ok != 0 && result->pop3_ok != 0 && result->smtp_ok != 0 &&
               result->modem_ok != 0;
    return all ? "All 4 Brevane ISP services ONLINE!" : "Some checks failed (see dialog).";
}
