// The pictures of bvres.dll: the eight sponsor ads of the bar's banner, the brand banner and the
// icon.
#ifndef BVRES_ART_H
#define BVRES_ART_H

#include "media.h"

constexpr int ad_width = 468;
constexpr int ad_height = 60;
constexpr int ad_frames = 8;

// Frame n (0 to 7) of the rotation: 0 and 1 the service's plans, 2 Zone, 3 GameSpy, 4 MySpace, 5
// Chat, 6 NetMtg, 7 the service's mail.
void draw_ad_frame(picture &frame, int n);

// All eight frames stacked: 468 x 480, frame n at y 60 n.
void draw_ad_strip(picture &strip);

// The 468 x 60 brand banner.
void draw_brand_banner(picture &banner);

// The application icon at size x size pixels (32 or 16), with its shape in `opaque`.
void draw_app_icon(picture &icon, int size);

#endif  // BVRES_ART_H
