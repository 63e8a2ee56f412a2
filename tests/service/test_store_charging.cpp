// How a line charges a member's time and how it ends, on each database alike, with the database's
// clock held still and moved by the test: beats, the cap, a clock going back, every way to close.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <sqlite3.h>
#include <string>
#include <vector>

#include "store/sql/sql.h"
#include "store/store.h"
#include "base/clock.h"
#include "base/credentials.h"
#include "store_backends.h"

namespace {

// ---- the held clock
// On SQLite the store's own connection has bv_now_ms() registered over the driver's, once it is
// open: every connection is noted as it opens (an automatic extension), and taken by hold().
// On PostgreSQL the database's bv_now_ms() is redefined to read a table of the test's.
std::mutex opened_lock;
std::vector<sqlite3 *> opened;  // connections opened since hold() last took them
std::atomic<long long> held_ms{0};

int note_open(sqlite3 *db, const char **, const sqlite3_api_routines *) {
    std::lock_guard<std::mutex> hold(opened_lock);
    opened.push_back(db);
    return SQLITE_OK;
}

void held_now_ms(sqlite3_context *context, int, sqlite3_value **) {
    sqlite3_result_int64(context, held_ms.load());
}

// Gives every SQLite connection opened since the last call the held clock.
bool hold_sqlite_connections() {
    std::lock_guard<std::mutex> hold(opened_lock);
    bool held = true;
    for (sqlite3 *db : opened)
        held = sqlite3_create_function(db, "bv_now_ms", 0, SQLITE_UTF8, nullptr, held_now_ms,
                                       nullptr, nullptr) == SQLITE_OK &&
               held;
    opened.clear();
    return held;
}

std::string make_dir() {
    char path[] = "/tmp/bvcharge.XXXXXX";
    return mkdtemp(path) ? path : "";
}

const long long CAP = 300;  // the most one interval is charged

// A line's row as the database holds it.
struct line_state {
    bool found = false;
    bool active = false;
    long long started_at = 0, last_beat_at = 0, ended_at = -1;  // -1: not ended
    long long heartbeats = 0;
};

class Charging : public testing::TestWithParam<backend> {
protected:
    std::string dir;
    std::string where;
    store *db = nullptr;
    sql_db *raw = nullptr;  // the test's own connection: the clock, and the rows as they are
    long long now_s = 0;    // the held clock, in seconds

    void SetUp() override {
        dir = make_dir();
        ASSERT_FALSE(dir.empty());
        where = fresh_database(GetParam(), dir);
        ASSERT_FALSE(where.empty()) << "no database for this backend";
        ASSERT_TRUE(open_store());
        char err[256] = "";
        raw = sql_open(where.c_str(), 1, err, sizeof err);
        ASSERT_NE(raw, nullptr) << err;
        ASSERT_TRUE(hold_sqlite_connections());
        now_s = wall_seconds();
        if (GetParam() == backend::postgres) {
            lease l(raw);
            ASSERT_NE(l.c, nullptr);
            ASSERT_TRUE(exec_fixed(l.c,
                                   "CREATE TABLE test_clock(ms BIGINT NOT NULL);"
                                   "INSERT INTO test_clock VALUES(0);"
                                   "CREATE OR REPLACE FUNCTION bv_now_ms() RETURNS BIGINT"
                                   " LANGUAGE sql VOLATILE AS $$ SELECT ms FROM test_clock $$;"))
                << sql_error_text(l.c);
        }
        ASSERT_TRUE(set_clock(now_s));
    }
    void TearDown() override {
        store_close(db);
        sql_close(raw);
        std::error_code failed;
        if (!dir.empty()) std::filesystem::remove_all(dir, failed);
    }

    bool open_store(const store_limits &limits = store_limits()) {
        char err[256] = "";
        db = store_open(where.c_str(), 4, err, sizeof err);
        EXPECT_NE(db, nullptr) << err;
        if (!db) return false;
        store_set_limits(db, limits);
        return hold_sqlite_connections();
    }
    void reopen(const store_limits &limits = store_limits()) {
        store_close(db);
        db = nullptr;
        ASSERT_TRUE(open_store(limits));
    }

    bool set_clock(long long seconds) {
        now_s = seconds;
        held_ms = seconds * 1000;
        if (GetParam() != backend::postgres) return true;
        lease l(raw);
        return l.c && exec(l.c, "UPDATE test_clock SET ms = ?1", seconds * 1000);
    }
    bool move_clock(long long seconds) { return set_clock(now_s + seconds); }

    long long remaining(const char *member) {
        member_row row;
        EXPECT_TRUE(store_find_member(db, member, &row)) << member;
        return row.remaining_seconds;
    }

    line_state line(const std::string &session) {
        line_state out;
        lease l(raw);
        if (!l.c) return out;
        result r = one(l.c,
                       "SELECT active, started_at, last_beat_at, COALESCE(ended_at, -1), heartbeats"
                       " FROM sessions WHERE id = ?1",
                       session);
        out.found = r.found();
        out.active = r.integer(0) != 0;
        out.started_at = r.integer(1);
        out.last_beat_at = r.integer(2);
        out.ended_at = r.integer(3);
        out.heartbeats = r.integer(4);
        return out;
    }
};

enum class act { beat, hang_up };

// One thing done to the line, seconds after the step before it (the dial for the first).
struct step {
    long long after;
    act what;
    store_result result;
    long long charged;  // what it took off the member's time
};

struct charging_case {
    const char *name;
    std::vector<step> steps;
    bool open_after;  // the line is still open at the end
};

const charging_case CHARGING_CASES[] = {
    {"the first beat pays the time since the dial",
     {{100, act::beat, store_result::ok, 100}},
     true},
    {"a beat on the dial's second pays nothing", {{0, act::beat, store_result::ok, 0}}, true},
    {"a beat past the cap pays the cap",
     {{40, act::beat, store_result::ok, 40}, {1000, act::beat, store_result::ok, CAP}},
     true},
    {"a hang-up pays nothing past the last beat, and a beat after it is refused",
     {{10, act::beat, store_result::ok, 10},
      {20, act::hang_up, store_result::ok, 0},
      {30, act::beat, store_result::refused, 0}},
     false},
    {"a second hang-up is fine and pays nothing",
     {{50, act::hang_up, store_result::ok, 0}, {60, act::hang_up, store_result::ok, 0}},
     false},
    {"the clock going back pays nothing, and the next beat counts from there",
     {{60, act::beat, store_result::ok, 60},
      {-100, act::beat, store_result::ok, 0},
      {30, act::beat, store_result::ok, 30}},
     true},
};

// Every case with its beats sent by member ID and by token (where the database keeps server
// functions, the two are different functions), to a line of a member of its own.
TEST_P(Charging, EachCaseChargesTheSameOnEitherDatabase) {
    int n = 0;
    for (bool by_token : {false, true})
        for (const charging_case &c : CHARGING_CASES) {
            SCOPED_TRACE(std::string(c.name) + (by_token ? ", by token" : ", by member ID"));
            const std::string member = "m" + std::to_string(++n);
            ASSERT_TRUE(store_put_member(db, member.c_str(), "pw-charging"));
            char token[TOKEN_TEXT_MAX];
            ASSERT_TRUE(store_issue_token(db, member.c_str(), token, sizeof token));
            dial_row dial = line_request();
            ASSERT_EQ(store_dial(db, member.c_str(), &dial), store_result::ok);
            long long before = remaining(member.c_str());
            EXPECT_EQ(before, dial.remaining_seconds);
            for (const step &s : c.steps) {
                ASSERT_TRUE(move_clock(s.after));
                long long left = -1;
                store_result got;
                if (s.what == act::hang_up) {
                    got = store_hangup(db, member.c_str(), dial.session_id.c_str(), &left);
                } else if (by_token) {
                    std::string whose;
                    got = store_heartbeat_by_token(db, token, &whose, dial.session_id.c_str(), 10,
                                                   20, 1, &left);
                    EXPECT_EQ(whose, member);
                } else {
                    got = store_heartbeat(db, member.c_str(), dial.session_id.c_str(), 10, 20, 1,
                                          &left);
                }
                EXPECT_EQ(got, s.result) << "after " << s.after << " s";
                const long long after = remaining(member.c_str());
                EXPECT_EQ(before - after, s.charged) << "after " << s.after << " s";
                if (got == store_result::ok) {
                    EXPECT_EQ(left, after);
                }
                if (s.what == act::beat && got == store_result::ok) {
                    EXPECT_EQ(line(dial.session_id).last_beat_at, now_s) << "the beat's time";
                }
                before = after;
            }
            EXPECT_EQ(line(dial.session_id).active, c.open_after);
        }
    EXPECT_FALSE(store_unreachable());
}

// ---- one rule for closing a line, whichever way it is closed
enum class closer { hang_up, dial_again, housekeeping, portal_password, members_file, restart };

struct closing_case {
    const char *name;
    closer how;
    long long beat_after;  // seconds from the dial to its one beat; -1: no beat
    long long silent;      // seconds from then until the line is closed
};

const closing_case CLOSING_CASES[] = {
    {"a hang-up after a silent while", closer::hang_up, 40, 250},
    {"a hang-up of a line that never beat", closer::hang_up, -1, 120},
    {"a new dial after a silent while", closer::dial_again, 30, 250},
    {"a new dial long after the last beat", closer::dial_again, 20, 1000},
    {"housekeeping of a silent line", closer::housekeeping, 50, 250},
    {"a new password from the portal", closer::portal_password, 60, 100},
    {"a new password in the members file", closer::members_file, 70, 200},
    {"a restart", closer::restart, 80, 150},
};

// Every way a line is closed ends it at its last accepted heartbeat (its start when none
// came): the member has paid what the beats charged and nothing more, and the line's time in
// the member's totals runs to that beat. A restart closes lines only where no other instance
// may share the database.
TEST_P(Charging, EveryWayOfClosingALineEndsItAtItsLastBeat) {
    const bool shared = GetParam() == backend::postgres;
    int n = 0;
    for (const closing_case &c : CLOSING_CASES) {
        SCOPED_TRACE(c.name);
        const std::string member = "c" + std::to_string(++n);
        ASSERT_TRUE(store_put_member(db, member.c_str(), "pw-closing-1"));
        dial_row dial = line_request();
        ASSERT_EQ(store_dial(db, member.c_str(), &dial), store_result::ok);
        const long long dialled_at = now_s;
        long long charged = 0, left = 0;
        if (c.beat_after >= 0) {
            ASSERT_TRUE(move_clock(c.beat_after));
            ASSERT_EQ(store_heartbeat(db, member.c_str(), dial.session_id.c_str(), 5, 5, 0, &left),
                      store_result::ok);
            charged = c.beat_after;
        }
        const long long last_beat = dialled_at + (c.beat_after >= 0 ? c.beat_after : 0);
        ASSERT_TRUE(move_clock(c.silent));

        bool closes = true;
        switch (c.how) {
        case closer::hang_up:
            EXPECT_EQ(store_hangup(db, member.c_str(), dial.session_id.c_str(), &left),
                      store_result::ok);
            EXPECT_EQ(dial.remaining_seconds - left, charged);
            break;
        case closer::dial_again: {
            dial_row again = line_request();
            EXPECT_EQ(store_dial(db, member.c_str(), &again), store_result::ok);
            EXPECT_EQ(dial.remaining_seconds - again.remaining_seconds, charged);
            EXPECT_TRUE(line(again.session_id).active);
            break;
        }
        case closer::housekeeping: EXPECT_TRUE(store_housekeeping(db)); break;
        case closer::portal_password:
            EXPECT_TRUE(store_change_password(db, member.c_str(), "pw-closing-2", nullptr));
            break;
        case closer::members_file:
            EXPECT_TRUE(store_put_member(db, member.c_str(), "pw-closing-3"));
            break;
        case closer::restart:
            reopen();
            closes = !shared;
            break;
        }

        EXPECT_EQ(dial.remaining_seconds - remaining(member.c_str()), charged);
        const line_state closed = line(dial.session_id);
        ASSERT_TRUE(closed.found);
        EXPECT_EQ(closed.last_beat_at, last_beat);
        member_totals totals;
        ASSERT_TRUE(store_member_totals(db, member.c_str(), &totals));
        if (!closes) {
            EXPECT_TRUE(closed.active);
            EXPECT_EQ(closed.ended_at, -1);
            EXPECT_EQ(totals.sessions, 0);
            continue;
        }
        EXPECT_FALSE(closed.active);
        EXPECT_EQ(closed.ended_at, last_beat);
        EXPECT_EQ(totals.sessions, 1);
        EXPECT_EQ(totals.seconds, last_beat - dialled_at);
        EXPECT_EQ(store_heartbeat(db, member.c_str(), dial.session_id.c_str(), 1, 1, 1, &left),
                  store_result::refused);
        EXPECT_EQ(dial.remaining_seconds - remaining(member.c_str()), charged);
    }
    EXPECT_FALSE(store_unreachable());
}

// A database made before the line had functions of its own (schema version 7, its heartbeat
// function written on its own) is given this build's at start.
TEST_P(Charging, AnOlderDatabaseGetsTheLineFunctionsOfThisBuild) {
    {
        lease l(raw);
        ASSERT_NE(l.c, nullptr);
        ASSERT_TRUE(exec(l.c, "UPDATE meta SET value = '7' WHERE key = 'schema_version'"));
        if (GetParam() == backend::postgres) {
            ASSERT_TRUE(exec_fixed(
                l.c,
                "DROP FUNCTION bv_change_line(TEXT, TEXT, BIGINT, BIGINT, BIGINT, BIGINT, BIGINT,"
                " BIGINT);"
                "CREATE OR REPLACE FUNCTION bv_heartbeat(p_digest BYTEA, p_lifetime BIGINT,"
                " p_session TEXT, p_rx BIGINT, p_tx BIGINT, p_ads BIGINT, p_cap BIGINT)"
                " RETURNS TABLE(member TEXT, line_active BIGINT, remaining BIGINT) LANGUAGE sql"
                " AS $$ SELECT NULL::TEXT, NULL::BIGINT, NULL::BIGINT WHERE false $$;"))
                << sql_error_text(l.c);
        }
    }
    reopen();
    {
        lease l(raw);
        ASSERT_NE(l.c, nullptr);
        result version = one(l.c, "SELECT value FROM meta WHERE key = 'schema_version'");
        ASSERT_TRUE(version.found());
        EXPECT_EQ(version.text(0), std::to_string(store_schema_newest()));
    }
    ASSERT_TRUE(store_put_member(db, "olga", "pw-olga"));
    char token[TOKEN_TEXT_MAX];
    ASSERT_TRUE(store_issue_token(db, "olga", token, sizeof token));
    dial_row dial = line_request();
    ASSERT_EQ(store_dial(db, "olga", &dial), store_result::ok);
    ASSERT_TRUE(move_clock(70));
    std::string whose;
    long long left = 0;
    ASSERT_EQ(store_heartbeat_by_token(db, token, &whose, dial.session_id.c_str(), 1, 1, 1, &left),
              store_result::ok);
    EXPECT_EQ(dial.remaining_seconds - left, 70);
    ASSERT_EQ(store_hangup(db, "olga", dial.session_id.c_str(), &left), store_result::ok);
    EXPECT_FALSE(line(dial.session_id).active);
}

// A token carries the turn key the service computes for its member, the one the database's own
// bv_member_key gives; a token without one (issued before tokens had it) beats all the same.
TEST_P(Charging, ATokenCarriesItsMembersTurnKey) {
    ASSERT_TRUE(store_put_member(db, "olga", "pw-olga"));
    char token[TOKEN_TEXT_MAX];
    ASSERT_TRUE(store_issue_token(db, "olga", token, sizeof token));
    {
        lease l(raw);
        ASSERT_NE(l.c, nullptr);
        result key = one(l.c, "SELECT turn_key FROM tokens WHERE member_id = 'olga'");
        ASSERT_TRUE(key.found());
        EXPECT_EQ(key.integer(0), member_lock_key("olga"));
        key.finish();
        if (GetParam() == backend::postgres) {
            result same = one(l.c, "SELECT bv_member_key('olga')");
            ASSERT_TRUE(same.found());
            EXPECT_EQ(same.integer(0), member_lock_key("olga"));
        }
    }
    dial_row dial = line_request();
    ASSERT_EQ(store_dial(db, "olga", &dial), store_result::ok);
    {
        lease l(raw);
        ASSERT_NE(l.c, nullptr);
        ASSERT_TRUE(exec(l.c, "UPDATE tokens SET turn_key = NULL WHERE member_id = 'olga'"));
    }
    ASSERT_TRUE(move_clock(40));
    std::string whose;
    long long left = 0;
    ASSERT_EQ(store_heartbeat_by_token(db, token, &whose, dial.session_id.c_str(), 1, 1, 1, &left),
              store_result::ok);
    EXPECT_EQ(whose, "olga");
    EXPECT_EQ(dial.remaining_seconds - left, 40);
    EXPECT_EQ(line(dial.session_id).heartbeats, 1);
}

INSTANTIATE_TEST_SUITE_P(Backends, Charging, testing::Values(backend::sqlite, backend::postgres),
                         backend_name);

}  // namespace

int main(int argc, char **argv) {
    // Every SQLite connection the program opens is noted, for the held clock.
    sqlite3_auto_extension(reinterpret_cast<void (*)()>(note_open));
    return run_with_postgres(argc, argv);
}
