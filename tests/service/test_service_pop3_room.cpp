// The POP3 room in process: lines taken off a buffer, and the state machine's answers and steps
// to tables of sessions, each line with the answer it must get.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pop3/pop3.h"

namespace {

// Drives the POP3 code with no socket: text goes in and the returned replies and steps are
// compared with tables. Most tests feed lines to pop3_command on one pop3_session, which carries
// the state from line to line, so the order of lines matters. Where a step asks for more than a
// reply, such as a password check, the test plays the caller and reports the outcome through
// pop3_refused or pop3_signed_in. The messages built here fix the counts, sizes and IDs expected
// further down. The last two tests cover the cutting of lines from a buffer and the limit on
// commands per session.
std::vector<pop3_message> maildrop() {
    std::vector<pop3_message> out(3);
    // The sizes are 19, 35 and 14 octets, 68 in all, as STAT and LIST must report. The second text
    // has a line starting with a dot, which RETR and TOP send doubled while the size stays 35. The
    // third has no body, so TOP 3 5 asks for more lines than there are.
    const char *const texts[] = {"Subject: a\r\n\r\none\r\n",
                                 "Subject: b\r\n\r\n.dot\r\nsecond\r\nthird\r\n",
                                 "Subject: c\r\n\r\n"};
    for (size_t i = 0; i < out.size(); ++i) {
        // IDs run from 10 so that they differ from the message numbers: message 3 has ID 12, which
        // shows in its UIDL answer and in the list of deleted IDs.
        out[i].id = static_cast<long long>(i) + 10;
        out[i].uid = pop3_uid(out[i].id, 1700000000);
        out[i].text = texts[i];
    }
    return out;
}

// An empty answer is compared too: for signin and quit the step carries no reply text. Rows that
// leave out the step expect pop3_do::reply.
struct exchange {
    const char *line;
    const char *answer;  // exactly, or a prefix when it ends in '*'
    pop3_do what = pop3_do::reply;
};

// The flags are given by position in the table, so their order here must not change.
struct session_case {
    const char *name;
    bool tls, tls_offered, plain_allowed, signed_in;
    std::vector<exchange> lines;
};

const char *const PLAIN =
    "-ERR [AUTH] Passwords are only taken over TLS here: send STLS first, or use port 995\r\n";

// Lines within a case build on each other. PASS uses up the name from USER, so a second PASS is
// refused. DELE 1 takes STAT from 3 messages and 68 octets to 2 and 49, the others keep numbers 2
// and 3, and RSET brings back all 68.
const session_case CASES[] = {
    {"passwords before TLS off loopback",
     false,
     true,
     false,
     false,
     {{"USER alice", PLAIN},
      {"PASS x", PLAIN},
      {"AUTH PLAIN AGEAYg==", PLAIN},
      {"STLS", "+OK Begin TLS negotiation\r\n", pop3_do::start_tls}}},
    {"STLS without a certificate, and after TLS",
     false,
     false,
     true,
     false,
     {{"STLS", "-ERR STLS is not offered here\r\n"}}},
    {"STLS inside TLS", true, true, false, false, {{"STLS", "-ERR Already in TLS\r\n"}}},
    {"USER and PASS",
     true,
     true,
     false,
     false,
     {{"PASS x", "-ERR USER first\r\n"},
      {"USER", "-ERR USER needs a member ID\r\n"},
      {"user alice@brevane.example", "+OK send PASS\r\n"},
      {"PASS two words", "", pop3_do::signin},
      {"PASS again", "-ERR USER first\r\n"}}},
    {"AUTH PLAIN",
     false,
     false,
     true,
     false,
     {{"AUTH", "+OK\r\nPLAIN\r\n.\r\n"},
      {"AUTH LOGIN", "-ERR Only AUTH PLAIN is offered\r\n"},
      {"AUTH PLAIN !!!!", "-ERR [AUTH] Not valid base64\r\n"},
      {"AUTH PLAIN AGE=", "-ERR [AUTH] Expected authorization ID, member ID and password\r\n"},
      {"AUTH PLAIN", "+ \r\n"},
      {"*", "-ERR AUTH cancelled\r\n"},
      {"AUTH plain", "+ \r\n"},
      {"AGFsaWNlAHB3", "", pop3_do::signin}}},
    {"commands of the other state",
     true,
     false,
     false,
     false,
     {{"STAT", "-ERR Not before signing in: send USER and PASS, or AUTH PLAIN\r\n"},
      {"NOOP", "+OK\r\n"},
      {"QUIT", "+OK bye\r\n", pop3_do::close}}},
    {"the maildrop",
     true,
     false,
     false,
     true,
     {{"STAT", "+OK 3 68\r\n"},
      {"LIST", "+OK 3 68\r\n1 19\r\n2 35\r\n3 14\r\n.\r\n"},
      {"LIST 2", "+OK 2 35\r\n"},
      {"UIDL 3", "+OK 3 12.1700000000\r\n"},
      {"RETR 2", "+OK 35 octets\r\nSubject: b\r\n\r\n..dot\r\nsecond\r\nthird\r\n.\r\n"},
      {"TOP 2 1", "+OK\r\nSubject: b\r\n\r\n..dot\r\n.\r\n"},
      {"TOP 3 5", "+OK\r\nSubject: c\r\n\r\n.\r\n"},
      {"TOP 2", "-ERR TOP needs a message number and a count of lines\r\n"},
      {"RETR", "-ERR RETR needs a message number\r\n"},
      {"RETR 4", "-ERR No such message\r\n"},
      {"RETR x1", "-ERR No such message\r\n"},
      {"DELE 1", "+OK message 1 marked for deletion at QUIT\r\n"},
      {"RETR 1", "-ERR No such message\r\n"},
      {"STAT", "+OK 2 49\r\n"},
      {"UIDL", "+OK\r\n2 11.1700000000\r\n3 12.1700000000\r\n.\r\n"},
      {"RSET", "+OK\r\n"},
      {"STAT", "+OK 3 68\r\n"},
      {"USER bob", "-ERR Already signed in\r\n"},
      {"XYZZY", "-ERR Unknown command\r\n"},
      {"DELE 3", "+OK*"},
      {"QUIT", "", pop3_do::quit},
      {"NOOP", ""}}},
};

TEST(Pop3Room, SessionsAnswerLineByLine) {
    for (const session_case &c : CASES) {
        pop3_session s;
        s.tls = c.tls;
        s.tls_offered = c.tls_offered;
        s.plain_allowed = c.plain_allowed;
        // Goes straight to the signed-in state, so maildrop cases need no password lines.
        if (c.signed_in) pop3_signed_in(&s, "alice", maildrop());
        for (const exchange &e : c.lines) {
            pop3_step step = pop3_command(&s, e.line);
            std::string want = e.answer;
            // The empty check comes first because back() on an empty string is undefined.
            if (!want.empty() && want.back() == '*') {
                // For "+OK*" the first three characters are compared; a shorter reply does not
                // match.
                EXPECT_EQ(step.reply.compare(0, want.size() - 1, want, 0, want.size() - 1), 0)
                    << c.name << ": " << e.line << " -> " << step.reply;
            } else {
                EXPECT_EQ(step.reply, want) << c.name << ": " << e.line;
            }
            EXPECT_EQ(step.what, e.what) << c.name << ": " << e.line;
        }
        if (c.signed_in) {
            // RSET undid DELE 1, so only message 3, ID 12, is still marked, and the list can be
            // read after QUIT. The value holds for every signed-in case: a new one must end with
            // the same mark or bring its own expectation.
            EXPECT_EQ(pop3_deleted(s), (std::vector<long long>{12})) << c.name;
        }
    }
}

TEST(Pop3Room, SigninStepsCarryTheNamesAsGiven) {
    pop3_session s;
    // Lets passwords through without TLS; otherwise each sign-in line would get the PLAIN refusal.
    s.plain_allowed = true;
    // "\0alice\0pw" and "bob\0alice\0pw"
    pop3_step plain = pop3_command(&s, "AUTH PLAIN AGFsaWNlAHB3");
    EXPECT_EQ(plain.member, "alice");
    EXPECT_EQ(plain.password, "pw");
    EXPECT_EQ(plain.authz, "");
    // Works on the same session because a signin step only hands over the names; the session is
    // not signed in until pop3_signed_in is called.
    pop3_step other = pop3_command(&s, "AUTH PLAIN Ym9iAGFsaWNlAHB3");
    EXPECT_EQ(other.authz, "bob");
    pop3_command(&s, "USER alice@brevane.example");
    // Everything after the first space is the password, inner and trailing spaces included. The
    // member ID comes from the USER line before it, domain and all.
    pop3_step pass = pop3_command(&s, "PASS with space ");
    EXPECT_EQ(pass.member, "alice@brevane.example");
    EXPECT_EQ(pass.password, "with space ");
    const struct {
        int status;
        const char *answer;
    } refusals[] = {
        {401, "-ERR [AUTH] no\r\n"},     {429, "-ERR [AUTH] no\r\n"},
        {409, "-ERR [IN-USE] no\r\n"},   {503, "-ERR [SYS/TEMP] no\r\n"},
        {500, "-ERR [SYS/TEMP] no\r\n"},
    };
    // The status picks the bracketed code: 401 and 429 give AUTH, 409 gives IN-USE, 500 and 503
    // give SYS/TEMP. The CR and LF inside the text are dropped, since they would otherwise break
    // the one-line reply in two.
    for (const auto &r : refusals) EXPECT_EQ(pop3_refused(&s, r.status, "n\r\no"), r.answer);
    // The refusals before this leave the session able to sign in.
    EXPECT_EQ(pop3_signed_in(&s, "alice", maildrop()),
              "+OK alice has 3 message(s) (68 octets)\r\n");
    EXPECT_EQ(s.phase, pop3_phase::transaction);
}

TEST(Pop3Room, LinesAreTakenWholeAndBounded) {
    // The limit leaves out the line ending: POP3_LINE_MAX characters plus CR LF are whole, one
    // more is too long. Without an ending, one character over the limit still counts as partial
    // and two over is too long.
    const struct {
        std::string pending;
        pop3_line got;
        std::string line, left;
    } cases[] = {
        {"NOOP", pop3_line::partial, "", "NOOP"},
        {"NOOP\r\nSTAT\r\n", pop3_line::whole, "NOOP", "STAT\r\n"},
        {"NOOP\nSTAT", pop3_line::whole, "NOOP", "STAT"},
        {std::string(POP3_LINE_MAX, 'a') + "\r\n", pop3_line::whole,
         std::string(POP3_LINE_MAX, 'a'), ""},
        {std::string(POP3_LINE_MAX + 1, 'a') + "\r\n", pop3_line::too_long, "", ""},
        {std::string(POP3_LINE_MAX + 2, 'a'), pop3_line::too_long, "", ""},
        {std::string(POP3_LINE_MAX + 1, 'a'), pop3_line::partial, "", ""},
    };
    for (const auto &c : cases) {
        std::string pending = c.pending, line;
        EXPECT_EQ(pop3_take_line(&pending, &line), c.got) << c.pending.size();
        EXPECT_EQ(line, c.line);
        // An empty left means the rest of the buffer is not compared, as in the last row, where
        // the unfinished line is too long to repeat.
        if (c.got != pop3_line::too_long && !c.left.empty()) {
            EXPECT_EQ(pending, c.left);
        }
    }
}

TEST(Pop3Room, CommandsPerSessionAreBounded) {
    pop3_session s;
    // NOOP is answered before signing in and needs no other state, so only the count of commands
    // can change the answer. Exactly POP3_COMMANDS_MAX are served; the next one gets the error and
    // the close step.
    for (int i = 0; i < POP3_COMMANDS_MAX; ++i)
        ASSERT_EQ(pop3_command(&s, "NOOP").reply, "+OK\r\n");
    pop3_step last = pop3_command(&s, "NOOP");
    EXPECT_EQ(last.what, pop3_do::close);
    EXPECT_EQ(last.reply, "-ERR Too many commands in one session\r\n");
}

}  // namespace
