// Sign-in dialog logic: access-number table and cut, diagnostics report and status line.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bv_deploy.h"
#include "signin_logic.h"

// Pins the sign-in dialog's texts: the access-number rows, the number cut out of a chosen row, the
// diagnostics report and its status line. Rows of the real table are fed to the cutting function,
// so the row format and the cutting rule are held together: the number must stand before the first
// space. The report tests fill their results by hand, so no service is contacted.
TEST(AccessNumbers, RowsInBoxOrder) {
    const char *expected[BV_ACCESS_NUMBER_COUNT - 1] = {
        "212-555-0199 (New York, NY - 56K V.90)",
        "1-800-555-0100 (Toll-Free Nationwide - 56K V.90)",
        "805-555-0199 (Westlake Village, CA - Brevane HQ)",
        "213-555-0156 (Los Angeles, CA - 56K V.90)",
        "312-555-0180 (Chicago, IL - 56K V.90)",
        "305-555-0177 (Miami, FL - 56K V.90)",
        "214-555-0193 (Dallas, TX - 56K V.90)",
        "206-555-0198 (Seattle, WA - 56K V.90)",
        "617-555-0194 (Boston, MA - 56K V.90)",
    };
    for (int i = 0; i < BV_ACCESS_NUMBER_COUNT - 1; ++i)
        EXPECT_STREQ(expected[i], access_numbers[i]) << i;
    // Row 10 names the service's domain, whatever the deployment sets it to.
    std::string last =
        std::string("809-555-0199 (Santo Domingo, DR - ") + BV_SERVICE_DOMAIN + " POP)";
    EXPECT_EQ(last, access_numbers[9]);
}

// Text that yields no number, whether null, empty or starting with a blank, falls back to the
// number of row 0. Forty digits are cut to 31 so that the terminator fits in 32 bytes.
TEST(AccessNumbers, CutAtFirstSpace) {
    std::string long_text(40, '7');
    struct row {
        const char *text;
        std::string number;
    } rows[] = {
        {access_numbers[0], "212-555-0199"},
        {access_numbers[1], "1-800-555-0100"},
        {access_numbers[9], "809-555-0199"},
        {"555-1234", "555-1234"},
        {long_text.c_str(), std::string(31, '7')},
        {" 555-1234 (leading blank)", "212-555-0199"},
        {"", "212-555-0199"},
        {nullptr, "212-555-0199"},
        {"a b c", "a"},
    };
    for (const row &r : rows) {
        char number[32];
        memset(number, 'x', sizeof number);
        cut_access_number(r.text, number, sizeof number);
        EXPECT_EQ(r.number, number) << (r.text ? r.text : "(null)");
    }
}

// Five bytes hold four characters and the terminator, and the fallback number is cut by the same
// bound.
TEST(AccessNumbers, CutHonoursSmallCapacity) {
    char number[5] = {'x', 'x', 'x', 'x', 'x'};
    cut_access_number("809-555-0199 (x)", number, sizeof number);
    EXPECT_STREQ("809-", number);
    cut_access_number("", number, sizeof number);
    EXPECT_STREQ("212-", number);
}

// Each flag sets both the ok field and a matching text, so one argument switches a whole report
// line between pass and fail.
static bv_diag_result diag(int http, int pop3, int smtp, int modem) {
    bv_diag_result r = {};
    r.http_ok = http;
    r.pop3_ok = pop3;
    r.smtp_ok = smtp;
    r.modem_ok = modem;
    snprintf(r.http_text, sizeof r.http_text, "%s",
             http ? "HTTP 200 OK (pops=10)" : "HTTP FAIL (status=0)");
    snprintf(r.pop3_text, sizeof r.pop3_text, "%s",
             pop3 ? "+OK Brevane POP3 Ready" : "POP3 :110 connect failed");
    snprintf(r.smtp_text, sizeof r.smtp_text, "%s",
             smtp ? "220 Brevane ESMTP Ready" : "SMTP :587 connect failed");
    snprintf(r.modem_text, sizeof r.modem_text, "%s",
             modem ? "BVOK 56K V.90 Hayes+PPP NAS Ready" : "Modem :5600 connect failed");
    return r;
}

// PASS or FAIL comes from the flag and the bracketed part from the text. The last line has no line
// end after it.
TEST(DiagnosticsReport, ExactLayout) {
    bv_diag_result r = diag(1, 0, 1, 0);
    char report[BV_DIAG_REPORT_CAP];
    format_diag_report(report, sizeof report, "127.0.0.41", &r);
    EXPECT_STREQ(
        "Brevane Live ISP Diagnostics (127.0.0.41):\r\n\r\n"
        "  HTTP Portal :80  -> PASS (HTTP 200 OK (pops=10))\r\n"
        "  POP3 Mail   :110 -> FAIL (POP3 :110 connect failed)\r\n"
        "  SMTP Mail   :587 -> PASS (220 Brevane ESMTP Ready)\r\n"
        "  56K Modem  :5600 -> FAIL (Modem :5600 connect failed)",
        report);
}

TEST(DiagnosticsReport, LongReportIsCutAt511) {
    bv_diag_result r = {};
    std::string text(127, 'q');
    for (char *field : {r.http_text, r.pop3_text, r.smtp_text, r.modem_text})
        memcpy(field, text.c_str(), 128);
    std::string host(127, 'h');
    char report[BV_DIAG_REPORT_CAP];
    memset(report, 'x', sizeof report);
    format_diag_report(report, sizeof report, host.c_str(), &r);
    // The four texts and the host alone come to 5 * 127 = 635 characters, so the report must be
    // cut.
    EXPECT_EQ(511u, strlen(report));
    std::string head =
        "Brevane Live ISP Diagnostics (" + host + "):\r\n\r\n  HTTP Portal :80  -> FAIL (" + text;
    EXPECT_EQ(head, std::string(report, head.size()));
}

TEST(DiagnosticsReport, StatusLine) {
    bv_diag_result all = diag(1, 1, 1, 1);
    EXPECT_STREQ("All 4 Brevane ISP services ONLINE!", diag_status_text(&all));
    // Each check fails alone once, so a check left out of the condition would show up here.
    const int fails[][4] = {{0, 1, 1, 1}, {1, 0, 1, 1}, {1, 1, 0, 1}, {1, 1, 1, 0}, {0, 0, 0, 0}};
    for (const auto &f : fails) {
        bv_diag_result r = diag(f[0], f[1], f[2], f[3]);
        EXPECT_STREQ("Some checks failed (see dialog).", diag_status_text(&r));
    }
}
