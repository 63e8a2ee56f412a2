// Session call tests: sign-in, dial, heartbeat and hang-up against the scripted fake service.
#include <cstring>
#include <string>

#include "lib_service.h"
#include "record_text.h"

namespace {

// Drives sign-in, dial, heartbeat and hang-up one at a time: a test scripts a reply, makes the
// call, then compares the request bytes, the result, the error text and the bv_session record.
// That record links the calls. A login fills in the token and the member's details, a dial sends
// the token and stores the session ID and address, and heartbeat and hang-up send both token and
// ID. Tests of the later calls build the record by hand, so they need no login first.
struct session_calls : service_test {
    session_calls() : service_test("127.0.0.10") {}
};

std::string repeat(const std::string &piece, int times) {
    std::string s;
    for (int i = 0; i < times; ++i) s += piece;
    return s;
}

// The member ID is in upper case here while the test signs in with lower case, so the record is
// seen to take the service's form and not the typed one.
const char *const full_login_reply =
    "{\"ok\":true,\"token\":\"tok-77\",\"member_id\":\"MTWZF14\",\"display_name\":\"Dana Q\","
    "\"email\":\"mtwzf14@brevane.example\",\"plan\":\"Unlimited 4.0\",\"inbox_unread\":3,"
    "\"inbox\":12,\"remaining_seconds\":7200}";

TEST_F(session_calls, login_success_sends_exact_request_and_fills_the_record) {
    script(fake_http(200, full_login_reply));
    bv_session s;
    // With this fill, session_id, assigned_ip, connected and baud_rate come out empty or 0 below
    // only if the login clears them itself, as the reply has none of them.
    memset(&s, 0x5A, sizeof s);
    char err[64] = "stale";
    // The password holds a quote and a backslash, and each must gain a backslash in the JSON body.
    // The old text in err must be replaced by an empty one on success.
    ASSERT_EQ(bv_login(host, "mtwzf14", "tam\"b\\lor", &s, err, sizeof err), 1);
    EXPECT_EQ(request(),
              exact_request("POST", "/api/login", host, nullptr,
                            "{\"member_id\":\"mtwzf14\",\"password\":\"tam\\\"b\\\\lor\","
                            "\"client\":\"vc6-win32\"}"));
    EXPECT_STREQ(err, "");
    EXPECT_EQ(s.signed_in, 1);
    EXPECT_EQ(s.connected, 0);
    EXPECT_STREQ(s.token, "tok-77");
    EXPECT_STREQ(s.member_id, "MTWZF14");
    EXPECT_STREQ(s.display_name, "Dana Q");
    EXPECT_STREQ(s.email, "mtwzf14@brevane.example");
    EXPECT_STREQ(s.plan, "Unlimited 4.0");
    EXPECT_STREQ(s.session_id, "");
    EXPECT_STREQ(s.assigned_ip, "");
    EXPECT_EQ(s.inbox_unread, 3);
    EXPECT_EQ(s.inbox, 12);
    EXPECT_EQ(s.remaining_seconds, 7200);
    EXPECT_EQ(s.baud_rate, 0);
}

TEST_F(session_calls, login_outcomes_table) {
    // Success needs status 200 and ok true together, so 201 with ok true is refused. A refusal
    // shows the reply's error if that is a string, even an empty one, and the fixed password text
    // otherwise. A reply that is not HTTP counts as an unreachable server. A successful reply
    // without remaining_seconds gives 36000, a failed login 0.
    const struct {
        const char *name;
        std::string reply;
        int result;
        const char *err;
        int remaining_seconds;
    } cases[] = {
        {"ok with defaults", fake_http(200, "{\"ok\":true,\"token\":\"t\"}"), 1, "", 36000},
        {"ok false with error", fake_http(200, "{\"ok\":false,\"error\":\"Account on hold.\"}"), 0,
         "Account on hold.", 0},
        {"status 500 without body", fake_http(500, "", "Internal Server Error"), 0,
         "Invalid Member ID or password.", 0},
        {"empty error delivered empty", fake_http(401, "{\"ok\":false,\"error\":\"\"}"), 0, "", 0},
        {"error that is not a string", fake_http(401, "{\"ok\":false,\"error\":null}"), 0,
         "Invalid Member ID or password.", 0},
        {"ok true but status 201", fake_http(201, "{\"ok\":true,\"error\":\"created\"}"), 0,
         "created", 0},
        {"not an HTTP reply", "SSH-2.0-x\r\n\r\n{\"ok\":true}", 0,
         "Could not reach Brevane server over HTTP :80.", 0},
    };
    for (const auto &c : cases) {
        script(c.reply);
        bv_session s;
        memset(&s, 0x5A, sizeof s);
        char err[64] = "stale";
        EXPECT_EQ(bv_login(host, "m", "p", &s, err, sizeof err), c.result) << c.name;
        EXPECT_STREQ(err, c.err) << c.name;
        // signed_in must agree with the result, so the expected result is used for both.
        EXPECT_EQ(s.signed_in, c.result) << c.name;
        EXPECT_EQ(s.remaining_seconds, c.remaining_seconds) << c.name;
        EXPECT_EQ(s.inbox_unread, 0) << c.name;
        EXPECT_EQ(s.inbox, 0) << c.name;
    }
}

TEST_F(session_calls, login_sends_whole_fields_in_their_widest_form) {
    // A sign-in field holds 63 characters; each may take two escaped bytes, or UTF-8 bytes.
    script(fake_http(401, "{}"));
    bv_session s;
    // Each of the 63 quotes is escaped, so the member ID takes 126 bytes in the body.
    std::string id = repeat("\"", 63);
    // 31 + 32 makes 63 characters. In the body each ö is two UTF-8 bytes and each backslash is
    // doubled, so the password takes 62 + 64 = 126 bytes.
    std::string pass = repeat(record_text("ö"), 31) + repeat("\\", 32);
    EXPECT_EQ(bv_login(host, id.c_str(), pass.c_str(), &s, nullptr, 0), 0);
    std::string body = "{\"member_id\":\"" + repeat("\\\"", 63) + "\",\"password\":\"" +
                       repeat("ö", 31) + repeat("\\\\", 32) + "\",\"client\":\"vc6-win32\"}";
    EXPECT_EQ(request(), exact_request("POST", "/api/login", host, nullptr, body));
}

TEST_F(session_calls, accented_password_and_names_survive_both_ways) {
    script(fake_http(
        200, "{\"ok\":true,\"token\":\"t\",\"display_name\":\"Ren\\u00e9e M\xC3\xBCller\"}"));
    bv_session s;
    // The arguments are in the records' encoding, and the request body must be UTF-8 again,
    // whatever the platform.
    ASSERT_EQ(bv_login(host, record_text("zoë").c_str(), record_text("Passwört café").c_str(), &s,
                       nullptr, 0),
              1);
    EXPECT_EQ(request(), exact_request("POST", "/api/login", host, nullptr,
                                       "{\"member_id\":\"zoë\",\"password\":\"Passwört café\","
                                       "\"client\":\"vc6-win32\"}"));
    EXPECT_EQ(std::string(s.display_name), record_text("Renée Müller"));
}

TEST_F(session_calls, member_id_equal_to_a_field_name_hides_no_field) {
    // Here the values equal the names of later fields. A search for the bare text "email" would
    // stop at the member_id value, so the lookup has to tell names from values.
    script(
        fake_http(200,
                  "{\"ok\":true,\"token\":\"t\",\"member_id\":\"email\",\"display_name\":\"plan\","
                  "\"email\":\"e@brevane.example\",\"plan\":\"Gold\"}"));
    bv_session s;
    ASSERT_EQ(bv_login(host, "email", "p", &s, nullptr, 0), 1);
    EXPECT_STREQ(s.member_id, "email");
    EXPECT_STREQ(s.email, "e@brevane.example");
    EXPECT_STREQ(s.plan, "Gold");
}

TEST_F(session_calls, failed_login_wipes_a_connected_record) {
    script(fake_http(403, "{\"ok\":false}"));
    bv_session s;
    memset(&s, 0, sizeof s);
    s.signed_in = 1;
    s.connected = 1;
    strcpy(s.token, "old-token");
    strcpy(s.session_id, "S-9");
    strcpy(s.assigned_ip, "10.1.2.3");
    s.baud_rate = 50666;
    EXPECT_EQ(bv_login(host, "m", "p", &s, nullptr, 0), 0);
    bv_session empty;
    memset(&empty, 0, sizeof empty);
    // The comparison covers the whole struct, including bytes behind the end of each text, so the
    // failed login must zero the record and not just shorten its strings.
    EXPECT_EQ(memcmp(&s, &empty, sizeof s), 0);
}

TEST_F(session_calls, failure_text_without_a_buffer_or_cut_to_its_capacity) {
    script(fake_http(500, "", "Internal Server Error"));
    bv_session s;
    char err[16] = "untouched";
    // A null buffer is accepted even with a capacity of 64, and a capacity of 0 leaves the buffer
    // as it was.
    EXPECT_EQ(bv_login(host, "m", "p", &s, nullptr, 64), 0);
    EXPECT_EQ(bv_login(host, "m", "p", &s, err, 0), 0);
    EXPECT_STREQ(err, "untouched");
    // The capacity includes the terminator: 8 leaves room for the seven letters of "Invalid".
    EXPECT_EQ(bv_login(host, "m", "p", &s, err, 8), 0);
    EXPECT_STREQ(err, "Invalid");
    // The one scripted reply served all three logins, so a missing error buffer does not keep the
    // request from being sent.
    EXPECT_EQ(connections(), 3);
    // The dial call alike, refused and unreachable.
    strcpy(err, "untouched");
    script(fake_http(200, "{\"ok\":false,\"error\":\"Busy.\"}"));
    // The failed logins above have zeroed s, so the dial reads an empty token and not
    // uninitialised memory.
    EXPECT_EQ(bv_dial_connect(host, "1", "m", &s, nullptr, 64), 0);
    EXPECT_EQ(bv_dial_connect(host, "1", "m", &s, err, 0), 0);
    EXPECT_EQ(bv_dial_connect(BV_NOBODY_HOST, "1", "m", &s, err, 0), 0);
    EXPECT_STREQ(err, "untouched");
    // A capacity of 4 keeps three letters and the terminator, which cuts "Busy." to "Bus".
    EXPECT_EQ(bv_dial_connect(host, "1", "m", &s, err, 4), 0);
    EXPECT_STREQ(err, "Bus");
}

TEST_F(session_calls, dial_success_sends_exact_request_and_fills_the_session) {
    script(fake_http(200, "{\"ok\":true,\"session_id\":\"S-1\",\"assigned_ip\":\"10.0.0.7\"}"));
    bv_session s;
    memset(&s, 0, sizeof s);
    // The token is the only field set, so a dial does not depend on signed_in.
    strcpy(s.token, "tok-1");
    char err[64] = "stale";
    // The modem name contains quotes and a tab; in the body the quotes are escaped and the tab is
    // written as a backslash and a t.
    ASSERT_EQ(bv_dial_connect(host, "555-0100", "US Robotics \"56K\"\tV.90", &s, err, sizeof err),
              1);
    EXPECT_EQ(request(),
              exact_request("POST", "/api/dial", host, "tok-1",
                            "{\"pop_number\":\"555-0100\",\"modem_model\":\"US Robotics "
                            "\\\"56K\\\"\\tV.90\",\"baud_rate\":50666,\"transport\":\"vc6\"}"));
    EXPECT_STREQ(err, "");
    EXPECT_EQ(s.connected, 1);
    // The record's rate was 0 before the call, so the 50666 in the request does not come from the
    // record. The same rate is stored once the dial succeeds.
    EXPECT_EQ(s.baud_rate, 50666);
    EXPECT_STREQ(s.session_id, "S-1");
    EXPECT_STREQ(s.assigned_ip, "10.0.0.7");
}

TEST_F(session_calls, dial_outcomes_table) {
    // A refused or unreachable dial leaves the old session ID and address alone. A successful one
    // replaces both, and a reply without assigned_ip empties the old address. Refusal follows from
    // ok false even under status 200.
    const struct {
        const char *name;
        std::string reply;
        const char *target;
        int result;
        const char *err;
        const char *session_id;
        const char *assigned_ip;
    } cases[] = {
        {"no assigned_ip", fake_http(200, "{\"ok\":true,\"session_id\":\"S-2\"}"), host, 1, "",
         "S-2", ""},
        {"refused with error", fake_http(402, "{\"ok\":false,\"error\":\"No minutes left.\"}"),
         host, 0, "No minutes left.", "S-old", "1.2.3.4"},
        {"refused without error", fake_http(200, "{\"ok\":false}"), host, 0,
         "Brevane dial-up refused.", "S-old", "1.2.3.4"},
        {"unreachable", "", BV_NOBODY_HOST, 0, "Dial-up server unreachable.", "S-old", "1.2.3.4"},
    };
    for (const auto &c : cases) {
        // An empty reply marks the unreachable row, whose target is not the fake service, so
        // nothing is queued for it.
        if (!c.reply.empty()) script(c.reply);
        bv_session s;
        memset(&s, 0, sizeof s);
        s.connected = 7;  // a refusal leaves it as it was
        strcpy(s.session_id, "S-old");
        strcpy(s.assigned_ip, "1.2.3.4");
        // Left without a value, so even the successful row must write its empty text.
        char err[64];
        EXPECT_EQ(bv_dial_connect(c.target, "1", "m", &s, err, sizeof err), c.result) << c.name;
        EXPECT_STREQ(err, c.err) << c.name;
        EXPECT_EQ(s.connected, c.result ? 1 : 7) << c.name;
        EXPECT_STREQ(s.session_id, c.session_id) << c.name;
        EXPECT_STREQ(s.assigned_ip, c.assigned_ip) << c.name;
    }
}

TEST_F(session_calls, dial_with_empty_token_and_null_texts_still_sends) {
    script(fake_http(403, "{\"ok\":false,\"error\":\"Sign in first.\"}"));
    bv_session s;
    memset(&s, 0, sizeof s);
    char err[64];
    // Null texts are sent as empty strings, and the call still goes out so that the service can
    // give its own reason.
    EXPECT_EQ(bv_dial_connect(host, nullptr, nullptr, &s, err, sizeof err), 0);
    EXPECT_STREQ(err, "Sign in first.");
    // The expected request is built with a null token, just as for a login.
    EXPECT_EQ(request(),
              exact_request("POST", "/api/dial", host, nullptr,
                            "{\"pop_number\":\"\",\"modem_model\":\"\",\"baud_rate\":50666,"
                            "\"transport\":\"vc6\"}"));
}

// Gives the state a login and a dial would leave, without contacting the service. strcpy does not
// check the length, so the ID must fit its field; the longest one used here has 63 characters.
bv_session connected_session(const char *session_id) {
    bv_session s;
    memset(&s, 0, sizeof s);
    s.signed_in = 1;
    s.connected = 1;
    strcpy(s.token, "tok-9");
    strcpy(s.session_id, session_id);
    return s;
}

TEST_F(session_calls, heartbeat_sends_nothing_unless_connected_with_an_id) {
    bv_session not_connected = connected_session("S-1");
    not_connected.connected = 0;
    bv_session no_id = connected_session("");
    EXPECT_EQ(bv_dial_heartbeat(host, &not_connected, 8192, 1024), 0);
    EXPECT_EQ(bv_dial_heartbeat(host, &no_id, 8192, 1024), 0);
    EXPECT_EQ(bv_dial_heartbeat(host, nullptr, 8192, 1024), 0);
    // A result of 0 can also follow a request that was sent, as with status 204 below, so the
    // connection count is what shows that nothing went out.
    EXPECT_EQ(connections(), 0);
}

TEST_F(session_calls, heartbeat_bodies_and_results) {
    // Status 204 gives 0 although it is a success code in HTTP. The deltas are sent as given, -5
    // included. The last ID would close its string and add a field x if sent raw; with its quotes
    // and backslash escaped it remains one value.
    const struct {
        const char *name;
        const char *session_id;
        int rx, tx;
        std::string reply;
        int result;
        std::string body;
    } cases[] = {
        {"status 200", "S-1", 8192, 1024, fake_http(200, ""), 1,
         "{\"session_id\":\"S-1\",\"rx_delta\":8192,\"tx_delta\":1024,\"ad_imp_delta\":1}"},
        {"status 204", "S-1", -5, 0, fake_http(204, "", "No Content"), 0,
         "{\"session_id\":\"S-1\",\"rx_delta\":-5,\"tx_delta\":0,\"ad_imp_delta\":1}"},
        {"hostile id stays inside its string", "a\",\"x\":\"\\", 1, 2, fake_http(200, ""), 1,
         "{\"session_id\":\"a\\\",\\\"x\\\":\\\"\\\\\",\"rx_delta\":1,\"tx_delta\":2,"
         "\"ad_imp_delta\":1}"},
    };
    size_t i = 0;
    for (const auto &c : cases) {
        script(c.reply);
        bv_session s = connected_session(c.session_id);
        // Kept to show that a heartbeat leaves the record unchanged, whether it succeeds or not.
        bv_session before = s;
        EXPECT_EQ(bv_dial_heartbeat(host, &s, c.rx, c.tx), c.result) << c.name;
        // Requests pile up on the server across the rows, so the index moves on with each one.
        EXPECT_EQ(request(i++), exact_request("POST", "/api/heartbeat", host, "tok-9", c.body))
            << c.name;
        EXPECT_EQ(memcmp(&s, &before, sizeof s), 0) << c.name;
    }
}

TEST_F(session_calls, hangup_clears_connected_and_any_reply_counts) {
    // A plain 63-character ID goes out byte for byte, as the service issued it.
    std::string id = repeat("Az09-_.", 9);
    bv_session s = connected_session(id.c_str());
    script(fake_http(404, "{\"error\":\"no such session\"}", "Not Found"));
    // The result tells whether a reply came, not whether the service agreed, so 404 still gives 1.
    EXPECT_EQ(bv_dial_hangup(host, &s), 1);
    EXPECT_EQ(s.connected, 0);
    const std::string expected =
        exact_request("POST", "/api/hangup", host, "tok-9", "{\"session_id\":\"" + id + "\"}");
    EXPECT_EQ(request(0), expected);
    // Everything else is kept, so a second hang-up sends again; a heartbeat now sends nothing.
    EXPECT_STREQ(s.session_id, id.c_str());
    EXPECT_STREQ(s.token, "tok-9");
    EXPECT_EQ(bv_dial_hangup(host, &s), 1);
    EXPECT_EQ(request(1), expected);
    EXPECT_EQ(bv_dial_heartbeat(host, &s, 8192, 1024), 0);
    EXPECT_EQ(connections(), 2);
}

TEST_F(session_calls, hangup_unreachable_still_counts_as_hung_up) {
    bv_session s = connected_session("S-5");
    // The result 0 reports that no reply came, but connected is cleared all the same, so the local
    // state does not wait for the service.
    EXPECT_EQ(bv_dial_hangup(BV_NOBODY_HOST, &s), 0);
    EXPECT_EQ(s.connected, 0);
}

TEST_F(session_calls, hangup_without_an_id_touches_nothing) {
    bv_session s = connected_session("");
    bv_session before = s;
    // connected is 1 in this record and must stay 1: without an ID the call changes nothing,
    // unlike an unreachable service, where it is cleared.
    EXPECT_EQ(bv_dial_hangup(host, &s), 0);
    EXPECT_EQ(bv_dial_hangup(host, nullptr), 0);
    EXPECT_EQ(memcmp(&s, &before, sizeof s), 0);
    EXPECT_EQ(connections(), 0);
}

}  // namespace
