// End-to-end helpers for the real bvdial.exe: scripted service, process, snapshots, counts.
#ifndef BV_BAR_E2E_H
#define BV_BAR_E2E_H

#include <gtest/gtest.h>
#include <windows.h>

#include <string>
#include <vector>

#include "fake_service.h"
#include "harness.h"

// What the scripted service says: the sign-in's unread count and the inbox polls' count.
struct service_script {
    int signin_unread = 2;
    int polled_unread = 3;
};

#define E2E_TOKEN "tok-bar-7"
#define E2E_SESSION "S-bar-7"
#define E2E_IP "10.66.0.7"
#define E2E_EMAIL "pat@example.net"
#define E2E_PLAN "Gold"

// Routes every endpoint the dialer uses; the mail route can be switched to a failure.
void script_service(fake_server *server, const service_script &script);
void script_mail_failure(fake_server *server);
// The heartbeat gets no reply at all: the connection closes once the request is read.
void script_heartbeat_silent(fake_server *server);
void script_mail_unread(fake_server *server, int unread);

// The request the library sends, byte for byte.
std::string expected_request(const char *method, const char *path, const char *host,
                             const char *token, const std::string &body);
std::vector<std::string> requests_starting(fake_server *server, const std::string &prefix);
// Polls until the service has recorded at least count requests beginning with prefix.
bool wait_requests(fake_server *server, const std::string &prefix, size_t count,
                   int timeout_ms = GUI_WAIT_MS);

// The dialer as a child process, started in a folder (its current directory) from an executable.
struct dialer_process {
    PROCESS_INFORMATION info = {};
    bool running() const;
};
bool dialer_start(dialer_process *dialer, const std::string &exe, const std::string &folder);
// Waits for the exit and gives its code; -1 when it did not end in time.
int dialer_wait_exit(dialer_process *dialer, int timeout_ms = 30000);
// Ends a dialer left running by a failed test and releases the handles.
void dialer_close(dialer_process *dialer);

// The sign-in dialog of the process, then Connect; returns the bar once it shows (null if none).
HWND sign_in_and_wait_for_bar(const dialer_process &dialer, HWND *signin_out = nullptr);

// A snapshot of a screen rectangle in one read, pixels as COLORREF.
struct screen_snapshot {
    RECT area = {};
    std::vector<COLORREF> pixels;
    COLORREF at(int x, int y) const;  // screen coordinates inside area
    bool contains_colour(const RECT &screen_rect, COLORREF colour) const;
};
screen_snapshot snapshot_screen(const RECT &area);
// Whether the banner at screen position (left, top) shows frame of the ad strip.
bool banner_shows_frame(const screen_snapshot &shot, int left, int top, HBITMAP strip, int frame);

// Counts of the child process: GDI objects (GetGuiResources, or where the platform leaves that
// unimplemented, the live entries of its GDI handle table), USER objects (GetGuiResources, or its
// windows), private bytes (PrivateUsage, or the page-file commit where that reads 0).
struct resource_counts {
    long gdi = 0;
    long user = 0;
    long long private_bytes = 0;
    bool gdi_from_table = false;
    bool user_from_windows = false;
};
resource_counts process_resources(HANDLE process, DWORD process_id);

// Registry values of the dialer's settings.
void settings_put_text(const char *name, const char *text);
void settings_put_dword(const char *name, DWORD value);

// A bar control's rectangle in the bar's client coordinates.
RECT control_rect(HWND bar, int id);

#endif
