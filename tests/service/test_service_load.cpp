// 200 members at once against the real service: every flow completes and no mail is lost or
// doubled, though a busy machine may tell some members to try again, as they then do.
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "contract.h"
#include "svc_client.h"
#include "svc_harness.h"
#include "bv_deploy.h"

namespace {

const char *const HOST = "127.0.0.62";
const int MEMBERS = 200;
// Sign-ins queue for the password hash (two at a time): on a busy machine the last of 200
// waits a long while, so replies are awaited generously.
const int REPLY_TIMEOUT_MS = 120000;

// Times a member is told "busy" and presses Connect again, at most.
const int ATTEMPTS = 30;
std::atomic<int> told_busy{0}, told_unavailable{0};

// One step of a member's flow. On a busy machine an overloaded instance says "busy" with when
// to try again, and the member does; it never says the (in-memory) database is unavailable.
raw_reply call(const char *method, const char *path, const std::string &token,
               const std::string &body = "") {
    raw_reply reply;
    for (int attempt = 0; attempt < ATTEMPTS; ++attempt) {
        reply = http_call(HOST, method, path, token, body, REPLY_TIMEOUT_MS);
        if (reply.status != 503) return reply;
        if (reply.body.find("not available") != std::string::npos) {
            ++told_unavailable;
            return reply;
        }
        ++told_busy;
        size_t at = reply.head.find("\r\nRetry-After: ");
        EXPECT_NE(at, std::string::npos) << "busy without when to try again: " << reply.raw;
        int wait_s = at == std::string::npos ? 1 : std::atoi(reply.head.c_str() + at + 15);
        std::this_thread::sleep_for(std::chrono::seconds(wait_s < 1 ? 1 : wait_s > 5 ? 5 : wait_s));
    }
    return reply;
}

std::string member_name(int i) {
    char name[16];
    std::snprintf(name, sizeof name, "load%03d", i % MEMBERS);
    return name;
}

struct flow_result {
    std::string error;  // empty when the whole flow went right
    std::string assigned_ip;
};

// Records the first thing that went wrong; later steps still run, so barriers are all met.
void check(flow_result *r, bool ok, const std::string &what, const raw_reply &reply) {
    if (!ok && r->error.empty()) r->error = what + ": " + reply.raw.substr(0, 300);
}

void member_flow(int i, std::barrier<> *all_sent, flow_result *r) {
    std::string me = member_name(i);
    char body[512];
    std::snprintf(body, sizeof body, BV_BODY_LOGIN_FMT, me.c_str(), ("pw-" + me).c_str());
    raw_reply login = call("POST", BV_PATH_LOGIN, "", body);
    std::string token;
    check(r, login.status == 200 && flat_ok(login.body) && flat_string(login.body, "token", &token),
          "login", login);

    std::snprintf(body, sizeof body, BV_BODY_DIAL_FMT, "555-0142", "Load Modem 56K");
    raw_reply dial = call("POST", BV_PATH_DIAL, token, body);
    std::string session_id;
    check(r,
          dial.status == 200 && flat_string(dial.body, "session_id", &session_id) &&
              flat_string(dial.body, "assigned_ip", &r->assigned_ip),
          "dial", dial);

    for (int beat = 0; beat < 2; ++beat) {
        std::snprintf(body, sizeof body, BV_BODY_HEARTBEAT_FMT, session_id.c_str(), 8192, 1024);
        raw_reply hb = call("POST", BV_PATH_HEARTBEAT, token, body);
        check(r, hb.status == 200, "heartbeat", hb);
    }

    std::string next = member_name(i + 1);
    std::snprintf(body, sizeof body, BV_BODY_SEND_FMT, (next + "@" + BV_MAIL_DOMAIN).c_str(),
                  ("from " + me + " to " + next).c_str(), ("hello " + next).c_str());
    raw_reply send = call("POST", BV_PATH_MAIL_SEND, token, body);
    check(r, send.status == 200 && flat_ok(send.body), "send", send);

    all_sent->arrive_and_wait();  // every member has sent before anyone polls

    std::string previous = member_name(i + MEMBERS - 1);
    raw_reply list = call("GET", BV_PATH_MAIL_LIST, token);
    std::vector<std::string> messages = flat_message_objects(list.body);
    std::string subject, sender;
    bool one = messages.size() == 1 && flat_string(messages[0], "subject", &subject) &&
               flat_string(messages[0], "sender", &sender);
    check(r,
          list.status == 200 && flat_int(list.body, "inbox_unread", -1) == 1 && one &&
              subject == "from " + previous + " to " + me &&
              sender == previous + "@" + BV_MAIL_DOMAIN,
          "mail list", list);

    char view_path[64];
    std::snprintf(view_path, sizeof view_path, BV_PATH_MAIL_VIEW_FMT,
                  one ? static_cast<int>(flat_int(messages[0], "id", 0)) : 0);
    raw_reply view = call("GET", view_path, token);
    std::string text;
    check(r, view.status == 200 && flat_string(view.body, "body", &text) && text == "hello " + me,
          "view", view);

    std::snprintf(body, sizeof body, BV_BODY_HANGUP_FMT, session_id.c_str());
    raw_reply hangup = call("POST", BV_PATH_HANGUP, token, body);
    check(r, hangup.status == 200 && flat_ok(hangup.body), "hangup", hangup);
}

TEST(ServiceLoad, TwoHundredMembersAtOnceLoseNothing) {
    std::vector<std::string> members;
    for (int i = 0; i < MEMBERS; ++i) members.push_back(member_name(i) + ":pw-" + member_name(i));
    // Here all 200 members come from one address and nobody times the sign-ins, so the cap per
    // address, its budget of hashes and the sign-in give-up (tested in service_limits) are set
    // out of the way.
    service_options options;
    options.listen = HOST;
    options.db_path = ":memory:";
    options.members = members;
    options.max_per_address = 1024;
    options.signin_wait_ms = REPLY_TIMEOUT_MS;
    options.signin_queue = 1024;
    options.signin_budget = MEMBERS;
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);

    std::barrier<> all_sent(MEMBERS);
    std::vector<flow_result> results(MEMBERS);
    std::vector<std::thread> threads;
    for (int i = 0; i < MEMBERS; ++i) threads.emplace_back(member_flow, i, &all_sent, &results[i]);
    for (std::thread &t : threads) t.join();

    std::set<std::string> addresses;
    int failed = 0;
    for (int i = 0; i < MEMBERS; ++i) {
        if (!results[i].error.empty() && failed++ < 5)
            ADD_FAILURE() << member_name(i) << " " << results[i].error;
        addresses.insert(results[i].assigned_ip);
    }
    EXPECT_EQ(failed, 0);
    EXPECT_EQ(told_unavailable.load(), 0)
        << "an overloaded instance is not an unavailable database";
    std::printf("%d steps were told busy and tried again\n", told_busy.load());
    EXPECT_EQ(addresses.size(), static_cast<size_t>(MEMBERS))
        << "every open line has its own address";
    service_stop(svc);
}

}  // namespace
