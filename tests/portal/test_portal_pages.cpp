// The portal's pages and the mail rules beneath them, in process: the templates embedded byte for
// byte and all parsed, pages rendered alike on many threads, addresses, dates and sending's
// answers.
#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "bv_deploy.h"
#include "http/form.h"
#include "mail/mail.h"
#include "portal/portal.h"
#include "portal/portal_view.h"
#include "portal_files.h"
#include "store/store.h"

namespace {

// Kept as a std::string so the tables below can build addresses with +. It is set at program
// start, so use it inside tests, not in other files' static initialisers.
const std::string DOMAIN = BV_MAIL_DOMAIN;

// Binary mode keeps line ends as they are on disk, which the byte comparison needs. A file that
// cannot be opened gives an empty string, which the caller's check for a newline turns into a
// failure.
std::string file_text(const std::string &path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

TEST(PortalPages, EveryFileIsEmbeddedByteForByteWithoutItsOpeningComment) {
    std::set<std::string> embedded;
    for (size_t i = 0; i < PORTAL_FILE_COUNT; ++i) {
        const embedded_file &f = PORTAL_FILES[i];
        embedded.insert(f.path);
        std::string source = file_text(std::string(BV_PORTAL_DIR) + "/" + f.path);
        // Everything after the first newline must equal the embedded text: for "{{! x}}\n<p>" the
        // newline is at 7 and the text starts at 8. Without a newline, npos + 1 would wrap to 0
        // and the whole file would be compared.
        size_t first_end = source.find('\n');
        ASSERT_NE(first_end, std::string::npos) << f.path;
        std::string opening = source.substr(0, first_end);
        // The comparison below passes whatever the dropped line holds, so this is what stops a
        // first line of real markup or style from vanishing from the page.
        EXPECT_TRUE(opening.starts_with("{{!") || opening.starts_with("/*")) << f.path;
        EXPECT_EQ(std::string(f.text), source.substr(first_end + 1)) << f.path;
    }
    // Nothing in templates/ is left out of the build's list.
    for (const auto &entry : std::filesystem::directory_iterator(BV_PORTAL_DIR "/templates"))
        EXPECT_EQ(embedded.count("templates/" + entry.path().filename().string()), 1u)
            << entry.path();
    // The stylesheet lies outside templates/, so the directory walk above cannot vouch for it.
    EXPECT_EQ(embedded.count("portal.css"), 1u);
}

TEST(PortalPages, EveryTemplateParses) {
    std::string fault;
    EXPECT_TRUE(pages_valid(&fault)) << fault;
}

TEST(PortalPages, PagesRenderedOnManyThreadsAtOnceAreTheSame) {
    portal_visit visit;
    visit.form_token = std::string(64, 'a');
    page_data data;
    data.set("back", true);
    // Rendered before any thread starts, as the one reference that all eight threads are held to.
    const std::string expected =
        page_reply(404, "No such message", page_part::no_message, data, visit).body;
    // These two searches show that the reference is the real page. Eight equal copies of an empty
    // or broken page would otherwise pass.
    ASSERT_NE(expected.find("<h1>No such message</h1>"), std::string::npos) << expected;
    ASSERT_NE(expected.find("Back to the inbox"), std::string::npos) << expected;
    // Sized in full before the threads start: each thread holds a reference to its own element,
    // and growing the vector would leave those dangling. The visit and the data are shared, and
    // are only read.
    std::vector<std::string> bodies(8);
    std::vector<std::thread> threads;
    for (std::string &body : bodies)
        threads.emplace_back([&body, &visit, &data] {
            // Each pass overwrites the last, so what is compared is every thread's final body; the
            // passes before it keep the eight rendering side by side.
            for (int i = 0; i < 50; ++i)
                body = page_reply(404, "No such message", page_part::no_message, data, visit).body;
        });
    // All threads must be joined before the bodies are read, or the reads would race the writes.
    // Destroying a thread still joinable would also end the program.
    for (std::thread &t : threads) t.join();
    for (const std::string &body : bodies) EXPECT_EQ(body, expected);
}

TEST(PortalPages, APageChoosesItsSectionsFromTheData) {
    portal_visit visit;
    page_data with, without;
    with.set("back", true);
    without.set("back", false);
    std::string linked = page_reply(404, "x", page_part::no_message, with, visit).body;
    std::string plain = page_reply(404, "x", page_part::no_message, without, visit).body;
    // The expected text runs unbroken to the closing tag, so it pins the line breaks around the
    // section as well as the link.
    EXPECT_NE(linked.find("<p>There is no such message in your mailbox.</p>\n<p><a "
                          "href=\"/mail\">Back to the inbox</a></p>\n</main>"),
              std::string::npos)
        << linked;
    // With the section off, the paragraph is followed directly by the closing tag: no link, and no
    // blank line where it stood.
    EXPECT_NE(plain.find("<p>There is no such message in your mailbox.</p>\n</main>"),
              std::string::npos)
        << plain;
}

// Every paged view's page number: within its range whatever the query says, so the offset and
// the next page's number are always sums that fit.
TEST(PortalPages, PageNumbersAreReadIntoTheirRange) {
    struct row {
        const char *query;
        int number;
    };
    const std::string max = std::to_string(PAGE_NUMBER_MAX);
    // Only plain digits count as a number; a sign, a point or a letter gives page 1, as does 0.
    // Too large a number is held at the maximum: page 107374184 of 20 rows would start at row
    // 2147483660, past the 2147483647 a 32-bit int holds.
    const row rows[] = {
        {"", 1},
        {"page=", 1},
        {"page=1", 1},
        {"page=7", 7},
        {"page=007", 7},
        {"page=0", 1},
        {"page=-2", 1},
        {"page=+2", 1},
        {"page=2.5", 1},
        {"page=x", 1},
        {"page=107374184", PAGE_NUMBER_MAX},
        {"page=99999999999999999999999999999999", PAGE_NUMBER_MAX},
        {"folder=sent&page=12", 12},
    };
    for (const row &r : rows) {
        portal_visit visit;
        ASSERT_TRUE(form_parse(r.query, std::strlen(r.query), &visit.query)) << r.query;
        page_span span = query_page(visit, 20);
        EXPECT_EQ(span.number, r.number) << r.query;
        EXPECT_EQ(span.offset(), (r.number - 1) * 20) << r.query;
    }
    portal_visit visit;
    ASSERT_TRUE(form_parse("page=999999999", 13, &visit.query));
    // Both factors are at their limits here, the page number and the rows per page, so this is the
    // largest offset a query can produce.
    page_span widest = query_page(visit, INT_MAX);
    EXPECT_EQ(widest.rows, PAGE_ROWS_MAX);
    EXPECT_EQ(widest.offset(), (PAGE_NUMBER_MAX - 1) * PAGE_ROWS_MAX);
    struct count_row {
        long long total;
        int pages;
    };
    // Pages are rounded up, so 21 messages at 20 a page make 2 and 45 make 3, while an empty
    // folder still has one. At LLONG_MAX, rounding up by first adding 19 to the total would
    // overflow. The visit still asks for a far page, which must not affect the count.
    const count_row counts[] = {{0, 1},  {1, 1},  {20, 1},
                                {21, 2}, {45, 3}, {LLONG_MAX, PAGE_NUMBER_MAX}};
    for (const count_row &c : counts)
        EXPECT_EQ(page_count(query_page(visit, 20), c.total), c.pages);
}

TEST(MailRules, OnlyOurDomainsMembersAreLocal) {
    struct row {
        std::string address;
        bool local;
        const char *member;
    };
    // The member's part keeps its letters as written, so "Bob" stays "Bob". The domain must match
    // to its end, with exactly one @ before it. The row with a NUL gives its length, 5, because a
    // string built from the bare literal would stop at "bo". The 33 letters are all allowed ones;
    // it is their number that is refused.
    const row rows[] = {
        {"bob@" + DOMAIN, true, "bob"},
        {"bob.k-9_x@" + DOMAIN, true, "bob.k-9_x"},
        {"Bob@" + DOMAIN, true, "Bob"},
        {"bob@elsewhere.example", false, ""},
        {"bob@" + DOMAIN + ".example", false, ""},
        {"bob", false, ""},
        {"@" + DOMAIN, false, ""},
        {"a@b@" + DOMAIN, false, ""},
        {"bad id@" + DOMAIN, false, ""},
        {std::string("bo\0b@", 5) + DOMAIN, false, ""},
        {std::string(33, 'x') + "@" + DOMAIN, false, ""},
    };
    for (const row &r : rows) {
        std::string member;
        EXPECT_EQ(local_member(r.address, &member), r.local) << r.address;
        // The member is compared for local addresses only; what a refusal leaves in it is not part
        // of the rule tested here.
        if (r.local) {
            EXPECT_EQ(member, r.member) << r.address;
        }
    }
    // Unlike the member's part, the domain is matched in any case.
    std::string upper = DOMAIN, member;
    // toupper is undefined for negative values, which a plain char can hold, hence the cast to
    // unsigned char.
    for (char &c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(local_member("carol@" + upper, &member));
    EXPECT_EQ(member, "carol");
}

TEST(MailRules, TimesReadAsTheDialerAndThePortalShowThem) {
    struct row {
        long long seconds;
        const char *text;
    };
    // Seconds are cut off, not rounded: 59 still reads 00:00 and 86399 reads 23:59. 951782400 is
    // the leap day of 2000, a century year that has one because 400 divides it. A time too far off
    // to write as a date gives an empty text.
    const row rows[] = {
        {0, "1970-01-01 00:00"},         {59, "1970-01-01 00:00"}, {86399, "1970-01-01 23:59"},
        {951782400, "2000-02-29 00:00"}, {LLONG_MAX, ""},
    };
    for (const row &r : rows) {
        EXPECT_EQ(date_text(r.seconds), r.text) << r.seconds;
        // An empty date must stay empty here too, not become a lone " UTC".
        EXPECT_EQ(date_text_utc(r.seconds), *r.text ? std::string(r.text) + " UTC" : "")
            << r.seconds;
    }
}

class MailSend : public testing::Test {
protected:
    store *db = nullptr;
    void SetUp() override {
        char err[256] = "";
        db = store_open(":memory:", 1, err, sizeof err);
        ASSERT_NE(db, nullptr) << err;
        // Limits this small let single sends reach them: one message fills a mailbox, and a
        // sender's fourth send within the minute is held.
        store_limits limits;
        limits.mailbox_messages = 1;
        limits.sends_per_minute = 3;
        store_set_limits(db, limits);
        for (const char *id : {"alice", "bob", "carol"})
            ASSERT_TRUE(store_put_member(db, id, "a-password-1")) << id;
    }
    void TearDown() override { store_close(db); }
};

// In order: bob's first three sends reach the store and count against his rate; the refusals
// made before the store do not.
TEST_F(MailSend, EveryAnswerHasItsStatusAndText) {
    struct row {
        std::string sender, to, subject, text;
        int status;
        std::string answer;
    };
    const std::string too_long =
        "The message is too long (subject 255, text 8192 characters at most).";
    // The order matters. Bob's first three rows use up his rate: one delivered, one to a full
    // mailbox (its address trimmed of blanks), one to nobody. His next refusals cost nothing, so
    // the 429 row is his fourth send to be counted. Its subject and text are exactly at their
    // maximum, which shows that the limits themselves are allowed. Carol's send then passes
    // because the rate is each sender's own.
    const row rows[] = {
        {"bob", "alice@" + DOMAIN, "Hello", "One line.", 200, "Message sent."},
        {"bob", " \talice@" + DOMAIN + " ", "Again", "", 507,
         "The mailbox of alice@" + DOMAIN + " is full. Please try again later."},
        {"bob", "nobody@" + DOMAIN, "", "", 404,
         "No Brevane member has the address nobody@" + DOMAIN + "."},
        {"bob", "alice@elsewhere.example", "", "", 400,
         "Mail can only go to Brevane members (name@" + DOMAIN + ")."},
        {"bob", "carol@" + DOMAIN, std::string(MAIL_SUBJECT_MAX + 1, 's'), "", 400, too_long},
        {"bob", "carol@" + DOMAIN, "", std::string(MAIL_TEXT_MAX + 1, 't'), 400, too_long},
        {"bob", std::string(MAIL_TO_MAX - DOMAIN.size(), 'c') + "@" + DOMAIN, "", "", 400,
         too_long},
        {BV_DEMO_MEMBER_ID, "carol@" + DOMAIN, "", "", 403,
         "The demo account can only send mail to itself."},
        {"bob", "carol@" + DOMAIN, std::string("a\0b", 3), "", 400,
         "The subject and text may not contain NUL characters."},
        {"bob", "carol@" + DOMAIN, std::string(MAIL_SUBJECT_MAX, 's'),
         std::string(MAIL_TEXT_MAX, 't'), 429,
         "You are sending mail too fast. Please wait a minute."},
        {"carol", "bob@" + DOMAIN, "", "", 200, "Message sent."},
    };
    for (const row &r : rows) {
        // No relay is given, so an outside address is refused with 400 instead of being tried.
        send_outcome out = mail_send(db, nullptr, r.sender, r.to, r.subject, r.text);
        EXPECT_EQ(out.status, r.status) << r.sender << " to " << r.to;
        EXPECT_EQ(out.text, r.answer) << r.sender << " to " << r.to;
    }
    // Only the two 200 rows left a message: alice has the first, bob has carol's, and carol has
    // none because bob's last send to her was held.
    mail_counts alice = store_inbox_counts(db, "alice");
    mail_counts bob = store_inbox_counts(db, "bob");
    mail_counts carol = store_inbox_counts(db, "carol");
    EXPECT_EQ(alice.total, 1);
    EXPECT_EQ(bob.total, 1);
    EXPECT_EQ(carol.total, 0);
}

}  // namespace

// With a relay that cannot take mail now (nothing listens on its port): outside mail is tried
// there and told to come back later, the member beside it gets nothing either, and the outside
// rate counts each try. Refusals made before the relay cost no try.
TEST_F(MailSend, OutsideMailWaitsForTheRelay) {
    // A fresh struct, so every limit but the outside rate takes its default and not the fixture's
    // small value.
    store_limits limits;
    limits.outside_per_minute = 2;
    store_set_limits(db, limits);
    relay_target relay;
    ASSERT_TRUE(relay_target_parse("127.0.0.201:2", &relay));
    relay.helo = "test.invalid";
    // The statuses run parallel to the recipients, one for each and in the same order.
    struct row {
        std::string sender;
        std::vector<std::string> to;
        std::vector<int> status;
        std::string answer;  // of the last recipient
    };
    const std::string later = MAIL_RELAY_LATER_TEXT;
    // The first row uses one of the two outside tries and the three refusals after it use none.
    // The fifth row uses the second, and its 503 holds back carol's copy too. In the sixth the
    // rate is spent, so the outside address gets 429 without the relay being asked, and carol's
    // copy is delivered.
    const row rows[] = {
        {"bob", {"friend@elsewhere.example"}, {503}, later},
        {"bob",
         {"a friend@elsewhere.example"},
         {400},
         "Mail cannot go to a friend@elsewhere.example: it is not an address."},
        {"bob",
         {"no/member@" + DOMAIN},
         {400},
         "Mail can only go to Brevane members (name@" + DOMAIN + ")."},
        {BV_DEMO_MEMBER_ID,
         {"friend@elsewhere.example"},
         {403},
         "The demo account can only send mail to itself."},
        {"bob", {"carol@" + DOMAIN, "friend@elsewhere.example"}, {503, 503}, later},
        {"bob",
         {"carol@" + DOMAIN, "friend@elsewhere.example"},
         {200, 429},
         "You are sending mail to addresses outside Brevane too fast. Please wait a minute."},
    };
    for (const row &r : rows) {
        std::vector<send_outcome> out = mail_send_many(db, &relay, r.sender, r.to, "Hi", "Text");
        // Must stop the test on a mismatch: the loop indexes both lists by recipient, and back()
        // on an empty vector is undefined.
        ASSERT_EQ(out.size(), r.to.size());
        for (size_t i = 0; i < out.size(); ++i)
            EXPECT_EQ(out[i].status, r.status[i]) << r.sender << " to " << r.to[i];
        EXPECT_EQ(out.back().text, r.answer) << r.sender << " to " << r.to.back();
    }
    // Only the last message reached carol: the one whose outside half was refused outright.
    EXPECT_EQ(store_inbox_counts(db, "carol").total, 1);
}

// The signed-out welcome page, made from pieces rendered once, is byte for byte the page a
// render for the visit gives, for each notice and for any visitor's token.
TEST(PortalPages, TheSignedOutWelcomeIsThePageRenderedForTheVisit) {
    char err[256] = "";
    store *db = store_open(":memory:", 1, err, sizeof err);
    ASSERT_NE(db, nullptr) << err;
    unsigned char key[STORE_FORM_KEY_BYTES];
    store_form_key(db, key);
    // Only known notice names show a text; "other" must give the same page as no notice at all.
    const struct {
        const char *query;
        const char *notice;  // the notice the page shows; null: none
    } rows[] = {
        {"", nullptr},
        {"notice=signedout", "You are signed out."},
        {"notice=password",
         "Your password is changed. The connection in use has been ended; the dialer will ask "
         "for the new password the next time you sign in."},
        {"notice=other", nullptr},
    };
    api_context context;
    context.db = db;
    for (const auto &row : rows) {
        // Two visitors, each with a new token: pieces that had kept the first visitor's token
        // would show up on the second pass.
        for (int visitor = 0; visitor < 2; ++visitor) {
            SCOPED_TRACE(std::string(row.query) + " visitor " + std::to_string(visitor));
            // Signed with this store's own key and the current time, as a token from an earlier
            // visit would be, so that the page carries it on.
            const std::string token = form_token_new(key, wall_ms());
            http_request head{};
            std::snprintf(head.method, sizeof head.method, "GET");
            std::snprintf(head.path, sizeof head.path, "/");
            std::snprintf(head.query, sizeof head.query, "%s", row.query);
            std::snprintf(head.cookie, sizeof head.cookie, "bvform=%s", token.c_str());
            api_request request;
            // The request only points at the head, which must therefore outlive the call to
            // portal_home.
            request.head = &head;
            http_reply got = portal_home(&context, request);

            // The reference page, rendered in full from the same token and query.
            portal_visit visit;
            visit.form_token = token;
            ASSERT_TRUE(form_parse(row.query, std::strlen(row.query), &visit.query));
            page_data data;
            data.set("signin_form", signin_form(visit, "", "home"));
            if (row.notice) data.set("notice", row.notice);
            http_reply rendered =
                page_reply(200, "Brevane Dovetrak", page_part::welcome, data, visit);
            EXPECT_EQ(got.status, 200);
            EXPECT_EQ(got.body, rendered.body);
            EXPECT_EQ(got.headers, rendered.headers);
            // Equal bodies alone would not show that the token is there, since both could lack it;
            // the same goes for the notice below.
            EXPECT_NE(got.body.find(token), std::string::npos);
            if (row.notice) {
                EXPECT_NE(got.body.find(row.notice), std::string::npos);
            }
        }
    }
    store_close(db);
}
