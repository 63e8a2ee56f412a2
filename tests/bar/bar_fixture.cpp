// Fixture of the bar's end-to-end tests: service, settings, the signed-in dialer, paint checks.
#include "bar_fixture.h"

#include "bvres_ids.h"
#include "gui_fixture.h"

void bar_end_to_end::SetUp() {
    // Skipping leaves SetUp at once, with both handles still null. TearDown runs all the same,
    // which is why it tests each resource before releasing it.
    if (!gui_display_available())
        GTEST_SKIP() << "DISPLAY is not set: the GUI tests need an X server (Xvfb)";
    // Cleared here as well as in TearDown, so values left by a run that never reached its TearDown
    // cannot steer this dialer.
    settings_clear();
    strip_module = LoadLibraryA(gui_beside_me("bvres.dll").c_str());
    ASSERT_NE(nullptr, strip_module) << "bvres.dll must lie beside the test";
    // The reference picture: expect_bar_painted compares the banner on the screen with frames of
    // this bitmap.
    strip = LoadBitmapA(strip_module, MAKEINTRESOURCEA(IDB_ADSTRIP));
    ASSERT_NE(nullptr, strip);
}

// A dialer still running is ended by its own Hang Up (or sign-in Cancel), so it gives its app-bar
// strip back to the shell: a killed bar would leave the strip taken for the next test.
void bar_end_to_end::TearDown() {
    if (dialer.running()) {
        gui_match bar;
        bar.class_name = BAR_CLASS;
        bar.process_id = dialer.info.dwProcessId;
        // "#32770" is the class of every standard dialog, so the process and the Connect control
        // are needed to tell the sign-in from other dialogs.
        gui_match signin;
        signin.class_name = "#32770";
        signin.process_id = dialer.info.dwProcessId;
        signin.control_id = IDC_CONNECT;
        if (HWND window = gui_find_window(bar, 0)) {
            gui_press(window, ID_HANG_UP);
        } else if (HWND dialog = gui_find_window(signin, 0)) {
            gui_press(dialog, IDCANCEL);
        }
        // The wait comes before fake_stop, so the service can still answer the hang-up that the
        // press above sets off.
        dialer_wait_exit(&dialer, 15000);
    }
    dialer_close(&dialer);
    if (service != nullptr) fake_stop(service);
    if (url.active) gui_url_capture_end(&url);
    settings_clear();
    if (strip != nullptr) DeleteObject(strip);
    if (strip_module != nullptr) FreeLibrary(strip_module);
}

void bar_end_to_end::start(const char *address, const service_script &script) {
    host = address;
    // The service must listen and the settings must be stored before the dialer starts, since it
    // is launched last and finds both in place.
    service = fake_start(address, 80);
    ASSERT_NE(nullptr, service) << "cannot listen on " << address << ":80";
    script_service(service, script);
    settings_put_text("Host", address);
    settings_put_dword("MuteModem", 1);
    ASSERT_TRUE(dialer_start(&dialer, gui_beside_me("bvdial.exe"), gui_beside_me("")));
}

HWND bar_end_to_end::start_signed_in(const char *address, const service_script &script) {
    start(address, script);
    // A failed ASSERT in start returns from start alone, so the failure has to be checked here
    // before signing in.
    if (HasFatalFailure()) return nullptr;
    HWND bar = sign_in_and_wait_for_bar(dialer);
    // EXPECT, because ASSERT cannot be used in a function that returns a value; the caller asserts
    // on the null.
    EXPECT_NE(nullptr, bar) << "no bar after Connect";
    return bar;
}

RECT bar_end_to_end::bar_rect(HWND bar) {
    RECT r = {};
    GetWindowRect(bar, &r);
    return r;
}

bool bar_end_to_end::wait_bar_at(HWND bar, RECT expected) {
    for (int waited = 0; waited < GUI_WAIT_MS; waited += 50) {
        RECT r = bar_rect(bar);
        if (EqualRect(&r, &expected)) return true;
        Sleep(50);
    }
    return false;
}

int bar_end_to_end::banner_left_on_screen(HWND bar) {
    POINT origin = {0, 0};
    ClientToScreen(bar, &origin);
    RECT client = {};
    GetClientRect(bar, &client);
    const int width = client.right;
    // Recomputes the banner's left edge independently of the bar's own code, then shifts it to
    // screen coordinates. At a client width of 1024 it is (1024 - 468) / 2 - 40 = 238; up to 980
    // it stays at 148.
    return origin.x + (width <= 980 ? 148 : (width - 468) / 2 - 40);
}

int bar_end_to_end::polls_seen() {
    // The space after the path ends the match there, so a longer path with the same beginning is
    // not counted.
    return static_cast<int>(requests_starting(service, "POST /api/heartbeat ").size());
}

// A poll that lands during the snapshot changes the frame: then the snapshot is taken again.
void bar_end_to_end::expect_bar_painted(HWND bar, int next_ad_presses, const char *what) {
    SCOPED_TRACE(what);
    screen_snapshot shot;
    int polls = 0;
    for (int attempt = 0; attempt < 3; ++attempt) {
        // Counted before the repaint and again after the snapshot: equal counts mean no new
        // heartbeat was seen in between. After three disturbed attempts the last snapshot is
        // checked as it is.
        polls = polls_seen();
        gui_repaint(bar);
        shot = snapshot_screen(bar_rect(bar));
        if (polls == polls_seen()) break;
    }
    // Each press and each poll moves one frame on, and eight frames make a round: 7 presses and 1
    // poll give frame 0 again.
    const int frame = (next_ad_presses + polls) % 8;
    const int x0 = shot.area.left;
    const int y0 = shot.area.top;
    EXPECT_EQ(RGB(255, 255, 255), shot.at(x0 + 300, y0)) << "top line";
    EXPECT_EQ(RGB(90, 98, 110), shot.at(x0 + 300, shot.area.bottom - 1)) << "bottom line";
    EXPECT_EQ(RGB(200, 205, 212), shot.at(x0 + 144, y0 + 40)) << "background";
    EXPECT_EQ(RGB(0, 42, 98), shot.at(x0 + 110, y0 + 54)) << "status panel";
    // The place of single text pixels depends on the font, so the texts are checked by finding
    // their colour somewhere in their row.
    EXPECT_TRUE(shot.contains_colour(RECT{x0 + 12, y0 + 10, x0 + 140, y0 + 24}, RGB(255, 204, 0)))
        << "title";
    EXPECT_TRUE(shot.contains_colour(RECT{x0 + 12, y0 + 25, x0 + 140, y0 + 39}, RGB(102, 255, 136)))
        << "clock";
    EXPECT_TRUE(shot.contains_colour(RECT{x0 + 12, y0 + 40, x0 + 112, y0 + 54}, RGB(200, 224, 255)))
        << "IP";
    // One snapshot, so the three lights show one phase of the table.
    const lights_seen lit = read_lights(shot, x0, y0);
    EXPECT_FALSE(lit.middle_lit && lit.right_lit) << "no phase lights both";
    const int banner_x = banner_left_on_screen(bar);
    EXPECT_TRUE(banner_shows_frame(shot, banner_x, y0 + 6, strip, frame))
        << "banner frame " << frame;
    // The following frame must not match, or the check above would pass without telling frames
    // apart.
    EXPECT_FALSE(banner_shows_frame(shot, banner_x, y0 + 6, strip, (frame + 1) % 8));
    EXPECT_TRUE(
        shot.contains_colour(RECT{banner_x, y0 + 68, banner_x + 468, y0 + 82}, RGB(20, 36, 64)))
        << "member line";
}

bar_end_to_end::lights_seen bar_end_to_end::read_lights(const screen_snapshot &shot, int x0,
                                                        int y0) {
    const COLORREF green = RGB(44, 232, 80);
    const COLORREF middle = shot.at(x0 + 127, y0 + 46);
    const COLORREF right = shot.at(x0 + 135, y0 + 46);
    EXPECT_EQ(green, shot.at(x0 + 119, y0 + 46)) << "left light";
    EXPECT_TRUE(middle == green || middle == RGB(24, 70, 32)) << "middle light";
    EXPECT_TRUE(right == RGB(255, 204, 0) || right == RGB(80, 68, 20)) << "right light";
    // An unexpected colour has already failed above and counts as unlit here, so the caller still
    // gets flags to work with.
    return lights_seen{middle == green, right == RGB(255, 204, 0)};
}
