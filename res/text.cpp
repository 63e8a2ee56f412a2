// Text for the asset generator: the bitmap font drawn as rounded strokes at any size, with outline
// and shadow.
//
// Each set cell of a glyph becomes the end of a stroke joined to its set neighbours (diagonals only
// where no straight neighbour already turns the corner), so the 5 x 9 font scales to headline sizes
// with round, anti-aliased edges instead of blocks.
#include "text.h"

#include <algorithm>
#include <cmath>
#include <vector>

#include "glyphs.h"

namespace {

struct stroke {
    float ax, ay, bx, by;
};

constexpr float space_cells = 2.0f;

float glyph_advance(const text_style &style, char c) {
    int first = 0, last = -1;
    glyph_extent(c, &first, &last);
    if (last < first) return space_cells + style.tracking;
    return float(last - first + 1) + style.tracking;
}

float stroke_radius(const text_style &style) {
    return style.weight * 0.5f * std::min(style.cell_w, style.cell_h);
}

// The strokes of one glyph whose first used column lands at pen_cells, in pixel coordinates.
void add_glyph_strokes(std::vector<stroke> &out, const text_style &style, float x, float y,
                       float pen_cells, char c) {
    int first = 0, last = -1;
    glyph_extent(c, &first, &last);
    if (last < first) return;
    const float cap = text_cap_height(style);
    auto px = [&](int col, int row) {
        const float cy = (float(row) + 0.5f) * style.cell_h;
        return x + (pen_cells + float(col - first) + 0.5f) * style.cell_w +
               style.slant * (cap - cy);
    };
    auto py = [&](int row) { return y + (float(row) + 0.5f) * style.cell_h; };
    auto on = [&](int col, int row) { return glyph_cell(c, col, row); };
    for (int row = 0; row < glyph_rows; ++row) {
        for (int col = 0; col < glyph_cols; ++col) {
            if (!on(col, row)) continue;
            bool joined = false;
            auto join = [&](int col2, int row2) {
                out.push_back(stroke{px(col, row), py(row), px(col2, row2), py(row2)});
                joined = true;
            };
            if (on(col + 1, row)) join(col + 1, row);
            if (on(col, row + 1)) join(col, row + 1);
            if (on(col + 1, row + 1) && !on(col + 1, row) && !on(col, row + 1))
                join(col + 1, row + 1);
            if (on(col - 1, row + 1) && !on(col - 1, row) && !on(col, row + 1))
                join(col - 1, row + 1);
            // A cell joined only from above or the left still has its stroke; a lone cell is a dot.
            const bool reached = on(col - 1, row) || on(col, row - 1) ||
                                 (on(col - 1, row - 1) && !on(col - 1, row) && !on(col, row - 1)) ||
                                 (on(col + 1, row - 1) && !on(col + 1, row) && !on(col, row - 1));
            if (!joined && !reached)
                out.push_back(stroke{px(col, row), py(row), px(col, row), py(row)});
        }
    }
}

// The strokes of one glyph and the box around them, so a pixel far from a glyph skips its strokes.
struct glyph_span {
    size_t first, end;
    float x0, y0, x1, y1;
};

// Distance from (x, y) to the nearest stroke, or `limit` when none is nearer than that.
float distance_to(const std::vector<stroke> &strokes, const std::vector<glyph_span> &spans, float x,
                  float y, float limit) {
    float best = limit;
    for (const glyph_span &g : spans) {
        if (x < g.x0 - best || x > g.x1 + best || y < g.y0 - best || y > g.y1 + best) continue;
        for (size_t i = g.first; i < g.end; ++i) {
            const stroke &s = strokes[i];
            const float dx = s.bx - s.ax, dy = s.by - s.ay;
            const float len2 = dx * dx + dy * dy;
            float t = len2 > 0.0f ? ((x - s.ax) * dx + (y - s.ay) * dy) / len2 : 0.0f;
            t = std::clamp(t, 0.0f, 1.0f);
            best = std::min(best, std::hypot(x - (s.ax + t * dx), y - (s.ay + t * dy)));
        }
    }
    return best;
}

// One pass over the text's box: coverage of (distance - grow) blended in the colour that colour_at
// gives.
template <typename Colour>
void paint_pass(picture &pic, const std::vector<stroke> &strokes,
                const std::vector<glyph_span> &spans, float dx, float dy, float grow, float alpha,
                Colour colour_at) {
    if (strokes.empty()) return;
    float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
    for (const stroke &s : strokes) {
        x0 = std::min({x0, s.ax, s.bx});
        x1 = std::max({x1, s.ax, s.bx});
        y0 = std::min({y0, s.ay, s.by});
        y1 = std::max({y1, s.ay, s.by});
    }
    const int ix0 = std::max(0, int(std::floor(x0 + dx - grow)) - 2);
    const int iy0 = std::max(0, int(std::floor(y0 + dy - grow)) - 2);
    const int ix1 = std::min(pic.width, int(std::ceil(x1 + dx + grow)) + 2);
    const int iy1 = std::min(pic.height, int(std::ceil(y1 + dy + grow)) + 2);
    for (int y = iy0; y < iy1; ++y) {
        for (int x = ix0; x < ix1; ++x) {
            const float d = distance_to(strokes, spans, float(x) + 0.5f - dx, float(y) + 0.5f - dy,
                                        grow + 1.0f) -
                            grow;
            const float cov = std::clamp(0.5f - d, 0.0f, 1.0f);
            if (cov > 0.0f) blend_pixel(pic, x, y, colour_at(float(y) + 0.5f - dy), cov * alpha);
        }
    }
}

}  // namespace

float text_width(const text_style &style, const char *text) {
    float cells = 0.0f;
    for (const char *p = text; *p; ++p) cells += glyph_advance(style, *p);
    if (*text) cells -= style.tracking;
    return cells * style.cell_w;
}

float text_cap_height(const text_style &style) {
    return float(glyph_cap_rows) * style.cell_h;
}

void draw_text(picture &pic, const text_style &style, float x, float y, const char *text) {
    std::vector<stroke> strokes;
    std::vector<glyph_span> spans;
    float pen = 0.0f;
    for (const char *p = text; *p; ++p) {
        const size_t first = strokes.size();
        add_glyph_strokes(strokes, style, x, y, pen, *p);
        pen += glyph_advance(style, *p);
        if (strokes.size() == first) continue;
        glyph_span g{first, strokes.size(), 1e9f, 1e9f, -1e9f, -1e9f};
        for (size_t i = first; i < strokes.size(); ++i) {
            g.x0 = std::min({g.x0, strokes[i].ax, strokes[i].bx});
            g.x1 = std::max({g.x1, strokes[i].ax, strokes[i].bx});
            g.y0 = std::min({g.y0, strokes[i].ay, strokes[i].by});
            g.y1 = std::max({g.y1, strokes[i].ay, strokes[i].by});
        }
        spans.push_back(g);
    }
    const float r = stroke_radius(style);
    const float cap = text_cap_height(style);
    if (style.shadow_dx != 0.0f || style.shadow_dy != 0.0f) {
        paint_pass(pic, strokes, spans, style.shadow_dx, style.shadow_dy, r + style.outline,
                   style.shadow_alpha, [&](float) { return style.shadow_colour; });
    }
    if (style.outline > 0.0f) {
        paint_pass(pic, strokes, spans, 0.0f, 0.0f, r + style.outline, 1.0f,
                   [&](float) { return style.outline_colour; });
    }
    paint_pass(pic, strokes, spans, 0.0f, 0.0f, r, 1.0f,
               [&](float py) { return mix(style.top, style.bottom, (py - y) / cap); });
}

void draw_text_centred(picture &pic, const text_style &style, float cx, float y, const char *text) {
    draw_text(pic, style, cx - text_width(style, text) / 2.0f, y, text);
}
