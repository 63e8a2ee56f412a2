// End-to-end tests of bvdial.exe under wine64 and Xvfb against the scripted fake service.
// The bar after sign-in, its poll, docking, banner click and hang-up; the entry's failure paths.
#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <utility>

#include "bar_fixture.h"
#include "bv_deploy.h"
#include "bvres_ids.h"
#include "gui_fixture.h"

namespace {

TEST_F(bar_end_to_end, SignedInBarIsDockedWithItsButtonsAndCaption) {
    HWND bar = start_signed_in("127.0.0.50");
    ASSERT_NE(nullptr, bar);
    EXPECT_EQ("Brevane Dovetrak 4.0", gui_stored_text(bar));
    const LONG_PTR ex_style = GetWindowLongPtrA(bar, GWL_EXSTYLE);
    EXPECT_TRUE(ex_style & WS_EX_TOPMOST);
    EXPECT_TRUE(ex_style & WS_EX_TOOLWINDOW);
    EXPECT_TRUE(wait_bar_at(bar, RECT{0, 0, 1024, 84}))
        << "docked across the top of a 1024 x 768 screen";

    // The layout table at a client width of 1024 (banner left 238).
    const struct {
        int id;
        const char *caption;
        RECT place;
    } buttons[] = {
        {2001, "Brevane", {716, 6, 778, 30}},  {2002, "Mail (2)", {782, 6, 848, 30}},
        {2003, "Zone", {852, 6, 900, 30}},     {2004, "GameSpy", {904, 6, 966, 30}},
        {2005, "MySpace", {716, 36, 778, 60}}, {2006, "Chat", {782, 36, 834, 60}},
        {2007, "NetMtg", {838, 36, 906, 60}},  {2008, "Next Ad", {910, 36, 966, 60}},
        {2009, "Dock", {6, 62, 72, 80}},       {2010, "Hang Up", {76, 62, 142, 80}},
    };
    for (const auto &b : buttons) {
        HWND button = GetDlgItem(bar, b.id);
        ASSERT_NE(nullptr, button) << b.caption;
        EXPECT_EQ(b.caption, gui_stored_text(button));
        const RECT r = control_rect(bar, b.id);
        EXPECT_TRUE(EqualRect(&r, &b.place)) << b.caption << " at (" << r.left << "," << r.top
                                             << ")-(" << r.right << "," << r.bottom << ")";
    }
    expect_bar_painted(bar, 0, "docked at the top");

    // Timer 1 steps the lights through the table: middle on odd phases, right on phase 2, so the
    // steps show "none", "middle" and "right" lit, and never both. The bar's own tick steps them
    // too, so sampling goes on until every state was seen. A fixed step of one tick can lock onto
    // the bar's one-second tick (three samples a second add four phases) and never see phase 2;
    // an irregular number of ticks per sample cannot.
    const std::set<std::pair<bool, bool>> table_states = {
        {false, false}, {false, true}, {true, false}};
    std::set<std::pair<bool, bool>> states;
    std::minstd_rand ticks_per_sample(17);
    for (int step = 0; step < 40 && states.size() < table_states.size(); ++step) {
        for (unsigned tick = 0, ticks = 1 + ticks_per_sample() % 3; tick < ticks; ++tick) {
            PostMessageA(bar, WM_TIMER, 1, 0);
        }
        gui_repaint(bar);
        const lights_seen lit = read_lights(snapshot_screen(RECT{0, 0, 1024, 84}), 0, 0);
        EXPECT_TRUE(table_states.count({lit.middle_lit, lit.right_lit}))
            << "both lit at step " << step;
        states.insert({lit.middle_lit, lit.right_lit});
    }
    EXPECT_EQ(table_states, states);
    EXPECT_NE("", gui_screenshot("bar_docked_top"));
    // Nothing but sign-in, dial and any poll (two calls each) reached the service.
    EXPECT_EQ(2 + 2 * polls_seen(), fake_connections(service));
}

TEST_F(bar_end_to_end, PollSendsHeartbeatThenMailListAndCaptionFollows) {
    HWND bar = start_signed_in("127.0.0.51");
    ASSERT_NE(nullptr, bar);
    EXPECT_TRUE(gui_wait_item_text(bar, ID_MAIL, "Mail (2)"));

    PostMessageA(bar, WM_TIMER, 2, 0);
    ASSERT_TRUE(wait_requests(service, "GET /api/mail", 1));
    const std::vector<std::string> all = fake_requests(service);
    size_t heartbeat_at = all.size();
    size_t mail_at = all.size();
    for (size_t i = 0; i < all.size(); ++i) {
        if (heartbeat_at == all.size() && all[i].rfind("POST /api/heartbeat ", 0) == 0)
            heartbeat_at = i;
        if (mail_at == all.size() && all[i].rfind("GET /api/mail", 0) == 0) mail_at = i;
    }
    ASSERT_LT(heartbeat_at, all.size()) << "no heartbeat";
    EXPECT_LT(heartbeat_at, mail_at) << "the heartbeat goes before the mail list";
    EXPECT_EQ(
        expected_request("POST", "/api/heartbeat", host.c_str(), E2E_TOKEN,
                         "{\"session_id\":\"" E2E_SESSION "\",\"rx_delta\":8192,\"tx_delta\":1024,"
                         "\"ad_imp_delta\":1}"),
        all[heartbeat_at]);
    EXPECT_EQ(expected_request("GET", "/api/mail?folder=inbox", host.c_str(), E2E_TOKEN, ""),
              all[mail_at]);
    EXPECT_TRUE(gui_wait_item_text(bar, ID_MAIL, "Mail (3)"));
    expect_bar_painted(bar, 0, "after one poll");

    // A heartbeat without a reply: the list call is skipped and the caption keeps its count.
    script_heartbeat_silent(service);
    const size_t beats = requests_starting(service, "POST /api/heartbeat ").size();
    PostMessageA(bar, WM_TIMER, 2, 0);
    ASSERT_TRUE(wait_requests(service, "POST /api/heartbeat ", beats + 1));
    ASSERT_TRUE(fake_wait_finished(service, fake_connections(service), GUI_WAIT_MS));
    EXPECT_TRUE(gui_sync(bar));
    EXPECT_EQ(1u, requests_starting(service, "GET /api/mail").size()) << "no list call";
    EXPECT_EQ("Mail (3)", gui_stored_text(GetDlgItem(bar, ID_MAIL)));

    // The service answers the heartbeat but refuses the list: 0 unread, the caption drops it.
    script_service(service, service_script{});
    script_mail_failure(service);
    PostMessageA(bar, WM_TIMER, 2, 0);
    ASSERT_TRUE(wait_requests(service, "GET /api/mail", 2));
    EXPECT_TRUE(gui_wait_item_text(bar, ID_MAIL, "Mail"));
    EXPECT_GE(requests_starting(service, "POST /api/heartbeat ").size(), 3u);

    gui_press(bar, ID_HANG_UP);
    EXPECT_EQ(0, dialer_wait_exit(&dialer));
}

TEST_F(bar_end_to_end, DockCyclesBottomFloatingTopAndStoresTheMode) {
    HWND bar = start_signed_in("127.0.0.52");
    ASSERT_NE(nullptr, bar);
    ASSERT_TRUE(wait_bar_at(bar, RECT{0, 0, 1024, 84})) << "docked at the top to start with";
    const struct {
        RECT place;
        DWORD mode;
        const char *shot;
    } steps[] = {
        {{0, 684, 1024, 768}, 1, "bar_docked_bottom"},
        {{117, 16, 907, 100}, 2, "bar_floating"},
        {{0, 0, 1024, 84}, 0, nullptr},
    };
    for (const auto &step : steps) {
        gui_press(bar, ID_DOCK);
        EXPECT_TRUE(wait_bar_at(bar, step.place)) << "mode " << step.mode;
        EXPECT_EQ(step.mode, settings_dword("DockMode"));
        if (step.shot != nullptr) {
            expect_bar_painted(bar, 0, step.shot);
            EXPECT_NE("", gui_screenshot(step.shot));
        }
    }
    gui_press(bar, ID_HANG_UP);
    EXPECT_EQ(0, dialer_wait_exit(&dialer));
}

// Row n of the sponsor table belongs to banner frame n.
std::string sponsor_of(int frame) {
    const std::string plans = std::string("http://") + BV_DEFAULT_HOST + "/plans";
    const std::string rows[8] = {
        plans,
        plans,
        std::string("http://") + BV_PARTNER_ZONE_HOST + "/",
        std::string("http://") + BV_PARTNER_GAMESPY_HOST + "/",
        std::string("http://") + BV_PARTNER_MYSPACE_HOST + "/",
        std::string("http://") + BV_PARTNER_CHAT_HOST + "/",
        std::string("http://") + BV_PARTNER_NETMTG_HOST + "/",
        std::string("http://") + BV_DEFAULT_HOST + "/mail",
    };
    return rows[frame % 8];
}

TEST_F(bar_end_to_end, BannerClickOpensTheSponsorOfTheCurrentFrame) {
    ASSERT_TRUE(gui_url_capture_begin(&url)) << "bv_url_recorder.exe must lie beside the test";
    HWND bar = start_signed_in("127.0.0.53");
    ASSERT_NE(nullptr, bar);
    std::vector<std::string> expected;
    // Banner (238, 6)-(706, 66) at width 1024; the frame is Next Ad presses plus polls so far.
    for (int i = 0; i < 3; ++i) gui_press(bar, ID_NEXT_AD);
    // A press outside the banner released inside it counts: only the release is looked at.
    PostMessageA(bar, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 30));
    PostMessageA(bar, WM_LBUTTONUP, 0, MAKELPARAM(238, 6));
    ASSERT_TRUE(gui_url_wait(url, 1));
    expected.push_back(sponsor_of(3 + polls_seen()));
    // Right and bottom edge lines lie outside; the next frame opens from just inside them.
    PostMessageA(bar, WM_LBUTTONUP, 0, MAKELPARAM(706, 30));
    PostMessageA(bar, WM_LBUTTONUP, 0, MAKELPARAM(400, 66));
    PostMessageA(bar, WM_LBUTTONUP, 0, MAKELPARAM(237, 30));
    gui_press(bar, ID_NEXT_AD);
    PostMessageA(bar, WM_LBUTTONUP, 0, MAKELPARAM(705, 65));
    ASSERT_TRUE(gui_url_wait(url, 2));
    expected.push_back(sponsor_of(4 + polls_seen()));
    for (int i = 0; i < 3; ++i) gui_press(bar, ID_NEXT_AD);
    PostMessageA(bar, WM_LBUTTONUP, 0, MAKELPARAM(470, 36));
    ASSERT_TRUE(gui_url_wait(url, 3));
    expected.push_back(sponsor_of(7 + polls_seen()));
    EXPECT_EQ(expected, gui_url_capture_lines(url));
    if (polls_seen() == 0) {
        EXPECT_EQ(std::string("http://") + BV_DEFAULT_HOST + "/mail", expected.back()) << "frame 7";
    }
    expect_bar_painted(bar, 7, "after seven presses of Next Ad");
    // Next Ad sends nothing.
    EXPECT_EQ(2 + 2 * polls_seen(), fake_connections(service));
    gui_press(bar, ID_HANG_UP);
    EXPECT_EQ(0, dialer_wait_exit(&dialer));
}

// The service saw exactly one hang-up, of the signed-in session, with the client's own head.
void expect_one_hangup(fake_server *service, const std::string &host) {
    const std::vector<std::string> hangups = requests_starting(service, "POST /api/hangup ");
    ASSERT_EQ(1u, hangups.size());
    EXPECT_EQ(expected_request("POST", "/api/hangup", host.c_str(), E2E_TOKEN,
                               "{\"session_id\":\"" E2E_SESSION "\"}"),
              hangups[0]);
}

TEST_F(bar_end_to_end, HangUpSendsTheHangupAndExitsWithZero) {
    HWND bar = start_signed_in("127.0.0.54");
    ASSERT_NE(nullptr, bar);
    gui_press(bar, ID_HANG_UP);
    EXPECT_EQ(0, dialer_wait_exit(&dialer));
    expect_one_hangup(service, host);
    EXPECT_EQ("POST /api/hangup ", fake_requests(service).back().substr(0, 17))
        << "the hang-up is the last call";
}

// Windows ending the session (log-off, shutdown) hangs up before the process may be ended; a
// session end that was called off changes nothing.
TEST_F(bar_end_to_end, EndOfTheWindowsSessionHangsUp) {
    HWND bar = start_signed_in("127.0.0.59");
    ASSERT_NE(nullptr, bar);
    PostMessageA(bar, WM_ENDSESSION, FALSE, 0);
    EXPECT_TRUE(gui_sync(bar));
    EXPECT_TRUE(requests_starting(service, "POST /api/hangup ").empty());
    EXPECT_TRUE(dialer.running());

    PostMessageA(bar, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF);
    EXPECT_EQ(0, dialer_wait_exit(&dialer));
    expect_one_hangup(service, host);
}

// The 1-second tick draws the clock and the lights alone: the clock moves on screen without any
// repaint, and what lies outside the status panel's area is what a full repaint draws.
TEST_F(bar_end_to_end, TickRepaintsTheClockAndTheRestStaysAsAFullPaintDrawsIt) {
    HWND bar = start_signed_in("127.0.0.60");
    ASSERT_NE(nullptr, bar);
    ASSERT_TRUE(wait_bar_at(bar, RECT{0, 0, 1024, 84}));
    const RECT clock = {12, 25, 142, 39};
    const auto same_in = [](const screen_snapshot &a, const screen_snapshot &b, const RECT &r) {
        for (int y = r.top; y < r.bottom; ++y)
            for (int x = r.left; x < r.right; ++x)
                if (a.at(x, y) != b.at(x, y)) return false;
        return true;
    };
    gui_repaint(bar);
    const int polls = polls_seen();
    const screen_snapshot first = snapshot_screen(RECT{0, 0, 1024, 84});
    // Loose bound: the clock shows seconds, so 2.5 s of ticks change it.
    Sleep(2500);
    const screen_snapshot ticked = snapshot_screen(RECT{0, 0, 1024, 84});
    EXPECT_FALSE(same_in(first, ticked, clock)) << "the ticks repainted the clock";
    EXPECT_TRUE(ticked.contains_colour(clock, RGB(102, 255, 136))) << "clock text";
    read_lights(ticked, 0, 0);

    gui_repaint(bar);
    const screen_snapshot full = snapshot_screen(RECT{0, 0, 1024, 84});
    if (polls != polls_seen()) GTEST_SKIP() << "a poll changed the banner meanwhile";
    // Everything right of the panel's area and below it, buttons included.
    EXPECT_TRUE(same_in(ticked, full, RECT{148, 0, 1024, 84}));
    EXPECT_TRUE(same_in(ticked, full, RECT{0, 62, 148, 84}));
    expect_bar_painted(bar, 0, "after ticks");
    gui_press(bar, ID_HANG_UP);
    EXPECT_EQ(0, dialer_wait_exit(&dialer));
}

TEST_F(bar_end_to_end, HangUpWithTheServiceUnreachableStillExitsWithZero) {
    HWND bar = start_signed_in("127.0.0.55");
    ASSERT_NE(nullptr, bar);
    fake_stop(service);
    service = nullptr;
    gui_press(bar, ID_HANG_UP);
    EXPECT_EQ(0, dialer_wait_exit(&dialer));
}

TEST_F(bar_end_to_end, CancelledSignInExitsWithZeroWithoutBarOrServiceCall) {
    start("127.0.0.56");
    gui_match signin;
    signin.class_name = "#32770";
    signin.process_id = dialer.info.dwProcessId;
    signin.control_id = IDC_CONNECT;
    HWND dialog = gui_find_window(signin);
    ASSERT_NE(nullptr, dialog);
    gui_press(dialog, IDCANCEL);
    EXPECT_EQ(0, dialer_wait_exit(&dialer));
    gui_match bar;
    bar.class_name = BAR_CLASS;
    bar.process_id = dialer.info.dwProcessId;
    bar.visible = false;
    EXPECT_TRUE(gui_find_all(bar).empty());
    EXPECT_EQ(0, fake_connections(service));
}

// A folder with the program and bvproto.dll but no resource module.
TEST_F(bar_end_to_end, MissingResourceModuleShowsTheMessageAndExitsWithOne) {
    char temp[MAX_PATH] = "";
    GetTempPathA(sizeof temp, temp);
    const std::string folder =
        std::string(temp) + "bv_bar_nores_" + std::to_string(GetCurrentProcessId());
    CreateDirectoryA(folder.c_str(), nullptr);
    ASSERT_TRUE(
        CopyFileA(gui_beside_me("bvdial.exe").c_str(), (folder + "\\bvdial.exe").c_str(), FALSE));
    ASSERT_TRUE(
        CopyFileA(gui_beside_me("bvproto.dll").c_str(), (folder + "\\bvproto.dll").c_str(), FALSE));
    ASSERT_TRUE(dialer_start(&dialer, folder + "\\bvdial.exe", folder));
    gui_message_box box;
    ASSERT_TRUE(gui_wait_message_box(nullptr, &box));
    DWORD owner_process = 0;
    GetWindowThreadProcessId(box.window, &owner_process);
    EXPECT_EQ(dialer.info.dwProcessId, owner_process);
    EXPECT_EQ("Missing bvres.dll in the Brevane folder.", box.text);
    EXPECT_EQ("Brevane", box.caption);
    EXPECT_EQ(gui_icon::error, box.icon) << gui_icon_name(box.icon);
    EXPECT_TRUE(gui_dismiss(box.window));
    EXPECT_EQ(1, dialer_wait_exit(&dialer));
    DeleteFileA((folder + "\\bvdial.exe").c_str());
    DeleteFileA((folder + "\\bvproto.dll").c_str());
    RemoveDirectoryA(folder.c_str());
}

}  // namespace
