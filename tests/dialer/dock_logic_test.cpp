// Docking logic: shell proposals, height restore, floating place and the Dock cycle.
#include <gtest/gtest.h>

#include <climits>

#include "dock_logic.h"

// Compares side by side, so a failure shows which edge is off.
static void expect_rect(dock_rect r, int left, int top, int right, int bottom) {
    EXPECT_EQ(left, r.left);
    EXPECT_EQ(top, r.top);
    EXPECT_EQ(right, r.right);
    EXPECT_EQ(bottom, r.bottom);
}

// The bar is 84 pixels high and spans the full width. At the bottom its top edge is the screen
// height less 84: 768 gives 684 and 480 gives 396.
TEST(DockProposal, TopAndBottomOf1024x768) {
    expect_rect(dock_proposal(BV_EDGE_TOP, 1024, 768), 0, 0, 1024, 84);
    expect_rect(dock_proposal(BV_EDGE_BOTTOM, 1024, 768), 0, 684, 1024, 768);
    expect_rect(dock_proposal(BV_EDGE_BOTTOM, 640, 480), 0, 396, 640, 480);
}

TEST(DockProposal, EdgeOfEachMode) {
    // Only mode 1 docks at the bottom. Unknown and negative modes fall back to the top.
    const int modes[] = {0, 1, 2, 7, -1, INT_MIN};
    const int edges[] = {BV_EDGE_TOP, BV_EDGE_BOTTOM, BV_EDGE_TOP,
                         BV_EDGE_TOP, BV_EDGE_TOP,    BV_EDGE_TOP};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(edges[i], dock_edge(modes[i])) << modes[i];
    // The numbers are pinned as well as the names, so renumbering either constant fails here.
    EXPECT_EQ(1, BV_EDGE_TOP);
    EXPECT_EQ(3, BV_EDGE_BOTTOM);
}

// The hugged edge stays where the shell put it and the other is set 84 pixels away: 728 - 84 = 644
// at the bottom, 30 + 84 = 114 at the top. Left and right are kept.
TEST(DockRestore, HeightFollowsTheHuggedEdge) {
    // The shell moved a bottom proposal above a 40-pixel taskbar and squeezed it.
    expect_rect(dock_restore_height(BV_EDGE_BOTTOM, dock_rect{0, 684, 1024, 728}), 0, 644, 1024,
                728);
    // A top answer pushed down under another bar and narrowed.
    expect_rect(dock_restore_height(BV_EDGE_TOP, dock_rect{10, 30, 1000, 60}), 10, 30, 1000, 114);
    // Unchanged answers stay as proposed.
    expect_rect(dock_restore_height(BV_EDGE_TOP, dock_proposal(BV_EDGE_TOP, 1024, 768)), 0, 0, 1024,
                84);
    expect_rect(dock_restore_height(BV_EDGE_BOTTOM, dock_proposal(BV_EDGE_BOTTOM, 1024, 768)), 0,
                684, 1024, 768);
}

// The width is the screen's, capped at 790, and x is half of what is left: (1024 - 790) / 2 = 117.
// At 791 the odd pixel is lost in the division and x stays 0.
TEST(FloatingPlace, WidthCappedAndCentred) {
    struct row {
        int cx, x, width;
    } rows[] = {{1024, 117, 790}, {640, 0, 640},    {790, 0, 790},
                {791, 0, 790},    {1280, 245, 790}, {800, 5, 790}};
    for (const row &r : rows) {
        float_place p = floating_place(r.cx);
        EXPECT_EQ(r.x, p.x) << r.cx;
        EXPECT_EQ(16, p.y);
        EXPECT_EQ(r.width, p.width) << r.cx;
        EXPECT_EQ(84, p.height);
    }
}

// The next mode is the remainder of mode + 1 by 3, with the sign of the sum: -5 gives -4 % 3 = -1.
// For INT_MAX the expected 2 is the remainder of 2147483648, a sum that does not fit an int.
TEST(DockCycle, TruncatingRemainder) {
    struct row {
        int mode, next;
    } rows[] = {{0, 1},   {1, 2},   {2, 0},  {5, 0},       {7, 2},
                {-5, -1}, {-3, -2}, {-1, 0}, {INT_MAX, 2}, {INT_MIN, -1}};
    for (const row &r : rows) EXPECT_EQ(r.next, next_dock_mode(r.mode)) << r.mode;
    int mode = 0;
    for (int i = 0; i < 3; ++i) mode = next_dock_mode(mode);
    EXPECT_EQ(0, mode);
}
