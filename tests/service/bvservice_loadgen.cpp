// Load generator for the reference service: many members at once run the client's flow, and
// the figure is flows per second. Runs the service in-process on the contract's real ports.
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "contract.h"
#include "app/service.h"
#include "svc_client.h"

namespace {

// The defaults give 200 x 5 = 1000 flows per pass. address borrows its text, from a literal or
// from argv, so that text must outlive the run.
struct settings {
    const char *address = "127.0.0.69";
    int members = 200;
    int rounds = 5;
};

std::string name_of(int i) {
    return "bench" + std::to_string(i);
}

// Raised by member threads through expect() and read by main after they are joined; it counts on
// across both passes.
std::atomic<int> errors{0};

// Sign-ins queue for the password hash, so a reply may be long in coming under full load.
const int REPLY_TIMEOUT_MS = 120000;

raw_reply call(const settings &s, const char *method, const char *path, const std::string &token,
               const std::string &body = "") {
    return http_call(s.address, method, path, token, body, REPLY_TIMEOUT_MS);
}

bool expect(bool ok) {
    if (!ok) ++errors;
    return ok;
}

// The password must match the "name:pw-name" entry main gives the service, so member 7 signs in as
// bench7 with pw-bench7. On failure the error is counted and the token returned is empty.
std::string sign_in(const settings &s, int i) {
    char body[256];
    std::snprintf(body, sizeof body, BV_BODY_LOGIN_FMT, name_of(i).c_str(),
                  ("pw-" + name_of(i)).c_str());
    std::string token;
    raw_reply r = call(s, "POST", BV_PATH_LOGIN, "", body);
    expect(r.status == 200 && flat_string(r.body, "token", &token));
    return token;
}

// Dial, heartbeat, mail poll and hang-up on a signed-in member's token.
void session_flow(const settings &s, const std::string &token) {
    char body[256];
    std::snprintf(body, sizeof body, BV_BODY_DIAL_FMT, "555-0142", "Bench 56K");
    raw_reply dial = call(s, "POST", BV_PATH_DIAL, token, body);
    std::string session_id;
    // The heartbeat and hang-up need the session id, so a failed dial ends the flow and counts as
    // one error.
    if (!expect(dial.status == 200 && flat_string(dial.body, "session_id", &session_id))) return;
    std::snprintf(body, sizeof body, BV_BODY_HEARTBEAT_FMT, session_id.c_str(), 8192, 1024);
    expect(call(s, "POST", BV_PATH_HEARTBEAT, token, body).status == 200);
    expect(call(s, "GET", BV_PATH_MAIL_LIST, token).status == 200);
    std::snprintf(body, sizeof body, BV_BODY_HANGUP_FMT, session_id.c_str());
    expect(call(s, "POST", BV_PATH_HANGUP, token, body).status == 200);
}

// Every member runs `rounds` flows at once; returns the seconds it took.
double run(const settings &s, bool with_sign_in, std::vector<std::string> *tokens) {
    // One place more than the members, for the calling thread: nobody is released until all the
    // threads exist, which keeps their creation out of the timing.
    std::barrier<> start(s.members + 1);
    std::vector<std::thread> threads;
    for (int i = 0; i < s.members; ++i) {
        // i is copied because the loop goes on changing it; the references stay valid because
        // every thread is joined before run returns.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            for (int round = 0; round < s.rounds; ++round) {
                // Each thread touches just its own element and the vector is not resized here, so
                // no lock is needed.
                if (with_sign_in) (*tokens)[i] = sign_in(s, i);
                session_flow(s, (*tokens)[i]);
            }
        });
    }
    start.arrive_and_wait();
    auto begun = std::chrono::steady_clock::now();
    for (std::thread &t : threads) t.join();
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - begun).count();
}

bool parse(int argc, char **argv, settings *s) {
    // Options go in pairs. A lone "--rounds" makes argc 2: the loop is skipped and the odd-argc
    // test below refuses it.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--listen") == 0)
            s->address = argv[i + 1];
        else if (std::strcmp(argv[i], "--members") == 0)
            s->members = std::atoi(argv[i + 1]);
        else if (std::strcmp(argv[i], "--rounds") == 0)
            s->rounds = std::atoi(argv[i + 1]);
        else
            return false;
    }
    // atoi gives 0 for text that is not a number, so the > 0 tests refuse that as well.
    return argc % 2 == 1 && s->members > 0 && s->members <= 1000 && s->rounds > 0;
}

}  // namespace

int main(int argc, char **argv) {
    settings s;
    if (!parse(argc, argv, &s)) {
        std::fprintf(stderr,
                     "usage: bvservice_loadgen [--listen ADDR] [--members N] [--rounds R]\n");
        return 2;
    }
    service_options options;
    options.listen = s.address;
    options.log_requests = false;
    // Above the 1000 members parse allows, each with one connection open at a time.
    options.max_clients = 1024;
    options.db_path = ":memory:";
    for (int i = 0; i < s.members; ++i) options.members.push_back(name_of(i) + ":pw-" + name_of(i));
    char err[256];
    service *svc = service_start(options, err, sizeof err);
    if (!svc) {
        std::fprintf(stderr, "bvservice_loadgen: %s\n", err);
        return 1;
    }
    std::vector<std::string> tokens(static_cast<size_t>(s.members));
    int flows = s.members * s.rounds;
    // This pass must come first: it leaves each member's last token in tokens, and the second pass
    // uses them without signing in.
    double full = run(s, true, &tokens);
    double session = run(s, false, &tokens);
    std::printf("members at once: %d, flows per member: %d, errors: %d\n", s.members, s.rounds,
                errors.load());
    // A full flow is five requests, a signed-in one four: 1000 full flows in 10 s print as 100.0
    // flows/s and 500 requests/s.
    std::printf(
        "full flow (sign-in, dial, heartbeat, mail poll, hang-up): %d in %.2f s = %.1f flows/s, "
        "%.0f requests/s\n",
        flows, full, flows / full, flows * 5 / full);
    std::printf(
        "signed-in flow (dial, heartbeat, mail poll, hang-up): %d in %.2f s = %.1f flows/s, %.0f "
        "requests/s\n",
        flows, session, flows / session, flows * 4 / session);
    service_stop(svc);
    return errors.load() == 0 ? 0 : 1;
}
