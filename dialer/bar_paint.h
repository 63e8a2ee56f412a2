// Painting of the bar window, shared between the window procedure and its paint file.
#ifndef BVDIAL_BAR_PAINT_H
#define BVDIAL_BAR_PAINT_H

#include <windows.h>

// Handles one WM_PAINT: background, status panel, clock, IP, lights, banner frame, member line.
void paint_bar(HWND bar);
// The 1-second tick's drawing, straight into the window: the clock row and the lights only.
void paint_tick(HWND bar);

#endif
