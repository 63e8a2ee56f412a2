// Docking logic without window handles: proposals, height restore, floating place, mode cycle.
#ifndef BVDIAL_DOCK_LOGIC_H
#define BVDIAL_DOCK_LOGIC_H

#define BV_BAR_HEIGHT 84
#define BV_FLOAT_WIDTH 790
#define BV_FLOAT_TOP 16
#define BV_DOCK_FLOATING 2

// Screen edges, numbered as the shell's app-bar edges.
#define BV_EDGE_TOP 1
#define BV_EDGE_BOTTOM 3

struct dock_rect {
    int left;
    int top;
    int right;
    int bottom;
};

// Where a floating bar goes: x, y, width and height.
struct float_place {
    int x;
    int y;
    int width;
    int height;
};

// The edge a docked mode hugs: 1 the bottom, every other value the top.
int dock_edge(int dock_mode);

// The rectangle proposed to the shell for an edge of a cx by cy screen.
dock_rect dock_proposal(int edge, int cx, int cy);

// Gives the shell's answer back the bar's height, measured from the edge it hugs.
dock_rect dock_restore_height(int edge, dock_rect answer);

// The floating place on a screen cx pixels wide.
float_place floating_place(int cx);

// The Dock button's next mode: (mode + 1) mod 3, truncating, without overflow.
int next_dock_mode(int dock_mode);

#endif
