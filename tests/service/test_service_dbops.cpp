// The database's operations: its loss and return logged once each with the server named.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <fstream>
#include <mutex>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <libpq-fe.h>
#include <sqlite3.h>

#include "app/service.h"
#include "base/credentials.h"
#include "bv_deploy.h"
#include "contract.h"
#include "store/store.h"
#include "store_backends.h"
#include "svc_client.h"
#include "svc_harness.h"

extern char **environ;

namespace {

const char *const HOST_LOG = "127.0.0.150";  // a bvservice program over PostgreSQL

void sleep_ms(long long ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

std::string read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

// A folder of its own under $TMPDIR for one test, removed after it.
struct scratch {
    std::string dir;
    scratch() {
        const char *tmp = std::getenv("TMPDIR");
        dir = std::string(tmp && *tmp ? tmp : "/tmp") + "/bvops.XXXXXX";
        if (!mkdtemp(dir.data())) dir.clear();
    }
    ~scratch() {
        if (!dir.empty()) std::system(("rm -rf -- '" + dir + "'").c_str());
    }
};

// The bvservice program, its standard output and error each to a file.
struct program {
    pid_t pid = -1;
    std::string out_path, err_path;
    bool start(const std::vector<std::string> &args, const std::string &dir, const char *tag) {
        out_path = dir + "/" + tag + ".out";
        err_path = dir + "/" + tag + ".err";
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0600);
        std::vector<std::string> all{BVSERVICE_PATH};
        all.insert(all.end(), args.begin(), args.end());
        std::vector<char *> argv;
        for (std::string &a : all) argv.push_back(a.data());
        argv.push_back(nullptr);
        if (posix_spawn(&pid, BVSERVICE_PATH, &actions, nullptr, argv.data(), environ) != 0)
            pid = -1;
        posix_spawn_file_actions_destroy(&actions);
        return pid > 0;
    }
    // Its exit status, waiting at most timeout_ms (then it is killed: -1).
    int wait(long long timeout_ms) {
        if (pid <= 0) return -1;
        long long until = now_ms() + timeout_ms;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (now_ms() > until) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                pid = -1;
                return -1;
            }
            sleep_ms(20);
        }
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    int stop() {
        if (pid > 0) kill(pid, SIGTERM);
        return wait(20000);
    }
    std::string out() const { return read_file(out_path); }
    std::string err() const { return read_file(err_path); }
    ~program() {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
};

std::string sign_in(const char *host, const std::string &member, const std::string &password) {
    raw_reply r = http_call(host, "POST", BV_PATH_LOGIN, "", login_body(member, password));
    EXPECT_EQ(r.status, 200) << host << " " << member << " " << r.raw;
    return token_of(r);
}

std::string dial_body() {
    return format_body(BV_BODY_DIAL_FMT, "555-0142", "x");
}

// The lines of text that hold needle, in order.
std::vector<std::string> lines_with(const std::string &text, const std::string &needle) {
    std::vector<std::string> found;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (line.find(needle) != std::string::npos) found.push_back(line);
    return found;
}

// ---- the database's loss and return, logged

TEST(DatabaseReach, EachLossAndReturnIsLoggedOnceNamingTheServerAndNoPassword) {
    ASSERT_FALSE(shared_pg().dir.empty()) << "no PostgreSQL";
    scratch tmp;
    ASSERT_FALSE(tmp.dir.empty());
    std::string err;
    std::string uri = pg_server_database(&shared_pg(), "bvops_reach", &err);
    ASSERT_FALSE(uri.empty()) << err;
    // The socket trusts anyone: a password in the URI is ignored there, and must show nowhere.
    const std::string secret = "Sekrit-Pw-91";
    uri.replace(uri.find(":///"), 4, "://bv:" + secret + "@/");
    program svc;
    ASSERT_TRUE(svc.start({"--listen", HOST_LOG, "--db", uri, "--add-member", "lena:pw-lena",
                           "--client-timeout-ms", "10000", "--quiet"},
                          tmp.dir, "svc"));
    for (int i = 0; i < 200 && svc.out().find("listening") == std::string::npos; ++i) sleep_ms(50);
    ASSERT_NE(svc.out().find("listening"), std::string::npos) << svc.err();
    const std::string token = sign_in(HOST_LOG, "lena", "pw-lena");
    ASSERT_EQ(http_call(HOST_LOG, "GET", BV_PATH_MAIL_LIST, token).status, 200);

    const int outages = 2;
    for (int round = 0; round < outages; ++round) {
        SCOPED_TRACE(round);
        ASSERT_TRUE(pg_server_stop(&shared_pg(), &err)) << err;
        // Many requests fail while it is away, from several threads at once.
        std::vector<int> statuses(8, 0);
        std::vector<std::thread> threads;
        for (size_t i = 0; i < statuses.size(); ++i)
            threads.emplace_back([&, i] {
                statuses[i] =
                    i % 2 ? http_call(HOST_LOG, "GET", BV_PATH_MAIL_LIST, token).status
                          : http_call(HOST_LOG, "POST", BV_PATH_DIAL, token, dial_body()).status;
            });
        for (std::thread &t : threads) t.join();
        for (int status : statuses) EXPECT_EQ(status, 503);
        EXPECT_EQ(http_call(HOST_LOG, "GET", BV_PATH_HEALTH).status, 503);
        ASSERT_TRUE(pg_server_start(&shared_pg(), &err)) << err;
        int status = 0;
        for (int i = 0; i < 100 && status != 200; ++i) {
            status = http_call(HOST_LOG, "GET", BV_PATH_MAIL_LIST, token).status;
            if (status != 200) sleep_ms(100);
        }
        ASSERT_EQ(status, 200) << "the instance did not get its database back";
        for (int i = 0; i < 5; ++i)
            EXPECT_EQ(http_call(HOST_LOG, "GET", BV_PATH_MAIL_LIST, token).status, 200);
    }
    EXPECT_EQ(svc.stop(), 0);

    const std::string log = svc.err();
    const std::vector<std::string> changes = lines_with(log, "the database is ");
    ASSERT_EQ(changes.size(), 2u * outages) << log;
    const std::string server = "PostgreSQL at " + shared_pg().dir + ":5432";
    for (size_t i = 0; i < changes.size(); ++i) {
        SCOPED_TRACE(changes[i]);
        const bool lost = i % 2 == 0;
        EXPECT_EQ(changes[i].rfind(lost ? "<4>" : "<5>", 0), 0u) << "its level";
        EXPECT_NE(changes[i].find(lost ? "the database is lost: " + server + " ("
                                       : "the database is back: " + server),
                  std::string::npos);
    }
    EXPECT_EQ(log.find(secret), std::string::npos) << log;
}

}  // namespace

int main(int argc, char **argv) {
    return run_with_postgres(argc, argv);
}
