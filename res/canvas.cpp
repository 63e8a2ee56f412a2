// Drawing on a picture for the asset generator: fills, gradients and anti-aliased shapes.
#include "canvas.h"

#include <algorithm>
#include <cmath>

namespace {

// Rounds to the nearest step, so 10 to 20 at 0.25 gives 12.5 and then 13. It expects t within 0 to
// 1, which mix and blend_pixel ensure by clamping; outside that the result might not fit a byte.
uint8_t lerp8(uint8_t a, uint8_t b, float t) {
    return uint8_t(std::lround(a + (float(b) - float(a)) * t));
}

float clamp01(float v) {
    return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v);
}

// Coverage of a pixel by a shape from its signed distance (negative inside) at the pixel's centre.
float coverage(float signed_distance) {
    // A ramp one pixel wide: full from half a pixel inside the edge, 0.5 on the edge itself and
    // nothing from half a pixel outside.
    return clamp01(0.5f - signed_distance);
}

// Runs shade(x, y) -> signed distance over the pixels of a bounding box and blends c by coverage.
template <typename Shape>
void fill_shape(picture &pic, float x0, float y0, float x1, float y1, rgb c, float alpha,
                Shape shape) {
    // The box is widened by a pixel because the soft edge reaches beyond the shape's exact bounds,
    // then cut to the picture so that the loops skip what can't be seen.
    const int ix0 = std::max(0, int(std::floor(x0)) - 1),
              iy0 = std::max(0, int(std::floor(y0)) - 1);
    const int ix1 = std::min(pic.width, int(std::ceil(x1)) + 1),
              iy1 = std::min(pic.height, int(std::ceil(y1)) + 1);
    for (int y = iy0; y < iy1; ++y) {
        for (int x = ix0; x < ix1; ++x) {
            // Measured at the pixel's centre, hence the added halves.
            const float cov = coverage(shape(float(x) + 0.5f, float(y) + 0.5f));
            if (cov > 0.0f) blend_pixel(pic, x, y, c, cov * alpha);
        }
    }
}

// Finds the nearest point of the segment by projecting onto it. Clamping t to the ends is what
// gives draw_line its round caps.
float segment_distance(float px, float py, float ax, float ay, float bx, float by) {
    const float dx = bx - ax, dy = by - ay;
    const float len2 = dx * dx + dy * dy;
    // When both ends coincide, t is 0 and the distance is to that single point, so a line of no
    // length becomes a dot.
    float t = len2 > 0.0f ? ((px - ax) * dx + (py - ay) * dy) / len2 : 0.0f;
    t = clamp01(t);
    const float ex = px - (ax + t * dx), ey = py - (ay + t * dy);
    return std::sqrt(ex * ex + ey * ey);
}

// Counts how many edges a ray to the right crosses; an odd number means inside. Where an outline
// crosses itself, doubly covered parts therefore count as outside.
bool inside_polygon(const float *xy, int n, float px, float py) {
    bool inside = false;
    for (int i = 0, j = n - 1; i < n; j = i++) {
        const float xi = xy[2 * i], yi = xy[2 * i + 1], xj = xy[2 * j], yj = xy[2 * j + 1];
        // The two comparisons differ only when the edge passes the ray's height, so a level edge
        // is skipped and yj - yi is never zero in the division. A corner shared by two edges is
        // not counted twice by a ray passing through it.
        if ((yi > py) != (yj > py) && px < (xj - xi) * (py - yi) / (yj - yi) + xi) inside = !inside;
    }
    return inside;
}

float round_rect_distance(float x, float y, float x0, float y0, float x1, float y1, float radius) {
    const float cx = (x0 + x1) / 2, cy = (y0 + y1) / 2;
    // Distances from an inner rectangle that is smaller by radius on each side, negative within
    // it. For a 92 x 34 box with radius 8, the centre gives -38 and -9, and the result is -9 - 8 =
    // -17, the depth to the nearest edge. The radius should be at most half the shorter side.
    const float qx = std::fabs(x - cx) - ((x1 - x0) / 2 - radius),
                qy = std::fabs(y - cy) - ((y1 - y0) / 2 - radius);
    const float outside = std::hypot(std::max(qx, 0.0f), std::max(qy, 0.0f));
    return outside + std::min(std::max(qx, qy), 0.0f) - radius;
}

}  // namespace

rgb mix(rgb a, rgb b, float t) {
    // Callers may pass a t outside 0 to 1: gradient_radial does so beyond its radius and gets the
    // outer colour.
    t = clamp01(t);
    return rgb{lerp8(a.r, b.r, t), lerp8(a.g, b.g, t), lerp8(a.b, b.b, t)};
}

rgb pixel_at(const picture &pic, int x, int y) {
    // Three bytes a pixel, rows from the top without padding. The sizes are widened before
    // multiplying. There is no bounds check here, unlike in blend_pixel, so x and y must lie
    // inside the picture.
    const uint8_t *p = &pic.rgb[(size_t(y) * size_t(pic.width) + size_t(x)) * 3];
    return rgb{p[0], p[1], p[2]};
}

void blend_pixel(picture &pic, int x, int y, rgb c, float alpha) {
    // Points off the picture are dropped, which lets callers draw shapes that run over its edges.
    if (x < 0 || y < 0 || x >= pic.width || y >= pic.height) return;
    uint8_t *p = &pic.rgb[(size_t(y) * size_t(pic.width) + size_t(x)) * 3];
    const float a = clamp01(alpha);
    p[0] = lerp8(p[0], c.r, a);
    p[1] = lerp8(p[1], c.g, a);
    p[2] = lerp8(p[2], c.b, a);
}

// x1 and y1 are exclusive, so touching rectangles share no pixels, and an empty or reversed one
// draws nothing.
void fill_rect(picture &pic, int x0, int y0, int x1, int y1, rgb c) {
    for (int y = std::max(0, y0); y < std::min(pic.height, y1); ++y)
        for (int x = std::max(0, x0); x < std::min(pic.width, x1); ++x)
            blend_pixel(pic, x, y, c, 1.0f);
}

void gradient_v(picture &pic, int x0, int y0, int x1, int y1, rgb top, rgb bottom) {
    // One less than the height, so the last row gets exactly the bottom colour: with 60 rows, row
    // 59 is 59/59. The minimum of 1 avoids dividing by zero for a single row, which gets the top
    // colour.
    const float span = float(std::max(1, y1 - y0 - 1));
    for (int y = y0; y < y1; ++y)
        fill_rect(pic, x0, y, x1, y + 1, mix(top, bottom, float(y - y0) / span));
}

void gradient_h(picture &pic, int x0, int y0, int x1, int y1, rgb left, rgb right) {
    // As in gradient_v, but by columns: across 468 pixels the divisor is 467.
    const float span = float(std::max(1, x1 - x0 - 1));
    for (int x = x0; x < x1; ++x)
        fill_rect(pic, x, y0, x + 1, y1, mix(left, right, float(x - x0) / span));
}

// Repaints the entire picture, not a box, so it has to come before other drawing. The radius must
// not be 0.
void gradient_radial(picture &pic, float cx, float cy, float radius, rgb inner, rgb outer) {
    for (int y = 0; y < pic.height; ++y) {
        for (int x = 0; x < pic.width; ++x) {
            const float d = std::hypot(float(x) + 0.5f - cx, float(y) + 0.5f - cy);
            blend_pixel(pic, x, y, mix(inner, outer, d / radius), 1.0f);
        }
    }
}

void fill_circle(picture &pic, float cx, float cy, float r, rgb c, float alpha) {
    fill_shape(pic, cx - r, cy - r, cx + r, cy + r, c, alpha,
               [=](float x, float y) { return std::hypot(x - cx, y - cy) - r; });
}

void draw_ring(picture &pic, float cx, float cy, float r, float width, rgb c, float alpha) {
    // The ring straddles r: radius 20 and width 2.5 cover 18.75 to 21.25, so the bounds have to
    // use the outer value.
    const float outer = r + width / 2;
    fill_shape(
        pic, cx - outer, cy - outer, cx + outer, cy + outer, c, alpha,
        [=](float x, float y) { return std::fabs(std::hypot(x - cx, y - cy) - r) - width / 2; });
}

void draw_line(picture &pic, float x0, float y0, float x1, float y1, float width, rgb c,
               float alpha) {
    const float h = width / 2;
    fill_shape(pic, std::min(x0, x1) - h, std::min(y0, y1) - h, std::max(x0, x1) + h,
               std::max(y0, y1) + h, c, alpha,
               [=](float x, float y) { return segment_distance(x, y, x0, y0, x1, y1) - h; });
}

void fill_round_rect(picture &pic, float x0, float y0, float x1, float y1, float radius, rgb c,
                     float alpha) {
    fill_shape(pic, x0, y0, x1, y1, c, alpha,
               [=](float x, float y) { return round_rect_distance(x, y, x0, y0, x1, y1, radius); });
}

void fill_round_rect_v(picture &pic, float x0, float y0, float x1, float y1, float radius, rgb top,
                       rgb bottom) {
    // Does its own loop because the colour changes with each row, while fill_shape takes a single
    // colour.
    for (int y = std::max(0, int(y0)); y < std::min(pic.height, int(std::ceil(y1))); ++y) {
        const rgb c = mix(top, bottom, (float(y) + 0.5f - y0) / (y1 - y0));
        for (int x = std::max(0, int(x0)); x < std::min(pic.width, int(std::ceil(x1))); ++x) {
            const float cov = coverage(
                round_rect_distance(float(x) + 0.5f, float(y) + 0.5f, x0, y0, x1, y1, radius));
            if (cov > 0.0f) blend_pixel(pic, x, y, c, cov);
        }
    }
}

void fill_ellipse(picture &pic, float cx, float cy, float rx, float ry, rgb c, float alpha) {
    // Distance scaled by the smaller radius: close enough at the sizes drawn here.
    const float k = std::min(rx, ry);
    fill_shape(pic, cx - rx, cy - ry, cx + rx, cy + ry, c, alpha, [=](float x, float y) {
        // Scales the ellipse to a unit circle, so neither radius may be 0. Along the longer axis
        // the distance comes out short: with radii 22 and 14, one pixel outside counts as about
        // 0.64, which makes the edge a little softer there.
        const float nx = (x - cx) / rx, ny = (y - cy) / ry;
        return (std::sqrt(nx * nx + ny * ny) - 1.0f) * k;
    });
}

// Needs at least one point, as the bounds start from the first. The outline closes itself, so the
// first point is not repeated at the end.
void fill_polygon(picture &pic, const float *xy, int n, rgb c, float alpha) {
    float x0 = xy[0], y0 = xy[1], x1 = xy[0], y1 = xy[1];
    for (int i = 1; i < n; ++i) {
        x0 = std::min(x0, xy[2 * i]);
        x1 = std::max(x1, xy[2 * i]);
        y0 = std::min(y0, xy[2 * i + 1]);
        y1 = std::max(y1, xy[2 * i + 1]);
    }
    for (int y = std::max(0, int(y0)); y < std::min(pic.height, int(y1) + 1); ++y) {
        for (int x = std::max(0, int(x0)); x < std::min(pic.width, int(x1) + 1); ++x) {
            int hits = 0;
            for (int s = 0; s < 16; ++s) {
                // Sixteen samples in a 4 x 4 grid, at 0.125, 0.375, 0.625 and 0.875 of the pixel
                // each way. With 5 hits and an alpha of 0.4, the colour is blended at 0.125.
                const float sx = float(x) + (float(s % 4) + 0.5f) / 4,
                            sy = float(y) + (float(s / 4) + 0.5f) / 4;
                hits += inside_polygon(xy, n, sx, sy) ? 1 : 0;
            }
            if (hits) blend_pixel(pic, x, y, c, alpha * float(hits) / 16.0f);
        }
    }
}

void fill_star(picture &pic, float cx, float cy, float outer, float inner, int points, float turn,
               rgb c) {
    float xy[2 * 64];
    // Two corners per point, a tip and a notch. The limit of 32 points matches the 64 pairs that
    // xy holds, and a larger request is cut to it.
    const int n = std::min(points, 32) * 2;
    for (int i = 0; i < n; ++i) {
        // Taking off a quarter turn puts the first tip straight up when turn is 0. Corners then
        // follow at equal angles, 45 degrees for a four-pointed star, with tips at even i and
        // notches at odd.
        const float a = turn + 3.14159265f * float(i) / float(n / 2) - 1.5707963f;
        const float r = (i % 2) ? inner : outer;
        xy[2 * i] = cx + r * std::cos(a);
        xy[2 * i + 1] = cy + r * std::sin(a);
    }
    fill_polygon(pic, xy, n, c);
}

// Overwrites the target at full strength. Whatever falls outside dst is dropped by blend_pixel, so
// x and y may be negative.
void blit(picture &dst, const picture &src, int x, int y) {
    for (int sy = 0; sy < src.height; ++sy)
        for (int sx = 0; sx < src.width; ++sx)
            blend_pixel(dst, x + sx, y + sy, pixel_at(src, sx, sy), 1.0f);
}
