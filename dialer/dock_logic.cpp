// Docking logic: the rectangles the bar proposes and takes, and the Dock button's cycle.
#include "dock_logic.h"

int dock_edge(int dock_mode) {
    return dock_mode == 1 ? BV_EDGE_BOTTOM : BV_EDGE_TOP;
}

dock_rect dock_proposal(int edge, int cx, int cy) {
    if (edge == BV_EDGE_BOTTOM) return dock_rect{0, cy - BV_BAR_HEIGHT, cx, cy};
    return dock_rect{0, 0, cx, BV_BAR_HEIGHT};
}

dock_rect dock_restore_height(int edge, dock_rect answer) {
    if (edge == BV_EDGE_BOTTOM) {
        answer.top = answer.bottom - BV_BAR_HEIGHT;
    } else {
        answer.bottom = answer.top + BV_BAR_HEIGHT;
    }
    return answer;
}

float_place floating_place(int cx) {
    int width = cx < BV_FLOAT_WIDTH ? cx : BV_FLOAT_WIDTH;
    return float_place{(cx - width) / 2, BV_FLOAT_TOP, width, BV_BAR_HEIGHT};
}

int next_dock_mode(int dock_mode) {
    // Widened so INT_MAX steps like any other value instead of overflowing.
    return static_cast<int>((static_cast<long long>(dock_mode) + 1) % 3);
}
