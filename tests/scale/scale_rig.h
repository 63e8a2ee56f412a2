// The scale rig: PostgreSQL (pg-temp.sh), PgBouncer and HAProxy from the shipped examples with
// this machine's loopback addresses put in, and bvservice processes behind them. Used by the
// scale test and the scale benchmark driver.
#ifndef BVS_SCALE_RIG_H
#define BVS_SCALE_RIG_H

#include <string>
#include <vector>

#include "pg_server.h"

// Addresses: HAProxy's public side, the instances, PgBouncer, where HAProxy connects from, and
// a second PgBouncer an instance may have to itself (so its database can be lost alone).
extern const char *const RIG_PUBLIC;
extern const char *const RIG_INSTANCE[2];
extern const char *const RIG_PGBOUNCER;
extern const char *const RIG_PROXY_SOURCE;
extern const char *const RIG_PGBOUNCER_2;
const int RIG_PGBOUNCER_PORT = 6432;

struct rig_process {
    int pid = -1;
    std::string log;  // its standard output and error
};

struct scale_rig {
    std::string dir;  // everything the rig writes
    pg_server pg;
    std::string direct_uri;     // PostgreSQL itself, for the checker
    std::string pooled_uri[2];  // through each PgBouncer (the second once it is started)
    std::string pool_password;  // what the instances give PgBouncer
    rig_process pgbouncer[2], haproxy;
    rig_process instance[2];
    std::vector<std::string> instance_options[2];  // extra options of each instance
    int instance_bouncer[2] = {0, 0};              // the PgBouncer each instance goes through
};

// Runs argv (no shell), its output into *out; true when it exits 0.
bool rig_run(const std::vector<std::string> &argv, std::string *out);
// Starts argv with extra environment entries, output to log; pid, or -1.
int rig_spawn(const std::vector<std::string> &argv, const std::vector<std::string> &env,
              const std::string &log);
void rig_kill(rig_process *p, int signal_number);

// PostgreSQL, PgBouncer and HAProxy; members ("ID:PASSWORD") go to instance 0's members file.
bool rig_start(scale_rig *rig, const std::vector<std::string> &members, std::string *err);
// Starts PgBouncer b (0 or 1) again, or the second one for the first time.
bool rig_start_pgbouncer(scale_rig *rig, int b, std::string *err);
// Starts instance i (0 or 1) and waits until it listens (members are hashed first).
bool rig_start_instance(scale_rig *rig, int i, bool with_members, std::string *err);
void rig_stop(scale_rig *rig);

// A file's whole text (empty when it cannot be read): a process's log, a config.
std::string rig_read_file(const std::string &path);
// A column of HAProxy's "show stat" line of a server of a backend, by its name ("status",
// "lbtot", "check_code"...); empty if there is none.
std::string rig_server_stat(const scale_rig &rig, const char *backend, const char *server,
                            const char *column);
// Its status ("UP", "DOWN", ...); empty if none.
std::string rig_server_status(const scale_rig &rig, const char *backend, const char *server);
// Waits up to timeout_ms for a status starting with want; true when it came.
bool rig_wait_status(const scale_rig &rig, const char *backend, const char *server,
                     const char *want, int timeout_ms);
// One SQL query on PostgreSQL itself (not through PgBouncer): rows of tab-separated columns.
std::vector<std::string> rig_query(const std::string &uri, const std::string &sql,
                                   std::string *err = nullptr);

#endif
