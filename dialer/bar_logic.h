// Pure logic of the bar window: layout, texts, lights, poll and click decisions, no window handles.
#ifndef BVDIAL_BAR_LOGIC_H
#define BVDIAL_BAR_LOGIC_H

#include <cstdint>

// Control ids of the bar's ten buttons, in creation order.
#define IDC_BAR_BREVANE 2001
#define IDC_BAR_MAIL 2002
#define IDC_BAR_ZONE 2003
#define IDC_BAR_GAMESPY 2004
#define IDC_BAR_MYSPACE 2005
#define IDC_BAR_CHAT 2006
#define IDC_BAR_NETMTG 2007
#define IDC_BAR_NEXT_AD 2008
#define IDC_BAR_DOCK 2009
#define IDC_BAR_HANG_UP 2010

#define BAR_BUTTON_COUNT 10
#define BAR_CREATE_WIDTH 790  // the entry creates the bar 790 x 84; docking then places it
#define BAR_TEXT_CAPACITY 64
#define BAR_CAPTION_CAPACITY 32

#define BAR_TIMER_TICK 1
#define BAR_TIMER_TICK_MS 1000
#define BAR_TIMER_POLL 2
#define BAR_TIMER_POLL_MS 25000

// Fixed traffic figures of every heartbeat and the inbox slots the poll may write.
#define BAR_HEARTBEAT_RX 8192
#define BAR_HEARTBEAT_TX 1024
#define BAR_POLL_SLOTS 4

#define BAR_AD_FRAMES 8
#define BAR_BANNER_WIDTH 468
#define BAR_BANNER_HEIGHT 60
#define BAR_BANNER_TOP 6
#define BAR_MEMBER_LINE_Y 68

#define BAR_CLASS_NAME "BrevaneDovetrak40"
#define BAR_TITLE "Brevane Dovetrak 4.0"

// Right and bottom edges lie outside, as with a Windows RECT.
struct bar_rect {
    int left;
    int top;
    int right;
    int bottom;
};

struct bar_point {
    int x;
    int y;
};

struct bar_colour {
    unsigned char red;
    unsigned char green;
    unsigned char blue;
};

// One row of the button table: where the button goes for a banner left edge L.
struct bar_button_row {
    int id;
    const char *caption;
    int x;  // added to L when from_banner is set, else absolute
    int from_banner;
    int y;
    int width;
    int height;
};

extern const bar_button_row bar_buttons[BAR_BUTTON_COUNT];

// Fixed places of the status panel, its texts and the three lights.
extern const bar_rect bar_status_panel;
extern const bar_point bar_title_origin;
extern const bar_point bar_clock_origin;
extern const bar_point bar_ip_origin;
extern const bar_rect bar_light_rects[3];

extern const bar_colour bar_background_colour;
extern const bar_colour bar_top_line_colour;
extern const bar_colour bar_bottom_line_colour;
extern const bar_colour bar_panel_colour;
extern const bar_colour bar_title_colour;
extern const bar_colour bar_clock_colour;
extern const bar_colour bar_ip_colour;
extern const bar_colour bar_green_lit_colour;
extern const bar_colour bar_middle_unlit_colour;
extern const bar_colour bar_amber_lit_colour;
extern const bar_colour bar_amber_unlit_colour;
extern const bar_colour bar_member_colour;

// Row n opens the sponsor of banner frame n; the partner pages follow the button order.
extern const char *const sponsor_links[BAR_AD_FRAMES];
extern const char *const partner_links[5];

// Banner left edge for a client width: 148 up to 980, centred less 40 beyond.
int banner_left(int client_width);
bar_rect banner_rect_for(int client_width);
// Place of button row index (0 to 9) for banner left edge L.
bar_rect button_rect(int index, int banner_left_edge);

// Connection time in ms from two tick counts; unsigned, so it survives the counter's wrap.
uint32_t elapsed_since(uint32_t now, uint32_t start);
// "50,666 bps  HH:MM:SS"; the hours neither wrap at 24 nor stop at 99.
void format_clock(char *out, int capacity, uint32_t elapsed_ms);
// "IP: a.b.c.d", the placeholder address while none is assigned.
void format_ip_line(char *out, int capacity, const char *assigned_ip);
// The member line, e-mail or else member ID, plan or else "free"; cut to capacity minus one.
void format_member_line(char *out, int capacity, const char *email, const char *member_id,
                        const char *plan);
// "Mail (n)" for a positive count, else "Mail".
void format_mail_caption(char *out, int capacity, int unread);

struct bar_lights {
    int left_lit;
    int middle_lit;
    int right_lit;
};

bar_lights lights_for_phase(int light_phase);
int next_light_phase(int light_phase);

// Frame shown for an ad index (always 0 to 7) and the index after a poll or Next Ad.
int ad_frame(int ad_index);
int next_ad_index(int ad_index);
// The sponsor of the frame that ad_index shows.
const char *sponsor_for(int ad_index);
// The partner page of a button id, null for any other id.
const char *partner_for(int control_id);

// Left and top edges inside, right and bottom outside.
int banner_hit(const bar_rect &banner, int x, int y);

// What one poll does with the unread counts. The bar shows one count and remembers the last one
// the service gave; only a rise above that one plays the new-mail sound, so mail that was already
// there is not announced again after an outage or a failed inbox refresh. A poll that got no
// answer (answered 0) changes nothing.
struct poll_decision {
    int play_new_mail;
    int unread;          // the count to show
    int service_unread;  // the last count the service gave
};
poll_decision decide_poll(int shown_unread, int service_unread, int answered, int polled_unread);

// What the 1-second tick changes, and so all it repaints: the clock's row (from its origin down to
// the IP line, inside the panel's sunken edge) and the three lights.
extern const bar_rect bar_clock_row;
extern const bar_rect bar_lights_area;

#endif
