// The eight sponsor ads of the bar's rotating banner, one 468 x 60 frame each, and the strip that
// stacks them.
#include <cmath>

#include "ad_parts.h"
#include "art.h"

namespace {

const rgb white{255, 255, 255};
const rgb black{0, 0, 0};

// Left and right keep their defaults, and the fit is done before the copy is returned, so the
// boxes the stars avoid and the words drawn later have the same widths. Only the pointers to the
// two texts are kept, so the strings must outlive the copy.
ad_copy make_copy(const text_style &head, const char *headline, const text_style &tag,
                  const char *tagline) {
    ad_copy copy{head, headline, tag, tagline};
    fit_copy(copy);
    return copy;
}

// 0: the service's unlimited plan, on a night-blue sky with a price burst.
void ad_unlimited(picture &pic) {
    // The background covers the whole frame and must come first, as it would wipe out anything
    // drawn earlier.
    gradient_v(pic, 0, 0, ad_width, ad_height, rgb{8, 16, 84}, rgb{36, 84, 206});
    // Built before the stars, which need its boxes, but drawn after them.
    const ad_copy copy = make_copy(
        headline_style(rgb{255, 244, 120}, rgb{255, 150, 0}, rgb{10, 20, 70}), "UNLIMITED INTERNET",
        tagline_style(white, black), "Only $19.95 a month - and no busy signals!");
    // Fourteen stars allow up to 280 tries. The same seed, box and words give the same sky on
    // every run; a changed headline or tagline can change which stars are kept.
    draw_twinkles(pic, 80, 2, 360, 58, 14, rgb{150, 190, 255}, 7u, &copy);
    // The larger red star shows around the yellow one as a rim, 3 pixels at the tips and 2 in the
    // notches. Its radius of 30 about y 30 fills the frame's full height.
    fill_star(pic, 42, 30, 30, 21, 16, 0.0f, rgb{200, 30, 20});
    fill_star(pic, 42, 30, 27, 19, 16, 0.0f, rgb{255, 220, 40});
    text_style burst = tagline_style(rgb{200, 20, 20}, white);
    burst.cell_w = 2.2f;
    burst.cell_h = 2.3f;
    burst.weight = 1.3f;
    // The style comes with a shadow, which is switched off here by zeroing both offsets.
    burst.shadow_dx = burst.shadow_dy = 0.0f;
    draw_text_centred(pic, burst, 42, 22, "56K");
    draw_copy(pic, copy);
    draw_click_button(pic, rgb{215, 30, 30}, white, "CLICK HERE!");
}

// 1: the service's free trial months, on warm gold with a gift box.
void ad_free_months(picture &pic) {
    gradient_h(pic, 0, 0, ad_width, ad_height, rgb{255, 214, 60}, rgb{245, 120, 20});
    for (int i = 0; i < 12; ++i) {  // sun rays behind the gift
        // 0.5236 is a twelfth of a full turn in radians, so twelve rays go right round. Each is
        // 0.24 radians wide, a little under half of its share, leaving background between them.
        const float a = float(i) * 0.5236f;
        // A triangle from (40, 32) with its far corners 70 pixels out. Much of it falls outside
        // the frame and is clipped; what reaches under the words is covered when they are drawn.
        float ray[6] = {40,
                        32,
                        40 + 70 * std::cos(a - 0.12f),
                        32 + 70 * std::sin(a - 0.12f),
                        40 + 70 * std::cos(a + 0.12f),
                        32 + 70 * std::sin(a + 0.12f)};
        fill_polygon(pic, ray, 3, rgb{255, 250, 200}, 0.35f);
    }
    // The box is a dark rectangle with a lighter one inset by a pixel. The lid goes on next, 3
    // pixels wider on either side, and then the ribbon over both.
    fill_rect(pic, 22, 26, 60, 56, rgb{120, 10, 20});
    fill_rect(pic, 23, 27, 59, 55, rgb{220, 30, 50});
    fill_rect(pic, 19, 20, 63, 29, rgb{190, 20, 40});
    fill_rect(pic, 37, 20, 45, 56, rgb{255, 225, 60});
    // The loops sit 8 pixels either side of x 41, the middle of the ribbon, and the knot then
    // covers the place where they meet.
    fill_ellipse(pic, 33, 16, 8, 5, rgb{255, 210, 40});
    fill_ellipse(pic, 49, 16, 8, 5, rgb{255, 210, 40});
    fill_circle(pic, 41, 18, 4, rgb{240, 180, 20});
    draw_copy(pic, make_copy(headline_style(rgb{230, 20, 30}, rgb{140, 0, 20}, white),
                             "3 MONTHS FREE!", tagline_style(rgb{70, 20, 0}, rgb{255, 240, 180}),
                             "Try Brevane Gold - your first 500 hours are on us"));
    draw_click_button(pic, rgb{20, 150, 40}, white, "GET IT NOW");
}

// 2: Zone, card games on green baize.
void ad_zone(picture &pic) {
    // The radius is larger than the distance to any corner: the farthest is about 250 away, or
    // 0.83 of the way, so the darkest green is never quite reached.
    gradient_radial(pic, 220, 30, 300, rgb{30, 140, 60}, rgb{4, 50, 20});
    // The spade leans left and the heart right. Their centres are 22 apart and a card is 26 wide,
    // so the heart, drawn second, overlaps the spade like a hand of cards.
    draw_card(pic, 30, 31, -0.30f, false);
    draw_card(pic, 52, 30, 0.22f, true);
    text_style head = headline_style(white, rgb{200, 255, 200}, rgb{0, 30, 0});
    // Set before make_copy, because the style is measured and copied there; a later change to head
    // would have no effect on the words.
    head.slant = 0.25f;
    draw_copy(pic, make_copy(head, "THE ZONE", tagline_style(rgb{255, 240, 150}, black),
                             "Spades, Hearts & Chess - live, free, 24 hours"));
    draw_click_button(pic, rgb{250, 200, 20}, rgb{60, 20, 0}, "PLAY NOW");
}

// 3: GameSpy, a crosshair over a glowing red grid.
void ad_gamespy(picture &pic) {
    gradient_v(pic, 0, 0, ad_width, ad_height, rgb{0, 0, 0}, rgb{90, 0, 0});
    for (int i = 0; i <= 24; ++i) {  // floor grid running to the horizon
        // The 25 lines meet the bottom edge 40 pixels apart, from x -246 to 714, and at y 24 they
        // are drawn in to a tenth of that, 4 pixels apart, which gives the depth. The ends outside
        // the frame are clipped.
        const float x = 234.0f + (float(i) - 12.0f) * 40.0f;
        draw_line(pic, 234.0f + (x - 234.0f) * 0.1f, 24.0f, x, 60.0f, 1.0f, rgb{255, 40, 20},
                  0.45f);
    }
    // Each gap is 1.45 times the one before, so the rows spread out towards the viewer: y 27, 29,
    // 31.9, 36.1, 42.2 and 51. The step must grow after y has moved, or the first gap would be 2.9
    // instead of 2.
    for (float y = 27.0f, step = 2.0f; y < 60.0f; y += step, step *= 1.45f)
        draw_line(pic, 0, y, float(ad_width), y, 1.0f, rgb{255, 40, 20}, 0.45f);
    draw_ring(pic, 40, 30, 20, 2.5f, rgb{60, 255, 80});
    draw_ring(pic, 40, 30, 9, 1.5f, rgb{60, 255, 80});
    // The four hairs run from 10 to 26 pixels from the centre (40, 30), crossing the outer ring
    // and leaving the middle open for the dot.
    draw_line(pic, 14, 30, 30, 30, 2.0f, rgb{60, 255, 80});
    draw_line(pic, 50, 30, 66, 30, 2.0f, rgb{60, 255, 80});
    draw_line(pic, 40, 4, 40, 20, 2.0f, rgb{60, 255, 80});
    draw_line(pic, 40, 40, 40, 56, 2.0f, rgb{60, 255, 80});
    fill_circle(pic, 40, 30, 2.2f, rgb{255, 60, 40});
    draw_copy(pic, make_copy(headline_style(rgb{255, 250, 80}, rgb{255, 60, 0}, black),
                             "GAMESPY ARCADE", tagline_style(rgb{230, 230, 230}, black),
                             "Find the fastest servers. Frag your friends!"));
    draw_click_button(pic, rgb{220, 20, 10}, white, "GAME ON!");
}

// 4: MySpace, a home page of your own in a little browser window.
void ad_myspace(picture &pic) {
    gradient_h(pic, 0, 0, ad_width, ad_height, rgb{255, 120, 190}, rgb{120, 50, 200});
    text_style head = headline_style(white, rgb{255, 220, 250}, rgb{90, 20, 140});
    head.slant = 0.2f;
    const ad_copy copy = make_copy(head, "MYSPACE", tagline_style(white, rgb{80, 0, 80}),
                                   "Your own home page in 5 minutes - 10 MB free!");
    draw_twinkles(pic, 84, 2, 360, 58, 10, rgb{255, 230, 255}, 11u, &copy);
    // The black rectangle is the window's shadow, 2 pixels down and right of the grey frame that
    // covers most of it. The title bar and the white page then go on top.
    fill_rect(pic, 14, 9, 70, 53, black);
    fill_rect(pic, 12, 7, 68, 51, rgb{192, 192, 192});
    fill_rect(pic, 14, 9, 66, 15, rgb{0, 0, 130});
    fill_rect(pic, 15, 17, 65, 49, white);
    fill_circle(pic, 28, 31, 8, rgb{255, 210, 0});
    for (int i = 0; i < 8; ++i) {  // the smile, a lower arc
        // The angles run from 0.35 to 2.75, centred near a quarter turn. As y grows downwards,
        // that puts the arc below the centre, and each chord starts where the last one ended.
        const float a0 = 0.35f + 0.3f * float(i), a1 = a0 + 0.3f;
        draw_line(pic, 28 + 4.5f * std::cos(a0), 31 + 4.5f * std::sin(a0), 28 + 4.5f * std::cos(a1),
                  31 + 4.5f * std::sin(a1), 1.3f, black);
    }
    fill_circle(pic, 25, 28, 1.3f, black);
    fill_circle(pic, 31, 28, 1.3f, black);
    // Four bars stand for lines of text, 7 pixels apart and 3 high, by turns 21 and 15 wide.
    for (int i = 0; i < 4; ++i)
        fill_rect(pic, 41, 21 + i * 7, 62 - (i % 2) * 6, 24 + i * 7, rgb{120, 50, 200});
    draw_copy(pic, copy);
    draw_click_button(pic, rgb{255, 150, 0}, white, "BUILD IT!");
}

// 5: Chat, speech bubbles on a bright sky.
void ad_chat(picture &pic) {
    gradient_v(pic, 0, 0, ad_width, ad_height, rgb{100, 190, 255}, rgb{230, 246, 255});
    // A darker ellipse with one 1.5 pixels smaller on top makes the outlined bubble.
    fill_ellipse(pic, 30, 20, 22, 14, rgb{40, 90, 170});
    fill_ellipse(pic, 30, 20, 20.5f, 12.5f, white);
    // Two corners lie inside the bubble and the third outside, so filling the tail in the bubble's
    // colour after the outline opens the one into the other.
    const float tail_a[6] = {18, 28, 26, 30, 12, 40};
    fill_polygon(pic, tail_a, 3, white);
    // Drawn after the first bubble and its tail, so this one lies in front where they overlap.
    fill_ellipse(pic, 54, 38, 20, 13, rgb{200, 120, 0});
    fill_ellipse(pic, 54, 38, 18.5f, 11.5f, rgb{255, 220, 60});
    const float tail_b[6] = {62, 46, 68, 45, 72, 56};
    fill_polygon(pic, tail_b, 3, rgb{255, 220, 60});
    text_style s = tagline_style(rgb{20, 40, 120}, white);
    // One style serves both bubbles, with square cells and no shadow.
    s.cell_w = s.cell_h = 1.8f;
    s.shadow_dx = s.shadow_dy = 0.0f;
    draw_text_centred(pic, s, 30, 14, "Hi!");
    draw_text_centred(pic, s, 54, 32, ":-)");
    draw_copy(pic, make_copy(headline_style(rgb{40, 110, 230}, rgb{10, 30, 120}, white),
                             "BREVANE CHAT", tagline_style(rgb{10, 30, 90}, white),
                             "Thousands of rooms open 24 hours - jump in!"));
    draw_click_button(pic, rgb{245, 120, 0}, white, "CHAT NOW");
}

// 6: NetMtg, a beige monitor with a camera ball on a brushed-metal background.
void ad_netmtg(picture &pic) {
    gradient_v(pic, 0, 0, ad_width, ad_height, rgb{236, 238, 246}, rgb{140, 150, 172});
    // A line one pixel wide at a whole y straddles two rows and covers half of each, so each row
    // gets only 0.09 of white, a very faint stripe.
    for (int y = 2; y < ad_height; y += 4)
        draw_line(pic, 0, float(y), float(ad_width), float(y), 1.0f, white, 0.18f);
    // The stand is drawn before the case, which hides the top of the neck and so joins the two.
    fill_rect(pic, 34, 48, 52, 54, rgb{150, 140, 120});
    fill_rect(pic, 26, 53, 60, 57, rgb{190, 180, 160});
    fill_round_rect(pic, 14, 12, 72, 50, 3.0f, rgb{120, 112, 96});
    fill_round_rect(pic, 15, 13, 71, 49, 3.0f, rgb{222, 214, 190});
    gradient_v(pic, 20, 17, 66, 44, rgb{30, 90, 200}, rgb{10, 30, 90});
    fill_circle(pic, 43, 33, 8, rgb{255, 205, 160});  // a face on the far end of the call
    fill_ellipse(pic, 43, 44, 12, 5, rgb{200, 40, 40});
    fill_circle(pic, 40, 32, 1.2f, black);
    fill_circle(pic, 46, 32, 1.2f, black);
    // The ball reaches down to y 14 and the case starts at 12, so it seems to rest on the monitor.
    fill_circle(pic, 43, 8, 6, rgb{60, 60, 70});
    fill_circle(pic, 43, 8, 3, rgb{20, 150, 255});
    fill_circle(pic, 42, 7, 1, white);
    draw_copy(pic, make_copy(headline_style(rgb{20, 60, 160}, rgb{0, 20, 80}, white),
                             "NETMTG VIDEO", tagline_style(rgb{10, 20, 60}, white),
                             "See and talk to your family over 56K - free!"));
    draw_click_button(pic, rgb{20, 90, 210}, white, "TRY IT FREE");
}

// 7: the service's mail, an air-mail envelope on deep teal.
void ad_mail(picture &pic) {
    gradient_v(pic, 0, 0, ad_width, ad_height, rgb{0, 150, 150}, rgb{0, 56, 80});
    const ad_copy copy = make_copy(
        headline_style(rgb{255, 246, 120}, rgb{255, 180, 0}, rgb{0, 40, 50}), "BREVANE MAIL",
        tagline_style(white, black), "Read your mail from any browser, anywhere!");
    draw_twinkles(pic, 84, 2, 360, 58, 8, rgb{150, 255, 240}, 5u, &copy);
    // Goes before the "@", which overlaps its upper right corner.
    draw_envelope(pic, 10, 14, 62, 36);
    text_style at = headline_style(rgb{255, 240, 100}, rgb{255, 170, 0}, rgb{0, 50, 60});
    // Starts from the headline style but with square cells and a thinner outline. It is not part
    // of the copy, so fit_copy never narrows it.
    at.cell_w = at.cell_h = 2.2f;
    at.outline = 1.2f;
    draw_text(pic, at, 52, 2, "@");
    draw_copy(pic, copy);
    draw_click_button(pic, rgb{250, 200, 20}, rgb{60, 20, 0}, "READ MAIL");
}

}  // namespace

// Sizes the picture itself, so the caller can pass a fresh one. Any n outside 0 to 6 gets the mail
// ad, not just 7.
void draw_ad_frame(picture &frame, int n) {
    picture_init(frame, ad_width, ad_height);
    switch (n) {
    case 0: ad_unlimited(frame); break;
    case 1: ad_free_months(frame); break;
    case 2: ad_zone(frame); break;
    case 3: ad_gamespy(frame); break;
    case 4: ad_myspace(frame); break;
    case 5: ad_chat(frame); break;
    case 6: ad_netmtg(frame); break;
    default: ad_mail(frame); break;
    }
}

void draw_ad_strip(picture &strip) {
    picture_init(strip, ad_width, ad_height * ad_frames);
    for (int n = 0; n < ad_frames; ++n) {
        // The ads use coordinates from their own top left corner and some shapes run over the
        // edge. A picture for each frame clips these, where drawing straight into the strip would
        // spill into the neighbours. Frame 3, for example, is then copied to rows 180 to 239.
        picture frame;
        draw_ad_frame(frame, n);
        blit(strip, frame, 0, n * ad_height);
    }
}
