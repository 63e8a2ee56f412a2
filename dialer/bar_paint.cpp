// Painting of the bar: every pen, brush and memory context is made and deleted within one paint.
#include "bar_paint.h"

#include "bar_logic.h"
#include "state.h"

static COLORREF colour_of(const bar_colour &c) {
    return RGB(c.red, c.green, c.blue);
}

static RECT rect_of(const bar_rect &r) {
    return RECT{r.left, r.top, r.right, r.bottom};
}

static void fill_solid(HDC dc, const RECT &area, const bar_colour &colour) {
    HBRUSH brush = CreateSolidBrush(colour_of(colour));
    FillRect(dc, &area, brush);
    DeleteObject(brush);
}

// A text none of whose box is to be repainted is not drawn: the clip would throw it all away.
static void draw_text_at(HDC dc, const bar_point &origin, const bar_colour &colour,
                         const char *text) {
    const int length = lstrlenA(text);
    SIZE extent = {0, 0};
    GetTextExtentPoint32A(dc, text, length, &extent);
    const RECT box = {origin.x, origin.y, origin.x + extent.cx, origin.y + extent.cy};
    if (!RectVisible(dc, &box)) return;
    SetTextColor(dc, colour_of(colour));
    TextOutA(dc, origin.x, origin.y, text, length);
}

static void draw_edge_lines(HDC dc, const RECT &client) {
    HPEN top_pen = CreatePen(PS_SOLID, 1, colour_of(bar_top_line_colour));
    HPEN bottom_pen = CreatePen(PS_SOLID, 1, colour_of(bar_bottom_line_colour));
    HGDIOBJ previous = SelectObject(dc, top_pen);
    MoveToEx(dc, 0, 0, nullptr);
    LineTo(dc, client.right, 0);
    SelectObject(dc, bottom_pen);
    MoveToEx(dc, 0, client.bottom - 1, nullptr);
    LineTo(dc, client.right, client.bottom - 1);
    SelectObject(dc, previous);
    DeleteObject(top_pen);
    DeleteObject(bottom_pen);
}

static void draw_lights(HDC dc) {
    const bar_lights lit = lights_for_phase(dialer_state.light_phase);
    fill_solid(dc, rect_of(bar_light_rects[0]), bar_green_lit_colour);
    fill_solid(dc, rect_of(bar_light_rects[1]),
               lit.middle_lit ? bar_green_lit_colour : bar_middle_unlit_colour);
    fill_solid(dc, rect_of(bar_light_rects[2]),
               lit.right_lit ? bar_amber_lit_colour : bar_amber_unlit_colour);
}

static void draw_banner(HDC dc) {
    if (dialer_state.ad_strip == nullptr) {
        return;
    }
    RECT banner = dialer_state.banner_rect;
    HDC memory = CreateCompatibleDC(dc);
    HGDIOBJ previous = SelectObject(memory, dialer_state.ad_strip);
    BitBlt(dc, banner.left, banner.top, BAR_BANNER_WIDTH, BAR_BANNER_HEIGHT, memory, 0,
           ad_frame(dialer_state.ad_index) * BAR_BANNER_HEIGHT, SRCCOPY);
    SelectObject(memory, previous);
    DeleteDC(memory);
    DrawEdge(dc, &banner, EDGE_SUNKEN, BF_RECT);
}

static bool visible(HDC dc, const bar_rect &r) {
    const RECT area = rect_of(r);
    return RectVisible(dc, &area) != FALSE;
}

// Draws every part that meets the region that dc is clipped to (area is its bounding box); the
// rest would only be thrown away by the clip, and drawing it costs the idle bar CPU.
static void draw_bar(HWND bar, HDC dc, const RECT &area) {
    const uint32_t elapsed = elapsed_since(GetTickCount(), dialer_state.connect_tick);
    RECT client;
    GetClientRect(bar, &client);
    RECT fill;
    if (IntersectRect(&fill, &client, &area)) fill_solid(dc, fill, bar_background_colour);
    if (visible(dc, bar_rect{0, 0, client.right, 1}) ||
        visible(dc, bar_rect{0, client.bottom - 1, client.right, client.bottom})) {
        draw_edge_lines(dc, client);
    }

    SetBkMode(dc, TRANSPARENT);
    HGDIOBJ previous_font = SelectObject(dc, GetStockObject(DEFAULT_GUI_FONT));
    char text[BAR_TEXT_CAPACITY];
    if (visible(dc, bar_status_panel)) {
        RECT panel = rect_of(bar_status_panel);
        fill_solid(dc, panel, bar_panel_colour);
        DrawEdge(dc, &panel, EDGE_SUNKEN, BF_RECT);
        draw_text_at(dc, bar_title_origin, bar_title_colour, BAR_TITLE);
        format_clock(text, sizeof text, elapsed);
        draw_text_at(dc, bar_clock_origin, bar_clock_colour, text);
        format_ip_line(text, sizeof text, dialer_state.session.assigned_ip);
        draw_text_at(dc, bar_ip_origin, bar_ip_colour, text);
        draw_lights(dc);
    }
    const RECT &banner = dialer_state.banner_rect;
    if (RectVisible(dc, &banner)) draw_banner(dc);
    format_member_line(text, sizeof text, dialer_state.session.email, dialer_state.config.member_id,
                       dialer_state.session.plan);
    draw_text_at(dc, bar_point{banner.left, BAR_MEMBER_LINE_Y}, bar_member_colour, text);
    SelectObject(dc, previous_font);
}

void paint_bar(HWND bar) {
    PAINTSTRUCT paint;
    HDC dc = BeginPaint(bar, &paint);
    draw_bar(bar, dc, paint.rcPaint);
    EndPaint(bar, &paint);
}

// The tick draws at once, clipped to what it changes: a round of invalidation and WM_PAINT
// costs an idle bar more than the drawing itself.
void paint_tick(HWND bar) {
    HDC dc = GetDC(bar);
    if (dc == nullptr) return;
    const RECT clock = rect_of(bar_clock_row);
    const RECT lights = rect_of(bar_lights_area);
    HRGN clip = CreateRectRgnIndirect(&clock);
    HRGN lights_region = CreateRectRgnIndirect(&lights);
    CombineRgn(clip, clip, lights_region, RGN_OR);
    SelectClipRgn(dc, clip);
    RECT area;
    UnionRect(&area, &clock, &lights);
    draw_bar(bar, dc, area);
    DeleteObject(lights_region);
    DeleteObject(clip);
    ReleaseDC(bar, dc);
}
