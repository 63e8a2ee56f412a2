// The scale rig's processes: PostgreSQL through pg-temp.sh, PgBouncer in a nested user
// namespace (it will not run as root), HAProxy, and the bvservice instances.
#include "scale_rig.h"

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <libpq-fe.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <regex>
#include <spawn.h>
#include <sstream>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#ifndef BV_SOURCE_DIR
#error "BV_SOURCE_DIR must name the source tree"
#endif
#ifndef BVSERVICE_PATH
#error "BVSERVICE_PATH must name the bvservice program"
#endif

// Builds a throwaway service stack on loopback addresses for scale tests and tears it down again.
// rig_start makes a temporary folder, a PostgreSQL server, the first PgBouncer and HAProxy;
// instances and a second PgBouncer are started separately. The scale_rig carries the folder, URIs,
// password and process ids from one step to the next, so rig_start has to come first. Start-up is
// confirmed by polling a port, HAProxy's admin socket or a log, not by the spawn succeeding.
// rig_stop ends the clients before the servers they use.
const char *const RIG_PUBLIC = "127.0.0.120";
// Separate loopback addresses let both instances use the same port numbers, such as 9100 for the
// admin listener.
const char *const RIG_INSTANCE[2] = {"127.0.0.121", "127.0.0.122"};
const char *const RIG_PGBOUNCER = "127.0.0.123";
// Given both to HAProxy as BV_PROXY_SOURCE and to the instances as --proxy-from; the two must
// agree.
const char *const RIG_PROXY_SOURCE = "127.0.0.124";
const char *const RIG_PGBOUNCER_2 = "127.0.0.125";

// A file that can't be opened reads as empty text, which lets the start-up loops poll a log that
// doesn't exist yet.
std::string rig_read_file(const std::string &path) {
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

namespace {

void sleep_ms(int ms) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// A short write counts as failure. The default mode matters for pgpass: libpq ignores a password
// file that group or others can read. The mode applies only when the file is created, not when an
// existing one is truncated.
bool write_file(const std::string &path, const std::string &text, mode_t mode = 0600) {
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
    if (fd < 0) return false;
    bool ok = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    close(fd);
    return ok;
}

// Looks in fixed folders, sbin included, because an ordinary user's PATH may omit them. Returns an
// empty string when no folder has an executable of that name.
std::string program(const char *name) {
    for (const char *dir : {"/usr/sbin/", "/usr/bin/", "/sbin/", "/bin/"}) {
        std::string path = std::string(dir) + name;
        if (access(path.c_str(), X_OK) == 0) return path;
    }
    return "";
}

// Two hex digits per byte, so 16 bytes give a 32-character password with nothing to escape in the
// ini, userlist or pgpass files.
std::string random_hex(size_t bytes) {
    std::ifstream in("/dev/urandom", std::ios::binary);
    std::string out;
    for (size_t i = 0; i < bytes; ++i) {
        char b = 0;
        in.read(&b, 1);
        // Two digits and the terminator. Without the unsigned cast below, a byte such as 0x80
        // could be sign-extended to ffffff80 and cut to "ff".
        char two[3];
        std::snprintf(two, sizeof two, "%02x", static_cast<unsigned char>(b));
        out += two;
    }
    return out;
}

// Sets "key = value" lines of an ini text; the key must be there.
bool ini_set(std::string *text, const std::string &key, const std::string &value) {
    // Matches only at the start of a line with exactly one space before the equals sign, so a
    // commented-out setting is left alone. With key "a" and value "2", "\na = 1" becomes "\na =
    // 2". The value goes into a regex replacement, so it must not contain a dollar sign.
    std::regex line("(^|\n)" + key + " =[^\n]*");
    if (!std::regex_search(*text, line)) return false;
    *text = std::regex_replace(*text, line, "$1" + key + " = " + value);
    return true;
}

// Probes by making a real TCP connection and closing it at once; the server sees a client that
// sends nothing.
bool accepts(const char *address, int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, address, &to.sin_addr);
    bool ok = connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0;
    close(fd);
    return ok;
}

// Doesn't block: waitpid gives 0 while the child runs. The call that returns true also reaps the
// child, so asking again about the same pid gives false.
bool exited(rig_process *p) {
    int status = 0;
    return p->pid > 0 && waitpid(p->pid, &status, WNOHANG) == p->pid;
}

const char *bouncer_address(int b) {
    return b == 0 ? RIG_PGBOUNCER : RIG_PGBOUNCER_2;
}

// The shipped configuration with this PgBouncer's address and files put in; the password file
// and the instances' ~/.pgpass are written once, for both.
bool start_pgbouncer(scale_rig *rig, int b, std::string *err) {
    std::string ini = rig_read_file(BV_SOURCE_DIR "/packaging/pgbouncer/pgbouncer.ini");
    const std::string port = std::to_string(RIG_PGBOUNCER_PORT);
    // An empty password marks the first call. Later calls keep it, so a restarted or second
    // PgBouncer accepts the same credentials.
    if (rig->pool_password.empty()) {
        rig->pool_password = random_hex(16);
        write_file(rig->dir + "/userlist.txt", "\"bv\" \"" + rig->pool_password + "\"\n");
        std::string pgpass;
        // Lists both addresses now, even though the second PgBouncer may start later or not at
        // all. Each line is host:port:database:user:password, the form libpq expects.
        for (int i = 0; i < 2; ++i)
            pgpass += std::string(bouncer_address(i)) + ":" + port +
                      ":bvservice:bv:" + rig->pool_password + "\n";
        write_file(rig->dir + "/pgpass", pgpass);
        // The checker's own connections through PgBouncer find the password there too.
        setenv("PGPASSFILE", (rig->dir + "/pgpass").c_str(), 1);
    }
    // The shipped database line, its server put on the throwaway one's socket.
    std::regex host("(\nbvservice = )host=\\S+ port=\\S+");
    if (!std::regex_search(ini, host)) {
        *err = "pgbouncer.ini has no bvservice database line";
        return false;
    }
    // A host that begins with a slash is a Unix socket folder; the port then only selects the
    // socket's file name within it.
    ini = std::regex_replace(ini, host, "$1host=" + rig->pg.dir + " port=5432");
    // Keeps the ini, log, pid and output files of the two PgBouncers apart in the shared folder.
    const std::string name = rig->dir + "/pgbouncer" + std::to_string(b);
    bool ok = ini_set(&ini, "listen_addr", bouncer_address(b)) &&
              ini_set(&ini, "listen_port", port) &&
              ini_set(&ini, "auth_file", rig->dir + "/userlist.txt") &&
              ini_set(&ini, "logfile", name + ".log") && ini_set(&ini, "pidfile", name + ".pid");
    if (!ok) {
        *err = "pgbouncer.ini lacks a setting the rig fills in";
        return false;
    }
    write_file(name + ".ini", ini);
    unlink((name + ".pid").c_str());  // left by one that was killed
    std::string bouncer = program("pgbouncer");
    if (bouncer.empty()) {
        *err = "pgbouncer is not installed (scripts/install-deps.sh)";
        return false;
    }
    std::vector<std::string> argv{bouncer, name + ".ini"};
    // Root is mapped to user 1000 inside the namespace, so the 0600 files root just wrote still
    // belong to the user PgBouncer sees. Without --fork, unshare executes PgBouncer in its own
    // process, so the stored pid is the one to signal.
    if (geteuid() == 0)
        argv.insert(argv.begin(), {"unshare", "--map-user=1000", "--map-group=1000", "--"});
    rig_process *p = &rig->pgbouncer[b];
    p->log = name + ".out";
    p->pid = rig_spawn(argv, {}, p->log);
    // Holds no password; libpq takes it from the file named by PGPASSFILE.
    rig->pooled_uri[b] =
        std::string("postgresql://bv@") + bouncer_address(b) + ":" + port + "/bvservice";
    // Up to 100 tries, 100 ms apart, about ten seconds. An early exit ends the wait so its output
    // can be reported.
    for (int i = 0; i < 100; ++i) {
        if (accepts(bouncer_address(b), RIG_PGBOUNCER_PORT)) return true;
        if (exited(p)) break;
        sleep_ms(100);
    }
    *err = "pgbouncer did not start: " + rig_read_file(p->log) + rig_read_file(name + ".log");
    return false;
}

bool start_haproxy(scale_rig *rig, std::string *err) {
    std::string cfg = rig_read_file(BV_SOURCE_DIR "/packaging/haproxy/bvservice-haproxy.cfg");
    // What only a real host has: its own user, a chroot, syslog, a daemon's fork.
    cfg = std::regex_replace(
        cfg, std::regex("\n[ \t]*(user|group|chroot|daemon|log /dev/log)\\b[^\n]*"), "");
    // Unlike the PgBouncer ini, this file has no values filled in; addresses and paths reach
    // HAProxy through the environment below.
    write_file(rig->dir + "/haproxy.cfg", cfg);
    std::string out;
    // Makes a self-signed certificate valid for two days. -nodes leaves the key unencrypted, so
    // HAProxy can load it without a passphrase.
    if (!rig_run(
            {"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj",
             "/CN=bvservice.test", "-keyout", rig->dir + "/tls.key", "-out", rig->dir + "/tls.crt"},
            &out)) {
        *err = "openssl: " + out;
        return false;
    }
    // HAProxy reads the certificate and its private key from one PEM file, hence the joined copy.
    write_file(rig->dir + "/tls.pem",
               rig_read_file(rig->dir + "/tls.crt") + rig_read_file(rig->dir + "/tls.key"));
    std::string haproxy = program("haproxy");
    if (haproxy.empty()) {
        *err = "haproxy is not installed (scripts/install-deps.sh)";
        return false;
    }
    rig->haproxy.log = rig->dir + "/haproxy.out";
    // -db keeps HAProxy in the foreground, so the spawned pid remains the one rig_kill must
    // signal.
    rig->haproxy.pid = rig_spawn(
        {haproxy, "-db", "-f", rig->dir + "/haproxy.cfg"},
        {std::string("BV_PUBLIC_ADDR=") + RIG_PUBLIC,
         std::string("BV_INSTANCE_1=") + RIG_INSTANCE[0],
         std::string("BV_INSTANCE_2=") + RIG_INSTANCE[1],
         std::string("BV_PROXY_SOURCE=") + RIG_PROXY_SOURCE, "BV_TLS_CERT=" + rig->dir + "/tls.pem",
         "BV_HAPROXY_RUN=" + rig->dir, "BV_MAXCONN=4000"},
        rig->haproxy.log);
    // Ready means the admin socket answers and lists bv1, whatever its status; the instances
    // needn't be running yet.
    for (int i = 0; i < 100; ++i) {
        if (!rig_server_status(*rig, "bv_http", "bv1").empty()) return true;
        if (exited(&rig->haproxy)) break;
        sleep_ms(100);
    }
    *err = "haproxy did not start: " + rig_read_file(rig->haproxy.log);
    return false;
}

}  // namespace

// Waits for the program to end and hands back its stdout and stderr together, whether or not it
// succeeded. True only for a normal exit with code 0; death by a signal is a failure.
bool rig_run(const std::vector<std::string> &argv, std::string *out) {
    std::string log = "/tmp/bvscale-run." + std::to_string(getpid()) + ".log";
    int pid = rig_spawn(argv, {}, log);
    int status = 0;
    // A signal can interrupt waitpid before the child has ended, so that case is retried.
    while (pid > 0 && waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    *out = rig_read_file(log);
    // rig_spawn appends to its log and the name depends only on this process's id, so a leftover
    // file would mix into the next run's output.
    unlink(log.c_str());
    return pid > 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Starts a child without waiting and returns its pid, or -1 when it can't be spawned. argv must
// hold at least the program, which is searched for in PATH if it has no slash. The caller has to
// reap the child.
int rig_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &log) {
    std::vector<std::string> all_env;
    for (char **e = environ; *e; ++e) all_env.push_back(*e);
    all_env.insert(all_env.end(), env.begin(), env.end());
    // These pointers lead into the strings of copy and all_env, so both vectors must be complete
    // before this point: growing one could move its strings.
    std::vector<char *> args, envp;
    std::vector<std::string> copy = argv;
    for (std::string &a : copy) args.push_back(a.data());
    args.push_back(nullptr);
    for (std::string &e : all_env) envp.push_back(e.data());
    envp.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    // Runs after stdout is opened, so stderr shares the same log and keeps its order relative to
    // stdout.
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    int failed = posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed == 0 ? pid : -1;
}

// Sends the signal, allows about five seconds (100 polls of 50 ms), then forces SIGKILL and reaps
// the child. The pid becomes -1, so a repeated call does nothing.
void rig_kill(rig_process *p, int signal_number) {
    if (p->pid <= 0) return;
    kill(p->pid, signal_number);
    int status = 0;
    for (int i = 0; i < 100; ++i) {
        if (waitpid(p->pid, &status, WNOHANG) == p->pid) {
            p->pid = -1;
            return;
        }
        sleep_ms(50);
    }
    kill(p->pid, SIGKILL);
    waitpid(p->pid, &status, 0);
    p->pid = -1;
}

// On failure, whatever was already started stays up until rig_stop. The order follows the
// dependencies: PgBouncer's ini needs the server's socket folder, and the database must exist
// before clients reach it.
bool rig_start(scale_rig *rig, const std::vector<std::string> &members, std::string *err) {
    const char *tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/bvscale.XXXXXX";
    // mkdtemp replaces the six X characters in place, so path then holds the real folder name.
    if (!mkdtemp(path.data())) {
        *err = "mkdtemp failed";
        return false;
    }
    rig->dir = path;
    std::string list;
    for (const std::string &m : members) list += m + "\n";
    write_file(rig->dir + "/members", list);
    if (!pg_server_init(&rig->pg, err)) return false;
    rig->direct_uri = pg_server_database(&rig->pg, "bvservice", err);
    if (rig->direct_uri.empty()) return false;
    return start_pgbouncer(rig, 0, err) && start_haproxy(rig, err);
}

// Serves for a first start and a restart, since rig_kill ignores a pid of zero or below.
bool rig_start_pgbouncer(scale_rig *rig, int b, std::string *err) {
    rig_kill(&rig->pgbouncer[b], SIGTERM);
    return start_pgbouncer(rig, b, err);
}

// The PgBouncer chosen by instance_bouncer must have been started before, because that is what
// fills in its pooled_uri.
bool rig_start_instance(scale_rig *rig, int i, bool with_members, std::string *err) {
    rig_process *p = &rig->instance[i];
    std::vector<std::string> argv{BVSERVICE_PATH,
                                  "--listen",
                                  RIG_INSTANCE[i],
                                  "--db",
                                  rig->pooled_uri[rig->instance_bouncer[i]],
                                  "--db-pool",
                                  "4",
                                  "--proxy-from",
                                  RIG_PROXY_SOURCE,
                                  "--admin-listen",
                                  std::string(RIG_INSTANCE[i]) + ":9100"};
    argv.insert(argv.end(), rig->instance_options[i].begin(), rig->instance_options[i].end());
    if (with_members) argv.insert(argv.end(), {"--members-file", rig->dir + "/members"});
    p->log = rig->dir + "/instance" + std::to_string(i) + ".log";
    p->pid = rig_spawn(argv, {"PGPASSFILE=" + rig->dir + "/pgpass"}, p->log);
    // Allows at least five minutes (3000 polls of 100 ms) for the word "listening" to appear in
    // the log.
    for (int t = 0; t < 3000; ++t) {
        if (rig_read_file(p->log).find("listening") != std::string::npos) return true;
        if (exited(p)) break;
        sleep_ms(100);
    }
    *err =
        std::string("bvservice on ") + RIG_INSTANCE[i] + " did not start: " + rig_read_file(p->log);
    rig_kill(p, SIGKILL);
    return false;
}

void rig_stop(scale_rig *rig) {
    for (rig_process &p : rig->instance) rig_kill(&p, SIGTERM);
    rig_kill(&rig->haproxy, SIGTERM);
    for (rig_process &p : rig->pgbouncer) rig_kill(&p, SIGTERM);
    pg_server_destroy(&rig->pg);
    // The folder goes last because the processes keep their configuration, logs and sockets in it.
    // The check avoids running rm without a folder, and clearing the name makes a second call skip
    // this step.
    if (!rig->dir.empty()) {
        std::string out;
        rig_run({"rm", "-rf", "--", rig->dir}, &out);
        rig->dir.clear();
    }
}

// Asks HAProxy for its CSV statistics and picks one cell. Gives an empty string when the socket
// can't be reached or the server or column isn't listed, so callers can't tell these apart from an
// empty cell.
std::string rig_server_stat(const scale_rig &rig, const char *backend, const char *server,
                            const char *column) {
    int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un to{};
    to.sun_family = AF_UNIX;
    std::snprintf(to.sun_path, sizeof to.sun_path, "%s/admin.sock", rig.dir.c_str());
    std::string text;
    if (connect(fd, reinterpret_cast<sockaddr *>(&to), sizeof to) == 0) {
        const char ask[] = "show stat\n";
        // The terminator is left out of the request. HAProxy closes the connection after
        // answering, which ends the read loop.
        if (write(fd, ask, sizeof ask - 1) == static_cast<ssize_t>(sizeof ask - 1)) {
            char buffer[4096];
            ssize_t n;
            while ((n = read(fd, buffer, sizeof buffer)) > 0) text.append(buffer, n);
        }
    }
    close(fd);
    auto fields_of = [](const std::string &line) {
        std::vector<std::string> fields;
        std::istringstream parts(line);
        std::string field;
        while (std::getline(parts, field, ',')) fields.push_back(field);
        return fields;
    };
    // "# pxname,svname,...": the header names the columns.
    std::istringstream lines(text);
    std::string line;
    size_t at = std::string::npos;
    // The trailing comma makes the match exact: "bv1," doesn't accept a server called bv10.
    const std::string prefix = std::string(backend) + "," + server + ",";
    while (std::getline(lines, line)) {
        if (line.rfind("# ", 0) == 0) {
            // Dropping "# " lines the names up with the data fields. For "# pxname,svname,status",
            // asking for status sets at to 2, and "bv_http,bv1,UP" then gives "UP".
            std::vector<std::string> names = fields_of(line.substr(2));
            for (size_t i = 0; i < names.size(); ++i)
                if (names[i] == column) at = i;
            continue;
        }
        if (line.compare(0, prefix.size(), prefix) != 0) continue;
        std::vector<std::string> fields = fields_of(line);
        // An unknown column leaves at as npos, which is never below the field count, so the result
        // is empty.
        return at < fields.size() ? fields[at] : "";
    }
    return "";
}

std::string rig_server_status(const scale_rig &rig, const char *backend, const char *server) {
    return rig_server_stat(rig, backend, server, "status");
}

bool rig_wait_status(const scale_rig &rig, const char *backend, const char *server,
                     const char *want, int timeout_ms) {
    // Checks at 0, 100, 200 ms and so on, so a timeout of 250 gives three checks and 0 still gives
    // one. Time spent asking HAProxy isn't counted.
    for (int waited = 0; waited <= timeout_ms; waited += 100) {
        // Compares only the beginning, since HAProxy may append check progress: "UP" also matches
        // "UP 1/3".
        if (rig_server_status(rig, backend, server).rfind(want, 0) == 0) return true;
        sleep_ms(100);
    }
    return false;
}

// Opens a fresh connection for each call and returns one tab-joined string per row. No rows and a
// failure both give an empty vector; err is written only in the second case, so clear it
// beforehand to tell them apart.
std::vector<std::string> rig_query(const std::string &uri, const std::string &sql,
                                   std::string *err) {
    std::vector<std::string> rows;
    PGconn *pg = PQconnectdb(uri.c_str());
    PGresult *result = PQstatus(pg) == CONNECTION_OK ? PQexec(pg, sql.c_str()) : nullptr;
    if (result && PQresultStatus(result) == PGRES_TUPLES_OK) {
        for (int r = 0; r < PQntuples(result); ++r) {
            std::string row;
            for (int c = 0; c < PQnfields(result); ++c) {
                if (c) row += '\t';
                // SQL NULL comes out as an empty string, the same as an empty text value.
                row += PQgetvalue(result, r, c);
            }
            rows.push_back(row);
        }
    } else if (err) {
        *err = PQerrorMessage(pg);
    }
    // PQclear accepts the null left by a failed connection, and PQfinish is needed even then to
    // free the connection object.
    PQclear(result);
    PQfinish(pg);
    return rows;
}
