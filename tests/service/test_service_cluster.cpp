// Two service instances over one PostgreSQL, each with its own store and connection pool as two
// processes would have: a member moves between them freely, the state they share holds under
// concurrent load, and a database outage is answered 503 without losing acknowledged mail.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstdio>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "bv_deploy.h"
#include "contract.h"
#include "app/service.h"
#include "store_backends.h"
#include "svc_client.h"
#include "svc_harness.h"

namespace {

// Separate loopback addresses let both instances use the same default ports side by side.
const char *const HOST_A = "127.0.0.74";
const char *const HOST_B = "127.0.0.75";
// Only instance A gets an admin address. Host and port must agree with the ones database_up()
// calls.
const char *const ADMIN_A = "127.0.0.74:9100";

// The database_up sample of instance A's metrics, -1 when there is none.
int database_up() {
    raw_reply r = http_call_from(nullptr, HOST_A, 9100, "GET", "/metrics");
    // The leading newline keeps a "# HELP" or "# TYPE" line that mentions the name from matching.
    // The 23 skipped characters are the newline, the 21 of the name and the space, so atoi starts
    // at the value.
    size_t at = r.body.find("\nbvservice_database_up ");
    return at == std::string::npos ? -1 : std::atoi(r.body.c_str() + at + 23);
}

std::string field(const raw_reply &r, const char *key) {
    std::string out;
    flat_string(r.body, key, &out);
    return out;
}

class Cluster : public testing::Test {
protected:
    std::string uri;
    service *a = nullptr;
    service *b = nullptr;

    void SetUp() override {
        uri = fresh_database(backend::postgres, "");
        ASSERT_FALSE(uri.empty()) << "no PostgreSQL";
    }
    void TearDown() override {
        service_stop(a);
        service_stop(b);
    }
    // The first instance brings the members; the second starts with none of its own.
    void start(const std::vector<std::string> &members, const store_limits &limits = {}) {
        a = start_one(HOST_A, members, limits, ADMIN_A);
        b = start_one(HOST_B, {}, limits, "");
        ASSERT_NE(a, nullptr);
        ASSERT_NE(b, nullptr);
    }
    service *start_one(const char *host, const std::vector<std::string> &members,
                       const store_limits &limits, const char *admin) {
        service_options options;
        options.listen = host;
        options.db_path = uri;
        options.db_pool = 4;
        options.members = members;
        options.limits = limits;
        options.log_requests = false;
        options.admin_listen = admin;
        service *svc = start_service_with(options);
        EXPECT_NE(svc, nullptr);
        return svc;
    }
};

// A refused sign-in is recorded as a failure, but the function still returns, so the caller goes
// on with whatever token was found.
std::string sign_in(const char *host, const std::string &member, const std::string &password) {
    raw_reply r = http_call(host, "POST", BV_PATH_LOGIN, "",
                            format_body(BV_BODY_LOGIN_FMT, member, password));
    EXPECT_EQ(r.status, 200) << host << " " << r.raw;
    return field(r, "token");
}

TEST_F(Cluster, SignedInOnOneInstanceAMemberDialsReadsSendsAndHangsUpOnTheOther) {
    start({"alice:pw-alice-1", "bob:pw-bob-1"});
    // The token is issued by A and used first on B, so it has to be known through the database and
    // not through the memory of one instance.
    std::string token = sign_in(HOST_A, "alice", "pw-alice-1");
    raw_reply dial = http_call(HOST_B, "POST", BV_PATH_DIAL, token,
                               format_body(BV_BODY_DIAL_FMT, "555-0142", "x"));
    ASSERT_EQ(dial.status, 200) << dial.raw;
    std::string session = field(dial, "session_id");
    // The call was dialled on B, yet A must accept its heartbeat.
    EXPECT_EQ(http_call(HOST_A, "POST", BV_PATH_HEARTBEAT, token, heartbeat_body(session, 100, 10))
                  .status,
              200);
    raw_reply sent =
        http_call(HOST_B, "POST", BV_PATH_MAIL_SEND, token,
                  format_body(BV_BODY_SEND_FMT, "bob@" BV_MAIL_DOMAIN, "Across", "Hi Bob"));
    EXPECT_EQ(sent.status, 200) << sent.raw;

    std::string bob = sign_in(HOST_B, "bob", "pw-bob-1");
    raw_reply list = http_call(HOST_A, "GET", BV_PATH_MAIL_LIST, bob);
    ASSERT_EQ(list.status, 200) << list.raw;
    EXPECT_EQ(flat_int(list.body, "inbox_unread", -1), 1) << list.body;
    std::vector<std::string> messages = flat_message_objects(list.body);
    ASSERT_EQ(messages.size(), 1u) << list.body;
    long long id = flat_int(messages[0], "id", -1);
    char path[64];
    std::snprintf(path, sizeof path, BV_PATH_MAIL_VIEW_FMT, static_cast<int>(id));
    raw_reply view = http_call(HOST_B, "GET", path, bob);
    EXPECT_EQ(view.status, 200) << view.raw;
    EXPECT_NE(view.body.find("Hi Bob"), std::string::npos) << view.body;
    // The message was viewed through B, and A now counts it as read: the unread figure falls from
    // 1 to 0.
    EXPECT_EQ(flat_int(http_call(HOST_A, "GET", BV_PATH_MAIL_LIST, bob).body, "inbox_unread", -1),
              0);

    raw_reply hangup =
        http_call(HOST_B, "POST", BV_PATH_HANGUP, token, format_body(BV_BODY_HANGUP_FMT, session));
    EXPECT_EQ(hangup.status, 200) << hangup.raw;
    // The same heartbeat that A accepted earlier gets 409 now, since the call was ended through B.
    EXPECT_EQ(http_call(HOST_A, "POST", BV_PATH_HEARTBEAT, token, heartbeat_body(session, 100, 10))
                  .status,
              409);
}

TEST_F(Cluster, LinesQuotasAndSignInHoldsHoldAcrossInstancesUnderConcurrentLoad) {
    const int members = 12;
    std::vector<std::string> list = {"inbox:pw-inbox-1"};
    for (int i = 0; i < members; ++i)
        list.push_back("m" + std::to_string(i) + ":pw-m-" + std::to_string(i));
    store_limits limits;
    // Twelve members send two messages each, 24 in all, into room for ten: 10 must be delivered
    // and 14 refused as full, whichever instance handles them.
    limits.mailbox_messages = 10;
    start(list, limits);

    // Every member signs in on one instance and, all at once, dials on the other and sends two
    // messages to one inbox with room for ten, through both instances.
    std::vector<std::string> tokens(members), addresses(members);
    // Each thread writes only the elements at its own index, and the vectors have their full size
    // beforehand, so no lock is needed.
    std::vector<int> delivered(members, 0), full(members, 0), other(members, 0);
    std::vector<std::thread> threads;
    for (int i = 0; i < members; ++i) {
        threads.emplace_back([&, i] {
            // Members with an even index sign in on B and dial on A, the odd ones the other way
            // round.
            const char *home = i % 2 ? HOST_A : HOST_B;
            const char *away = i % 2 ? HOST_B : HOST_A;
            tokens[i] = sign_in(home, "m" + std::to_string(i), "pw-m-" + std::to_string(i));
            raw_reply dial = http_call(away, "POST", BV_PATH_DIAL, tokens[i],
                                       format_body(BV_BODY_DIAL_FMT, "555-0142", "x"));
            // A failed dial is stored as an empty string, which the loop after the join reports as
            // a member without a line.
            addresses[i] = dial.status == 200 ? field(dial, "assigned_ip") : "";
            for (const char *host : {home, away}) {
                int status =
                    http_call(host, "POST", BV_PATH_MAIL_SEND, tokens[i],
                              format_body(BV_BODY_SEND_FMT, "inbox@" BV_MAIL_DOMAIN, "s", "t"))
                        .status;
                // Every reply raises exactly one counter. Any status other than 200 and 507 lands
                // in other, which must stay 0.
                ++(status == 200 ? delivered[i] : status == 507 ? full[i] : other[i]);
            }
        });
    }
    for (std::thread &t : threads) t.join();
    std::set<std::string> distinct;
    int sum_delivered = 0, sum_full = 0;
    for (int i = 0; i < members; ++i) {
        EXPECT_FALSE(addresses[i].empty()) << "m" << i << " got no line";
        distinct.insert(addresses[i]);
        sum_delivered += delivered[i];
        sum_full += full[i];
        EXPECT_EQ(other[i], 0) << "m" << i;
    }
    // The set drops duplicates, so it reaches 12 only if no two members hold the same address at
    // once.
    EXPECT_EQ(distinct.size(), static_cast<size_t>(members)) << "a line was given twice";
    EXPECT_EQ(sum_delivered, 10);
    EXPECT_EQ(sum_full, 2 * members - 10);
    std::string inbox = sign_in(HOST_B, "inbox", "pw-inbox-1");
    // The number in the mailbox must agree with the sends that were acknowledged.
    EXPECT_EQ(flat_int(http_call(HOST_A, "GET", BV_PATH_MAIL_LIST, inbox).body, "inbox", -1), 10);

    // Wrong passwords spread over both instances hold the guesser back on both.
    int refused = 0, held = 0;
    // The seven guesses alternate, four on B and three on A. Six refusals followed by one hold can
    // only come from a shared count, as neither instance sees six by itself.
    for (int i = 0; i < 7; ++i) {
        int status = http_call(i % 2 ? HOST_A : HOST_B, "POST", BV_PATH_LOGIN, "",
                               format_body(BV_BODY_LOGIN_FMT, "m0", "wrong-password"))
                         .status;
        refused += status == 401;
        held += status == 429;
    }
    EXPECT_EQ(refused, 6);
    EXPECT_EQ(held, 1);
    // No wrong password has been tried for m1 before, so its 429 comes from the address and not
    // from the member.
    for (const char *host : {HOST_A, HOST_B})
        EXPECT_EQ(http_call(host, "POST", BV_PATH_LOGIN, "",
                            format_body(BV_BODY_LOGIN_FMT, "m1", "wrong-password"))
                      .status,
                  429)
            << host << ": the address is held back everywhere";
}

TEST_F(Cluster, ADatabaseOutageIsAnswered503AndNoAcknowledgedMailIsLost) {
    const int pollers = 4;
    std::vector<std::string> list = {"sink:pw-sink-1", "sender:pw-sender-1"};
    for (int i = 0; i < pollers; ++i) list.push_back("p" + std::to_string(i) + ":pw-p");
    store_limits limits;
    // The sender runs without a pause, so both limits are set far out of its reach; otherwise its
    // sends would be refused for reasons other than the outage.
    limits.sends_per_minute = 100000;
    limits.mailbox_messages = 100000;
    start(list, limits);
    std::vector<std::string> tokens;
    for (int i = 0; i < pollers; ++i)
        tokens.push_back(sign_in(HOST_A, "p" + std::to_string(i), "pw-p"));
    std::string sender = sign_in(HOST_B, "sender", "pw-sender-1");

    std::atomic<bool> stop{false};
    std::atomic<int> answered{0}, unavailable{0}, unexpected{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < pollers; ++i)
        threads.emplace_back([&, i] {
            while (!stop) {
                raw_reply r = http_call(i % 2 ? HOST_A : HOST_B, "GET", BV_PATH_MAIL_LIST,
                                        tokens[i], "", 10000);
                // Any other status, including that of a call that got no proper answer, counts as
                // unexpected.
                ++(r.status == 200 ? answered : r.status == 503 ? unavailable : unexpected);
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        });
    // Only the sender thread adds to this list, and it is read after the join, so it needs no
    // lock.
    std::vector<std::string> acknowledged;
    std::atomic<int> send_unexpected{0};
    threads.emplace_back([&] {
        // The number moves on after a failed send too, so no subject is ever sent twice. A second
        // copy in the mailbox could only have been made by the service.
        for (int n = 0; !stop; ++n) {
            std::string subject = "m" + std::to_string(n);
            raw_reply r = http_call(
                n % 2 ? HOST_A : HOST_B, "POST", BV_PATH_MAIL_SEND, sender,
                format_body(BV_BODY_SEND_FMT, "sink@" BV_MAIL_DOMAIN, subject, "x"), 10000);
            if (r.status == 200)
                acknowledged.push_back(subject);
            else if (r.status != 503)
                ++send_unexpected;
        }
    });

    auto after = [](int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); };
    after(1500);
    int before_outage = answered;
    std::string err;
    ASSERT_TRUE(pg_server_stop(&shared_pg(), &err)) << err;
    after(2500);
    int during_outage = unavailable;
    // The metrics must still be answered while the database is down, with a figure of 0.
    EXPECT_EQ(database_up(), 0);
    // Not "wrong password" while the member base is away.
    for (const char *host : {HOST_A, HOST_B})
        EXPECT_EQ(
            http_call(host, "POST", BV_PATH_LOGIN, "", format_body(BV_BODY_LOGIN_FMT, "p0", "pw-p"))
                .status,
            503)
            << host;
    // The server is shared by the tests of this program, so it also has to run again for those
    // that follow.
    ASSERT_TRUE(pg_server_start(&shared_pg(), &err)) << err;
    // Back on their own: requests succeed again without a restart of either instance.
    // Polls go to both instances, so the first twenty answers may all be the other's: instance
    // A is waited for by its own figure too.
    int at_restart = answered;
    int up = -1;
    // Allows up to 100 rounds with a pause of 100 ms, about ten seconds plus the calls. The metric
    // is asked for only once twenty more polls have succeeded, so up stays -1 if they never do.
    for (int i = 0; i < 100 && (answered < at_restart + 20 || (up = database_up()) != 1); ++i)
        after(100);
    EXPECT_EQ(up, 1);
    stop = true;
    // After the join the counters and the list no longer change, so the checks below see final
    // values.
    for (std::thread &t : threads) t.join();

    EXPECT_GT(before_outage, 0);
    EXPECT_GT(during_outage, 0) << "the outage was not answered 503";
    EXPECT_GE(answered, at_restart + 20) << "the instances did not recover";
    EXPECT_EQ(unexpected, 0) << "every poll is answered 200 or 503";
    EXPECT_EQ(send_unexpected, 0);

    char store_err[256] = "";
    // The mailbox is read straight from the database, so the check does not depend on what either
    // instance reports.
    store *db = store_open(uri.c_str(), 1, store_err, sizeof store_err);
    ASSERT_NE(db, nullptr) << store_err;
    std::vector<mail_row> rows;
    ASSERT_TRUE(store_list_mail(db, "sink", "inbox", 1000000, &rows));
    // Copies of every subject: each acknowledged message exactly once (a send answered 503
    // may or may not have been stored, but never twice).
    std::map<std::string, int> copies;
    for (const mail_row &row : rows) ++copies[row.subject];
    EXPECT_GT(acknowledged.size(), 0u);
    // A subject that was lost has no entry, and looking it up creates one with 0, which fails the
    // comparison with 1.
    for (const std::string &subject : acknowledged)
        EXPECT_EQ(copies[subject], 1) << subject << " was acknowledged; copies stored";
    for (const auto &[subject, count] : copies)
        EXPECT_LE(count, 1) << subject << " is stored more than once";
    store_close(db);
}

}  // namespace

// This program has its own main because its tests need the PostgreSQL server that shared_pg()
// refers to.
int main(int argc, char **argv) {
    return run_with_postgres(argc, argv);
}
