// The check tool: loads the resource module, probes a service host's four ports, then signs in,
// dials and hangs up with the demo account, printing one line per step and a verdict.
#include <cstdio>
#include <cstring>

#include "bv_deploy.h"
#include "bvproto.h"
#include "bvres_ids.h"
#include "resmod.h"

namespace {

// Fixed dial arguments of the check; the demo account and default host are deployment settings.
const char check_pop_number[] = "212-555-0199";
const char check_modem_model[] = "VC6-Test-56K";

const char usage_text[] =
    "Usage: bvcheck [HOST]\n"
    "Checks a Brevane service host: loads bvres.dll, probes HTTP :80, POP3 :110, SMTP :587\n"
    "and the modem port :5600, then signs in, dials and hangs up with the demo account.\n"
    "HOST is a host name or an address (default " BV_DEFAULT_HOST
    ").\n"
    "Exit codes: 0 every step passed, 1 a step failed, 2 a wrong command line.\n";

const char *pass_fail(int ok) {
    return ok != 0 ? "PASS" : "FAIL";
}

void print_probe(const bv_diag_result &diag) {
    printf("[%s] HTTP  :80   -> %s\n", pass_fail(diag.http_ok), diag.http_text);
    printf("[%s] POP3  :110  -> %s\n", pass_fail(diag.pop3_ok), diag.pop3_text);
    printf("[%s] SMTP  :587  -> %s\n", pass_fail(diag.smtp_ok), diag.smtp_text);
    printf("[%s] MODEM :5600 -> %s\n", pass_fail(diag.modem_ok), diag.modem_text);
}

// Signs in, dials and hangs up with the demo account; 0 when the sign-in or the dial failed.
int try_demo_account(const char *host) {
    bv_session session;
    memset(&session, 0, sizeof session);
    char err[256];
    err[0] = '\0';
    if (!bv_login(host, BV_DEMO_MEMBER_ID, BV_DEMO_PASSWORD, &session, err, sizeof err)) {
        printf("[FAIL] Demo login failed: %s\n", err);
        return 0;
    }
    // Names the member ID actually signed in with, so a changed demo setting reads true.
    printf("[PASS] Demo login %s OK (email=%s unread=%d)\n", BV_DEMO_MEMBER_ID, session.email,
           session.inbox_unread);
    if (!bv_dial_connect(host, check_pop_number, check_modem_model, &session, err, sizeof err)) {
        printf("[FAIL] Dial-Up failed: %s\n", err);
        return 0;
    }
    printf("[PASS] 56K Dial-Up session=%s assigned_ip=%s\n", session.session_id,
           session.assigned_ip);
    // Leaves no session open at the service; the outcome does not change the verdict.
    bv_dial_hangup(host, &session);
    return 1;
}

}  // namespace

int main(int argc, char **argv) {
    const char *host = BV_DEFAULT_HOST;
    if (argc > 1 && argv[1] != nullptr && argv[1][0] != '\0') host = argv[1];
    // No host name starts with '-': such a word asks for the usage, or is a mistake.
    if (host[0] == '-') {
        bool help = strcmp(host, "-h") == 0 || strcmp(host, "--help") == 0;
        fputs(usage_text, help ? stdout : stderr);
        return help ? 0 : 2;
    }

    printf("Brevane ISP Revival Native VC6 Diagnostic Tool (bvcheck.exe)\n");
    printf("Target host: %s\n", host);

    resmod *module = resmod_load();
    if (module == nullptr) {
        printf("[FAIL] Could not load bvres.dll\n");
        return 1;
    }
    unsigned adstrip = resmod_bitmap(module, IDB_ADSTRIP);
    unsigned banner = resmod_bitmap(module, IDB_BANNER);
    printf("[PASS] Loaded bvres.dll (banner=%08X, adstrip=%08X)\n", banner, adstrip);

    if (!bv_net_init()) {
        printf("[FAIL] Winsock 1.1 init failed\n");
        resmod_free(module);
        return 1;
    }
    bv_diag_result diag;
    int verdict = bv_probe_diagnostics(host, &diag);
    print_probe(diag);
    // The demo account runs whenever HTTP answered, even when another port failed.
    if (diag.http_ok != 0 && !try_demo_account(host)) verdict = 0;
    bv_net_shutdown();
    resmod_free(module);

    printf("OVERALL: %s\n", pass_fail(verdict));
    return verdict != 0 ? 0 : 1;
}
