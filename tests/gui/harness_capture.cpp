// GUI test harness: screenshots into the build's artefacts and the shell's URL handler recorder.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "harness.h"

#ifndef BV_GUI_ARTIFACT_DIR
#error "BV_GUI_ARTIFACT_DIR names the artefacts folder of the build"
#endif

#define GUI_URL_LOG_VAR "BV_URL_LOG"
#define GUI_HTTP_COMMAND "Software\\Classes\\http\\shell\\open\\command"

std::string gui_artifact_dir() {
    return BV_GUI_ARTIFACT_DIR;
}

// A Unix path as Wine's Z: drive shows it.
static std::string windows_path(const std::string &unix_path) {
    std::string path = "Z:" + unix_path;
    for (char &c : path) {
        if (c == '/') c = '\\';
    }
    return path;
}

static bool file_exists(const std::string &path) {
    return GetFileAttributesA(path.c_str()) != INVALID_FILE_ATTRIBUTES;
}

static bool shell_safe(const std::string &text) {
    for (char c : text) {
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                  strchr("/._-:", c);
        if (!ok) return false;
    }
    return !text.empty();
}

std::string gui_screenshot(const char *name) {
    const char *display = getenv("DISPLAY");
    std::string dir = gui_artifact_dir();
    std::string final_path = dir + "/" + name + ".png";
    std::string part_path = dir + "/" + name + ".part";
    // The command line goes to a Unix shell: accept only plain names and paths.
    if (display == nullptr || !shell_safe(display) || !shell_safe(final_path)) return "";
    CreateDirectoryA(windows_path(dir).c_str(), nullptr);
    DeleteFileA(windows_path(final_path).c_str());
    // Wine runs a Unix program without a process handle to wait on, so the shot is written under
    // another name and renamed when complete; the test polls for the final name.
    std::string command = "/bin/sh -c \"import -display " + std::string(display) +
                          " -window root png:" + part_path + " && mv " + part_path + " " +
                          final_path + "\"";
    // The Unix program gets the null device as its standard handles: when it was handed ours, Wine
    // lost this process's standard output in tests that had used sockets before.
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
    HANDLE null_device =
        CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                    &inherit, OPEN_EXISTING, 0, nullptr);
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_device;
    startup.hStdOutput = null_device;
    startup.hStdError = null_device;
    PROCESS_INFORMATION process = {};
    std::vector<char> line(command.begin(), command.end());
    line.push_back('\0');
    BOOL started = CreateProcessA(nullptr, line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr,
                                  &startup, &process);
    if (null_device != INVALID_HANDLE_VALUE) CloseHandle(null_device);
    if (!started) return "";
    if (process.hProcess) CloseHandle(process.hProcess);
    if (process.hThread) CloseHandle(process.hThread);
    for (int waited = 0; !file_exists(windows_path(final_path)); waited += 100) {
        if (waited >= 30000) return "";
        Sleep(100);
    }
    return final_path;
}

std::string gui_beside_me(const char *file_name) {
    char path[MAX_PATH] = "";
    DWORD n = GetModuleFileNameA(nullptr, path, sizeof path);
    std::string me(path, n);
    size_t slash = me.find_last_of("\\/");
    return (slash == std::string::npos ? std::string() : me.substr(0, slash + 1)) + file_name;
}

static bool read_default(HKEY root, std::string *value) {
    HKEY key;
    if (RegOpenKeyExA(root, GUI_HTTP_COMMAND, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
    char text[1024] = "";
    DWORD size = sizeof text - 1;
    DWORD type = 0;
    bool ok = RegQueryValueExA(key, nullptr, nullptr, &type, reinterpret_cast<BYTE *>(text),
                               &size) == ERROR_SUCCESS &&
              (type == REG_SZ || type == REG_EXPAND_SZ);
    RegCloseKey(key);
    if (ok) *value = text;
    return ok;
}

static bool write_default(HKEY root, const std::string &value) {
    HKEY key;
    if (RegCreateKeyExA(root, GUI_HTTP_COMMAND, 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr) !=
        ERROR_SUCCESS) {
        return false;
    }
    LONG status =
        RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE *>(value.c_str()),
                       static_cast<DWORD>(value.size() + 1));
    RegCloseKey(key);
    return status == ERROR_SUCCESS;
}

bool gui_url_capture_begin(gui_url_capture *capture) {
    std::string recorder = gui_beside_me("bv_url_recorder.exe");
    if (!file_exists(recorder)) return false;
    char temp[MAX_PATH] = "";
    GetTempPathA(sizeof temp, temp);
    char log[MAX_PATH + 64];
    snprintf(log, sizeof log, "%sbv_url_log_%lu.txt", temp, GetCurrentProcessId());
    capture->log_path = log;
    DeleteFileA(log);
    capture->had_machine = read_default(HKEY_LOCAL_MACHINE, &capture->old_machine);
    capture->had_user = read_default(HKEY_CURRENT_USER, &capture->old_user);
    // The recorder inherits this variable from the shell, which inherits it from us.
    SetEnvironmentVariableA(GUI_URL_LOG_VAR, log);
    std::string command = "\"" + recorder + "\" \"%1\"";
    // Wine reads the machine's class; Windows prefers the user's.
    capture->active = write_default(HKEY_LOCAL_MACHINE, command);
    write_default(HKEY_CURRENT_USER, command);
    return capture->active;
}

std::vector<std::string> gui_url_capture_lines(const gui_url_capture &capture) {
    std::vector<std::string> lines;
    FILE *file = fopen(capture.log_path.c_str(), "rb");
    if (file == nullptr) return lines;
    char line[4096];
    while (fgets(line, sizeof line, file) != nullptr) {
        size_t n = strlen(line);
        // Only whole lines count: the recorder may still be writing the last one.
        if (n == 0 || line[n - 1] != '\n') break;
        line[n - 1] = '\0';
        lines.push_back(line);
    }
    fclose(file);
    return lines;
}

bool gui_url_wait(const gui_url_capture &capture, size_t count, int timeout_ms) {
    for (int waited = 0; gui_url_capture_lines(capture).size() < count; waited += 100) {
        if (waited >= timeout_ms) return false;
        Sleep(100);
    }
    return true;
}

static void restore(HKEY root, bool had, const std::string &old) {
    if (had) {
        write_default(root, old);
    } else {
        RegDeleteKeyA(root, GUI_HTTP_COMMAND);
    }
}

void gui_url_capture_end(gui_url_capture *capture) {
    if (!capture->active) return;
    restore(HKEY_LOCAL_MACHINE, capture->had_machine, capture->old_machine);
    restore(HKEY_CURRENT_USER, capture->had_user, capture->old_user);
    SetEnvironmentVariableA(GUI_URL_LOG_VAR, nullptr);
    DeleteFileA(capture->log_path.c_str());
    capture->active = false;
}
