// The Linux connect: IPv6 and IPv4 literals and names, each of a name's addresses tried in turn
// until one answers. Names come from a hosts file of the test's own, mounted over /etc/hosts in
// a mount namespace of this process (the tests run as root of a private user namespace).
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>

#include "bvproto.h"
#include "transport.h"

namespace {

const int PORT = 47613;  // on ::1, which every test in the namespace shares: one nobody else uses
const char *const V4 = "127.0.0.33";

const char *const HOSTS =
    "127.0.0.33 bv-both.test\n"
    "::1 bv-both.test\n"
    "127.0.0.33 bv-four.test\n"
    "::1 bv-six.test\n";

bool hosts_mounted = false;

// Our own /etc/hosts for this process alone.
bool mount_hosts(std::string *why) {
    char path[] = "/tmp/bv-hosts.XXXXXX";
    int fd = mkstemp(path);
    if (fd < 0) return *why = "mkstemp", false;
    bool written = write(fd, HOSTS, strlen(HOSTS)) == static_cast<ssize_t>(strlen(HOSTS));
    close(fd);
    bool ok = written && unshare(CLONE_NEWNS) == 0 &&
              mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
              mount(path, "/etc/hosts", nullptr, MS_BIND, nullptr) == 0;
    if (!ok) *why = std::string("cannot mount a hosts file: ") + strerror(errno);
    unlink(path);  // the mount keeps it
    return ok;
}

// A listening socket (connects complete in its backlog; nothing need accept them).
int listen_on(int family, const char *address) {
    int s = socket(family, SOCK_STREAM, 0);
    if (s < 0) return -1;
    int on = 1;
    setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage at{};
    socklen_t length = 0;
    if (family == AF_INET6) {
        auto *a = reinterpret_cast<sockaddr_in6 *>(&at);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(PORT);
        inet_pton(AF_INET6, address, &a->sin6_addr);
        setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
        length = sizeof *a;
    } else {
        auto *a = reinterpret_cast<sockaddr_in *>(&at);
        a->sin_family = AF_INET;
        a->sin_port = htons(PORT);
        inet_pton(AF_INET, address, &a->sin_addr);
        length = sizeof *a;
    }
    if (bind(s, reinterpret_cast<sockaddr *>(&at), length) != 0 || listen(s, 16) != 0) {
        close(s);
        return -1;
    }
    return s;
}

struct connect_case {
    const char *host;
    bool listen_v4, listen_v6;
    int connected_family;  // 0: no connection
};

const connect_case cases[] = {
    {"::1", false, true, AF_INET6},
    {"[::1]", false, true, AF_INET6},
    {"::1", true, false, 0},
    {"127.0.0.33", true, false, AF_INET},
    {"127.0.0.33", false, true, 0},
    {"bv-six.test", false, true, AF_INET6},
    {"bv-four.test", true, true, AF_INET},
    // A name with both: whichever address the resolver puts first, a refusal there goes on to
    // the other one.
    {"bv-both.test", true, false, AF_INET},
    {"bv-both.test", false, true, AF_INET6},
    {"bv-both.test", false, false, 0},
    {"[bv-six.test", false, true, 0},
    {"", true, true, 0},
};

void PrintTo(const connect_case &c, std::ostream *os) {
    *os << '"' << c.host << "\" listening on" << (c.listen_v4 ? " IPv4" : "")
        << (c.listen_v6 ? " IPv6" : "") << (c.listen_v4 || c.listen_v6 ? "" : " nothing");
}

struct connect_table : ::testing::TestWithParam<connect_case> {
    static void SetUpTestSuite() {
        std::string why;
        hosts_mounted = mount_hosts(&why);
        if (!hosts_mounted) std::fprintf(stderr, "%s\n", why.c_str());
    }
    void SetUp() override {
        ASSERT_TRUE(hosts_mounted) << "run inside the test namespace (unshare -rn)";
        ASSERT_EQ(bv_net_init(), 1);
    }
    void TearDown() override { bv_net_shutdown(); }
};

TEST_P(connect_table, reaches_the_address_that_listens) {
    const connect_case &c = GetParam();
    int v4 = c.listen_v4 ? listen_on(AF_INET, V4) : -1;
    int v6 = c.listen_v6 ? listen_on(AF_INET6, "::1") : -1;
    ASSERT_TRUE(!c.listen_v4 || v4 >= 0) << "cannot listen on " << V4;
    ASSERT_TRUE(!c.listen_v6 || v6 >= 0) << "cannot listen on [::1] (is IPv6 on lo up?)";
    exchange_clock clock;
    clock_start(&clock, 2000);
    net_socket s = tcp_connect(c.host, PORT, &clock);
    int family = 0, port = 0;
    if (s != NET_INVALID) {
        sockaddr_storage peer{};
        socklen_t length = sizeof peer;
        if (getpeername(static_cast<int>(s), reinterpret_cast<sockaddr *>(&peer), &length) == 0) {
            family = peer.ss_family;
            port = family == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6 *>(&peer)->sin6_port)
                                      : ntohs(reinterpret_cast<sockaddr_in *>(&peer)->sin_port);
        }
        net_close(s);
    }
    EXPECT_EQ(family, c.connected_family) << c.host;
    if (c.connected_family != 0) {
        EXPECT_EQ(port, PORT) << c.host;
    }
    if (v4 >= 0) close(v4);
    if (v6 >= 0) close(v6);
}

INSTANTIATE_TEST_SUITE_P(hosts, connect_table, ::testing::ValuesIn(cases));

TEST(connect, nothing_connects_while_networking_is_off) {
    int v6 = listen_on(AF_INET6, "::1");
    ASSERT_GE(v6, 0);
    exchange_clock clock;
    clock_start(&clock, 1000);
    EXPECT_EQ(tcp_connect("::1", PORT, &clock), NET_INVALID);
    close(v6);
}

TEST(connect, a_name_lists_at_most_the_capacity_given) {
    net_address addresses[NET_MAX_ADDRESSES];
    EXPECT_EQ(net_resolve_all("::1", 80, addresses, 0), 0);
    EXPECT_EQ(net_resolve_all(nullptr, 80, addresses, NET_MAX_ADDRESSES), 0);
    ASSERT_EQ(net_resolve_all("127.1", 80, addresses, 1), 1);  // inet_addr's short dotted form
    EXPECT_EQ(addresses[0].family, AF_INET);
    sockaddr_in a{};
    std::memcpy(&a, addresses[0].bytes, sizeof a);
    EXPECT_EQ(ntohl(a.sin_addr.s_addr), 0x7f000001u);
    EXPECT_EQ(ntohs(a.sin_port), 80);
}

}  // namespace
