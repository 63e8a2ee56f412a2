// Pure logic of the bar window: layout, texts, lights, poll and click decisions, no window handles.
#include "bar_logic.h"

#include <cstdarg>
#include <cstdio>

#include "bv_deploy.h"

// Works by joining adjacent string literals, so the argument has to be a macro or literal holding
// a quoted string; a variable would not compile.
#define PARTNER_PAGE(host) "http://" host "/"

// Row order is tied to the button ids: partner_for subtracts IDC_BAR_ZONE from the id and uses the
// result as the row.
const char *const partner_links[5] = {
    PARTNER_PAGE(BV_PARTNER_ZONE_HOST),    PARTNER_PAGE(BV_PARTNER_GAMESPY_HOST),
    PARTNER_PAGE(BV_PARTNER_MYSPACE_HOST), PARTNER_PAGE(BV_PARTNER_CHAT_HOST),
    PARTNER_PAGE(BV_PARTNER_NETMTG_HOST),
};

// The plans and mail rows name the shipped host, not one the member typed in.
const char *const sponsor_links[BAR_AD_FRAMES] = {
    "http://" BV_DEFAULT_HOST "/plans",    "http://" BV_DEFAULT_HOST "/plans",
    PARTNER_PAGE(BV_PARTNER_ZONE_HOST),    PARTNER_PAGE(BV_PARTNER_GAMESPY_HOST),
    PARTNER_PAGE(BV_PARTNER_MYSPACE_HOST), PARTNER_PAGE(BV_PARTNER_CHAT_HOST),
    PARTNER_PAGE(BV_PARTNER_NETMTG_HOST),  "http://" BV_DEFAULT_HOST "/mail",
};

// Both button creation and layout_bar walk this table, so a changed row moves the real button. The
// eight banner-relative buttons start at 478, ten pixels past the 468-pixel banner; the last two
// stay at the left, under the status panel that ends at y 58.
const bar_button_row bar_buttons[BAR_BUTTON_COUNT] = {
    {IDC_BAR_BREVANE, "Brevane", 478, 1, 6, 62, 24},
    {IDC_BAR_MAIL, "Mail", 544, 1, 6, 66, 24},
    {IDC_BAR_ZONE, "Zone", 614, 1, 6, 48, 24},
    {IDC_BAR_GAMESPY, "GameSpy", 666, 1, 6, 62, 24},
    {IDC_BAR_MYSPACE, "MySpace", 478, 1, 36, 62, 24},
    {IDC_BAR_CHAT, "Chat", 544, 1, 36, 52, 24},
    {IDC_BAR_NETMTG, "NetMtg", 600, 1, 36, 68, 24},
    {IDC_BAR_NEXT_AD, "Next Ad", 672, 1, 36, 56, 24},
    {IDC_BAR_DOCK, "Dock", 6, 0, 62, 66, 18},
    {IDC_BAR_HANG_UP, "Hang Up", 76, 0, 62, 66, 18},
};

const bar_rect bar_status_panel = {6, 6, 142, 58};
const bar_point bar_title_origin = {12, 10};
const bar_point bar_clock_origin = {12, 25};
const bar_point bar_ip_origin = {12, 40};
const bar_rect bar_light_rects[3] = {{116, 42, 122, 50}, {124, 42, 130, 50}, {132, 42, 138, 50}};
const bar_rect bar_clock_row = {12, 25, 140, 40};
// Bounding box of the three rectangles in bar_light_rects, gaps included; moving a light means
// changing this too, or the tick would miss part of it.
const bar_rect bar_lights_area = {116, 42, 138, 50};

const bar_colour bar_background_colour = {200, 205, 212};
const bar_colour bar_top_line_colour = {255, 255, 255};
const bar_colour bar_bottom_line_colour = {90, 98, 110};
const bar_colour bar_panel_colour = {0, 42, 98};
const bar_colour bar_title_colour = {255, 204, 0};
const bar_colour bar_clock_colour = {102, 255, 136};
const bar_colour bar_ip_colour = {200, 224, 255};
const bar_colour bar_green_lit_colour = {44, 232, 80};
const bar_colour bar_middle_unlit_colour = {24, 70, 32};
const bar_colour bar_amber_lit_colour = {255, 204, 0};
const bar_colour bar_amber_unlit_colour = {80, 68, 20};
const bar_colour bar_member_colour = {20, 36, 64};

// Bounded to capacity minus one characters and always terminated at the last byte.
__attribute__((format(printf, 3, 4))) static void format_into(char *out, int capacity,
                                                              const char *format, ...) {
    // A negative capacity would turn into a huge size_t in the cast below, so it is turned away
    // together with zero.
    if (out == nullptr || capacity <= 0) {
        return;
    }
    va_list args;
    va_start(args, format);
    vsnprintf(out, static_cast<size_t>(capacity), format, args);
    va_end(args);
    out[capacity - 1] = '\0';
}

// Treats empty text like null and returns one of its two arguments, without copying.
static const char *or_else(const char *text, const char *fallback) {
    return (text != nullptr && text[0] != '\0') ? text : fallback;
}

// The position jumps at the threshold: 980 gives 148, while 981 gives (981 - 468) / 2 - 40 = 216.
int banner_left(int client_width) {
    if (client_width <= 980) {
        return 148;
    }
    return (client_width - BAR_BANNER_WIDTH) / 2 - 40;
}

bar_rect banner_rect_for(int client_width) {
    const int left = banner_left(client_width);
    return {left, BAR_BANNER_TOP, left + BAR_BANNER_WIDTH, BAR_BANNER_TOP + BAR_BANNER_HEIGHT};
}

// An index outside the table yields an empty rectangle. With the banner at 148, row 1 (Mail)
// becomes left 692, top 6, right 758, bottom 30.
bar_rect button_rect(int index, int banner_left_edge) {
    if (index < 0 || index >= BAR_BUTTON_COUNT) {
        return {0, 0, 0, 0};
    }
    const bar_button_row &row = bar_buttons[index];
    const int x = row.from_banner ? banner_left_edge + row.x : row.x;
    return {x, row.y, x + row.width, row.y + row.height};
}

// Start 0xFFFFFF00 and now 0x00000100 give 0x200, that is 512 ms across the wrap.
uint32_t elapsed_since(uint32_t now, uint32_t start) {
    return now - start;
}

// 3,725,000 ms is 3725 seconds: 1 hour, 125 seconds left over for 2 minutes, then 5 seconds, shown
// as 01:02:05.
void format_clock(char *out, int capacity, uint32_t elapsed_ms) {
    const unsigned seconds = elapsed_ms / 1000u;
    const unsigned hours = elapsed_ms / 3600000u;
    format_into(out, capacity, "50,666 bps  %02u:%02u:%02u", hours, (seconds % 3600u) / 60u,
                seconds % 60u);
}

void format_ip_line(char *out, int capacity, const char *assigned_ip) {
    format_into(out, capacity, "IP: %s", or_else(assigned_ip, BV_PLACEHOLDER_IP));
}

void format_member_line(char *out, int capacity, const char *email, const char *member_id,
                        const char *plan) {
    format_into(out, capacity, "Member: %s (%s) - Click banner to visit sponsor",
                or_else(email, or_else(member_id, "")), or_else(plan, "free"));
}

void format_mail_caption(char *out, int capacity, int unread) {
    if (unread > 0) {
        format_into(out, capacity, "Mail (%d)", unread);
    } else {
        format_into(out, capacity, "%s", "Mail");
    }
}

// Left stays lit; phases 0 to 3 add nothing, middle, right, middle.
bar_lights lights_for_phase(int light_phase) {
    return {1, (light_phase % 2 != 0) ? 1 : 0, light_phase == 2 ? 1 : 0};
}

int next_light_phase(int light_phase) {
    return (light_phase + 1) % 4;
}

// Negative indexes never arise, but a frame number must always be a valid row.
int ad_frame(int ad_index) {
    // The remainder keeps the sign of the dividend, so -1 gives -1 here and frame 7 below.
    const int frame = ad_index % BAR_AD_FRAMES;
    return frame < 0 ? frame + BAR_AD_FRAMES : frame;
}

// Reducing to a frame before adding one keeps the sum from overflowing, even for the largest int;
// frame 7 goes back to 0.
int next_ad_index(int ad_index) {
    return (ad_frame(ad_index) + 1) % BAR_AD_FRAMES;
}

const char *sponsor_for(int ad_index) {
    return sponsor_links[ad_frame(ad_index)];
}

// The range test relies on the five partner ids being consecutive: 2005 picks row 2.
const char *partner_for(int control_id) {
    if (control_id < IDC_BAR_ZONE || control_id > IDC_BAR_NETMTG) {
        return nullptr;
    }
    return partner_links[control_id - IDC_BAR_ZONE];
}

int banner_hit(const bar_rect &banner, int x, int y) {
    return (x >= banner.left && x < banner.right && y >= banner.top && y < banner.bottom) ? 1 : 0;
}

// The sound depends on the service's last count, not the shown one. With 2 remembered, a poll of 3
// plays it; a poll of 1 is silent but lowers the mark, so a later 2 plays it again.
poll_decision decide_poll(int shown_unread, int service_unread, int answered, int polled_unread) {
    if (!answered) return {0, shown_unread, service_unread};
    return {polled_unread > service_unread ? 1 : 0, polled_unread, polled_unread};
}
