// Test seam over CreateProcessA and an anonymous pipe.
#include <windows.h>

#include <cstring>

#include "run_program.h"

// Starts the child with standard output on a pipe, drains the pipe to its end, and only then waits
// and takes the exit code, because a child blocked on a full pipe would never finish. The child
// gets the block built by child_environment in place of the inherited environment. If the pipe or
// the process cannot be created, the exit code stays -1 and the output empty.
const char native_line_end[] = "\r\n";
const char check_program_name[] = "bvcheck.exe";
const char proto_library_name[] = "bvproto.dll";

namespace {

// The test's environment with PATH cut down to the system folders, so the child finds modules
// only beside itself or in its current folder and never through the test runner's PATH.
std::string child_environment() {
    char system[MAX_PATH] = "", windows[MAX_PATH] = "";
    GetSystemDirectoryA(system, MAX_PATH);
    GetWindowsDirectoryA(windows, MAX_PATH);
    std::string path = std::string("PATH=") + system + ";" + windows;
    std::string block;
    bool placed = false;
    char *all = GetEnvironmentStringsA();
    // The block is a run of NUL-terminated strings ended by an empty one, so each step skips a
    // string and its NUL.
    for (const char *p = all; p != nullptr && *p != '\0'; p += strlen(p) + 1) {
        // Windows often spells this variable Path, so case is ignored.
        if (_strnicmp(p, "PATH=", 5) == 0) {
            block += path;
            placed = true;
        } else {
            block += p;
        }
        block.push_back('\0');
    }
    if (all != nullptr) FreeEnvironmentStringsA(all);
    if (!placed) {
        block += path;
        block.push_back('\0');
    }
    // The second NUL in a row ends the block; without it CreateProcessA would read on.
    block.push_back('\0');
    return block;
}

}  // namespace

program_run run_program(const std::string &program, const std::vector<std::string> &args,
                        const std::string &folder) {
    program_run run{-1, std::string()};
    std::string command = "\"" + program + "\"";
    for (const std::string &a : args) command += " \"" + a + "\"";

    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE read_end = nullptr, write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inherit, 0)) return run;
    // The pipe was created with both ends inheritable, but the child needs just the write end.
    SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0);

    STARTUPINFOA start;
    memset(&start, 0, sizeof start);
    start.cb = sizeof start;
    start.dwFlags = STARTF_USESTDHANDLES;
    start.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    start.hStdOutput = write_end;
    start.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process;
    memset(&process, 0, sizeof process);
    std::string environment = child_environment();
    // CreateProcessA takes the command line through a writable pointer, hence the copy.
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    BOOL started =
        CreateProcessA(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, environment.data(),
                       folder.empty() ? nullptr : folder.c_str(), &start, &process);
    // The parent's copy must go before reading, or ReadFile would never see the pipe end.
    CloseHandle(write_end);
    if (started) {
        char chunk[4096];
        DWORD n = 0;
        while (ReadFile(read_end, chunk, sizeof chunk, &n, nullptr) && n > 0)
            run.out.append(chunk, n);
        WaitForSingleObject(process.hProcess, INFINITE);
        DWORD code = 0;
        if (GetExitCodeProcess(process.hProcess, &code)) run.exit_code = static_cast<int>(code);
        CloseHandle(process.hThread);
        CloseHandle(process.hProcess);
    }
    CloseHandle(read_end);
    return run;
}

std::string this_program_folder() {
    char path[MAX_PATH] = "";
    DWORD n = GetModuleFileNameA(nullptr, path, MAX_PATH);
    std::string p(path, n);
    size_t slash = p.find_last_of("\\/");
    return slash == std::string::npos ? std::string(".\\") : p.substr(0, slash + 1);
}

int this_process_id() {
    return static_cast<int>(GetCurrentProcessId());
}
