// Test seam: start a program, wait for it, and collect its standard output and exit code.
#ifndef BV_RUN_PROGRAM_H
#define BV_RUN_PROGRAM_H

#include <string>
#include <vector>

struct program_run {
    int exit_code;    // -1 when the program could not be started or did not end normally
    std::string out;  // standard output, byte for byte
};

// Runs program with args in folder (the current folder when empty) and waits for it.
program_run run_program(const std::string &program, const std::vector<std::string> &args,
                        const std::string &folder);

// Folder of the running test program, with a trailing separator.
std::string this_program_folder();

// Identifies this process, for unique temporary names.
int this_process_id();

// How a console program's text output ends a line on this platform.
extern const char native_line_end[];

// File names of the check tool and of the library it loads beside it.
extern const char check_program_name[];
extern const char proto_library_name[];

#endif
