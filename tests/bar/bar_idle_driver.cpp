// Brings bvdial.exe up signed in against the scripted fake service and leaves its bar idle for a
// while, so that tests/bench/bar_idle_cpu.sh can measure what the idle bar costs.
// Usage: bar_idle_driver FOLDER SECONDS ADDRESS (FOLDER holds bvdial.exe and its DLLs).
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bar_e2e.h"

int main(int argc, char **argv) {
    if (argc != 4) {
        fprintf(stderr, "usage: bar_idle_driver FOLDER SECONDS ADDRESS\n");
        return 2;
    }
    const std::string folder = argv[1];
    const int seconds = atoi(argv[2]);
    const char *address = argv[3];
    fake_server *service = fake_start(address, 80);
    if (service == nullptr) {
        fprintf(stderr, "cannot listen on %s:80\n", address);
        return 2;
    }
    script_service(service, service_script{});
    settings_put_text("Host", address);
    settings_put_dword("MuteModem", 1);
    dialer_process dialer;
    if (!dialer_start(&dialer, folder + "\\bvdial.exe", folder)) {
        fprintf(stderr, "cannot start %s\\bvdial.exe\n", folder.c_str());
        fake_stop(service);
        return 2;
    }
    HWND bar = sign_in_and_wait_for_bar(dialer);
    int result = 0;
    if (bar == nullptr) {
        fprintf(stderr, "no bar after Connect\n");
        result = 2;
    } else {
        // Docking and the first paints settle before the idle time starts.
        Sleep(3000);
        printf("READY %lu\n", static_cast<unsigned long>(dialer.info.dwProcessId));
        fflush(stdout);
        Sleep(static_cast<DWORD>(seconds) * 1000 + 1000);
        printf("polls %zu\n", requests_starting(service, "POST /api/heartbeat ").size());
        gui_press(bar, 2010);  // Hang Up
        const int code = dialer_wait_exit(&dialer);
        printf("exit %d\n", code);
        if (code != 0) result = 1;
    }
    dialer_close(&dialer);
    fake_stop(service);
    fflush(stdout);
    return result;
}
