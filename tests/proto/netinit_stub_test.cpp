// Network use count against a socket layer whose start can fail.
#include <gtest/gtest.h>

#include "bvproto.h"
#include "net_start_stub.h"

TEST(net_use_count_stubbed, failed_start_keeps_count_and_next_start_tries_again) {
    stub_start_result = 0;
    EXPECT_EQ(bv_net_init(), 0);
    EXPECT_EQ(bv_net_shutdown(), 0);  // count stayed 0: nothing to stop
    EXPECT_EQ(stub_stops, 0);
    stub_start_result = 1;
    EXPECT_EQ(bv_net_init(), 1);
    EXPECT_EQ(stub_starts, 2);
    EXPECT_EQ(bv_net_init(), 1);  // counted, not started again
    EXPECT_EQ(stub_starts, 2);
    EXPECT_EQ(bv_net_shutdown(), 1);
    EXPECT_EQ(stub_stops, 0);
    stub_stop_result = -1;  // the layer refuses to stop: the result is passed on
    EXPECT_EQ(bv_net_shutdown(), -1);
    EXPECT_EQ(stub_stops, 1);
    EXPECT_EQ(bv_net_shutdown(), 0);
    EXPECT_EQ(stub_stops, 1);
}
