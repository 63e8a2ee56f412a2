// Unit tests of the bar's pure logic: layout, clock, texts, lights, poll and click decisions.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bar_logic.h"
#include "bv_deploy.h"

namespace {

// The left edge jumps at 980: up to there it is fixed at 148, from 981 on the banner is centred
// and moved 40 to the left. Integer division rounds down: 981 gives 513 / 2 = 256, less 40 is 216,
// while 982 gives 217.
TEST(BarLayout, BannerLeftByClientWidth) {
    const struct {
        int width;
        int left;
    } cases[] = {{0, 148},   {790, 148},  {980, 148}, {981, 216},
                 {982, 217}, {1024, 238}, {1280, 366}};
    for (const auto &c : cases) {
        EXPECT_EQ(banner_left(c.width), c.left) << "width " << c.width;
        // Only the left edge depends on the width; the size stays 468 x 60 and the top stays at 6.
        const bar_rect r = banner_rect_for(c.width);
        EXPECT_EQ(r.left, c.left);
        EXPECT_EQ(r.top, 6);
        EXPECT_EQ(r.right, c.left + 468);
        EXPECT_EQ(r.bottom, 66);
    }
}

// Pins ids, captions, order and places together, because button_rect and bar_buttons are addressed
// by the same index. The caption in the table is plain "Mail"; the unread count is put in by
// format_mail_caption.
TEST(BarLayout, ButtonTableAtWidth1024) {
    const struct {
        int id;
        const char *caption;
        bar_rect place;
    } expected[BAR_BUTTON_COUNT] = {
        {2001, "Brevane", {716, 6, 778, 30}},  {2002, "Mail", {782, 6, 848, 30}},
        {2003, "Zone", {852, 6, 900, 30}},     {2004, "GameSpy", {904, 6, 966, 30}},
        {2005, "MySpace", {716, 36, 778, 60}}, {2006, "Chat", {782, 36, 834, 60}},
        {2007, "NetMtg", {838, 36, 906, 60}},  {2008, "Next Ad", {910, 36, 966, 60}},
        {2009, "Dock", {6, 62, 72, 80}},       {2010, "Hang Up", {76, 62, 142, 80}},
    };
    for (int i = 0; i < BAR_BUTTON_COUNT; ++i) {
        EXPECT_EQ(bar_buttons[i].id, expected[i].id);
        EXPECT_STREQ(bar_buttons[i].caption, expected[i].caption);
        // button_rect takes the banner's left edge, not the client width. The upper row starts 10
        // to the right of the banner: 238 + 468 + 10 = 716.
        const bar_rect r = button_rect(i, banner_left(1024));
        EXPECT_EQ(r.left, expected[i].place.left) << expected[i].caption;
        EXPECT_EQ(r.top, expected[i].place.top) << expected[i].caption;
        EXPECT_EQ(r.right, expected[i].place.right) << expected[i].caption;
        EXPECT_EQ(r.bottom, expected[i].place.bottom) << expected[i].caption;
    }
}

// In a 790-wide floating bar the rows span 626 to 876, so GameSpy and Next Ad lie beyond the edge.
TEST(BarLayout, NarrowBarCutsTheButtonRows) {
    // The left edge is 148 here, 90 less than at 1024, and both rows move with it: GameSpy goes
    // from 904 to 814. Zone (762 to 810) and NetMtg (748 to 816) start before the edge at 790 and
    // end after it, so they are cut in part.
    const int left = banner_left(790);
    EXPECT_EQ(button_rect(0, left).left, 626);
    EXPECT_EQ(button_rect(3, left).left, 814);
    EXPECT_EQ(button_rect(3, left).right, 876);
    EXPECT_EQ(button_rect(7, left).left, 820);
    EXPECT_EQ(button_rect(7, left).right, 876);
    EXPECT_EQ(button_rect(2, left).left, 762);
    EXPECT_EQ(button_rect(2, left).right, 810);
    EXPECT_EQ(button_rect(6, left).left, 748);
    EXPECT_EQ(button_rect(6, left).right, 816);
    // An index just past the ten buttons gives a rectangle without width.
    const bar_rect none = button_rect(10, left);
    EXPECT_EQ(none.right - none.left, 0);
}

// Milliseconds are dropped, not rounded: 999 still shows 00:00:00. Hours never turn into days and
// may take more than two digits. The largest 32-bit value is 4294967 whole seconds, which is 1193
// hours, 2 minutes and 47 seconds.
TEST(BarClock, FormatsElapsedTime) {
    const struct {
        uint32_t elapsed;
        const char *text;
    } cases[] = {
        {0, "50,666 bps  00:00:00"},
        {999, "50,666 bps  00:00:00"},
        {61000, "50,666 bps  00:01:01"},
        {3599999, "50,666 bps  00:59:59"},
        {86400000, "50,666 bps  24:00:00"},
        {360000000, "50,666 bps  100:00:00"},
        {360000000 + 3723000, "50,666 bps  101:02:03"},
        {4294967295u, "50,666 bps  1193:02:47"},
    };
    char text[BAR_TEXT_CAPACITY];
    for (const auto &c : cases) {
        format_clock(text, sizeof text, c.elapsed);
        EXPECT_STREQ(text, c.text) << c.elapsed;
    }
}

// The difference is taken in unsigned 32-bit arithmetic, so a start before the wrap and a reading
// after it still give the true distance: 1000 ms up to the wrap and 1500 after it make 2500.
TEST(BarClock, ElapsedSurvivesTheTickWrap) {
    EXPECT_EQ(elapsed_since(5000, 1000), 4000u);
    EXPECT_EQ(elapsed_since(1500, 0xFFFFFC18u), 2500u);  // started 1000 ms before the wrap
    // After 2^32 ms online the clock starts again from zero.
    char text[BAR_TEXT_CAPACITY];
    // Equal readings cannot tell a full turn of the counter from no time at all, so the clock
    // shows zero.
    format_clock(text, sizeof text, elapsed_since(1234, 1234));
    EXPECT_STREQ(text, "50,666 bps  00:00:00");
    // From 0xFFFFFFFF to 3000 is 3001 ms, shown as 3 seconds.
    format_clock(text, sizeof text, elapsed_since(0x00000BB8u, 0xFFFFFFFFu));
    EXPECT_STREQ(text, "50,666 bps  00:00:03");
}

TEST(BarTexts, IpLine) {
    char text[BAR_TEXT_CAPACITY];
    format_ip_line(text, sizeof text, "10.66.0.7");
    EXPECT_STREQ(text, "IP: 10.66.0.7");
    // An empty address and a null one are treated alike: both show the placeholder.
    format_ip_line(text, sizeof text, "");
    EXPECT_EQ(std::string(text), std::string("IP: ") + BV_PLACEHOLDER_IP);
    format_ip_line(text, sizeof text, nullptr);
    EXPECT_EQ(std::string(text), std::string("IP: ") + BV_PLACEHOLDER_IP);
}

TEST(BarTexts, MemberLineFallbacksAndCut) {
    char text[BAR_TEXT_CAPACITY];
    format_member_line(text, sizeof text, "a@b.c", "m1", "Gold");
    EXPECT_STREQ(text, "Member: a@b.c (Gold) - Click banner to visit sponsor");
    // Without an address the member name steps in, and without a plan the word "free".
    format_member_line(text, sizeof text, "", "mtwzf14", "");
    EXPECT_STREQ(text, "Member: mtwzf14 (free) - Click banner to visit sponsor");

    // The fixed text takes 43 characters: 20 characters of address and plan still fit whole.
    format_member_line(text, sizeof text, "abcdefghijklmno", "x", "Basic");
    EXPECT_EQ(std::strlen(text), 63u);
    EXPECT_STREQ(text, "Member: abcdefghijklmno (Basic) - Click banner to visit sponsor");
    // One character more than above: 43 + 16 + 5 = 64 no longer fits into 63, so the text loses
    // its last letter instead of overrunning the buffer.
    format_member_line(text, sizeof text, "abcdefghijklmnop", "x", "Basic");
    EXPECT_EQ(std::strlen(text), 63u);
    EXPECT_STREQ(text, "Member: abcdefghijklmnop (Basic) - Click banner to visit sponso");

    // A long address uses up the whole line: "Member: " takes 8 of the 63 characters, 55 are left
    // for the address, and plan and hint are lost.
    const std::string long_mail(127, 'm');
    format_member_line(text, sizeof text, long_mail.c_str(), "x", "Platinum Unlimited 99");
    EXPECT_EQ(std::string(text), "Member: " + std::string(55, 'm'));
}

TEST(BarTexts, FormattingRespectsSmallCapacities) {
    char text[8];
    // Filled with a non-zero byte first, so the comparison below succeeds only if the formatter
    // writes its own terminator.
    std::memset(text, 'z', sizeof text);
    format_clock(text, sizeof text, 0);
    // A capacity of 8 means seven characters and the terminator.
    EXPECT_STREQ(text, "50,666 ");
    // With a capacity of 1 there is room for the terminator alone.
    format_mail_caption(text, 1, 5);
    EXPECT_STREQ(text, "");
    format_mail_caption(nullptr, 8, 5);  // nothing to write into: no crash
}

// The left light is lit in each phase, the middle one in phases 1 and 3, the right one in phase 2.
// After phase 3 the round starts again at 0.
TEST(BarLights, TableByPhase) {
    const struct {
        int phase;
        bar_lights lit;
        int next;
    } cases[] = {
        {0, {1, 0, 0}, 1},
        {1, {1, 1, 0}, 2},
        {2, {1, 0, 1}, 3},
        {3, {1, 1, 0}, 0},
    };
    for (const auto &c : cases) {
        const bar_lights lit = lights_for_phase(c.phase);
        EXPECT_EQ(lit.left_lit, c.lit.left_lit) << c.phase;
        EXPECT_EQ(lit.middle_lit, c.lit.middle_lit) << c.phase;
        EXPECT_EQ(lit.right_lit, c.lit.right_lit) << c.phase;
        EXPECT_EQ(next_light_phase(c.phase), c.next);
    }
}

// Unread counts 0, 3, 3, 1, 0, 1 from the service: sound at the rises only, caption follows.
// Polls that got no answer change nothing, and mail announced before is not announced again
// once the service is back, even after the shown count dropped through a failed inbox refresh.
TEST(BarPoll, UnreadSequenceWithSoundsAndCaptions) {
    // Each row is one poll. The shown count and the service's last count are kept apart: the
    // caption follows the first, the sound is decided by the second. So with 0 shown and 4 known
    // from before, an answer of 4 brings the caption back silently, and only the later 5 sounds.
    const struct {
        int shown_before;  // -1: what the previous step left
        int answered;
        int polled;
        int sound;
        const char *caption;
        int service_after;
    } steps[] = {
        {-1, 1, 3, 1, "Mail (3)", 3},
        {-1, 1, 3, 0, "Mail (3)", 3},
        {-1, 1, 1, 0, "Mail (1)", 1},
        {-1, 1, 0, 0, "Mail", 0},
        {-1, 1, 1, 1, "Mail (1)", 1},
        {-1, 0, 0, 0, "Mail (1)", 1},
        {-1, 0, 0, 0, "Mail (1)", 1},
        {-1, 1, 1, 0, "Mail (1)", 1},
        {-1, 1, 4, 1, "Mail (4)", 4},
        // A failed refresh showed 0; the service still says 4, which is no news.
        {0, 1, 4, 0, "Mail (4)", 4},
        {0, 0, 0, 0, "Mail", 4},
        {-1, 1, 5, 1, "Mail (5)", 5},
    };
    int shown = 0;
    int service = 0;
    char caption[BAR_CAPTION_CAPACITY];
    format_mail_caption(caption, sizeof caption, shown);
    EXPECT_STREQ(caption, "Mail");
    int step = 0;
    for (const auto &s : steps) {
        // Overrides the shown count alone, as a failed inbox refresh would; the service's count
        // carries on from the step before.
        if (s.shown_before >= 0) shown = s.shown_before;
        // When the poll was not answered, the polled value of 0 must be ignored: both counts come
        // back as they went in, without a sound.
        const poll_decision d = decide_poll(shown, service, s.answered, s.polled);
        EXPECT_EQ(d.play_new_mail, s.sound) << "step " << step;
        EXPECT_EQ(d.service_unread, s.service_after) << "step " << step;
        // Both results feed the next step, so the rows depend on their order and cannot be moved
        // singly.
        shown = d.unread;
        service = d.service_unread;
        format_mail_caption(caption, sizeof caption, shown);
        EXPECT_STREQ(caption, s.caption) << "step " << step;
        ++step;
    }
    // A negative count is shown like zero, without a number. The largest int must fit into the
    // caption's capacity uncut.
    format_mail_caption(caption, sizeof caption, -4);
    EXPECT_STREQ(caption, "Mail");
    format_mail_caption(caption, sizeof caption, 2147483647);
    EXPECT_STREQ(caption, "Mail (2147483647)");
}

// Right and bottom edges are exclusive, so rectangles that only share an edge do not overlap.
bool overlap(const bar_rect &a, const bar_rect &b) {
    return a.left < b.right && b.left < a.right && a.top < b.bottom && b.top < a.bottom;
}

// Shared edges count as inside, so an area may fill the outer rectangle completely.
bool inside(const bar_rect &inner, const bar_rect &outer) {
    return inner.left >= outer.left && inner.top >= outer.top && inner.right <= outer.right &&
           inner.bottom <= outer.bottom;
}

// The 1-second tick repaints the clock's row and the lights: inside the panel's sunken edge, the
// clock row between its own origin and the IP line, the lights area covering all three lights,
// and nothing of the banner or the member line at any width.
TEST(BarRepaint, TickAreasHoldTheClockAndTheLightsOnly) {
    const bar_rect panel_inside = {bar_status_panel.left + 2, bar_status_panel.top + 2,
                                   bar_status_panel.right - 2, bar_status_panel.bottom - 2};
    EXPECT_TRUE(inside(bar_clock_row, panel_inside));
    EXPECT_TRUE(inside(bar_lights_area, panel_inside));
    // The row must start where the clock text is drawn; starting lower or further right, it would
    // leave old digits standing.
    EXPECT_EQ(bar_clock_origin.x, bar_clock_row.left);
    EXPECT_EQ(bar_clock_origin.y, bar_clock_row.top);
    // The bottom edge is exclusive, so the row may end exactly where the IP line begins.
    EXPECT_EQ(bar_ip_origin.y, bar_clock_row.bottom) << "the IP line is not touched";
    EXPECT_GT(bar_clock_row.top, bar_title_origin.y);
    for (const bar_rect &light : bar_light_rects) EXPECT_TRUE(inside(light, bar_lights_area));
    // The widths lie on both sides of the switch at 980, because the banner is nearest to the
    // panel while its left edge is 148.
    for (int width : {0, 790, 980, 981, 1024, 1280}) {
        const bar_rect member = {banner_left(width), BAR_MEMBER_LINE_Y, width, 84};
        for (const bar_rect &tick : {bar_clock_row, bar_lights_area}) {
            EXPECT_FALSE(overlap(tick, banner_rect_for(width))) << width;
            EXPECT_FALSE(overlap(tick, member)) << width;
        }
    }
}

// Left and top edges belong to the banner, right and bottom do not: x 705 hits and 706 misses, y
// 65 hits and 66 misses. This agrees with the exclusive edges used by overlap.
TEST(BarBanner, HitTestEdges) {
    const bar_rect banner = banner_rect_for(1024);  // (238, 6)-(706, 66)
    const struct {
        int x;
        int y;
        int hit;
    } cases[] = {
        {238, 6, 1},  {705, 65, 1}, {400, 30, 1}, {237, 30, 0},
        {706, 30, 0}, {400, 66, 0}, {400, 5, 0},  {-1, -1, 0},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(banner_hit(banner, c.x, c.y), c.hit) << c.x << "," << c.y;
    }
}

TEST(BarBanner, AdIndexAndSponsorRows) {
    const std::string host = BV_DEFAULT_HOST;
    const std::string expected[BAR_AD_FRAMES] = {
        "http://" + host + "/plans",
        "http://" + host + "/plans",
        std::string("http://") + BV_PARTNER_ZONE_HOST + "/",
        std::string("http://") + BV_PARTNER_GAMESPY_HOST + "/",
        std::string("http://") + BV_PARTNER_MYSPACE_HOST + "/",
        std::string("http://") + BV_PARTNER_CHAT_HOST + "/",
        std::string("http://") + BV_PARTNER_NETMTG_HOST + "/",
        "http://" + host + "/mail",
    };
    int index = 0;
    // Two full rounds, so the step from frame 7 back to row 0 is checked with its link as well as
    // its index. After 16 steps the index is 0 again.
    for (int step = 0; step < 2 * BAR_AD_FRAMES; ++step) {
        EXPECT_EQ(sponsor_for(index), expected[step % BAR_AD_FRAMES]);
        index = next_ad_index(index);
    }
    EXPECT_EQ(index, 0);
    EXPECT_EQ(next_ad_index(7), 0);
    EXPECT_EQ(ad_frame(13), 5);
    // The % operator alone would give -3 here, an index before the table; the result has to be
    // brought into 0 to 7, and -3 + 8 is 5.
    EXPECT_EQ(ad_frame(-3), 5);
    // Partner buttons open the very rows 2 to 6.
    for (int id = IDC_BAR_ZONE; id <= IDC_BAR_NETMTG; ++id) {
        // The five partner ids follow each other in the order of the rows, so the distance from
        // the Zone id plus 2 is the row. Putting another id between them or reordering the table
        // would break this.
        EXPECT_STREQ(partner_for(id), sponsor_links[id - IDC_BAR_ZONE + 2]);
    }
    // Buttons that open no partner page give null, so a caller has to check before using the link.
    EXPECT_EQ(partner_for(IDC_BAR_MAIL), nullptr);
    EXPECT_EQ(partner_for(IDC_BAR_NEXT_AD), nullptr);
}

}  // namespace
