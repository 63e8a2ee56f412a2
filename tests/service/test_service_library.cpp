// End to end: the client library's own calls against the real service, the whole member flow.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bv_deploy.h"
#include "bvproto.h"
#include "net/server.h"
#include "svc_harness.h"

namespace {

// Runs the client library's calls in-process against a live service on a loopback address of its
// own. The fixture brings up the network layer and then the service with one extra member, and
// takes them down in reverse. One test checks the port greetings; the other is a single long story
// in which later steps depend on what earlier ones left behind: the session filled by sign-in, the
// mail already read, the line opened by dialling. Inserting or reordering a call there shifts the
// counts expected further down.
const char *const HOST = "127.0.0.64";
const char *const FRIEND = "friend02";

class ServiceLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(bv_net_init(), 1);
        // The password given here is the one the friend signs in with later; the demo account is
        // not listed, yet the tests sign in to it.
        svc = start_service_at(HOST, {std::string(FRIEND) + ":pal-pass-2"});
        ASSERT_NE(svc, nullptr);
    }
    void TearDown() override {
        service_stop(svc);
        bv_net_shutdown();
    }
    // Starts as null because googletest runs TearDown even when an ASSERT ends SetUp early, so the
    // pointer must never be indeterminate.
    service *svc = nullptr;
};

TEST_F(ServiceLibrary, ProbePassesOnAllFourPorts) {
    bv_diag_result diag;
    EXPECT_EQ(bv_probe_diagnostics(HOST, &diag), 1);
    EXPECT_STREQ(diag.http_text, "HTTP 200 OK (pops=5)");
    EXPECT_STREQ(diag.pop3_text, "+OK Brevane POP3 Ready");
    EXPECT_STREQ(diag.smtp_text, "220 Brevane ESMTP Ready");
    EXPECT_STREQ(diag.modem_text, "BVOK 56K V.90 Hayes+PPP NAS Ready");
}

TEST_F(ServiceLibrary, DemoMemberFlowThroughTheLibrary) {
    char err[256];
    bv_session demo;
    EXPECT_EQ(bv_login(HOST, BV_DEMO_MEMBER_ID, "not-the-password", &demo, err, sizeof err), 0);
    EXPECT_STREQ(err, "Invalid Member ID or password.");

    ASSERT_EQ(bv_login(HOST, BV_DEMO_MEMBER_ID, BV_DEMO_PASSWORD, &demo, err, sizeof err), 1)
        << err;
    EXPECT_EQ(demo.signed_in, 1);
    EXPECT_EQ(std::strlen(demo.token), 64u);
    EXPECT_STREQ(demo.member_id, BV_DEMO_MEMBER_ID);
    EXPECT_STREQ(demo.display_name, BV_DEMO_MEMBER_ID);
    EXPECT_STREQ(demo.email, BV_DEMO_MAILBOX);
    EXPECT_STREQ(demo.plan, "Dovetrak Classic");
    EXPECT_EQ(demo.inbox_unread, 2);
    EXPECT_EQ(demo.inbox, 2);
    EXPECT_EQ(demo.remaining_seconds, 36000);

    // The quotes in the modem name have to be escaped in the request, or the dial would not get
    // through as a valid body.
    ASSERT_EQ(bv_dial_connect(HOST, "555-0142", "Hayes \"Accura\" 56K", &demo, err, sizeof err), 1)
        << err;
    EXPECT_EQ(demo.connected, 1);
    EXPECT_EQ(demo.baud_rate, 50666);
    EXPECT_STREQ(demo.assigned_ip, "10.50.0.2");
    EXPECT_EQ(demo.session_id[0], 'S');

    // Two equal beats show that the service adds the figures up: 2 x 8192 = 16384 received and 2 x
    // 1024 = 2048 sent. The totals are read straight from the service's store, since the library
    // call returns just a status.
    EXPECT_EQ(bv_dial_heartbeat(HOST, &demo, 8192, 1024), 1);
    EXPECT_EQ(bv_dial_heartbeat(HOST, &demo, 8192, 1024), 1);
    session_totals totals;
    ASSERT_TRUE(store_session_totals(svc->db, demo.session_id, &totals));
    EXPECT_EQ(totals.rx_bytes, 16384);
    EXPECT_EQ(totals.tx_bytes, 2048);
    EXPECT_EQ(totals.ad_impressions, 2);

    bv_mail_item items[4];
    // Starts at -1, a count no mailbox can have, so a call that leaves it unwritten fails the next
    // check.
    int unread = -1;
    ASSERT_EQ(bv_fetch_mail_list(HOST, &demo, items, 4, &unread), 2);
    EXPECT_EQ(unread, 2);
    EXPECT_EQ(items[0].is_read, 0);
    EXPECT_STREQ(items[0].sender, "welcome@" BV_MAIL_DOMAIN);
    EXPECT_STREQ(items[0].subject, "Your access numbers");
    EXPECT_STREQ(items[1].subject, "Welcome to Brevane Dovetrak 4.0");
    // The list runs newest first, so the lower index carries the higher id.
    EXPECT_GT(items[0].id, items[1].id);

    char body[8192];
    // Fetching a body marks the message read, which is why the next list shows one unread instead
    // of two.
    ASSERT_EQ(bv_fetch_mail_body(HOST, &demo, items[0].id, body, sizeof body), 1);
    // 53 is the length of this first line with its CRLF, so the rest of the body may change
    // freely.
    EXPECT_EQ(std::strncmp(body, "Dial any of our local access numbers at 50,666 bps.\r\n", 53), 0)
        << body;
    ASSERT_EQ(bv_fetch_mail_list(HOST, &demo, items, 4, &unread), 2);
    EXPECT_EQ(unread, 1);
    EXPECT_EQ(items[0].is_read, 1);

    // The demo account mails only itself, and says so; a member writes to it instead.
    EXPECT_EQ(bv_send_mail(HOST, &demo, "friend02@" BV_MAIL_DOMAIN, "s", "b", err, sizeof err), 0);
    EXPECT_STREQ(err, "The demo account can only send mail to itself.");
    bv_session pal;
    ASSERT_EQ(bv_login(HOST, FRIEND, "pal-pass-2", &pal, err, sizeof err), 1) << err;
    EXPECT_EQ(pal.inbox_unread, 0);
    EXPECT_EQ(bv_send_mail(HOST, &pal, "nobody@" BV_MAIL_DOMAIN, "s", "b", err, sizeof err), 0);
    EXPECT_STREQ(err, "No Brevane member has the address nobody@" BV_MAIL_DOMAIN ".");
    ASSERT_EQ(bv_send_mail(HOST, &pal, BV_DEMO_MAILBOX, "Tea at four?", "Bring \"scones\".\r\nBye",
                           err, sizeof err),
              1)
        << err;
    // A brace in a subject reaches the list escaped, so the next message still reads whole, and
    // the library reads the escapes back as the braces they stand for.
    ASSERT_EQ(bv_send_mail(HOST, &pal, BV_DEMO_MAILBOX, "Set {a} b", "x", err, sizeof err), 1)
        << err;

    // Two old messages and two new ones fill the four slots exactly; the one still unread plus the
    // two new ones make three.
    ASSERT_EQ(bv_fetch_mail_list(HOST, &demo, items, 4, &unread), 4);
    EXPECT_EQ(unread, 3);
    EXPECT_STREQ(items[0].subject, "Set {a} b") << "the escaped braces read back as braces";
    EXPECT_STREQ(items[1].subject, "Tea at four?");
    EXPECT_STREQ(items[1].sender, "friend02@" BV_MAIL_DOMAIN);
    EXPECT_EQ(items[1].is_read, 0);
    ASSERT_EQ(bv_fetch_mail_body(HOST, &demo, items[1].id, body, sizeof body), 1);
    EXPECT_STREQ(body, "Bring \"scones\".\r\nBye");
    // The friend wrote this message, but the id names the copy in the demo mailbox, and having
    // sent it gives no right to read it.
    EXPECT_EQ(bv_fetch_mail_body(HOST, &pal, items[1].id, body, sizeof body), 0)
        << "not the member's message";

    // Zeroed on purpose: its empty token is what the service has to turn down.
    bv_session nobody = {};
    EXPECT_EQ(bv_send_mail(HOST, &nobody, BV_DEMO_MAILBOX, "s", "b", err, sizeof err), 0);
    EXPECT_STREQ(err, "Sign-in required.");
    EXPECT_EQ(bv_dial_connect(HOST, "555-0142", "m", &nobody, err, sizeof err), 0);
    EXPECT_STREQ(err, "Sign-in required.");

    EXPECT_EQ(bv_dial_hangup(HOST, &demo), 1);
    EXPECT_EQ(demo.connected, 0);
    ASSERT_TRUE(store_session_totals(svc->db, demo.session_id, &totals));
    EXPECT_FALSE(totals.active);
    // The session id must outlive the first hang-up, as both the totals lookup and this repeat use
    // it.
    EXPECT_EQ(bv_dial_hangup(HOST, &demo), 1) << "a second hang-up is answered too";
}

}  // namespace
