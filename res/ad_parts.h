// Building blocks shared by the banner ads: type styles, the click button and a few small drawings.
#ifndef BVRES_AD_PARTS_H
#define BVRES_AD_PARTS_H

#include "canvas.h"
#include "text.h"

// Where the parts of every ad go: art on the left, the words in the middle, the button on the
// right.
constexpr float ad_text_left = 84.0f;
constexpr float ad_headline_top = 7.0f;
constexpr float ad_tagline_top = 38.0f;
constexpr float ad_button_left = 368.0f;

// The big headline: tall condensed capitals with a gradient, an outline and a drop shadow.
text_style headline_style(rgb top, rgb bottom, rgb outline);

// The tagline under it: small, plain, with a faint shadow for contrast.
text_style tagline_style(rgb colour, rgb shadow);

// The words of one ad: a headline over a tagline, centred between left and right.
struct ad_copy {
    text_style head;
    const char *headline;
    text_style tag;
    const char *tagline;
    float left = ad_text_left;
    float right = ad_button_left - 8.0f;
};

// Narrows either line to fit between left and right when it is too wide.
void fit_copy(ad_copy &copy);

// The boxes the two lines cover: headline then tagline, each x0, y0, x1, y1.
void copy_boxes(const ad_copy &copy, float boxes[8]);

void draw_copy(picture &pic, const ad_copy &copy);

// A raised, rounded "click" button with its label, filling the right of the ad.
void draw_click_button(picture &pic, rgb face, rgb label_colour, const char *label);

// Small twinkling four-pointed stars scattered over a box, placed by a fixed seed, kept off the
// words of avoid when given.
void draw_twinkles(picture &pic, int x0, int y0, int x1, int y1, int count, rgb colour,
                   unsigned seed, const ad_copy *avoid = nullptr);

// A playing card with a big suit sign: heart (red) or spade (black); turn in radians.
void draw_card(picture &pic, float cx, float cy, float turn, bool heart);

// An envelope of the air-mail kind.
void draw_envelope(picture &pic, float x, float y, float w, float h);

#endif  // BVRES_AD_PARTS_H
