// A PostgreSQL store archived by pgBackRest and restored to a point in time: a service started on
// the restored database holds every write it acknowledged before the point, and none after it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <libpq-fe.h>

#include "app/service.h"
#include "bv_deploy.h"
#include "contract.h"
#include "pg_server.h"
#include "svc_client.h"
#include "svc_harness.h"

#ifndef BV_PG_ARCHIVE_SCRIPT
#error "BV_PG_ARCHIVE_SCRIPT must name scripts/pg-archive.sh"
#endif

namespace {

const char *const HOST = "127.0.0.210";
// Sign-ups come from addresses of their own: each takes only a few applications a day.
const char *const APPLICANTS[] = {"127.0.0.211", "127.0.0.212", "127.0.0.213", "127.0.0.214",
                                  "127.0.0.215", "127.0.0.216", "127.0.0.217", "127.0.0.218"};
const int WRITERS = 4;
const int ROUNDS = 12;            // each writer's mails per phase; every third round also a line
const int SIGNUPS = 2;            // per applicant address
const char *const HELD = "held";  // keeps a line open across the point

// The throwaway server, removed on every path.
struct archived_pg {
    pg_server pg;
    ~archived_pg() { pg_server_destroy(&pg); }
};

bool archive_step(const std::vector<std::string> &args, std::string *out) {
    return pg_script_run(BV_PG_ARCHIVE_SCRIPT, args, out);
}

std::string field(const raw_reply &r, const char *key) {
    std::string out;
    flat_string(r.body, key, &out);
    return out;
}

std::string sign_in(const std::string &member) {
    raw_reply r = http_call(HOST, "POST", BV_PATH_LOGIN, "", login_body(member, "pw-" + member));
    EXPECT_EQ(r.status, 200) << member << " " << r.raw;
    return token_of(r);
}

std::string member_name(int w) {
    return "m" + std::to_string(w);
}

// What the clients were told was done, by kind.
struct acks {
    std::vector<std::string> mails;    // subjects, each sent once
    std::vector<std::string> lines;    // session IDs, each dialled, beaten and hung up
    std::vector<std::string> signups;  // wished member IDs
    int refused = 0;                   // any answer but the one expected
};

// One phase of writes, from every writer at once and then the applicants.
acks write_phase(const std::string &tag, const std::vector<std::string> &tokens,
                 size_t first_applicant) {
    std::vector<acks> each(WRITERS);
    std::vector<std::thread> threads;
    for (int w = 0; w < WRITERS; ++w)
        threads.emplace_back([&, w] {
            acks &mine = each[w];
            for (int n = 0; n < ROUNDS; ++n) {
                const std::string subject = tag + "-" + std::to_string(w) + "-" + std::to_string(n);
                const std::string to = member_name((w + 1) % WRITERS) + "@" BV_MAIL_DOMAIN;
                raw_reply sent =
                    http_call(HOST, "POST", BV_PATH_MAIL_SEND, tokens[w],
                              format_body(BV_BODY_SEND_FMT, to, subject, "text of " + subject));
                if (sent.status == 200)
                    mine.mails.push_back(subject);
                else
                    ++mine.refused;
                if (n % 3 != 2) continue;
                raw_reply dial = http_call(HOST, "POST", BV_PATH_DIAL, tokens[w],
                                           format_body(BV_BODY_DIAL_FMT, "555-0142", "x"));
                const std::string id = field(dial, "session_id");
                if (dial.status != 200 || id.empty()) {
                    ++mine.refused;
                    continue;
                }
                mine.lines.push_back(id);
                mine.refused += http_call(HOST, "POST", BV_PATH_HEARTBEAT, tokens[w],
                                          heartbeat_body(id, 1000 + n, 100))
                                    .status != 200;
                mine.refused += http_call(HOST, "POST", BV_PATH_HANGUP, tokens[w],
                                          format_body(BV_BODY_HANGUP_FMT, id))
                                    .status != 200;
            }
        });
    for (std::thread &t : threads) t.join();
    acks all;
    for (const acks &a : each) {
        all.mails.insert(all.mails.end(), a.mails.begin(), a.mails.end());
        all.lines.insert(all.lines.end(), a.lines.begin(), a.lines.end());
        all.refused += a.refused;
    }
    for (size_t a = first_applicant; a < first_applicant + 4; ++a)
        for (int k = 0; k < SIGNUPS; ++k) {
            const std::string wished = tag + "a" + std::to_string(a) + "x" + std::to_string(k);
            const std::string token =
                set_cookie(portal_call_from(APPLICANTS[a], HOST, "GET", "/"), "bvform");
            raw_reply r =
                portal_call_from(APPLICANTS[a], HOST, "POST", "/signup", "bvform=" + token,
                                 "csrf=" + token + "&wished_id=" + wished +
                                     "&full_name=Applicant&contact=by+post"
                                     "&password=pw-" +
                                     wished + "&password2=pw-" + wished);
            if (r.status == 200)
                all.signups.push_back(wished);
            else
                ++all.refused;
        }
    return all;
}

// The test's own look at the restored database.
struct pg_look {
    PGconn *pg = nullptr;
    explicit pg_look(const std::string &uri) { pg = PQconnectdb(uri.c_str()); }
    ~pg_look() { PQfinish(pg); }
    // Every row's first column, or {"(failed: ...)"}.
    std::vector<std::string> column(const std::string &sql) {
        PGresult *r = PQexec(pg, sql.c_str());
        std::vector<std::string> out;
        if (PQresultStatus(r) == PGRES_TUPLES_OK) {
            for (int i = 0; i < PQntuples(r); ++i) out.push_back(PQgetvalue(r, i, 0));
        } else {
            out.push_back("(failed: " + std::string(PQerrorMessage(pg)) + ")");
        }
        PQclear(r);
        return out;
    }
    std::string text(const std::string &sql) {
        std::vector<std::string> rows = column(sql);
        return rows.size() == 1 ? rows[0] : "(" + std::to_string(rows.size()) + " rows)";
    }
};

std::multiset<std::string> bag(const std::vector<std::string> &v) {
    return {v.begin(), v.end()};
}

TEST(PointInTimeRestore, HoldsEveryWriteAcknowledgedBeforeThePointAndNoneAfter) {
    archived_pg server;
    std::string err, out;
    ASSERT_TRUE(pg_server_init(&server.pg, &err)) << err;
    const std::string uri = pg_server_database(&server.pg, "bvrestore", &err);
    ASSERT_FALSE(uri.empty()) << err;
    ASSERT_TRUE(archive_step({"setup", server.pg.dir}, &out)) << out;

    service_options options;
    options.listen = HOST;
    options.db_path = uri;
    options.log_requests = false;
    options.limits.sends_per_minute = 100000;
    options.limits.mailbox_messages = 100000;
    for (int w = 0; w < WRITERS; ++w)
        options.members.push_back(member_name(w) + ":pw-" + member_name(w));
    options.members.push_back(std::string(HELD) + ":pw-" + HELD);
    service *svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    std::vector<std::string> tokens;
    for (int w = 0; w < WRITERS; ++w) tokens.push_back(sign_in(member_name(w)));
    const std::string held_token = sign_in(HELD);
    raw_reply held_dial = http_call(HOST, "POST", BV_PATH_DIAL, held_token,
                                    format_body(BV_BODY_DIAL_FMT, "555-0142", "x"));
    ASSERT_EQ(held_dial.status, 200) << held_dial.raw;
    const std::string held_line = field(held_dial, "session_id");

    const acks before = write_phase("pre", tokens, 0);
    // Nothing is in flight while the point is taken: each write is wholly before or after it.
    ASSERT_TRUE(archive_step({"point", server.pg.dir, "bv-test"}, &out)) << out;
    const std::string point = out.substr(0, out.find('\n'));
    const acks after = write_phase("post", tokens, 4);
    const std::string late_token = sign_in(member_name(0));
    EXPECT_EQ(http_call(HOST, "POST", BV_PATH_HANGUP, held_token,
                        format_body(BV_BODY_HANGUP_FMT, held_line))
                  .status,
              200);
    service_stop(svc);
    EXPECT_EQ(before.refused + after.refused, 0);
    ASSERT_EQ(before.mails.size(), size_t(WRITERS * ROUNDS));
    ASSERT_EQ(after.lines.size(), size_t(WRITERS * ROUNDS / 3));
    ASSERT_EQ(after.signups.size(), size_t(4 * SIGNUPS));

    ASSERT_TRUE(archive_step({"restore", server.pg.dir, point}, &out)) << out;

    {
        pg_look db(uri);
        ASSERT_EQ(PQstatus(db.pg), CONNECTION_OK) << PQerrorMessage(db.pg);
        // Each mail acknowledged before is there in its inbox and its sent copy; none after (the
        // service's own welcome mails aside).
        std::vector<std::string> twice;
        for (const std::string &s : before.mails) twice.insert(twice.end(), {s, s});
        EXPECT_EQ(bag(db.column("SELECT subject FROM messages WHERE subject LIKE 'p%'")),
                  bag(twice));
        // Each line before, and the held one; it is open, as it was at the point.
        std::vector<std::string> lines = before.lines;
        lines.push_back(held_line);
        EXPECT_EQ(bag(db.column("SELECT id FROM sessions")), bag(lines));
        EXPECT_EQ(db.text("SELECT id FROM sessions WHERE active = 1"), held_line);
        EXPECT_EQ(db.text("SELECT count(*) FROM sessions WHERE active = 0 AND heartbeats = 1"),
                  std::to_string(before.lines.size()));
        EXPECT_EQ(bag(db.column("SELECT wished_id FROM applications")), bag(before.signups));
    }

    // The service on the restored database: members sign in and find their mail from before;
    // a sign-in made after the point is gone; the held line goes on; new writes are taken.
    options.members.clear();
    svc = start_service_with(options);
    ASSERT_NE(svc, nullptr);
    for (int w = 0; w < WRITERS; ++w) {
        const std::string token = sign_in(member_name(w));
        raw_reply inbox = http_call(HOST, "GET", BV_PATH_MAIL_LIST, token);
        EXPECT_EQ(inbox.status, 200);
        const int from = (w + WRITERS - 1) % WRITERS;
        const std::vector<std::string> listed = flat_message_objects(inbox.body);
        EXPECT_EQ(std::count_if(
                      listed.begin(), listed.end(),
                      [](const std::string &m) { return m.find("\"pre-") != std::string::npos; }),
                  ROUNDS)
            << inbox.body;
        EXPECT_NE(inbox.body.find("pre-" + std::to_string(from) + "-0"), std::string::npos);
        EXPECT_EQ(inbox.body.find("post-"), std::string::npos) << inbox.body;
    }
    EXPECT_EQ(http_call(HOST, "GET", BV_PATH_MAIL_LIST, late_token).status, 401);
    EXPECT_EQ(http_call(HOST, "GET", BV_PATH_MAIL_LIST, tokens[1]).status, 200);
    EXPECT_EQ(
        http_call(HOST, "POST", BV_PATH_HEARTBEAT, held_token, heartbeat_body(held_line, 500, 50))
            .status,
        200);
    const acks again = write_phase("new", tokens, 4);
    EXPECT_EQ(again.refused, 0);
    EXPECT_EQ(again.signups.size(), size_t(4 * SIGNUPS)) << "the applicants' share is back";
    service_stop(svc);
}

}  // namespace
