// The operator's subcommands on applications for membership: list, approve, refuse.
#ifndef BVS_APPLICATIONS_H
#define BVS_APPLICATIONS_H

// Runs "bvservice applications|approve ID|refuse ID [--db PATH|URI]" and returns its exit
// status; -1 when argv[1] names no subcommand (the service is started instead).
int run_subcommand(int argc, char **argv);

#endif
