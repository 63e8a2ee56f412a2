// Test stand-in for the member's browser: appends the URL it is asked to open to a log file,
// named by BV_URL_LOG or else url_log.txt beside the program.
#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int) {
    char log[MAX_PATH] = "";
    DWORD n = GetEnvironmentVariableA("BV_URL_LOG", log, sizeof log);
    if (n == 0 || n >= sizeof log) {
        DWORD m = GetModuleFileNameA(nullptr, log, sizeof log);
        char *slash = strrchr(log, '\\');
        if (m == 0 || slash == nullptr || (slash - log) + 12 >= MAX_PATH) return 1;
        strcpy(slash + 1, "url_log.txt");
    }
    FILE *file = fopen(log, "ab");
    if (file == nullptr) return 1;
    // One line per opening: the arguments as the shell passed them, blanks between them.
    for (int i = 1; i < __argc; ++i) fprintf(file, i > 1 ? " %s" : "%s", __argv[i]);
    fputc('\n', file);
    fclose(file);
    return 0;
}
