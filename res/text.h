// Text for the asset generator: the bitmap font drawn as rounded strokes at any size, with outline
// and shadow.
#ifndef BVRES_TEXT_H
#define BVRES_TEXT_H

#include "canvas.h"

struct text_style {
    float cell_w = 2.0f;        // pixels across one font cell
    float cell_h = 2.0f;        // pixels down one font cell
    float weight = 1.0f;        // stroke thickness: 1 makes neighbouring cells just touch
    float slant = 0.0f;         // italic: pixels to the right per pixel of height
    float tracking = 1.0f;      // empty cells between letters
    rgb top{255, 255, 255};     // fill at the top of the capitals
    rgb bottom{255, 255, 255};  // fill at the baseline
    float outline = 0.0f;       // outline width in pixels, 0 for none
    rgb outline_colour{0, 0, 0};
    float shadow_dx = 0.0f;  // drop shadow offset; no shadow when both are 0
    float shadow_dy = 0.0f;
    rgb shadow_colour{0, 0, 0};
    float shadow_alpha = 0.6f;
};

// Width in pixels of text drawn in style (from the first ink to the last).
float text_width(const text_style &style, const char *text);

// Height in pixels of the capitals (baseline minus top).
float text_cap_height(const text_style &style);

// Draws text with the top of its capitals at y and its first ink at x.
void draw_text(picture &pic, const text_style &style, float x, float y, const char *text);

// Draws text centred on cx.
void draw_text_centred(picture &pic, const text_style &style, float cx, float y, const char *text);

#endif  // BVRES_TEXT_H
