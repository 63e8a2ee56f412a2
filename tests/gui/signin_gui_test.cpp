// The sign-in dialog under wine64: settings stored before the network, refusals shown and the
// dialog kept open, sounds only when not muted, access numbers, sign-up page and diagnostics.
#include "gui_fixture.h"

#include <mmsystem.h>

#include "bv_deploy.h"
#include "bvres_ids.h"
#include "seam_recorders.h"
#include "signin_logic.h"

// Drives the sign-in dialog with scripts that type, press buttons and wait for windows, while fake
// servers on loopback addresses play the service. A test sets up its replies and config first,
// because the dialog reads the config when it opens, and then calls run_signin. A script has to
// see the dialog gone, through a finished sign-in or Cancel, before the checks on the dialog
// result, the sound log, the settings and the session can run. The tests use different loopback
// addresses, so a server started for one does not answer another.
static const char *dialing = "Dialing Brevane 56K V.90... Negotiating carrier...";

// A held step answers late: the reply carries its length, so the client is done once it arrives.
static fake_step http_step(int status, const std::string &body, int hold_ms = 0) {
    fake_step step;
    step.reply = fake_http(status, body);
    step.reply_delay_ms = hold_ms;
    step.hold_ms = hold_ms;
    return step;
}

// Keeps the order of the requests, so comparing the result with a vector checks count and order at
// once.
static std::vector<WORD> sound_ids() {
    std::vector<WORD> ids;
    for (const sound_call &call : sound_calls()) ids.push_back(call.id);
    return ids;
}

// Returns the code the dialog ended with: IDOK after a complete sign-in, IDCANCEL when the script
// pressed Cancel.
static INT_PTR run_signin(const std::function<void(HWND)> &script) {
    return gui_run_dialog(dialer_state.res_module, IDD_SIGNIN, nullptr, signin_dialog_proc, script);
}

// Shows the failure box with its caption, text and error icon, mirrored in the status line, and
// leaves the dialog open once the box is closed.
static void expect_failure_box(HWND dialog, const char *caption, const char *text) {
    gui_message_box box;
    // A failed ASSERT leaves only this helper, so the calling script still goes on to its own
    // Cancel and the dialog can end.
    ASSERT_TRUE(gui_wait_message_box(dialog, &box));
    EXPECT_EQ(caption, box.caption);
    EXPECT_EQ(text, box.text);
    EXPECT_EQ(gui_icon::error, box.icon) << gui_icon_name(box.icon);
    EXPECT_EQ(text, gui_stored_text(GetDlgItem(dialog, IDC_STATUS)));
    EXPECT_TRUE(gui_dismiss(box.window));
    EXPECT_TRUE(gui_sync(dialog)) << "the dialog must stay open";
    EXPECT_TRUE(IsWindowVisible(dialog));
}

TEST_F(dialer_gui, SignInOpensOnRowOneDialsRowTenAndEndsWithOk) {
    fake_server *service = start_fake("127.0.0.41", 80);
    ASSERT_NE(nullptr, service);
    // The login reply is held for 1.5 seconds so that the dialing text is still in the status line
    // when the script waits for it.
    fake_route(service, "POST /api/login",
               http_step(200,
                         "{\"ok\":true,\"token\":\"tok-41\",\"email\":\"" BV_DEMO_MAILBOX
                         "\",\"plan\":\"Unlimited\",\"inbox_unread\":2}",
                         1500));
    fake_route(
        service, "POST /api/dial",
        http_step(200, "{\"ok\":true,\"session_id\":\"s-41\",\"assigned_ip\":\"10.4.0.7\"}"));
    bv_config_load(&dialer_state.config);
    // A number saved earlier is not preselected.
    strcpy(dialer_state.config.pop_number, "805-555-0199");
    // Unlike the number, the saved host must show up in the dialog, where the script checks it
    // before typing another one over it.
    strcpy(dialer_state.config.host, "saved.host.test");
    // Set before the dialog opens, since the script asks the window for this very handle in both
    // sizes. An icon from LoadIconA is shared and needs no DestroyIcon.
    dialer_state.app_icon = LoadIconA(dialer_state.res_module, MAKEINTRESOURCEA(IDI_APP));
    ASSERT_NE(nullptr, dialer_state.app_icon);

    INT_PTR result = run_signin([&](HWND dialog) {
        for (WPARAM size : {ICON_BIG, ICON_SMALL}) {
            DWORD_PTR icon = 0;
            // The timeout keeps a dialog that has stopped answering from blocking the script for
            // good.
            SendMessageTimeoutA(dialog, WM_GETICON, size, 0, SMTO_NORMAL, GUI_SEND_MS, &icon);
            EXPECT_EQ(reinterpret_cast<DWORD_PTR>(dialer_state.app_icon), icon)
                << "icon size " << size;
        }
        ASSERT_EQ(BV_ACCESS_NUMBER_COUNT, gui_combo_count(dialog, IDC_ACCESS_NUMBER));
        for (int i = 0; i < BV_ACCESS_NUMBER_COUNT; ++i) {
            EXPECT_EQ(access_numbers[i], gui_combo_line(dialog, IDC_ACCESS_NUMBER, i));
        }
        EXPECT_EQ(0, gui_combo_selection(dialog, IDC_ACCESS_NUMBER));
        EXPECT_EQ(access_numbers[0], gui_item_text(dialog, IDC_ACCESS_NUMBER));
        EXPECT_EQ(BV_DEMO_MEMBER_ID, gui_item_text(dialog, IDC_MEMBER_ID));
        EXPECT_EQ(BV_DEMO_PASSWORD, gui_item_text(dialog, IDC_PASSWORD));
        EXPECT_EQ("saved.host.test", gui_item_text(dialog, IDC_HOST));
        EXPECT_TRUE(gui_is_checked(dialog, IDC_REMEMBER_PW));
        EXPECT_FALSE(gui_is_checked(dialog, IDC_MUTE));

        gui_set_item_text(dialog, IDC_HOST, "127.0.0.41");
        // Index 9 is the tenth row, 809-555-0199, which must then turn up both in the dial request
        // and in the stored PopNumber.
        gui_combo_select(dialog, IDC_ACCESS_NUMBER, 9);
        gui_repaint(dialog);
        EXPECT_FALSE(gui_screenshot("signin").empty());
        gui_press(dialog, IDC_CONNECT);
        EXPECT_TRUE(gui_wait_item_text(dialog, IDC_STATUS, dialing));
        EXPECT_TRUE(gui_wait_gone(dialog));
    });

    EXPECT_EQ(IDOK, result);
    std::vector<std::string> requests = fake_requests(service);
    // The two requests are indexed below, so a wrong count has to stop the test here.
    ASSERT_EQ(2u, requests.size());
    // A find result of 0 means that the request starts with this line, not just that it contains
    // it.
    EXPECT_EQ(0u, requests[0].find("POST /api/login HTTP/1.0\r\n"));
    EXPECT_EQ("{\"member_id\":\"" BV_DEMO_MEMBER_ID "\",\"password\":\"" BV_DEMO_PASSWORD
              "\",\"client\":\"vc6-win32\"}",
              fake_body_of(requests[0]));
    EXPECT_EQ(0u, requests[1].find("POST /api/dial HTTP/1.0\r\n"));
    // The modem name comes from the loaded config, so the expected body holds whichever modem that
    // names.
    EXPECT_EQ(std::string("{\"pop_number\":\"809-555-0199\",\"modem_model\":\"") +
                  dialer_state.config.modem_name + "\",\"baud_rate\":50666,\"transport\":\"vc6\"}",
              fake_body_of(requests[1]));
    EXPECT_EQ((std::vector<WORD>{IDS_SND_DIAL, IDS_SND_CONNECT}), sound_ids());
    for (const sound_call &call : sound_calls()) {
        EXPECT_EQ(dialer_state.res_module, call.module);
        // SND_RESOURCE takes the wave from the module, SND_NODEFAULT keeps Windows from playing
        // its default sound when the wave is not found, and SND_ASYNC returns while it is still
        // playing.
        EXPECT_EQ(static_cast<DWORD>(SND_RESOURCE | SND_NODEFAULT | SND_ASYNC), call.flags);
    }
    EXPECT_STREQ("tok-41", dialer_state.session.token);
    EXPECT_STREQ("10.4.0.7", dialer_state.session.assigned_ip);
    EXPECT_EQ(1, dialer_state.session.connected);
    EXPECT_EQ("809-555-0199", settings_text("PopNumber"));
    EXPECT_EQ("127.0.0.41", settings_text("Host"));
}

TEST_F(dialer_gui, SignInUnreachableHostKeepsTheTypedSettingsAndStaysOpen) {
    bv_config_load(&dialer_state.config);
    // Seven characters more than are kept: the stored ID must be the first 63 of the 70 typed.
    std::string long_id(70, 'm');
    INT_PTR result = run_signin([&](HWND dialog) {
        gui_set_item_text(dialog, IDC_MEMBER_ID, long_id.c_str());
        gui_set_item_text(dialog, IDC_PASSWORD, "secret-b");
        // This test starts no server on that address, so the login request has nobody to reach.
        gui_set_item_text(dialog, IDC_HOST, "127.0.0.49");
        gui_set_check(dialog, IDC_MUTE, true);
        gui_set_check(dialog, IDC_REMEMBER_PW, false);
        gui_press(dialog, IDC_CONNECT);
        gui_message_box box;
        ASSERT_TRUE(gui_wait_message_box(dialog, &box));
        // Stored while the failure is still on screen: the save came before the network call.
        EXPECT_EQ("127.0.0.49", settings_text("Host"));
        EXPECT_EQ(long_id.substr(0, 63), settings_text("MemberID"));
        // The script selects no access number, so the first row's number is the one stored.
        EXPECT_EQ("212-555-0199", settings_text("PopNumber"));
        EXPECT_EQ(1u, settings_dword("MuteModem"));
        EXPECT_EQ(0u, settings_dword("RememberPw"));
        // The type is checked as well, so the value must be there as a string even with remember
        // off.
        EXPECT_EQ(static_cast<DWORD>(REG_SZ), settings_type("SavedPass"));
        EXPECT_EQ("", settings_text("SavedPass"));
        // The box found above has not been dismissed, so this call finds the same one, checks it
        // and closes it. Cancel comes after that, because a modal box keeps its owner disabled.
        expect_failure_box(dialog, "Brevane Sign-In Failed",
                           "Could not reach Brevane server over HTTP :80.");
        gui_press(dialog, IDCANCEL);
        EXPECT_TRUE(gui_wait_gone(dialog));
    });
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_TRUE(sound_calls().empty()) << "muted: no sound may be requested";
    EXPECT_EQ(0, dialer_state.session.signed_in);
}

TEST_F(dialer_gui, SignInRefusalsShowTheServiceTextUnderTheirStep) {
    fake_server *service = start_fake("127.0.0.42", 80);
    ASSERT_NE(nullptr, service);
    // The two pushed steps answer the two login requests in turn, first a refusal and then a
    // token. The dial request is answered by its route and uses up neither of them.
    fake_push(service, http_step(200, "{\"ok\":false,\"error\":\"Member ID suspended.\"}"));
    fake_push(service, http_step(200, "{\"ok\":true,\"token\":\"tok-42\"}"));
    fake_route(service, "POST /api/dial",
               http_step(503, "{\"ok\":false,\"error\":\"All modems busy in your area.\"}"));
    bv_config_load(&dialer_state.config);
    INT_PTR result = run_signin([&](HWND dialog) {
        gui_set_item_text(dialog, IDC_HOST, "127.0.0.42");
        gui_press(dialog, IDC_CONNECT);
        expect_failure_box(dialog, "Brevane Sign-In Failed", "Member ID suspended.");
        // The dial sound is requested before the service has answered; the connect sound must not
        // follow a refusal.
        EXPECT_EQ((std::vector<WORD>{IDS_SND_DIAL}), sound_ids());
        // Ticking mute just before Connect silences this attempt, though mute was off at start.
        gui_set_check(dialog, IDC_MUTE, true);
        gui_press(dialog, IDC_CONNECT);
        // The caption names the step that failed: this time the login passed and the dial was
        // refused with a 503, so it differs from the first box.
        expect_failure_box(dialog, "Brevane Dial-Up Failed", "All modems busy in your area.");
        gui_press(dialog, IDCANCEL);
        EXPECT_TRUE(gui_wait_gone(dialog));
    });
    EXPECT_EQ(IDCANCEL, result);
    // Still the one entry from the first attempt, as the muted second attempt added none.
    EXPECT_EQ((std::vector<WORD>{IDS_SND_DIAL}), sound_ids());
    // Two logins and one dial: the refused login must not have gone on to dial.
    EXPECT_EQ(3u, fake_requests(service).size());
    // The refused dial leaves the sign-in behind.
    EXPECT_EQ(1, dialer_state.session.signed_in);
    EXPECT_STREQ("tok-42", dialer_state.session.token);
}

TEST_F(dialer_gui, SignUpOpensTheTypedHostWithoutSavingIt) {
    bv_config_load(&dialer_state.config);
    strcpy(dialer_state.config.host, "127.0.0.40");
    bv_config_save(&dialer_state.config);
    gui_url_capture capture;
    ASSERT_TRUE(gui_url_capture_begin(&capture));
    INT_PTR result = run_signin([&](HWND dialog) {
        gui_set_item_text(dialog, IDC_HOST, "127.0.0.43");
        gui_press(dialog, IDC_SIGNUP);
        // The URL can arrive after the button press has returned, so the script waits for it
        // before closing the dialog.
        EXPECT_TRUE(gui_url_wait(capture, 1));
        gui_press(dialog, IDCANCEL);
        EXPECT_TRUE(gui_wait_gone(dialog));
    });
    // The captured lines are read before the capture is ended.
    std::vector<std::string> urls = gui_url_capture_lines(capture);
    gui_url_capture_end(&capture);
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.43/signup"}, urls);
    EXPECT_EQ("127.0.0.40", settings_text("Host"));
}

// Returns "seen" if the probing text was caught and an empty string if not, so the caller's check
// reports a miss. The status and the box are passed back through the pointers, read while the
// report is still on screen. The box's caption, text and icon are for use afterwards; its window
// is gone by then.
static std::string run_diagnostics(const char *host, std::string *status, gui_message_box *box) {
    std::string probing;
    run_signin([&](HWND dialog) {
        gui_set_item_text(dialog, IDC_HOST, host);
        gui_press(dialog, IDC_DIAGNOSTICS);
        if (gui_wait_item_text(dialog, IDC_STATUS,
                               "Probing HTTP :80, POP3 :110, SMTP :587, Modem/PPP :5600...")) {
            probing = "seen";
        }
        ASSERT_TRUE(gui_wait_message_box(dialog, box));
        *status = gui_stored_text(GetDlgItem(dialog, IDC_STATUS));
        gui_repaint(box->window);
        // The picture's name hangs on the all-pass test's address. If that address changes, change
        // it here too, or both tests will write to the same name.
        gui_screenshot(strcmp(host, "127.0.0.44") == 0 ? "diagnostics" : "diagnostics_some_fail");
        EXPECT_TRUE(gui_dismiss(box->window));
        gui_press(dialog, IDCANCEL);
        EXPECT_TRUE(gui_wait_gone(dialog));
    });
    return probing;
}

TEST_F(dialer_gui, DiagnosticsAllPassReport) {
    fake_server *http = start_fake("127.0.0.44", 80);
    fake_server *pop3 = start_fake("127.0.0.44", 110);
    fake_server *smtp = start_fake("127.0.0.44", 587);
    fake_server *modem = start_fake("127.0.0.44", 5600);
    ASSERT_TRUE(http && pop3 && smtp && modem);
    // The health reply is held a moment so the probing status can be seen.
    fake_route(http, "GET /api/health.json", http_step(200, "{\"ok\":true,\"pops\":10}", 1500));
    fake_step greet;
    greet.read = fake_read::line;
    greet.greeting = "+OK POP3 here\r\n";
    fake_push(pop3, greet);
    greet.greeting = "220 SMTP here\r\n";
    fake_push(smtp, greet);
    // The mail servers speak first, so they have a greeting; the modem bank has only a reply, sent
    // once it has read a line from the client.
    fake_step hello;
    hello.read = fake_read::line;
    hello.reply = "BVOK modem bank\r\n";
    fake_push(modem, hello);
    bv_config_load(&dialer_state.config);

    std::string status;
    gui_message_box box;
    EXPECT_EQ("seen", run_diagnostics("127.0.0.44", &status, &box));
    EXPECT_EQ("Brevane ISP Diagnostics", box.caption);
    EXPECT_EQ(gui_icon::information, box.icon) << gui_icon_name(box.icon);
    // The mail and modem details are the client's own wording: the fakes said "+OK POP3 here",
    // "220 SMTP here" and "BVOK modem bank", and none of that appears. The pops count does come
    // from the health reply.
    EXPECT_EQ(
        "Brevane Live ISP Diagnostics (127.0.0.44):\r\n\r\n"
        "  HTTP Portal :80  -> PASS (HTTP 200 OK (pops=10))\r\n"
        "  POP3 Mail   :110 -> PASS (+OK Brevane POP3 Ready)\r\n"
        "  SMTP Mail   :587 -> PASS (220 Brevane ESMTP Ready)\r\n"
        "  56K Modem  :5600 -> PASS (BVOK 56K V.90 Hayes+PPP NAS Ready)",
        box.text);
    EXPECT_EQ("All 4 Brevane ISP services ONLINE!", status);
    EXPECT_FALSE(settings_present("Host")) << "diagnostics store nothing";
}

TEST_F(dialer_gui, DiagnosticsSomeFailStillInformation) {
    // Only port 80 gets a server, so the other three checks fail to connect while HTTP passes.
    fake_server *http = start_fake("127.0.0.45", 80);
    ASSERT_NE(nullptr, http);
    fake_route(http, "GET /api/health.json", http_step(200, "{\"ok\":true,\"pops\":3}", 1500));
    bv_config_load(&dialer_state.config);

    std::string status;
    gui_message_box box;
    EXPECT_EQ("seen", run_diagnostics("127.0.0.45", &status, &box));
    EXPECT_EQ("Brevane ISP Diagnostics", box.caption);
    // Failed checks do not turn the report into an error box; they show only in its lines and in
    // the status text.
    EXPECT_EQ(gui_icon::information, box.icon) << gui_icon_name(box.icon);
    EXPECT_EQ(
        "Brevane Live ISP Diagnostics (127.0.0.45):\r\n\r\n"
        "  HTTP Portal :80  -> PASS (HTTP 200 OK (pops=3))\r\n"
        "  POP3 Mail   :110 -> FAIL (POP3 :110 connect failed)\r\n"
        "  SMTP Mail   :587 -> FAIL (SMTP :587 connect failed)\r\n"
        "  56K Modem  :5600 -> FAIL (Modem :5600 connect failed)",
        box.text);
    EXPECT_EQ("Some checks failed (see dialog).", status);
    EXPECT_FALSE(settings_present("Host"));
}
