// Test seam over fork, exec and a pipe.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <climits>

#include "run_program.h"

// Runs a child with its standard output on a pipe and reads to end of file before reaping it, so a
// full pipe cannot leave both sides waiting. If the pipe or the fork fails, the caller gets the
// initial exit code -1 and empty output. The other functions find the running executable's folder
// and the process id.
const char native_line_end[] = "\n";
const char check_program_name[] = "bvcheck";
// The file the program looks for: the library's SONAME, from the build.
const char proto_library_name[] = BV_PROTO_LIBRARY_FILE;

program_run run_program(const std::string &program, const std::vector<std::string> &args,
                        const std::string &folder) {
    program_run run{-1, std::string()};
    // Everything the child needs is prepared before fork: the test runs fake-service threads.
    std::vector<char *> argv;
    argv.push_back(const_cast<char *>(program.c_str()));
    for (const std::string &a : args) argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    int pipe_ends[2];
    if (pipe2(pipe_ends, O_CLOEXEC) != 0) return run;
    pid_t child = fork();
    if (child < 0) {
        close(pipe_ends[0]);
        close(pipe_ends[1]);
        return run;
    }
    if (child == 0) {
        // _exit skips the exit handlers and stream buffers copied from the parent.
        if (!folder.empty() && chdir(folder.c_str()) != 0) _exit(126);
        // The duplicate on standard output lacks close-on-exec and survives execv; the original
        // pipe ends do not.
        if (dup2(pipe_ends[1], STDOUT_FILENO) < 0) _exit(126);
        execv(argv[0], argv.data());
        _exit(127);
    }
    // While the parent keeps this end open, read never reports end of file.
    close(pipe_ends[1]);
    char chunk[4096];
    for (;;) {
        ssize_t n = read(pipe_ends[0], chunk, sizeof chunk);
        if (n <= 0) break;
        run.out.append(chunk, static_cast<size_t>(n));
    }
    close(pipe_ends[0]);
    int status = 0;
    if (waitpid(child, &status, 0) == child && WIFEXITED(status))
        run.exit_code = WEXITSTATUS(status);
    return run;
}

std::string this_program_folder() {
    char path[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0) return "./";
    std::string p(path, static_cast<size_t>(n));
    return p.substr(0, p.rfind('/') + 1);
}

int this_process_id() {
    return static_cast<int>(getpid());
}
