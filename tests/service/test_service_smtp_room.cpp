// The submission room in process: lines and messages taken off a buffer, and the state
// machine's answers and steps to tables of sessions and of message endings.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "smtp/smtp.h"

namespace {

// Runs the submission room's state machine without a socket. Each table row goes through
// smtp_command, and the start of the reply and the step asked of the caller are checked. One
// smtp_session carries the state from line to line, so the order of rows is part of what is
// tested. Message bytes go through smtp_data instead, on a session that in_data has brought as far
// as DATA. Where the room hands work to its caller, the tables check only that it asked; in_data
// supplies a sign-in and a checked recipient by hand.
struct exchange {
    const char *line;
    const char *answer;  // a prefix of the answer
    // Rows that name only a line and an answer expect a plain reply; a row gives a third value
    // when the caller has to act.
    smtp_do what = smtp_do::reply;
};

// The flags are the state before the first line. The relay flag comes last with a default so that
// rows without a relay can leave it out.
struct session_case {
    const char *name;
    bool tls, plain_allowed, signed_in;
    std::vector<exchange> lines;
    bool outside_allowed = false;  // a relay takes outside mail
};

// Nobody acts on the signin and recipient steps here, so the session stays signed out after AUTH
// PLAIN and the next AUTH is still taken. A refused MAIL leaves no sender: after SIZE=70000, over
// the offered 65536, DATA gets 503 and a later MAIL still passes. With a sender but no recipient,
// DATA gets 554 instead.
const session_case CASES[] = {
    {"no password before TLS off loopback",
     false,
     false,
     false,
     {{"EHLO c", "250-"},
      {"AUTH PLAIN AGFsaWNlAHB3", "530 5.7.0"},
      {"AUTH LOGIN", "530 5.7.0"},
      {"STARTTLS", "220 2.0.0", smtp_do::start_tls}}},
    {"never a relay without a sign-in",
     true,
     false,
     false,
     {{"EHLO c", "250-"},
      {"MAIL FROM:<alice@brevane.example>", "530 5.7.0"},
      {"RCPT TO:<bob@brevane.example>", "530 5.7.0"},
      {"RCPT TO:<victim@elsewhere.test>", "530 5.7.0"},
      {"DATA", "503 5.5.1"}}},
    {"AUTH PLAIN and LOGIN after TLS",
     true,
     false,
     false,
     {{"AUTH PLAIN AGFsaWNlAHB3", "503 5.5.1"},
      {"EHLO c", "250-"},
      {"AUTH PLAIN AGFsaWNlAHB3", "", smtp_do::signin},
      {"AUTH LOGIN", "334 VXNlcm5hbWU6"},
      {"YWxpY2U=", "334 UGFzc3dvcmQ6"},
      {"cHc=", "", smtp_do::signin},
      {"AUTH PLAIN", "334 "},
      {"not base64!", "501 5.5.2"},
      {"AUTH CRAM-MD5", "504 5.5.4"}}},
    {"the envelope of a signed-in member",
     true,
     false,
     true,
     {{"EHLO c", "250-"},
      {"MAIL FROM:<bob@brevane.example>", "553 5.7.1"},
      {"MAIL FROM:<alice@brevane.example> SIZE=70000", "552 5.3.4"},
      {"MAIL FROM:<alice@brevane.example> FOO=1", "555 5.5.4"},
      {"DATA", "503 5.5.1"},
      {"MAIL FROM:<alice@BREVANE.EXAMPLE> SIZE=100 BODY=8BITMIME", "250 2.1.0"},
      {"MAIL FROM:<alice@brevane.example>", "503 5.5.1"},
      {"RCPT TO:<friend@elsewhere.test>", "550 5.7.1"},
      {"RCPT TO:bob@brevane.example", "501 5.5.4"},
      {"DATA", "554 5.5.1"},
      {"RCPT TO:<bob@brevane.example>", "", smtp_do::recipient},
      {"RSET", "250 2.0.0"},
      {"RCPT TO:<bob@brevane.example>", "503 5.5.1"},
      {"QUIT", "221 2.0.0", smtp_do::close}}},
    {"with a relay, still never one without a sign-in",
     true,
     false,
     false,
     {{"EHLO c", "250-"},
      {"MAIL FROM:<spammer@elsewhere.test>", "530 5.7.0"},
      {"RCPT TO:<victim@elsewhere.test>", "530 5.7.0"}},
     true},
    {"a signed-in member's outside recipients with a relay",
     true,
     false,
     true,
     {{"EHLO c", "250-"},
      {"MAIL FROM:<someone@elsewhere.test>", "553 5.7.1"},
      {"MAIL FROM:<alice@brevane.example>", "250 2.1.0"},
      {"RCPT TO:<friend+tag@mail.elsewhere.test>", "", smtp_do::recipient},
      {"RCPT TO:<\"quoted one\"@elsewhere.test>", "550 5.7.1"},
      {"RCPT TO:<victim@[10.0.0.1]>", "550 5.7.1"},
      {"RCPT TO:<@relay.test:victim@elsewhere.test>", "550 5.7.1"},
      {"RCPT TO:<victim@localhost>", "550 5.7.1"},
      {"RCPT TO:<victim@elsewhere..test>", "550 5.7.1"},
      {"RCPT TO:<.victim@elsewhere.test>", "550 5.7.1"},
      {"RCPT TO:<victim>", "550 5.7.1"},
      {"RCPT TO:<no/member@Brevane.Example>", "550 5.7.1"},
      {"RCPT TO:<bob@brevane.example>", "", smtp_do::recipient}},
     true},
    {"the short answers before EHLO",
     false,
     true,
     false,
     {{"NOOP", "250 OK\r\n"},
      {"MAIL FROM:<alice@brevane.example>", "503 5.5.1"},
      {"BOGUS", "502 5.5.1"},
      {"QUIT", "221 bye\r\n", smtp_do::close}}},
};

// STARTTLS is on offer in every case, so the tls flag alone tells whether it has been used.
smtp_session session_of(const session_case &c) {
    smtp_session s;
    s.tls = c.tls;
    s.tls_offered = true;
    s.plain_allowed = c.plain_allowed;
    s.outside_allowed = c.outside_allowed;
    // The member is always alice, which is why the tables accept her address as sender and refuse
    // bob's.
    if (c.signed_in) smtp_signed_in(&s, "alice");
    return s;
}

TEST(SmtpRoom, SessionsAnswerEachLine) {
    for (const session_case &c : CASES) {
        // A new session for each case keeps one table's state out of the next.
        smtp_session s = session_of(c);
        for (const exchange &e : c.lines) {
            smtp_step step = smtp_command(&s, e.line);
            // Only as many characters as the expected answer has are compared, so an empty answer
            // matches any reply and leaves the row to check the step alone.
            EXPECT_EQ(step.reply.compare(0, std::string(e.answer).size(), e.answer), 0)
                << c.name << ": " << e.line << " -> " << step.reply;
            EXPECT_EQ(step.what, e.what) << c.name << ": " << e.line;
            // On an empty reply size() - 2 would wrap round and substr would throw.
            if (!step.reply.empty()) {
                EXPECT_EQ(step.reply.substr(step.reply.size() - 2), "\r\n");
            }
        }
    }
}

TEST(SmtpRoom, EhloOffersAuthOnlyWhereAPasswordMayGo) {
    smtp_session before;
    before.tls_offered = true;
    std::string offered = smtp_command(&before, "EHLO c").reply;
    EXPECT_NE(offered.find("STARTTLS"), std::string::npos);
    EXPECT_EQ(offered.find("AUTH"), std::string::npos);
    smtp_session after;
    // tls_offered stays set, so it must be the running TLS that takes STARTTLS out of the answer.
    after.tls = after.tls_offered = true;
    offered = smtp_command(&after, "EHLO c").reply;
    EXPECT_EQ(offered.find("STARTTLS"), std::string::npos);
    for (const char *word :
         {"AUTH PLAIN LOGIN", "SIZE 65536", "8BITMIME", "PIPELINING", "ENHANCEDSTATUSCODES"})
        EXPECT_NE(offered.find(word), std::string::npos) << word;
}

// A session in DATA with one recipient taken.
smtp_session in_data() {
    smtp_session s;
    s.tls = s.tls_offered = true;
    smtp_signed_in(&s, "alice");
    smtp_command(&s, "EHLO c");
    smtp_command(&s, "MAIL FROM:<alice@brevane.example>");
    smtp_recipient r{"bob@brevane.example", "bob"};
    // Stands in for the caller's look-up: 200 with no text takes the recipient, without which DATA
    // would be refused.
    smtp_recipient_checked(&s, r, 200, "");
    // EXPECT rather than ASSERT, since a failed ASSERT returns no value and cannot be used in a
    // function that returns one.
    EXPECT_EQ(smtp_command(&s, "DATA").what, smtp_do::data);
    return s;
}

// A lone CR or LF around the dot breaks the session off, since what follows would otherwise be
// read as commands. An ending cut short, such as CRLF, dot, CR, only asks for more, as the next
// byte decides. A line's leading dot is dropped, so "..lead" is kept as ".lead".
TEST(SmtpRoom, OnlyCrlfDotCrlfEndsAMessage) {
    struct ending {
        const char *bytes;
        smtp_data_end end;
        const char *kept;  // the message taken, when it ended
    } cases[] = {
        {"a\r\n.\r\nNOOP\r\n", smtp_data_end::message, "a\r\n"},
        {"..lead\r\n.\r\n", smtp_data_end::message, ".lead\r\n"},
        {"a\n.\nMAIL FROM:<x>\r\n", smtp_data_end::bare_line, nullptr},
        {"a\r.\rNOOP\r\n", smtp_data_end::bare_line, nullptr},
        {"a\r\n.\nNOOP\r\n", smtp_data_end::bare_line, nullptr},
        {"a\n.\r\n", smtp_data_end::bare_line, nullptr},
        {"a\r\n.\r", smtp_data_end::more, nullptr},
        {"a\r\n.", smtp_data_end::more, nullptr},
    };
    for (const ending &c : cases) {
        smtp_session s = in_data();
        std::string pending = c.bytes, reply;
        EXPECT_EQ(smtp_data(&s, &pending, &reply), c.end) << c.bytes;
        if (c.end == smtp_data_end::message) {
            // kept is null in the other rows, so it may be compared only here.
            EXPECT_EQ(s.message, c.kept);
            // Bytes after the ending stay in the buffer for the command reader: NOOP in the first
            // row, nothing in the second.
            EXPECT_EQ(pending.rfind("NOOP", 0) == 0 || pending.empty(), true);
            EXPECT_EQ(s.phase, smtp_phase::command);
        }
        if (c.end == smtp_data_end::bare_line) {
            EXPECT_EQ(reply.rfind("521 5.5.2", 0), 0u) << reply;
            EXPECT_EQ(s.phase, smtp_phase::done);
        }
    }
}

TEST(SmtpRoom, MessagesArriveInPiecesAndBoundsHold) {
    // Fed a byte at a time, the message and what follows it come out whole.
    smtp_session s = in_data();
    std::string whole = "Subject: x\r\n\r\nbody\r\n.\r\nQUIT\r\n", pending, reply;
    smtp_data_end end = smtp_data_end::more;
    for (char ch : whole) {
        pending += ch;
        // Each byte before the final LF of the dot line must answer more.
        end = smtp_data(&s, &pending, &reply);
        if (end != smtp_data_end::more) break;
    }
    EXPECT_EQ(end, smtp_data_end::message);
    EXPECT_EQ(s.message, "Subject: x\r\n\r\nbody\r\n");
    // A line over 1000 is read to the end of the message, then refused.
    s = in_data();
    pending = std::string(1500, 'y');
    EXPECT_EQ(smtp_data(&s, &pending, &reply), smtp_data_end::more);
    // The overlong line is taken off the buffer before its end arrives, so it cannot pile up
    // there.
    EXPECT_TRUE(pending.empty());
    pending = "\r\n.\r\n";
    EXPECT_EQ(smtp_data(&s, &pending, &reply), smtp_data_end::refused);
    EXPECT_EQ(reply.rfind("500 5.5.2", 0), 0u);
    // Too big: refused once it ends, and the envelope is gone.
    s = in_data();
    std::string line = std::string(900, 'z') + "\r\n";
    // Runs until the total first passes the limit: with 65536 and lines of 902 bytes, 72 lines
    // make 64944 and the 73rd makes 65846. Even that one answers more, because the refusal waits
    // for the end.
    for (size_t i = 0; i * line.size() <= SMTP_MESSAGE_MAX; ++i) {
        pending = line;
        EXPECT_EQ(smtp_data(&s, &pending, &reply), smtp_data_end::more);
    }
    EXPECT_LE(s.message.size(), SMTP_MESSAGE_MAX);
    // The dot counts as the start of a line because the piece before it ended in CRLF, which the
    // session has to remember between calls.
    pending = ".\r\n";
    EXPECT_EQ(smtp_data(&s, &pending, &reply), smtp_data_end::refused);
    EXPECT_EQ(reply.rfind("552 5.3.4", 0), 0u);
    EXPECT_TRUE(s.recipients.empty());
    // A command line over 1000 is too long.
    pending = std::string(1001, 'n');
    std::string taken;
    EXPECT_EQ(smtp_take_line(&pending, &taken), smtp_line::too_long);
}

TEST(SmtpRoom, DeliveriesAnswerForEveryRecipient) {
    smtp_session s = in_data();
    EXPECT_EQ(smtp_delivered(&s, {{"bob@brevane.example", 200, ""}}),
              "250 2.0.0 Delivered to bob@brevane.example\r\n");
    EXPECT_EQ(smtp_delivered(&s, {{"bob@brevane.example", 507, "The mailbox is full."}}),
              "452 4.2.2 The mailbox is full.\r\n");
    // One copy delivered is enough for a 250; a failure code would make the client send again and
    // bob would get the message twice.
    std::string some = smtp_delivered(
        &s, {{"bob@brevane.example", 200, ""}, {"carol@brevane.example", 507, "Full."}});
    EXPECT_EQ(some.rfind("250 2.0.0 Delivered to bob@brevane.example; not to carol", 0), 0u);
    EXPECT_FALSE(s.has_sender);
}

TEST(SmtpRoom, CommandsAndJunkAreBounded) {
    smtp_session s;
    int answered = 0;
    smtp_step step;
    // The 5 spare rounds end the loop even if the session never closes, so a missing bound fails
    // the test instead of hanging it.
    for (int i = 0; i < SMTP_JUNK_MAX + 5 && step.what != smtp_do::close; ++i) {
        step = smtp_command(&s, "NOOP");
        answered += step.what == smtp_do::reply;
    }
    // The closing step is not counted, so exactly SMTP_JUNK_MAX NOOPs are answered and the next
    // one gets the 421.
    EXPECT_EQ(answered, SMTP_JUNK_MAX);
    EXPECT_EQ(step.reply.rfind("421 4.7.0", 0), 0u);
    smtp_session t;
    for (int i = 0; i < SMTP_COMMANDS_MAX; ++i) smtp_command(&t, "EHLO c");
    step = smtp_command(&t, "EHLO c");
    EXPECT_EQ(step.what, smtp_do::close);
    EXPECT_EQ(step.reply.rfind("421 4.7.0", 0), 0u);
}

}  // namespace
