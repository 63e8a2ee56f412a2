// Network use count, over the real socket layer.
#include <gtest/gtest.h>

#include "bvproto.h"

TEST(net_use_count, counts_and_stops_once) {
    EXPECT_EQ(bv_net_shutdown(), 0);  // before any init: nothing to stop
    EXPECT_EQ(bv_net_init(), 1);
    EXPECT_EQ(bv_net_init(), 1);
    EXPECT_EQ(bv_net_init(), 1);
    EXPECT_EQ(bv_net_shutdown(), 2);  // a count of 3 returns 2
    EXPECT_EQ(bv_net_shutdown(), 1);  // still on
    EXPECT_EQ(bv_net_shutdown(), 0);  // stopped
    EXPECT_EQ(bv_net_shutdown(), 0);
}
