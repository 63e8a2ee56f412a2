// Shared frame of the service-call tests: one fake service per test and the exact request text.
#ifndef BV_LIB_SERVICE_H
#define BV_LIB_SERVICE_H

#include <gtest/gtest.h>

#include <string>

#include "bvproto.h"
#include "fake_service.h"

// The request a client must send, written out from the head template, not from the library.
inline std::string exact_request(const char *method, const char *path, const char *host,
                                 const char *token, const std::string &body) {
    std::string head = std::string(method) + " " + path + " HTTP/1.0\r\nHost: " + host +
                       "\r\nUser-Agent: Brevane-Win32/4.0\r\n";
    if (token != nullptr && token[0] != '\0')
        head += std::string("Authorization: Bearer ") + token + "\r\n";
    head += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\nConnection: close\r\n\r\n";
    return head + body;
}

// One fake on address:port 80 per test; each test file takes its own address, so files may run
// side by side.
struct service_test : ::testing::Test {
    const char *host;
    fake_server *server = nullptr;
    explicit service_test(const char *address) : host(address) {}
    void SetUp() override {
        ASSERT_EQ(bv_net_init(), 1);
        server = fake_start(host, 80);
        ASSERT_NE(server, nullptr)
            << "cannot bind " << host << ":80 (run inside the test namespace)";
    }
    void TearDown() override {
        fake_stop(server);
        bv_net_shutdown();
    }
    void script(const std::string &reply) {
        fake_step step;
        step.reply = reply;
        fake_push(server, step);
    }
    // The i-th recorded request, once that connection has finished.
    std::string request(size_t i = 0) {
        fake_wait_finished(server, static_cast<int>(i + 1), 20000);
        auto all = fake_requests(server);
        return i < all.size() ? all[i] : std::string();
    }
    int connections() { return fake_connections(server); }
};

// A host on which nothing listens: the same private network, an address no test binds.
#define BV_NOBODY_HOST "127.0.0.29"

#endif
