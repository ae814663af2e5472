/*
 * Builds X key, button and focus requests on a connection of its own and sends them to a given
 * window. A key goes from keysym through key_for() to a keycode and Shift state, then as a press
 * and a release through send_key(). Events are addressed to the window directly, so the pointer
 * does not move and no Shift key is pressed; the modifier exists just in the event's state field.
 * Callers check ok() first, because the methods use the connection without testing it.
 * find_blocks() is separate and works on an image alone.
 */
#include "window_input.h"

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace ritmora::test {

namespace {
constexpr xcb_keysym_t SHIFT_L = 0xffe1;
constexpr uint16_t SHIFT_MASK = XCB_MOD_MASK_SHIFT;
}  // namespace

WindowInput::WindowInput(const std::string& display) {
    int screen = 0;
    conn_ = xcb_connect(display.c_str(), &screen);
    // xcb_connect() returns an object even on failure, and that object must be released too. A
    // null conn_ is what ok() and the destructor go by.
    if (xcb_connection_has_error(conn_)) {
        xcb_disconnect(conn_);
        conn_ = nullptr;
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    // The screen number comes from the display name: ":0.1" steps once, to the second screen.
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    if (auto k = key_for(SHIFT_L)) shift_code_ = k->code;
}

WindowInput::~WindowInput() {
    if (conn_) xcb_disconnect(conn_);
}

// Searches the unshifted level of all keys before the shifted one, so a key that gives the symbol
// without Shift wins. No result means that the layout lacks the symbol or the server did not
// answer.
std::optional<WindowInput::Key> WindowInput::key_for(xcb_keysym_t sym) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const xcb_keycode_t first = setup->min_keycode;
    // Both ends count: keycodes 8 to 255 make 248, which fits the 8-bit field of the request.
    const int count = setup->max_keycode - first + 1;
    std::unique_ptr<xcb_get_keyboard_mapping_reply_t, decltype(&std::free)> map(
        xcb_get_keyboard_mapping_reply(conn_, xcb_get_keyboard_mapping(conn_, first, static_cast<uint8_t>(count)),
                                       nullptr),
        &std::free);
    if (!map) return std::nullopt;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int level = 0; level < 2 && level < per; ++level)
        for (int k = 0; k < count; ++k)
            if (syms[k * per + level] == sym) return Key{static_cast<xcb_keycode_t>(first + k), level == 1};
    return std::nullopt;
}

void WindowInput::focus(xcb_window_t w) {
    xcb_set_input_focus(conn_, XCB_INPUT_FOCUS_POINTER_ROOT, w, XCB_CURRENT_TIME);
    // The reply arrives after the server has handled the focus request before it, so the focus is
    // set on return. The content is not needed.
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
}

void WindowInput::move(xcb_window_t w, QPoint to) {
    const uint32_t xy[] = {static_cast<uint32_t>(to.x()), static_cast<uint32_t>(to.y())};
    xcb_configure_window(conn_, w, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, xy);
    std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));  // round trip
}

void WindowInput::send_key(xcb_window_t w, Key k, bool press) {
    xcb_key_press_event_t ev;
    std::memset(&ev, 0, sizeof ev);
    ev.response_type = press ? XCB_KEY_PRESS : XCB_KEY_RELEASE;
    ev.detail = k.code;
    ev.time = XCB_CURRENT_TIME;
    ev.root = root_;
    ev.event = w;
    ev.child = XCB_NONE;
    ev.same_screen = 1;
    // No Shift key event is sent, so this bit alone makes "A" differ from "a".
    ev.state = k.shift ? SHIFT_MASK : 0;
    // With an empty event mask the server delivers the event to the client that created the
    // window.
    xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
}

void WindowInput::key(xcb_window_t w, xcb_keysym_t sym) {
    auto k = key_for(sym);
    if (!k) return;
    send_key(w, *k, true);
    send_key(w, *k, false);
    xcb_flush(conn_);
}

void WindowInput::type(xcb_window_t w, const std::string& text) {
    // Printable ASCII keysyms equal their character codes, "a" being 0x61. The cast keeps a char
    // above 127 from turning negative.
    for (char ch : text) key(w, static_cast<unsigned char>(ch));
}

void WindowInput::click(xcb_window_t w, QPoint at) {
    for (bool press : {true, false}) {
        xcb_button_press_event_t ev;
        std::memset(&ev, 0, sizeof ev);
        ev.response_type = press ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE;
        ev.detail = 1;
        ev.time = XCB_CURRENT_TIME;
        ev.root = root_;
        ev.event = w;
        ev.child = XCB_NONE;
        ev.event_x = static_cast<int16_t>(at.x());
        ev.event_y = static_cast<int16_t>(at.y());
        ev.same_screen = 1;
        // The state describes the buttons before the event: none at the press, button 1 at the
        // release.
        ev.state = press ? 0 : XCB_BUTTON_MASK_1;
        xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    }
    xcb_flush(conn_);
}

std::vector<QRect> find_blocks(const QImage& img, const QColor& colour, QSize min) {
    std::vector<QRect> out;
    if (img.isNull()) return out;
    // Alpha is masked off, so the comparison uses red, green and blue alone.
    const QRgb want = colour.rgb() & 0xffffff;
    auto is = [&](int x, int y) { return (img.pixel(x, y) & 0xffffff) == want; };
    for (int y = 0; y < img.height(); ++y) {
        for (int x = 0; x < img.width();) {
            // A match below another match belongs to a block begun higher up; without this test
            // each lower row would be reported as a block again.
            if (!is(x, y) || (y > 0 && is(x, y - 1))) {
                ++x;
                continue;
            }
            int x1 = x;
            while (x1 + 1 < img.width() && is(x1 + 1, y)) ++x1;
            const int w = x1 - x + 1;
            // Just the two side columns are followed downwards. A button 80 wide and 24 high with
            // a label inside still gives h = 24.
            int h = 1;
            while (y + h < img.height() && is(x, y + h) && is(x1, y + h)) ++h;
            if (w >= min.width() && h >= min.height()) out.emplace_back(x, y, w, h);
            x = x1 + 1;
        }
    }
    return out;
}

}  // namespace ritmora::test
