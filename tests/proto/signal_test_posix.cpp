// Transport under signals: a receive cut short by a signal is resumed, never taken for the end.
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>

#include "bvproto.h"
#include "fake_service.h"

namespace {

void on_signal(int) {}

TEST(transport_signals, a_signal_does_not_cut_the_reply) {
    ASSERT_EQ(bv_net_init(), 1);
    fake_server *server = fake_start("127.0.0.4", 80);
    ASSERT_NE(server, nullptr) << "cannot bind 127.0.0.4:80 (run inside the test namespace)";
    // No length: only the close ends the reply, and it arrives in pieces between signals.
    fake_step step;
    step.reply = "HTTP/1.0 200 OK\r\n\r\n{\"ok\":true,\"note\":\"all of it\"}";
    step.trickle_bytes = 8;
    step.trickle_ms = 100;
    fake_push(server, step);

    // SA_RESTART as a host program might set it: socket time-outs make recv return EINTR anyway.
    struct sigaction action;
    memset(&action, 0, sizeof action);
    action.sa_handler = on_signal;
    action.sa_flags = SA_RESTART;
    struct sigaction previous;
    ASSERT_EQ(sigaction(SIGUSR1, &action, &previous), 0);
    pthread_t caller = pthread_self();
    std::atomic<bool> done{false};
    int sent = 0;
    std::thread alarm([&] {
        while (!done) {
            pthread_kill(caller, SIGUSR1);
            ++sent;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });

    int status = 0;
    char reply[64];
    int result = bv_http_request("127.0.0.4", 80, "GET", "/", nullptr, nullptr, &status, reply,
                                 sizeof reply);
    done = true;
    alarm.join();
    sigaction(SIGUSR1, &previous, nullptr);
    EXPECT_GT(sent, 20);
    EXPECT_EQ(result, 1);
    EXPECT_EQ(status, 200);
    EXPECT_STREQ(reply, "{\"ok\":true,\"note\":\"all of it\"}");
    fake_stop(server);
    bv_net_shutdown();
}

}  // namespace
