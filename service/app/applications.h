// The operator's subcommands on applications for membership: list, approve, refuse.
#ifndef BVS_APPLICATIONS_H
#define BVS_APPLICATIONS_H

#include <string>

// Runs "bvservice applications|approve ID|refuse ID [--db PATH|URI]" and returns its exit
// status; -1 when argv[1] names no subcommand (the service is started instead).
int run_subcommand(int argc, char **argv);
// The subcommands' forms, each with what it does on the next line, every line opened by lead.
std::string subcommands_help(const char *lead);

#endif
