// The brand pictures: the application icon (a globe in a gold orbit) and the 468 x 60 brand banner.
#include <cmath>

#include "ad_parts.h"
#include "art.h"

namespace {

// Half of a tilted elliptical orbit: the back half (behind the globe) or the front half.
void draw_orbit(picture &pic, float cx, float cy, float rx, float ry, float tilt, float width,
                rgb c, bool front) {
    const int steps = 96;
    const float ct = std::cos(tilt), st = std::sin(tilt);
    for (int i = 0; i < steps; ++i) {
        const float a0 = 6.2831853f * float(i) / float(steps),
                    a1 = 6.2831853f * float(i + 1) / float(steps);
        if ((std::sin(a0) >= 0.0f) != front) continue;  // the lower half of the ellipse is in front
        const float x0 = rx * std::cos(a0), y0 = ry * std::sin(a0), x1 = rx * std::cos(a1),
                    y1 = ry * std::sin(a1);
        draw_line(pic, cx + x0 * ct - y0 * st, cy + x0 * st + y0 * ct, cx + x1 * ct - y1 * st,
                  cy + x1 * st + y1 * ct, width, c);
    }
}

// A blue globe with green land and a highlight, lit from the upper left.
void draw_globe(picture &pic, float cx, float cy, float r) {
    const int x0 = int(cx - r) - 1, y0 = int(cy - r) - 1, x1 = int(cx + r) + 2,
              y1 = int(cy + r) + 2;
    for (int y = y0; y < y1; ++y) {
        for (int x = x0; x < x1; ++x) {
            const float px = float(x) + 0.5f, py = float(y) + 0.5f;
            const float d = std::hypot(px - cx, py - cy);
            const float cov = std::fmax(0.0f, std::fmin(1.0f, r + 0.5f - d));
            if (cov <= 0.0f) continue;
            const float light = std::hypot(px - (cx - r * 0.4f), py - (cy - r * 0.4f)) / (r * 1.6f);
            blend_pixel(pic, x, y, mix(rgb{140, 210, 255}, rgb{6, 30, 120}, light), cov);
        }
    }
    // Land: blobs kept inside the disc so the outline stays round.
    const float land[][3] = {
        {-0.35f, -0.25f, 0.38f}, {-0.1f, 0.05f, 0.28f}, {0.42f, 0.3f, 0.3f}, {0.3f, -0.45f, 0.18f}};
    for (const auto &blob : land) {
        const float bx = cx + blob[0] * r, by = cy + blob[1] * r, br = blob[2] * r;
        if (std::hypot(bx - cx, by - cy) + br < r * 0.98f)
            fill_circle(pic, bx, by, br, rgb{40, 170, 60}, 0.9f);
    }
    fill_ellipse(pic, cx - r * 0.35f, cy - r * 0.45f, r * 0.3f, r * 0.18f, rgb{255, 255, 255},
                 0.45f);
}

void draw_icon_shapes(picture &pic, int size, bool mask_only) {
    const float s = float(size) / 32.0f;
    const rgb gold{255, 196, 0}, solid{255, 255, 255};
    const float width = size >= 32 ? 3.0f : 2.0f;
    draw_orbit(pic, 16 * s, 16 * s, 14.0f * s, 5.0f * s, -0.45f, width, mask_only ? solid : gold,
               false);
    if (mask_only) {
        fill_circle(pic, 16 * s, 16 * s, 11.5f * s, solid);
    } else {
        draw_globe(pic, 16 * s, 16 * s, 11.5f * s);
    }
    draw_orbit(pic, 16 * s, 16 * s, 14.0f * s, 5.0f * s, -0.45f, width, mask_only ? solid : gold,
               true);
}

}  // namespace

void draw_app_icon(picture &icon, int size) {
    picture_init(icon, size, size);
    // Edge pixels blend into the grey of a classic desktop's window face.
    fill_rect(icon, 0, 0, size, size, rgb{192, 192, 192});
    draw_icon_shapes(icon, size, false);
    picture shape;
    picture_init(shape, size, size);
    draw_icon_shapes(shape, size, true);
    icon.opaque.assign(size_t(size) * size_t(size), 0);
    for (int i = 0; i < size * size; ++i)
        icon.opaque[size_t(i)] = shape.rgb[size_t(i) * 3] >= 100 ? 1 : 0;
}

void draw_brand_banner(picture &banner) {
    picture_init(banner, ad_width, ad_height);
    gradient_v(banner, 0, 0, ad_width, ad_height, rgb{2, 4, 40}, rgb{24, 50, 140});
    ad_copy copy{headline_style(rgb{255, 240, 140}, rgb{240, 160, 0}, rgb{10, 10, 50}),
                 "BREVANE DOVETRAK 4.0", tagline_style(rgb{220, 235, 255}, rgb{0, 0, 0}),
                 "The easiest way onto the Internet!"};
    copy.left = 80.0f;
    copy.right = float(ad_width) - 8.0f;
    fit_copy(copy);
    draw_twinkles(banner, 74, 2, ad_width - 4, 58, 22, rgb{170, 200, 255}, 3u, &copy);
    draw_orbit(banner, 36, 30, 32, 11, -0.4f, 3.0f, rgb{255, 196, 0}, false);
    draw_globe(banner, 36, 30, 23);
    draw_orbit(banner, 36, 30, 32, 11, -0.4f, 3.0f, rgb{255, 196, 0}, true);
    draw_copy(banner, copy);
}
