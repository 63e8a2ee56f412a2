// End-to-end helpers for the real bvdial.exe: scripted service, process, snapshots, counts.
#include "bar_e2e.h"

#include <psapi.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>

#include "bvres_ids.h"

#define SETTINGS_KEY "Software\\Brevane"

// Only the unread count varies; the inbox total stays 9, so a test that sees 9 as the unread count
// has caught the wrong field.
static std::string login_reply(int unread) {
    char body[512];
    snprintf(body, sizeof body,
             "{\"ok\":true,\"token\":\"" E2E_TOKEN
             "\",\"member_id\":\"pat7\",\"display_name\":\"Pat\","
             "\"email\":\"" E2E_EMAIL "\",\"plan\":\"" E2E_PLAN
             "\",\"inbox_unread\":%d,\"inbox\":9}",
             unread);
    return fake_http(200, body);
}

// The list holds one message whatever the count, so a number shown by the dialer must come from
// inbox_unread and not from counting messages.
static std::string mail_reply(int unread) {
    char body[512];
    snprintf(body, sizeof body,
             "{\"ok\":true,\"inbox_unread\":%d,\"messages\":[{\"id\":41,\"is_read\":0,\"sender\":"
             "\"ann\","
             "\"subject\":\"hi\"}]}",
             unread);
    return fake_http(200, body);
}

// The other fields of the step keep their defaults.
static fake_step step_of(const std::string &reply) {
    fake_step step;
    step.reply = reply;
    return step;
}

void script_service(fake_server *server, const service_script &script) {
    // The routes end in the space that precedes the HTTP version, so each spells out a complete
    // path and not the beginning of a longer one.
    fake_route(server, "POST /api/login ", step_of(login_reply(script.signin_unread)));
    fake_route(server, "POST /api/dial ",
               step_of(fake_http(200, "{\"ok\":true,\"session_id\":\"" E2E_SESSION
                                      "\",\"assigned_ip\":\"" E2E_IP "\"}")));
    fake_route(server, "POST /api/heartbeat ", step_of(fake_http(200, "{\"ok\":true}")));
    fake_route(server, "POST /api/hangup ", step_of(fake_http(200, "{\"ok\":true}")));
    script_mail_unread(server, script.polled_unread);
}

// Uses the same route text as script_mail_failure, so a test can switch between the two while the
// dialer runs.
void script_mail_unread(fake_server *server, int unread) {
    fake_route(server, "GET /api/mail?folder=inbox ", step_of(mail_reply(unread)));
}

void script_mail_failure(fake_server *server) {
    fake_route(server, "GET /api/mail?folder=inbox ",
               step_of(fake_http(500, "{\"ok\":false}", "Internal Server Error")));
}

void script_heartbeat_silent(fake_server *server) {
    fake_route(server, "POST /api/heartbeat ", fake_step{});
}

std::string expected_request(const char *method, const char *path, const char *host,
                             const char *token, const std::string &body) {
    // Tests compare this as one string, so the order of the headers matters as much as their
    // content.
    std::string request = std::string(method) + " " + path + " HTTP/1.0\r\nHost: " + host +
                          "\r\nUser-Agent: Brevane-Win32/4.0\r\n";
    // A null token leaves the header out altogether, as in a request made before sign-in.
    if (token != nullptr) request += std::string("Authorization: Bearer ") + token + "\r\n";
    request += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
               "\r\nConnection: close\r\n\r\n" + body;
    return request;
}

std::vector<std::string> requests_starting(fake_server *server, const std::string &prefix) {
    std::vector<std::string> found;
    for (const std::string &request : fake_requests(server)) {
        // A request shorter than the prefix does not match, and an empty prefix matches all of
        // them.
        if (request.compare(0, prefix.size(), prefix) == 0) found.push_back(request);
    }
    return found;
}

// The count covers everything recorded so far, not just what arrives during the call, so a caller
// waiting for one more must pass the old number plus one.
bool wait_requests(fake_server *server, const std::string &prefix, size_t count, int timeout_ms) {
    // Time is counted in sleeps of 50 ms. A timeout of 120 looks at 0, 50, 100 and 150 before
    // giving up; a timeout of 0 looks once.
    for (int waited = 0; requests_starting(server, prefix).size() < count; waited += 50) {
        if (waited >= timeout_ms) return false;
        Sleep(50);
    }
    return true;
}

bool dialer_process::running() const {
    // A wait of zero only asks: WAIT_TIMEOUT means the process has not ended. A dialer that was
    // never started counts as not running.
    return info.hProcess != nullptr && WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT;
}

bool dialer_start(dialer_process *dialer, const std::string &exe, const std::string &folder) {
    STARTUPINFOA startup = {};
    startup.cb = sizeof startup;
    // The quotes keep a path with spaces together as one argument.
    std::string line = "\"" + exe + "\"";
    // CreateProcess wants a command line it may write to, hence a terminated copy and not c_str().
    std::vector<char> command(line.begin(), line.end());
    command.push_back('\0');
    return CreateProcessA(exe.c_str(), command.data(), nullptr, nullptr, FALSE, 0, nullptr,
                          folder.c_str(), &startup, &dialer->info) != 0;
}

// The handles stay open whatever the result, so dialer_close is still needed. A dialer that was
// never started also gives -1.
int dialer_wait_exit(dialer_process *dialer, int timeout_ms) {
    if (dialer->info.hProcess == nullptr) return -1;
    if (WaitForSingleObject(dialer->info.hProcess, static_cast<DWORD>(timeout_ms)) != WAIT_OBJECT_0)
        return -1;
    DWORD code = 0;
    GetExitCodeProcess(dialer->info.hProcess, &code);
    return static_cast<int>(code);
}

void dialer_close(dialer_process *dialer) {
    if (dialer->running()) {
        // TerminateProcess only starts the ending, so the wait lets the process be gone before its
        // handles are closed.
        TerminateProcess(dialer->info.hProcess, 99);
        WaitForSingleObject(dialer->info.hProcess, 10000);
    }
    if (dialer->info.hThread != nullptr) CloseHandle(dialer->info.hThread);
    if (dialer->info.hProcess != nullptr) CloseHandle(dialer->info.hProcess);
    // Clearing the handles makes a second close do nothing.
    dialer->info = PROCESS_INFORMATION{};
}

HWND sign_in_and_wait_for_bar(const dialer_process &dialer, HWND *signin_out) {
    gui_match signin;
    // This is the class of every standard dialog, so the process and the Connect button are needed
    // to single out the sign-in.
    signin.class_name = "#32770";
    signin.process_id = dialer.info.dwProcessId;
    signin.control_id = IDC_CONNECT;
    HWND dialog = gui_find_window(signin);
    // Set before the check, so the caller's variable becomes null when no dialog appears.
    if (signin_out != nullptr) *signin_out = dialog;
    if (dialog == nullptr) return nullptr;
    gui_click(dialog, IDC_CONNECT);
    gui_match bar;
    bar.class_name = "BrevaneDovetrak40";
    bar.process_id = dialer.info.dwProcessId;
    return gui_find_window(bar);
}

COLORREF screen_snapshot::at(int x, int y) const {
    // Right and bottom are exclusive, as in any RECT. An empty area contains no point, so its
    // empty pixel list is not indexed.
    if (x < area.left || x >= area.right || y < area.top || y >= area.bottom) return CLR_INVALID;
    // Rows lie one after another from the top: in an area 200 wide starting at (100, 50), the
    // point (103, 52) is at 2 * 200 + 3 = 403.
    return pixels[static_cast<size_t>(y - area.top) * static_cast<size_t>(area.right - area.left) +
                  static_cast<size_t>(x - area.left)];
}

// Parts of the rectangle outside the snapshot read as CLR_INVALID, which equals no real RGB
// colour, so they cannot give a match.
bool screen_snapshot::contains_colour(const RECT &r, COLORREF colour) const {
    for (int y = r.top; y < r.bottom; ++y) {
        for (int x = r.left; x < r.right; ++x) {
            if (at(x, y) == colour) return true;
        }
    }
    return false;
}

// One BitBlt of the screen into a top-down 32-bit DIB, so every pixel comes from the same moment.
screen_snapshot snapshot_screen(const RECT &area) {
    screen_snapshot shot;
    shot.area = area;
    const int width = area.right - area.left;
    const int height = area.bottom - area.top;
    if (width <= 0 || height <= 0) return shot;
    HDC screen = GetDC(nullptr);
    const std::vector<DWORD> raw = gui_grab(screen, area.left, area.top, width, height);
    ReleaseDC(nullptr, screen);
    shot.pixels.resize(raw.size());
    // For example 0x00FF8040 is red FF, green 80, blue 40 and becomes the COLORREF 0x004080FF.
    for (size_t i = 0; i < raw.size(); ++i) {
        // DIB pixels are blue, green, red from the low byte; COLORREF is red first.
        shot.pixels[i] = RGB((raw[i] >> 16) & 0xFF, (raw[i] >> 8) & 0xFF, raw[i] & 0xFF);
    }
    return shot;
}

// Inner points only: the sunken edge covers the banner's outer two pixels.
bool banner_shows_frame(const screen_snapshot &shot, int left, int top, HBITMAP strip, int frame) {
    HDC screen = GetDC(nullptr);
    HDC memory = CreateCompatibleDC(screen);
    // A bitmap can be selected into only one device context at a time, so the strip must not be in
    // use in another.
    HGDIOBJ previous = SelectObject(memory, strip);
    bool same = true;
    // Samples 5 rows by 13 columns, 65 points, and stops at the first difference. Frames are
    // stacked 60 pixels apart, so row 8 of frame 2 is row 128 of the strip.
    for (int y = 8; y < 56 && same; y += 11) {
        for (int x = 10; x < 460 && same; x += 37) {
            same = GetPixel(memory, x, frame * 60 + y) == shot.at(left + x, top + y);
        }
    }
    // Putting the old bitmap back releases the strip, which remains the caller's, before the
    // context is deleted.
    SelectObject(memory, previous);
    DeleteDC(memory);
    ReleaseDC(nullptr, screen);
    return same;
}

// Layout of one entry of the GDI handle table that the process environment block points to.
struct gdi_table_entry {
    // Entries are copied raw from the other process, so order and widths must stay as they are: 8
    // + 4 + 2 + 1 + 1 + 8 = 24 bytes.
    ULONGLONG object;
    ULONG owner;
    USHORT unique;
    UCHAR type;
    UCHAR flags;
    ULONGLONG user_pointer;
};
#define GDI_TABLE_ENTRIES 65536
// The pointer size is that of this test program, so the offset fits only a dialer built for the
// same width.
#define PEB_GDI_TABLE_OFFSET (sizeof(void *) == 8 ? 0xF8 : 0x94)

// Follows the environment block to the table pointer, copies the table and counts its used
// entries. Gives -1 if any of these steps fails.
static long gdi_table_count(HANDLE process) {
    PROCESS_BASIC_INFORMATION basic = {};
    ULONG length = 0;
    if (NtQueryInformationProcess(process, ProcessBasicInformation, &basic, sizeof basic,
                                  &length) != 0)
        return -1;
    // In a 32-bit build only the low four bytes are read, so the zero start value keeps the upper
    // half clean.
    ULONGLONG table = 0;
    SIZE_T got = 0;
    // An address inside the other process: fine for arithmetic, but to be read only through
    // ReadProcessMemory.
    const char *slot = reinterpret_cast<const char *>(basic.PebBaseAddress) + PEB_GDI_TABLE_OFFSET;
    if (!ReadProcessMemory(process, slot, &table, sizeof(void *), &got) || table == 0) return -1;
    // About 1.5 MB, which would be too much for a default 1 MB stack.
    std::vector<gdi_table_entry> entries(GDI_TABLE_ENTRIES);
    if (!ReadProcessMemory(process, reinterpret_cast<const void *>(static_cast<uintptr_t>(table)),
                           entries.data(), entries.size() * sizeof(gdi_table_entry), &got)) {
        return -1;
    }
    long count = 0;
    for (const gdi_table_entry &entry : entries) {
        if (entry.type != 0) ++count;
    }
    return count;
}

// Travels through the LPARAM of the enumeration callbacks, which have no other way to share a
// count.
struct window_count {
    DWORD process_id;
    long count;
};

static BOOL CALLBACK count_child(HWND, LPARAM param) {
    // EnumChildWindows also visits children of children, so there is no recursion here; it would
    // count them twice.
    ++reinterpret_cast<window_count *>(param)->count;
    return TRUE;
}

static BOOL CALLBACK count_top(HWND window, LPARAM param) {
    window_count *state = reinterpret_cast<window_count *>(param);
    DWORD process = 0;
    GetWindowThreadProcessId(window, &process);
    if (process == state->process_id) {
        ++state->count;
        EnumChildWindows(window, count_child, param);
    }
    return TRUE;
}

resource_counts process_resources(HANDLE process, DWORD process_id) {
    resource_counts counts;
    counts.gdi = static_cast<long>(GetGuiResources(process, GR_GDIOBJECTS));
    // Zero stands for failure as well as for none. If the table cannot be read either, gdi becomes
    // -1, which a test for a count above 0 catches.
    if (counts.gdi == 0) {
        counts.gdi = gdi_table_count(process);
        counts.gdi_from_table = true;
    }
    counts.user = static_cast<long>(GetGuiResources(process, GR_USEROBJECTS));
    // Windows are only some of the USER objects, so compare two counts only when they come from
    // the same source.
    if (counts.user == 0) {
        window_count windows{process_id, 0};
        EnumWindows(count_top, reinterpret_cast<LPARAM>(&windows));
        counts.user = windows.count;
        counts.user_from_windows = true;
    }
    PROCESS_MEMORY_COUNTERS_EX memory = {};
    // The size tells the call that the longer structure with PrivateUsage is meant. If the call
    // fails, private_bytes stays 0.
    memory.cb = sizeof memory;
    if (GetProcessMemoryInfo(process, reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&memory),
                             sizeof memory)) {
        counts.private_bytes = static_cast<long long>(
            memory.PrivateUsage != 0 ? memory.PrivateUsage : memory.PagefileUsage);
    }
    return counts;
}

void settings_put_text(const char *name, const char *text) {
    HKEY key;
    // Opens the key or creates it when missing. A failure is silent, so the value is then simply
    // not set.
    if (RegCreateKeyExA(HKEY_CURRENT_USER, SETTINGS_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    // The size of a REG_SZ value includes the terminating zero.
    RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE *>(text),
                   static_cast<DWORD>(strlen(text) + 1));
    RegCloseKey(key);
}

void settings_put_dword(const char *name, DWORD value) {
    HKEY key;
    if (RegCreateKeyExA(HKEY_CURRENT_USER, SETTINGS_KEY, 0, nullptr, 0, KEY_WRITE, nullptr, &key,
                        nullptr) != ERROR_SUCCESS) {
        return;
    }
    RegSetValueExA(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE *>(&value), sizeof value);
    RegCloseKey(key);
}

RECT control_rect(HWND bar, int id) {
    RECT r = {};
    HWND control = GetDlgItem(bar, id);
    // A missing control gives an empty rectangle at 0, 0.
    if (control == nullptr) return r;
    GetWindowRect(control, &r);
    // A RECT is laid out as two points, so both corners are converted from screen to client
    // coordinates in one call.
    MapWindowPoints(nullptr, bar, reinterpret_cast<POINT *>(&r), 2);
    return r;
}
