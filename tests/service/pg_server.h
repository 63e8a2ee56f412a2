// A throwaway PostgreSQL server for tests: runs scripts/pg-temp.sh (BV_PG_SCRIPT) per step.
#ifndef BVS_PG_SERVER_H
#define BVS_PG_SERVER_H

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#ifndef BV_PG_SCRIPT
#error "BV_PG_SCRIPT must name scripts/pg-temp.sh"
#endif

struct pg_server {
    std::string dir;  // the server's directory (data, log, socket); empty when none
    bool running = false;
};

// Runs the script at PATH with ARGS (no shell in between); its stdout and stderr, up to 64 KiB,
// go to *OUT. Returns true when it exits 0.
inline bool pg_script_run(const char *path, const std::vector<std::string> &args,
                          std::string *out) {
    out->clear();
    int pipe_fds[2];
    if (pipe2(pipe_fds, O_CLOEXEC) != 0) {
        *out = "pipe failed";
        return false;
    }
    std::vector<std::string> all{path};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<char *> argv;
    for (std::string &a : all) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    pid_t pid = -1;
    int failed = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    close(pipe_fds[1]);
    if (failed != 0) {
        close(pipe_fds[0]);
        *out = std::string("cannot run ") + path + ": " + std::strerror(failed);
        return false;
    }
    char buffer[4096];
    for (;;) {
        ssize_t n = read(pipe_fds[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        if (out->size() < 65536) out->append(buffer, static_cast<size_t>(n));
    }
    close(pipe_fds[0]);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Runs scripts/pg-temp.sh with ARGS.
inline bool pg_server_run(const std::vector<std::string> &args, std::string *out) {
    return pg_script_run(BV_PG_SCRIPT, args, out);
}

inline bool pg_server_step(pg_server *pg, const char *step, std::string *err) {
    std::string out;
    if (pg_server_run({step, pg->dir}, &out)) return true;
    if (err) *err = std::string(step) + " failed: " + out;
    return false;
}

inline bool pg_server_start(pg_server *pg, std::string *err = nullptr) {
    if (!pg_server_step(pg, "start", err)) return false;
    pg->running = true;
    return true;
}

inline bool pg_server_stop(pg_server *pg, std::string *err = nullptr) {
    if (!pg_server_step(pg, "stop", err)) return false;
    pg->running = false;
    return true;
}

// Stops the server and removes its directory; a record never set up is left as it is.
inline void pg_server_destroy(pg_server *pg) {
    if (pg->dir.empty()) return;
    std::string out;
    if (!pg_server_run({"destroy", pg->dir}, &out)) rmdir(pg->dir.c_str());  // init never ran
    pg->dir.clear();
    pg->running = false;
}

// A new server in a fresh directory under $TMPDIR (or /tmp), initialised and started.
inline bool pg_server_init(pg_server *pg, std::string *err) {
    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/pgt.XXXXXX";
    if (!mkdtemp(path.data())) {
        if (err) *err = "mkdtemp " + path + ": " + std::strerror(errno);
        return false;
    }
    pg->dir = path;
    pg->running = false;
    if (pg_server_step(pg, "init", err) && pg_server_start(pg, err)) return true;
    pg_server_destroy(pg);
    return false;
}

// A fresh empty database NAME (dropped first if it exists); returns its connection URI, or an
// empty string on failure.
inline std::string pg_server_database(pg_server *pg, const std::string &name,
                                      std::string *err = nullptr) {
    std::string out;
    if (!pg_server_run({"createdb", pg->dir, name}, &out)) {
        if (err) *err = "createdb failed: " + out;
        return "";
    }
    if (!pg_server_run({"uri", pg->dir, name}, &out)) {
        if (err) *err = "uri failed: " + out;
        return "";
    }
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
}

#endif
