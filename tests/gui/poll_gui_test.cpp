// The bar's mail poll in this process under wine64: an open inbox keeps what it listed, a poll the
// service does not answer changes nothing, old mail is never announced again; edit limits; the
// resource module's release stops its sound first.
#include "bar_logic.h"
#include "bv_deploy.h"
#include "bvres_ids.h"
#include "dock_logic.h"
#include "gui_fixture.h"
#include "mail_logic.h"
#include "seam_recorders.h"

#define POLL_TEST_CLASS "BrevanePollTestBar"
#define INBOX_LIST "GET /api/mail?folder=inbox "
#define HEARTBEAT "POST /api/heartbeat "

namespace {

fake_step reply_step(int status, const std::string &body) {
    fake_step step;
    step.reply = fake_http(status, body);
    return step;
}

// Reads the request, then closes without a word: the library sees no reply at all.
fake_step silent_step() {
    return fake_step{};
}

std::string inbox_reply(int unread, const std::vector<int> &ids) {
    std::string body =
        "{\"ok\":true,\"inbox_unread\":" + std::to_string(unread) + ",\"messages\":[";
    for (size_t i = 0; i < ids.size(); ++i) {
        const std::string id = std::to_string(ids[i]);
        if (i > 0) body += ",";
        body += "{\"id\":" + id + ",\"is_read\":0,\"sender\":\"s" + id + "@example.net\"," +
                "\"subject\":\"Subject " + id + "\"}";
    }
    return body + "]}";
}

std::vector<WORD> new_mail_sounds() {
    std::vector<WORD> ids;
    for (const sound_call &call : sound_calls()) {
        if (call.id == IDS_SND_NEWMAIL) ids.push_back(call.id);
    }
    return ids;
}

// The real bar window of the dialer, created here with its own window procedure. Its 25-second
// timer is stopped, so a poll happens only when a test posts one.
class bar_poll_gui : public dialer_gui {
protected:
    void SetUp() override {
        dialer_gui::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        dialer_state.config.dock_mode = 2;  // floating: the shell's strip stays free
        dialer_state.config.mute_modem = 0;
        dialer_state.session.signed_in = 1;
        dialer_state.session.connected = 1;
        strcpy(dialer_state.session.token, "tok-poll");
        strcpy(dialer_state.session.session_id, "S-poll");
    }
    void TearDown() override {
        if (bar != nullptr) {
            DestroyWindow(bar);
            // The bar ends the program's loop when it goes; this test's loops go on.
            MSG quit;
            while (PeekMessageA(&quit, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE)) {}
        }
        dialer_gui::TearDown();
    }
    void create_bar(const char *host, int signin_unread) {
        strcpy(dialer_state.config.host, host);
        dialer_state.session.inbox_unread = signin_unread;
        WNDCLASSA bar_class = {};
        bar_class.lpfnWndProc = bar_wnd_proc;
        bar_class.hInstance = GetModuleHandleA(nullptr);
        bar_class.lpszClassName = POLL_TEST_CLASS;
        RegisterClassA(&bar_class);
        bar = CreateWindowExA(WS_EX_TOOLWINDOW, POLL_TEST_CLASS, "Poll test bar",
                              WS_POPUP | WS_VISIBLE | WS_CLIPCHILDREN, 0, 300, BAR_CREATE_WIDTH,
                              BV_BAR_HEIGHT, nullptr, nullptr, GetModuleHandleA(nullptr), nullptr);
        ASSERT_NE(nullptr, bar);
        KillTimer(bar, BAR_TIMER_POLL);
        dialer_state.bar_window = bar;
    }
    // Runs one poll from another thread, so the open dialog's loop on the bar's thread takes it
    // like a timer message; returns once the bar has handled it.
    void poll() {
        DWORD_PTR ignored = 0;
        ASSERT_NE(0, SendMessageTimeoutA(bar, WM_TIMER, BAR_TIMER_POLL, 0, SMTO_NORMAL, GUI_SEND_MS,
                                         &ignored));
    }
    // Runs one poll on this thread, outside any dialog.
    void poll_here() { SendMessageA(bar, WM_TIMER, BAR_TIMER_POLL, 0); }
    std::string caption() { return gui_stored_text(GetDlgItem(bar, IDC_BAR_MAIL)); }
    HWND bar = nullptr;
};

TEST_F(bar_poll_gui, OpenInboxKeepsOpeningWhatItListedWhilePollsCountNewMail) {
    fake_server *service = start_fake("127.0.0.61", 80);
    ASSERT_NE(nullptr, service);
    fake_route(service, HEARTBEAT, reply_step(200, "{\"ok\":true}"));
    fake_route(service, INBOX_LIST, reply_step(200, inbox_reply(2, {12, 5, 9})));
    fake_route(service, "GET /api/mail/view?id=12 ",
               reply_step(200, "{\"ok\":true,\"body\":\"Message twelve\"}"));
    fake_route(service, "GET /api/mail/view?id=41 ",
               reply_step(200, "{\"ok\":true,\"body\":\"Message forty-one\"}"));
    create_bar("127.0.0.61", 2);
    EXPECT_EQ("Mail (2)", caption());

    const INT_PTR result =
        gui_run_dialog(dialer_state.res_module, IDD_MAIL, bar, inbox_dialog_proc, [&](HWND inbox) {
            const std::vector<std::string> listed = gui_list_lines(inbox, IDC_MAIL_LIST);
            ASSERT_EQ(3u, listed.size());
            // Four new messages arrive at the service; the poll runs under the open inbox.
            fake_route(service, INBOX_LIST, reply_step(200, inbox_reply(6, {41, 42, 43, 44, 12})));
            poll();
            EXPECT_EQ(2u, requests_starting(service, INBOX_LIST).size());
            EXPECT_EQ("Mail (6)", caption());
            EXPECT_EQ(6, dialer_state.session.inbox_unread);
            EXPECT_EQ(listed, gui_list_lines(inbox, IDC_MAIL_LIST));
            EXPECT_EQ(3, dialer_state.mail_count);
            EXPECT_EQ(12, dialer_state.mail_items[0].id);
            EXPECT_EQ(5, dialer_state.mail_items[1].id);
            EXPECT_EQ(9, dialer_state.mail_items[2].id);

            // The first line says #12, and #12 is what opens.
            gui_list_select(inbox, IDC_MAIL_LIST, 0);
            EXPECT_EQ("Message twelve", gui_item_text(inbox, IDC_MAIL_VIEW));
            EXPECT_EQ(1u, requests_starting(service, "GET /api/mail/view?id=12 ").size());
            EXPECT_TRUE(requests_starting(service, "GET /api/mail/view?id=41 ").empty());

            // Refresh lists what the service holds now, and the lines open their messages.
            EXPECT_TRUE(gui_press_done(inbox, IDC_MAIL_REFRESH));
            const std::vector<std::string> refreshed = gui_list_lines(inbox, IDC_MAIL_LIST);
            ASSERT_EQ(5u, refreshed.size());
            EXPECT_EQ("NEW #41 | s41@example.net | Subject 41", refreshed[0]);
            gui_list_select(inbox, IDC_MAIL_LIST, 0);
            EXPECT_EQ("Message forty-one", gui_item_text(inbox, IDC_MAIL_VIEW));
            gui_press(inbox, IDCANCEL);
        });
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_EQ(5, dialer_state.mail_count);
    EXPECT_EQ((std::vector<WORD>{IDS_SND_NEWMAIL}), new_mail_sounds()) << "2 rose to 6 once";
}

TEST_F(bar_poll_gui, PollsTheServiceDoesNotAnswerChangeNothingAndOldMailIsNoNews) {
    fake_server *service = start_fake("127.0.0.62", 80);
    ASSERT_NE(nullptr, service);
    fake_route(service, HEARTBEAT, reply_step(200, "{\"ok\":true}"));
    fake_route(service, INBOX_LIST, reply_step(200, inbox_reply(3, {7, 8, 9})));
    create_bar("127.0.0.62", 3);
    EXPECT_EQ("Mail (3)", caption());

    // The heartbeat gets no reply: the list call is skipped, count and caption stay.
    fake_route(service, HEARTBEAT, silent_step());
    poll_here();
    EXPECT_EQ(1u, requests_starting(service, HEARTBEAT).size());
    EXPECT_TRUE(requests_starting(service, INBOX_LIST).empty()) << "no list call after it";
    EXPECT_EQ("Mail (3)", caption());
    EXPECT_EQ(3, dialer_state.session.inbox_unread);

    // Nobody listens at the host at all: the same.
    strcpy(dialer_state.config.host, "127.0.0.63");
    poll_here();
    EXPECT_EQ("Mail (3)", caption());
    EXPECT_EQ(3, dialer_state.session.inbox_unread);

    // An inbox opened meanwhile cannot read the inbox and shows 0 once it closes.
    const INT_PTR result = gui_run_dialog(dialer_state.res_module, IDD_MAIL, bar, inbox_dialog_proc,
                                          [&](HWND inbox) { gui_press(inbox, IDCANCEL); });
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_EQ(0, dialer_state.session.inbox_unread);
    update_mail_caption(bar);
    EXPECT_EQ("Mail", caption());

    // The service is back with the same 3 unread: shown again, but not announced.
    strcpy(dialer_state.config.host, "127.0.0.62");
    fake_route(service, HEARTBEAT, reply_step(200, "{\"ok\":true}"));
    poll_here();
    EXPECT_EQ(1u, requests_starting(service, INBOX_LIST).size());
    EXPECT_EQ("Mail (3)", caption());
    EXPECT_TRUE(new_mail_sounds().empty()) << "mail that was already there";

    // A real rise is announced, once.
    fake_route(service, INBOX_LIST, reply_step(200, inbox_reply(4, {10, 7, 8, 9})));
    poll_here();
    EXPECT_EQ("Mail (4)", caption());
    poll_here();
    EXPECT_EQ((std::vector<WORD>{IDS_SND_NEWMAIL}), new_mail_sounds());

    // The service answers the heartbeat but refuses the list: that is its word, 0 unread.
    fake_route(service, INBOX_LIST, reply_step(500, "{\"ok\":false}"));
    poll_here();
    EXPECT_EQ("Mail", caption());
    EXPECT_EQ(0, dialer_state.session.inbox_unread);
    EXPECT_EQ(5u, requests_starting(service, HEARTBEAT).size())
        << "every poll at the service beats";
}

// A copy of the resource module under its own name, so that this test's release unloads it.
TEST_F(dialer_gui, ReleasingTheResourceModuleStopsItsSoundFirst) {
    char temp[MAX_PATH] = "";
    GetTempPathA(sizeof temp, temp);
    const std::string copy =
        std::string(temp) + "bvres_release_" + std::to_string(GetCurrentProcessId()) + ".dll";
    ASSERT_TRUE(CopyFileA(gui_beside_me("bvres.dll").c_str(), copy.c_str(), FALSE));
    HMODULE module = LoadLibraryA(copy.c_str());
    ASSERT_NE(nullptr, module);
    dialer_state.res_module = module;
    dialer_state.ad_strip = LoadBitmapA(module, MAKEINTRESOURCEA(IDB_ADSTRIP));
    EXPECT_NE(nullptr, dialer_state.ad_strip);
    dialer_state.config.mute_modem = 0;
    play_sound(IDS_SND_NEWMAIL);

    release_resource_module();
    const std::vector<sound_call> calls = sound_calls();
    ASSERT_EQ(2u, calls.size());
    EXPECT_EQ(IDS_SND_NEWMAIL, calls[0].id);
    EXPECT_EQ(module, calls[0].module);
    EXPECT_EQ(0, calls[1].id) << "no sound name: stop what plays";
    EXPECT_EQ(nullptr, calls[1].module);
    EXPECT_EQ(0u, calls[1].flags);
    EXPECT_TRUE(calls[1].res_module_loaded) << "stopped while the module was still there";
    char path[MAX_PATH];
    EXPECT_EQ(0u, GetModuleFileNameA(module, path, sizeof path)) << "the module is released";
    EXPECT_EQ(nullptr, dialer_state.res_module);
    EXPECT_EQ(nullptr, dialer_state.ad_strip);
    DeleteFileA(copy.c_str());
}

// Types a text longer than the control takes, as pasting does; returns what the control holds.
std::string type_into(HWND dialog, int id, size_t length, char fill) {
    SendDlgItemMessageA(dialog, id, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(""));
    const std::string text(length, fill);
    SendDlgItemMessageA(dialog, id, EM_REPLACESEL, FALSE, reinterpret_cast<LPARAM>(text.c_str()));
    return gui_text(GetDlgItem(dialog, id));
}

TEST_F(dialer_gui, SignInFieldsTakeWhatTheSettingsHold) {
    const struct {
        int id;
        size_t holds;
    } fields[] = {{IDC_MEMBER_ID, 63}, {IDC_PASSWORD, 63}, {IDC_HOST, 127}};
    gui_run_dialog(
        dialer_state.res_module, IDD_SIGNIN, nullptr, signin_dialog_proc, [&](HWND dialog) {
            for (const auto &f : fields) {
                EXPECT_EQ(f.holds, static_cast<size_t>(
                                       SendDlgItemMessageA(dialog, f.id, EM_GETLIMITTEXT, 0, 0)))
                    << f.id;
                EXPECT_EQ(std::string(f.holds, 'm'), type_into(dialog, f.id, f.holds + 40, 'm'))
                    << f.id;
            }
            gui_press(dialog, IDCANCEL);
        });
}

TEST_F(dialer_gui, ComposeFieldsTakeWhatIsSentWholeAndSendIt) {
    fake_server *service = start_fake("127.0.0.64", 80);
    ASSERT_NE(nullptr, service);
    fake_route(service, INBOX_LIST, reply_step(200, inbox_reply(0, {})));
    fake_route(service, "POST /api/mail/send ", reply_step(200, "{\"ok\":true}"));
    strcpy(dialer_state.config.host, "127.0.0.64");
    strcpy(dialer_state.session.token, "tok-limits");
    const struct {
        int id;
        size_t holds;
        char fill;
    } fields[] = {
        {IDC_MAIL_TO, 127, 't'}, {IDC_MAIL_SUBJECT, 191, 's'}, {IDC_MAIL_BODY, 1535, 'b'}};

    gui_run_dialog(dialer_state.res_module, IDD_MAIL, nullptr, inbox_dialog_proc, [&](HWND inbox) {
        gui_press(inbox, IDC_MAIL_COMPOSE);
        gui_match m;
        m.class_name = "#32770";
        m.owner = inbox;
        m.control_id = IDC_MAIL_TO;
        HWND compose = gui_find_window(m);
        ASSERT_NE(nullptr, compose);
        for (const auto &f : fields) {
            EXPECT_EQ(f.holds, static_cast<size_t>(
                                   SendDlgItemMessageA(compose, f.id, EM_GETLIMITTEXT, 0, 0)))
                << f.id;
            EXPECT_EQ(std::string(f.holds, f.fill), type_into(compose, f.id, f.holds + 100, f.fill))
                << f.id;
        }
        gui_press(compose, IDC_SEND);
        gui_message_box box;
        ASSERT_TRUE(gui_wait_message_box(compose, &box));
        EXPECT_EQ("Message sent via Brevane Message Center!", box.text);
        EXPECT_TRUE(gui_dismiss(box.window));
        EXPECT_TRUE(gui_wait_gone(compose));
        gui_press(inbox, IDCANCEL);
    });
    const std::vector<std::string> sends = requests_starting(service, "POST /api/mail/send ");
    ASSERT_EQ(1u, sends.size());
    EXPECT_EQ("{\"to\":\"" + std::string(127, 't') + "\",\"subject\":\"" + std::string(191, 's') +
                  "\",\"body\":\"" + std::string(1535, 'b') + "\"}",
              fake_body_of(sends[0]));
}

}  // namespace
