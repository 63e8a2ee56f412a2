// Fixture of the bar's end-to-end tests: service, settings, the signed-in dialer, paint checks.
#ifndef BV_BAR_FIXTURE_H
#define BV_BAR_FIXTURE_H

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "bar_e2e.h"

#define BAR_CLASS "BrevaneDovetrak40"
#define ID_MAIL 2002
#define ID_NEXT_AD 2008
#define ID_DOCK 2009
#define ID_HANG_UP 2010

class bar_end_to_end : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    // The service on address, the settings pointing at it (sounds muted), the dialer started.
    void start(const char *address, const service_script &script = service_script{});
    // The same, then Connect; the bar once it shows, null (with a failure) when it does not.
    HWND start_signed_in(const char *address, const service_script &script = service_script{});

    RECT bar_rect(HWND bar);
    // Waits until the bar's window rectangle equals the expected one.
    bool wait_bar_at(HWND bar, RECT expected);
    int banner_left_on_screen(HWND bar);
    // Polls seen by the service: each one is a heartbeat and advances the banner by one frame.
    int polls_seen();
    // The bar's painted state: lines, panel, texts, lights and the banner frame that Next Ad
    // presses and the polls so far select.
    void expect_bar_painted(HWND bar, int next_ad_presses, const char *what);

    // The three lights of a snapshot of the bar at (x0, y0): a failure unless each shows one of its
    // two colours and the left one is lit; lit flags of the middle and right ones.
    struct lights_seen {
        bool middle_lit;
        bool right_lit;
    };
    lights_seen read_lights(const screen_snapshot &shot, int x0, int y0);

    std::string host;
    fake_server *service = nullptr;
    dialer_process dialer;
    gui_url_capture url;
    HMODULE strip_module = nullptr;
    HBITMAP strip = nullptr;
};

#endif
