// The line-based ports: POP3 and SMTP greetings with a polite QUIT, and the modem's BVHELLO.
#include <cstring>

#include "bv_deploy.h"
#include "log.h"
#include "server.h"

namespace {

// The longest line accepted; the buffer in serve_text_port adds one more char for the terminator.
const size_t LINE_MAX_CHARS = 512;
const int COMMANDS_MAX = 50;

// Replies carry their own CRLF, since they are sent exactly as written here.
struct port_script {
    const char *name;
    const char *greeting;  // null: the client speaks first
    const char *bye;       // answer to QUIT, after which the connection ends
    const char *unknown;   // answer to anything we do not offer
};

const port_script POP3 = {"pop3", "+OK Brevane POP3 ready <" BV_SERVICE_DOMAIN ">\r\n",
                          "+OK bye\r\n", "-ERR Brevane Mail is read with the Dovetrak dialer\r\n"};
const port_script SMTP = {"smtp", "220 " BV_SERVICE_DOMAIN " ESMTP Brevane ready\r\n",
                          "221 bye\r\n",
                          "502 5.5.1 Brevane Mail is sent with the Dovetrak dialer\r\n"};
const port_script MODEM = {"modem", nullptr, "BVBYE\r\n", "BVERR unknown command\r\n"};

// The first word of a line, upper-cased, for comparison.
void command_word(const char *line, char *word, size_t capacity) {
    // "helo there" becomes "HELO". With a capacity of 16 a longer word is cut to 15 characters,
    // which still matches nothing, as the longest command is 7. An empty line or a leading space
    // gives an empty word.
    size_t i = 0;
    for (; line[i] && line[i] != ' ' && i + 1 < capacity; ++i) {
        char ch = line[i];
        // Only ASCII letters are changed, so the result does not depend on the locale.
        word[i] = (ch >= 'a' && ch <= 'z') ? static_cast<char>(ch - 'a' + 'A') : ch;
    }
    word[i] = '\0';
}

// The answer to one command; *done when the conversation ends after it.
const char *answer(port_kind kind, const port_script &script, const char *word, bool *done) {
    *done = false;
    // Tested before the switch so that QUIT works on every port; BVBYE ends only a modem
    // conversation and is unknown elsewhere.
    if (std::strcmp(word, "QUIT") == 0 ||
        (kind == port_kind::modem && std::strcmp(word, "BVBYE") == 0)) {
        *done = true;
        return script.bye;
    }
    switch (kind) {
    case port_kind::pop3:
        if (std::strcmp(word, "NOOP") == 0) return "+OK\r\n";
        break;
    case port_kind::smtp:
        // A space after 250 marks the last line of an SMTP reply, so this one line announces no
        // extensions.
        if (std::strcmp(word, "EHLO") == 0 || std::strcmp(word, "HELO") == 0)
            return "250 " BV_SERVICE_DOMAIN "\r\n";
        if (std::strcmp(word, "NOOP") == 0 || std::strcmp(word, "RSET") == 0) return "250 OK\r\n";
        break;
    case port_kind::modem:
        if (std::strcmp(word, "BVHELLO") == 0) return "BVOK 56K V.90 Hayes+PPP NAS ready\r\n";
        if (std::strcmp(word, "ATZ") == 0 || std::strcmp(word, "AT") == 0) return "OK\r\n";
        break;
    default: break;
    }
    return script.unknown;
}

}  // namespace

void serve_text_port(connection *c) {
    // A kind that is neither POP3 nor SMTP gets the modem script.
    const port_script &script = c->kind == port_kind::pop3   ? POP3
                                : c->kind == port_kind::smtp ? SMTP
                                                             : MODEM;
    long long started = monotonic_ms();
    if (script.greeting && !send_text(c, script.greeting, std::strlen(script.greeting))) return;
    // Kept outside the loop so that what read_line leaves in it reaches the next call.
    std::string pending;
    char line[LINE_MAX_CHARS + 1];
    int commands = 0;
    // Stands if the loop runs out by itself; each break sets another reason first.
    const char *ending = "too many commands";
    while (commands < COMMANDS_MAX) {
        // Renewed for each command, so the timeout limits the wait for one line and not the whole
        // conversation.
        long long deadline = monotonic_ms() + c->svc->options.client_timeout_ms;
        io_result io = read_line(c, &pending, line, sizeof line, deadline);
        if (io != io_result::data) {
            ending = io == io_result::timed_out ? "timed out"
                     : io == io_result::failed  ? "line too long or broken"
                     : io == io_result::stopped ? "service stopping"
                                                : "closed by peer";
            break;
        }
        // Counted before it is answered, so EHLO followed by QUIT is logged as 2 commands.
        ++commands;
        char word[16];
        command_word(line, word, sizeof word);
        bool done = false;
        const char *reply = answer(c->kind, script, word, &done);
        // The reply is sent before done is looked at, so the farewell goes out. If that send
        // fails, the log still says "quit".
        if (!send_text(c, reply, std::strlen(reply)) || done) {
            ending = done ? "quit" : "peer gone";
            break;
        }
    }
    log_line("%s %s %d command(s), %s (%lld ms)", c->peer, script.name, commands, ending,
             monotonic_ms() - started);
}
