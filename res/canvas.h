// Drawing on a picture for the asset generator: fills, gradients and anti-aliased shapes.
#ifndef BVRES_CANVAS_H
#define BVRES_CANVAS_H

#include <cstdint>

#include "media.h"

struct rgb {
    uint8_t r;
    uint8_t g;
    uint8_t b;
};

rgb mix(rgb a, rgb b, float t);  // t 0 gives a, 1 gives b
rgb pixel_at(const picture &pic, int x, int y);
void blend_pixel(picture &pic, int x, int y, rgb c, float alpha);

void fill_rect(picture &pic, int x0, int y0, int x1, int y1,
               rgb c);  // right and bottom edges outside
void gradient_v(picture &pic, int x0, int y0, int x1, int y1, rgb top, rgb bottom);
void gradient_h(picture &pic, int x0, int y0, int x1, int y1, rgb left, rgb right);
// Concentric gradient from inner at the centre to outer at radius and beyond, over the whole
// picture.
void gradient_radial(picture &pic, float cx, float cy, float radius, rgb inner, rgb outer);

// Anti-aliased shapes; alpha scales the coverage.
void fill_circle(picture &pic, float cx, float cy, float r, rgb c, float alpha = 1.0f);
void draw_ring(picture &pic, float cx, float cy, float r, float width, rgb c, float alpha = 1.0f);
void draw_line(picture &pic, float x0, float y0, float x1, float y1, float width, rgb c,
               float alpha = 1.0f);
void fill_round_rect(picture &pic, float x0, float y0, float x1, float y1, float radius, rgb c,
                     float alpha = 1.0f);
// The same filled with a vertical gradient from top to bottom.
void fill_round_rect_v(picture &pic, float x0, float y0, float x1, float y1, float radius, rgb top,
                       rgb bottom);
void fill_ellipse(picture &pic, float cx, float cy, float rx, float ry, rgb c, float alpha = 1.0f);
// A closed polygon of n points (x, y pairs), filled with 4 x 4 samples a pixel.
void fill_polygon(picture &pic, const float *xy, int n, rgb c, float alpha = 1.0f);
void fill_star(picture &pic, float cx, float cy, float outer, float inner, int points, float turn,
               rgb c);

// Copies src into dst with its top-left corner at (x, y).
void blit(picture &dst, const picture &src, int x, int y);

#endif  // BVRES_CANVAS_H
