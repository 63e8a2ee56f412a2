// The inbox and compose dialogs under wine64: service order and markers, the placeholder line,
// bodies shown with CR LF, fetches on every selection, compose warnings, failures and refreshes.
#include "bv_deploy.h"
#include "bvres_ids.h"
#include "gui_fixture.h"

// Runs the inbox and compose dialog procedures against a fake HTTP service and compares what the
// controls show, what dialer_state holds and what the service received. The replies and sign_in_to
// come before run_inbox, because the inbox fetches its list as it opens. A script then works the
// open dialog and closes it with IDCANCEL, which run_inbox hands back as its result. Request
// counts are running totals, so an expected number includes the fetch made on opening.
#define INBOX_LIST "GET /api/mail?folder=inbox "
#define VIEW_PROMPT "Select a message above to read it."

static fake_step http_step(int status, const std::string &body) {
    fake_step step;
    step.reply = fake_http(status, body);
    return step;
}

// The ids 12, 5, 9 are in neither rising nor falling order, so a list that sorted them would fail
// the order check. Two entries have is_read 0, in agreement with inbox_unread.
static const char *three_messages =
    "{\"ok\":true,\"inbox_unread\":2,\"messages\":["
    "{\"id\":12,\"is_read\":0,\"sender\":\"welcome@" BV_MAIL_DOMAIN
    "\",\"subject\":\"Welcome to Brevane!\"},"
    "{\"id\":5,\"is_read\":1,\"sender\":\"billing@" BV_MAIL_DOMAIN
    "\",\"subject\":\"Your plan\"},"
    "{\"id\":9,\"is_read\":0,\"sender\":\"friend@example.net\",\"subject\":\"Lunch?\"}]}";

// Returns the dialog's result once it has closed; until then the script gets its window. The null
// argument means the inbox has no owner here.
static INT_PTR run_inbox(const std::function<void(HWND)> &script) {
    return gui_run_dialog(dialer_state.res_module, IDD_MAIL, nullptr, inbox_dialog_proc, script);
}

// Sets the host that requests go to and the token they carry as a Bearer header. The placeholder
// test calls it again to move from an unreachable host to a running service.
static void sign_in_to(const char *host) {
    strcpy(dialer_state.config.host, host);
    strcpy(dialer_state.session.token, "tok-mail");
}

TEST_F(dialer_gui, InboxListsInServiceOrderAndShowsBodiesWithCrLf) {
    fake_server *service = start_fake("127.0.0.46", 80);
    ASSERT_NE(nullptr, service);
    fake_route(service, INBOX_LIST, http_step(200, three_messages));
    fake_route(
        service, "GET /api/mail/view?id=12 ",
        http_step(
            200,
            "{\"ok\":true,\"body\":\"Dear member,\\nWelcome aboard.\\n\\nThe Brevane team\"}"));
    fake_route(service, "GET /api/mail/view?id=5 ",
               http_step(200, "{\"ok\":true,\"body\":\"Plan: Unlimited\\r\\nThanks\"}"));
    // The 404 stands for a message that is listed but cannot be opened.
    fake_route(service, "GET /api/mail/view?id=9 ", http_step(404, "{\"ok\":false}"));
    sign_in_to("127.0.0.46");
    // Starts at a count that differs from the service's 2, so the check in the script proves that
    // the list reply replaced it.
    dialer_state.session.inbox_unread = 7;
    gui_url_capture capture;
    ASSERT_TRUE(gui_url_capture_begin(&capture));

    INT_PTR result = run_inbox([&](HWND dialog) {
        EXPECT_EQ(
            (std::vector<std::string>{"NEW #12 | welcome@" BV_MAIL_DOMAIN " | Welcome to Brevane!",
                                      "    #5 | billing@" BV_MAIL_DOMAIN " | Your plan",
                                      "NEW #9 | friend@example.net | Lunch?"}),
            gui_list_lines(dialog, IDC_MAIL_LIST));
        EXPECT_EQ(VIEW_PROMPT, gui_item_text(dialog, IDC_MAIL_VIEW));
        EXPECT_EQ(2, dialer_state.session.inbox_unread);

        gui_list_select(dialog, IDC_MAIL_LIST, 0);
        EXPECT_EQ("Dear member,\r\nWelcome aboard.\r\n\r\nThe Brevane team",
                  gui_item_text(dialog, IDC_MAIL_VIEW));
        // Opening a message marks the stored item as read, while the line in the list keeps its
        // NEW marker until a refresh.
        EXPECT_EQ(1, dialer_state.mail_items[0].is_read);
        EXPECT_EQ("NEW #12 | welcome@" BV_MAIL_DOMAIN " | Welcome to Brevane!",
                  gui_list_line(dialog, IDC_MAIL_LIST, 0));
        gui_repaint(dialog);
        EXPECT_FALSE(gui_screenshot("inbox").empty());
        // Nothing is cached: the same line fetches again.
        gui_list_select(dialog, IDC_MAIL_LIST, 0);
        EXPECT_EQ(2u, requests_starting(service, "GET /api/mail/view?id=12 ").size());

        gui_list_select(dialog, IDC_MAIL_LIST, 1);
        EXPECT_EQ("Plan: Unlimited\r\nThanks", gui_item_text(dialog, IDC_MAIL_VIEW));
        // A body the service does not deliver changes nothing.
        gui_list_select(dialog, IDC_MAIL_LIST, 2);
        EXPECT_EQ("Plan: Unlimited\r\nThanks", gui_item_text(dialog, IDC_MAIL_VIEW));
        // The failed fetch leaves the item unread: is_read changes when a body arrives, not when
        // the line is selected.
        EXPECT_EQ(0, dialer_state.mail_items[2].is_read);
        EXPECT_EQ(1u, requests_starting(service, "GET /api/mail/view?id=9 ").size());

        gui_press(dialog, IDC_WEB_MAIL);
        // The recorder is a separate process that writes the log in its own time, so wait for its
        // line before going on.
        EXPECT_TRUE(gui_url_wait(capture, 1));
        gui_press(dialog, IDC_MAIL_REFRESH);
        // The view still holds the plan text here, so the prompt's return shows that the refresh
        // has taken effect and the list requests can be counted.
        EXPECT_TRUE(gui_wait_control_text(dialog, IDC_MAIL_VIEW, VIEW_PROMPT));
        EXPECT_EQ(2u, requests_starting(service, INBOX_LIST).size());
        EXPECT_EQ(3, gui_list_count(dialog, IDC_MAIL_LIST));
        gui_press(dialog, IDCANCEL);
        EXPECT_TRUE(gui_wait_gone(dialog));
    });
    // Read the log before ending the capture, which deletes it.
    std::vector<std::string> urls = gui_url_capture_lines(capture);
    gui_url_capture_end(&capture);

    EXPECT_EQ(IDCANCEL, result);
    EXPECT_EQ(std::vector<std::string>{"http://127.0.0.46/mail"}, urls);
    EXPECT_EQ(3, dialer_state.mail_count);
    EXPECT_EQ(2, dialer_state.session.inbox_unread);
    // The refresh took the marker back from the service.
    EXPECT_EQ(0, dialer_state.mail_items[0].is_read);
    for (const std::string &request : fake_requests(service)) {
        // The line breaks on both sides make this match a whole header line, so a longer token or
        // a header name that merely ends the same way would not pass.
        EXPECT_NE(std::string::npos, request.find("\r\nAuthorization: Bearer tok-mail\r\n"))
            << request;
    }
}

TEST_F(dialer_gui, InboxPlaceholderForUnreachableOrEmptyFetchesNothing) {
    sign_in_to("127.0.0.49");
    dialer_state.session.inbox_unread = 5;
    // No fake service is started at this host, so the list fetch on opening fails and the
    // placeholder is the one line shown.
    INT_PTR result = run_inbox([&](HWND dialog) {
        EXPECT_EQ(std::vector<std::string>{"(Inbox is empty or unreachable)"},
                  gui_list_lines(dialog, IDC_MAIL_LIST));
        gui_list_select(dialog, IDC_MAIL_LIST, 0);
        EXPECT_EQ(VIEW_PROMPT, gui_item_text(dialog, IDC_MAIL_VIEW));
        gui_press(dialog, IDCANCEL);
    });
    EXPECT_EQ(IDCANCEL, result);
    EXPECT_EQ(0, dialer_state.mail_count);
    EXPECT_EQ(0, dialer_state.session.inbox_unread) << "a failed refresh reports no unread mail";

    fake_server *service = start_fake("127.0.0.47", 80);
    ASSERT_NE(nullptr, service);
    // A valid reply with no messages must look the same as the failed fetch above.
    fake_route(service, INBOX_LIST,
               http_step(200, "{\"ok\":true,\"inbox_unread\":0,\"messages\":[]}"));
    sign_in_to("127.0.0.47");
    result = run_inbox([&](HWND dialog) {
        EXPECT_EQ(std::vector<std::string>{"(Inbox is empty or unreachable)"},
                  gui_list_lines(dialog, IDC_MAIL_LIST));
        gui_list_select(dialog, IDC_MAIL_LIST, 0);
        // The one connection is the list fetch made on opening.
        EXPECT_EQ(1, fake_connections(service)) << "selecting the placeholder fetches nothing";
        EXPECT_EQ(VIEW_PROMPT, gui_item_text(dialog, IDC_MAIL_VIEW));
        gui_press(dialog, IDCANCEL);
    });
    EXPECT_EQ(IDCANCEL, result);
}

// Presses Send and checks the box it brings up; the compose dialog stays open behind it.
static void expect_send_box(HWND compose, const char *text, gui_icon icon) {
    // The press must not wait for its handler to finish: the handler stays inside the message box
    // until the dismissal below.
    gui_press(compose, IDC_SEND);
    gui_message_box box;
    ASSERT_TRUE(gui_wait_message_box(compose, &box));
    EXPECT_EQ("Brevane Mail", box.caption);
    EXPECT_EQ(text, box.text);
    EXPECT_EQ(icon, box.icon) << gui_icon_name(box.icon);
    EXPECT_TRUE(gui_dismiss(box.window));
}

// Compose and message boxes share the class #32770, so the recipient field is what tells them
// apart, and the owner ties the match to this inbox. Callers check for null before using the
// window.
static HWND wait_compose(HWND inbox) {
    gui_match m;
    m.class_name = "#32770";
    m.owner = inbox;
    m.control_id = IDC_MAIL_TO;
    return gui_find_window(m);
}

TEST_F(dialer_gui, ComposeWarnsFailsKeepsTextSendsAndRefreshesEitherWay) {
    fake_server *service = start_fake("127.0.0.48", 80);
    ASSERT_NE(nullptr, service);
    fake_route(service, INBOX_LIST, http_step(200, three_messages));
    // The send path has no route of its own, so these queued replies answer the three sends in
    // order: a refusal whose message is shown, a 500 shown as the general failure text, and a
    // success. The last box has fixed wording and does not show "queued".
    fake_push(service, http_step(200, "{\"ok\":false,\"message\":\"Mailbox full.\"}"));
    fake_push(service, http_step(500, "{\"ok\":false,\"message\":\"\"}"));
    fake_push(service, http_step(200, "{\"ok\":true,\"message\":\"queued\"}"));
    sign_in_to("127.0.0.48");

    INT_PTR result = run_inbox([&](HWND inbox) {
        gui_press(inbox, IDC_MAIL_COMPOSE);
        HWND compose = wait_compose(inbox);
        ASSERT_NE(nullptr, compose);
        EXPECT_EQ(BV_DEMO_MAILBOX, gui_item_text(compose, IDC_MAIL_TO));
        EXPECT_EQ("Hello from Brevane Dovetrak Win32!", gui_item_text(compose, IDC_MAIL_SUBJECT));

        gui_set_item_text(compose, IDC_MAIL_TO, "");
        expect_send_box(compose, "Please enter a recipient @" BV_MAIL_DOMAIN " address.",
                        gui_icon::warning);
        // The dismissed box returns into the Send handler; syncing lets that finish before the
        // connections are counted.
        EXPECT_TRUE(gui_sync(compose));
        EXPECT_EQ(1, fake_connections(service)) << "nothing is sent without a recipient";

        gui_set_item_text(compose, IDC_MAIL_TO, "friend@example.net");
        gui_set_item_text(compose, IDC_MAIL_BODY, "See you at noon.");
        gui_repaint(compose);
        EXPECT_FALSE(gui_screenshot("compose").empty());
        expect_send_box(compose, "Mailbox full.", gui_icon::error);
        expect_send_box(compose, "Failed to send message.", gui_icon::error);
        EXPECT_TRUE(gui_sync(compose));
        // Both failed sends must leave the dialog open with its three fields untouched, so the
        // user can try again without retyping.
        EXPECT_EQ("friend@example.net", gui_item_text(compose, IDC_MAIL_TO));
        EXPECT_EQ("Hello from Brevane Dovetrak Win32!", gui_item_text(compose, IDC_MAIL_SUBJECT));
        EXPECT_EQ("See you at noon.", gui_item_text(compose, IDC_MAIL_BODY));
        // Still the fetch from opening: a failed send does not refresh the inbox while compose
        // stays open.
        EXPECT_EQ(1u, requests_starting(service, INBOX_LIST).size());

        expect_send_box(compose, "Message sent via Brevane Message Center!", gui_icon::information);
        // Waiting for the old window to go also keeps the next wait_compose from finding it again.
        EXPECT_TRUE(gui_wait_gone(compose));
        // The refresh runs in the inbox once compose has closed, so sync with the inbox before
        // counting.
        EXPECT_TRUE(gui_sync(inbox));
        EXPECT_EQ(2u, requests_starting(service, INBOX_LIST).size()) << "refresh after a send";

        gui_press(inbox, IDC_MAIL_COMPOSE);
        compose = wait_compose(inbox);
        ASSERT_NE(nullptr, compose);
        gui_press(compose, IDCANCEL);
        EXPECT_TRUE(gui_wait_gone(compose));
        EXPECT_TRUE(gui_sync(inbox));
        EXPECT_EQ(3u, requests_starting(service, INBOX_LIST).size()) << "refresh after a cancel";
        gui_press(inbox, IDCANCEL);
    });
    EXPECT_EQ(IDCANCEL, result);
    std::vector<std::string> sends = requests_starting(service, "POST /api/mail/send ");
    // The attempt without a recipient posted nothing, which leaves the refusal, the failure and
    // the success.
    ASSERT_EQ(3u, sends.size());
    for (const std::string &send : sends) {
        // All three bodies are identical, which shows that the retries sent the kept text. The
        // comparison is exact, including key order and the lack of spaces.
        EXPECT_EQ(
            "{\"to\":\"friend@example.net\",\"subject\":\"Hello from Brevane Dovetrak Win32!\","
            "\"body\":\"See you at noon.\"}",
            fake_body_of(send));
    }
}
