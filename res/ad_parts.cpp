// Building blocks shared by the banner ads: type styles, the click button and a few small drawings.
#include "ad_parts.h"

#include <cmath>

#include "art.h"
#include "glyphs.h"

namespace {

// A point of a drawing turned by angle around (cx, cy).
struct turner {
    // The pivot (cx, cy) and the cosine c and sine s of the turn, worked out once by the caller so
    // that at() needs no trigonometry for each point.
    float cx, cy, c, s;
    // Rotates the local point (lx, ly) about the origin first and then moves it to the pivot. As y
    // grows downwards, a positive angle turns clockwise on screen: at a quarter turn (1, 0) lands
    // just below the pivot.
    void at(float lx, float ly, float *x, float *y) const {
        *x = cx + lx * c - ly * s;
        *y = cy + lx * s + ly * c;
    }
};

// Heart or spade: two lobes and a point, `up` flips it into a spade.
void draw_suit(picture &pic, const turner &t, float size, bool heart, rgb colour) {
    const float k = heart ? 1.0f : -1.0f;  // a spade is a heart upside down, plus a stem
    float x = 0, y = 0;
    // The lobe centres lie 0.96 size apart and each radius is 0.5 size, so the circles overlap
    // slightly and leave no gap in the middle.
    t.at(-size * 0.48f, -k * size * 0.22f, &x, &y);
    fill_circle(pic, x, y, size * 0.5f, colour);
    t.at(size * 0.48f, -k * size * 0.22f, &x, &y);
    fill_circle(pic, x, y, size * 0.5f, colour);
    float tri[6];
    // The triangle's wide edge ends at 0.96 size, just inside the lobes' outer reach of 0.98, so
    // its sides run on from the round parts without a step.
    t.at(-size * 0.96f, -k * size * 0.05f, &tri[0], &tri[1]);
    t.at(size * 0.96f, -k * size * 0.05f, &tri[2], &tri[3]);
    t.at(0.0f, k * size * 1.1f, &tri[4], &tri[5]);
    fill_polygon(pic, tri, 3, colour);
    if (!heart) {
        float stem[6];
        // The stem's narrow end starts inside the body, so the two join although they are filled
        // separately.
        t.at(0.0f, size * 0.1f, &stem[0], &stem[1]);
        t.at(-size * 0.4f, size * 0.95f, &stem[2], &stem[3]);
        t.at(size * 0.4f, size * 0.95f, &stem[4], &stem[5]);
        fill_polygon(pic, stem, 3, colour);
    }
}

}  // namespace

// Returned by value, so a caller can alter its own copy, for instance the slant or the cell size,
// before measuring or drawing with it.
text_style headline_style(rgb top, rgb bottom, rgb outline) {
    text_style s;
    s.cell_w = 2.7f;
    s.cell_h = 3.4f;
    s.weight = 1.15f;
    s.tracking = 1.0f;
    s.top = top;
    s.bottom = bottom;
    s.outline = 1.6f;
    s.outline_colour = outline;
    s.shadow_dx = 2.0f;
    s.shadow_dy = 2.0f;
    s.shadow_colour = rgb{0, 0, 0};
    s.shadow_alpha = 0.45f;
    return s;
}

// The same colour at top and bottom makes the gradient flat. The button label, the card's letter
// and the chat bubbles also start from this style and change its size or shadow.
text_style tagline_style(rgb colour, rgb shadow) {
    text_style s;
    s.cell_w = 1.45f;
    s.cell_h = 1.6f;
    s.weight = 1.05f;
    s.tracking = 1.0f;
    s.top = colour;
    s.bottom = colour;
    s.shadow_dx = 1.0f;
    s.shadow_dy = 1.0f;
    s.shadow_colour = shadow;
    s.shadow_alpha = 0.5f;
    return s;
}

// Scales only cell_w, so the height and vertical place of a line stay put. With the default edges
// the room is 360 - 84 = 276; a headline 345 wide is scaled by 0.8, taking cell_w from 2.7 to
// 2.16. Run it before copy_boxes or draw_copy, which use the widths as they find them.
void fit_copy(ad_copy &copy) {
    const float room = copy.right - copy.left;
    const float head_w = text_width(copy.head, copy.headline);
    if (head_w > room) copy.head.cell_w *= room / head_w;
    const float tag_w = text_width(copy.tag, copy.tagline);
    if (tag_w > room) copy.tag.cell_w *= room / tag_w;
}

// Uses the same centre and top positions as draw_copy, so a change to the layout there has to be
// made here too, or stars will be kept off the wrong places.
void copy_boxes(const ad_copy &copy, float boxes[8]) {
    const float centre = (copy.left + copy.right) / 2.0f;
    const float head_w = text_width(copy.head, copy.headline),
                tag_w = text_width(copy.tag, copy.tagline);
    // The headline's box counts capital height only; the tagline's is scaled up to all the glyph
    // rows.
    const float tag_h = text_cap_height(copy.tag) * float(glyph_rows) / float(glyph_cap_rows);
    const float box[8] = {centre - head_w / 2.0f, ad_headline_top,
                          centre + head_w / 2.0f, ad_headline_top + text_cap_height(copy.head),
                          centre - tag_w / 2.0f,  ad_tagline_top,
                          centre + tag_w / 2.0f,  ad_tagline_top + tag_h};
    for (int i = 0; i < 8; ++i) boxes[i] = box[i];
}

void draw_copy(picture &pic, const ad_copy &copy) {
    const float centre = (copy.left + copy.right) / 2.0f;
    draw_text_centred(pic, copy.head, centre, ad_headline_top, copy.headline);
    draw_text_centred(pic, copy.tag, centre, ad_tagline_top, copy.tagline);
}

// Painted from back to front, each layer covering part of the one before. The button spans 368 to
// 460 across and 13 to 47 down, and the face is inset by 2, which leaves the darker rim showing.
void draw_click_button(picture &pic, rgb face, rgb label_colour, const char *label) {
    const float x0 = ad_button_left, y0 = 13.0f, x1 = float(ad_width) - 8.0f, y1 = 47.0f;
    fill_round_rect(pic, x0 + 2, y0 + 3, x1 + 2, y1 + 3, 8.0f, rgb{0, 0, 0}, 0.45f);  // drop shadow
    fill_round_rect(pic, x0, y0, x1, y1, 8.0f, mix(face, rgb{0, 0, 0}, 0.45f));       // rim
    // Face: lighter at the top for the raised, glossy look of the day.
    fill_round_rect_v(pic, x0 + 2, y0 + 2, x1 - 2, y1 - 2, 6.5f,
                      mix(face, rgb{255, 255, 255}, 0.55f), face);
    fill_round_rect(pic, x0 + 6, y0 + 3, x1 - 6, y0 + 9, 3.0f, rgb{255, 255, 255}, 0.35f);  // shine
    text_style s = tagline_style(label_colour, mix(face, rgb{0, 0, 0}, 0.6f));
    s.cell_w = 1.7f;
    s.cell_h = 2.0f;
    s.weight = 1.25f;
    // Leaves 6 pixels free on either side: 92 - 12 = 80. A label 100 wide would have cell_w cut
    // from 1.7 to 1.36.
    const float room = (x1 - x0) - 12.0f;
    const float w = text_width(s, label);
    if (w > room) s.cell_w *= room / w;
    draw_text_centred(pic, s, (x0 + x1) / 2.0f, (y0 + y1) / 2.0f - text_cap_height(s) / 2.0f,
                      label);
}

void draw_twinkles(picture &pic, int x0, int y0, int x1, int y1, int count, rgb colour,
                   unsigned seed, const ad_copy *avoid) {
    float boxes[8] = {0, 0, 0, 0, 0, 0, 0, 0};
    // Without avoid the boxes stay zero and the test loop below never reads them.
    if (avoid) copy_boxes(*avoid, boxes);
    unsigned state = seed;
    auto next = [&state](int span) {
        // The unsigned multiplication wraps by design, and the result is taken from the upper bits
        // because the low bits of such a generator repeat quickly. With a 32-bit unsigned, seed 7
        // first yields 52332, and over a span of 280 that gives 252. The span must be above 0, so
        // the box may not be empty.
        state = state * 1103515245u + 12345u;
        return int((state >> 16) % unsigned(span));
    };
    // The limit of 20 tries per star ends the loop even when the words fill the box; fewer than
    // count stars may then be drawn.
    for (int placed = 0, tries = 0; placed < count && tries < count * 20; ++tries) {
        // Every try takes three numbers, kept or not, so the candidates depend only on the seed
        // and the box; avoid merely decides which of them are drawn.
        const float x = float(x0 + next(x1 - x0)), y = float(y0 + next(y1 - y0));
        const float r = 1.5f + float(next(4));
        bool clear = true;
        for (int b = 0; b < 2 && avoid; ++b) {
            const float *box = boxes + 4 * b;
            // Rejects a star whose square, widened by 3 pixels sideways and 2 up and down,
            // overlaps the box of either line.
            if (x + r + 3 > box[0] && x - r - 3 < box[2] && y + r + 2 > box[1] &&
                y - r - 2 < box[3])
                clear = false;
        }
        if (!clear) continue;
        fill_star(pic, x, y, r, r * 0.25f, 4, 0.0f, colour);
        fill_circle(pic, x, y, 0.9f, rgb{255, 255, 255});
        ++placed;
    }
}

void draw_card(picture &pic, float cx, float cy, float turn, bool heart) {
    const turner t{cx, cy, std::cos(turn), std::sin(turn)};
    // Half the width, half the height and the corner cut: a 26 x 38 card with eight corners
    // instead of four.
    const float hw = 13.0f, hh = 19.0f, cut = 3.0f;
    const float local[16] = {-hw + cut, -hh, hw - cut,  -hh, hw,  -hh + cut, hw,  hh - cut,
                             hw - cut,  hh,  -hw + cut, hh,  -hw, hh - cut,  -hw, -hh + cut};
    float shadow[16], card[16];
    for (int i = 0; i < 8; ++i) {
        t.at(local[2 * i], local[2 * i + 1], &card[2 * i], &card[2 * i + 1]);
        // The shadow's offset is added after the turn, so it falls to the lower right whichever
        // way the card leans.
        shadow[2 * i] = card[2 * i] + 2.0f;
        shadow[2 * i + 1] = card[2 * i + 1] + 2.0f;
    }
    fill_polygon(pic, shadow, 8, rgb{0, 0, 0}, 0.4f);
    fill_polygon(pic, card, 8, rgb{90, 90, 90});
    // Reuses card for a slightly smaller white face. Half sizes of 13 and 19 shrink to about 12
    // and 17.9, leaving a grey edge roughly one pixel wide, so the grey fill has to come first.
    for (int i = 0; i < 8; ++i) {
        t.at(local[2 * i] * 0.92f, local[2 * i + 1] * 0.94f, &card[2 * i], &card[2 * i + 1]);
    }
    fill_polygon(pic, card, 8, rgb{255, 255, 250});
    const rgb ink = heart ? rgb{210, 20, 30} : rgb{20, 20, 30};
    draw_suit(pic, t, 7.0f, heart, ink);
    // Turns about zero to get just an offset from the card's centre. The letter's position follows
    // the turn, but the letter itself is drawn upright.
    const turner corner{0, 0, t.c, t.s};
    float x = 0, y = 0;
    corner.at(-hw + 4.5f, -hh + 5.0f, &x, &y);
    text_style s = tagline_style(ink, ink);
    s.shadow_dx = s.shadow_dy = 0.0f;
    s.cell_w = s.cell_h = 1.0f;
    draw_text(pic, s, cx + x - 2.0f, cy + y - 3.0f, "A");
}

void draw_envelope(picture &pic, float x, float y, float w, float h) {
    fill_rect(pic, int(x) + 2, int(y) + 3, int(x + w) + 2, int(y + h) + 3, rgb{0, 0, 0});
    fill_rect(pic, int(x), int(y), int(x + w), int(y + h), rgb{252, 250, 240});
    // Air-mail border: red and blue slashes all around.
    for (float p = x - h; p < x + w; p += 8.0f) {
        // Draws the top and bottom dashes of one step in the same colour. For a height of 36 the
        // first dash that fits starts 4 pixels in and is red, the next at 12 is blue; those that
        // would stick out at either end are skipped.
        for (int edge = 0; edge < 2; ++edge) {
            const float ey = edge == 0 ? y + 1.5f : y + h - 1.5f;
            const rgb c = (int((p - x) / 8.0f) % 2) ? rgb{30, 60, 200} : rgb{220, 30, 40};
            if (p >= x && p + 4.0f <= x + w) draw_line(pic, p, ey, p + 3.0f, ey, 3.0f, c);
        }
    }
    // Two strokes from near the upper corners meet at mid-width, 60% of the way down, as the flap.
    draw_line(pic, x + 1.0f, y + 4.0f, x + w / 2.0f, y + h * 0.6f, 1.6f, rgb{150, 150, 150});
    draw_line(pic, x + w - 1.0f, y + 4.0f, x + w / 2.0f, y + h * 0.6f, 1.6f, rgb{150, 150, 150});
    // Drawn last because it covers part of the right flap line.
    fill_rect(pic, int(x + w) - 12, int(y) + 5, int(x + w) - 4, int(y) + 14,
              rgb{230, 160, 30});  // stamp
}
