// bvservice: the reference service for the Dovetrak client, on the four ports of the contract.
#include <csignal>
#include <cstdio>
#include <cstring>
#include <pthread.h>
#include <string>
#include <sys/resource.h>

#include "app/applications.h"
#include "app/db_commands.h"
#include "app/options.h"
#include "app/service.h"

int main(int argc, char **argv) {
    int subcommand = run_subcommand(argc, argv);  // the operator's work on applications
    if (subcommand >= 0) return subcommand;
    int db_command = run_db_command(argc, argv);  // the operator's backup and copy
    if (db_command >= 0) return db_command;
    service_options options;
    char err[512] = "";
    if (!parse_command_line(argc, argv, &options, err, sizeof err)) {
        if (std::strcmp(err, "help") == 0) {
            std::fputs(usage_text(), stdout);
            return 0;
        }
        // One line, not the whole help, so the journal shows what was wrong. "<3>": journald
        // files it as an error, so `journalctl -p err` shows it.
        std::fprintf(stderr, "<3>bvservice: %s (see bvservice --help)\n", err);
        return 2;
    }
    // Passwords given on the command line leave the process list as soon as they are read.
    scrub_member_passwords(argc, argv);
    // Every connection is a descriptor: take all the system allows this process.
    rlimit files;
    if (getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur < files.rlim_max) {
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
    }
    // SIGINT and SIGTERM are taken by sigwait below, never by a connection thread.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGINT);
    sigaddset(&stop_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
    std::signal(SIGPIPE, SIG_IGN);

    service *svc = service_start(options, err, sizeof err);
    if (!svc) {
        std::fprintf(stderr, "<3>bvservice: %s\n", err);
        return 1;
    }
    std::string addresses = options.listen;
    for (const std::string &more : options.listen_more) addresses += " " + more;
    std::printf("bvservice listening on %s (http %d, pop3 %d, smtp %d, modem %d)\n",
                addresses.c_str(), options.http_port, options.pop3_port, options.smtp_port,
                options.modem_port);
    std::fflush(stdout);
    int received = 0;
    sigwait(&stop_signals, &received);
    std::fprintf(stderr, "<5>bvservice: %s, stopping\n", received == SIGINT ? "SIGINT" : "SIGTERM");
    service_stop(svc);
    return 0;
}
