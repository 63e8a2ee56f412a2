// The operator's commands on the database itself: an online backup, and a copy into PostgreSQL.
#ifndef BVS_DB_COMMANDS_H
#define BVS_DB_COMMANDS_H

// Runs "bvservice backup FILE [--db PATH]" or "bvservice copy-to URI [--db PATH]" and returns
// its exit status; -1 when argv[1] names neither (another command, or the service, then runs).
int run_db_command(int argc, char **argv);

// Their lines for --help, each ending in a newline.
const char *db_commands_usage();

#endif
