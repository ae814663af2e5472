/*
 * Feeds pointer and keyboard input into the X server through the XTEST extension, so that it takes
 * the path of real input: clicks go to the window under the pointer and keys to the one with the
 * focus. click() and key() turn window coordinates and keysyms into root coordinates and keycodes,
 * then pass single steps to fake(), which sends, flushes and pauses. The order of these steps is
 * therefore the order the application sees. The constructor opens the connection and records
 * whether the server has the extension.
 */
#include "x11_input.h"

#include <sys/uio.h>
#include <xcb/xcbext.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <thread>

namespace ritmora::test {

namespace {

// xcb identifies an extension by the address of this object and keeps its lookup index in it, so
// the constructor and fake() must use the same one.
xcb_extension_t xtest_extension = {"XTEST", 0};

constexpr std::uint8_t FAKE_INPUT = 2;  // XTEST request
constexpr std::uint8_t KEY_PRESS = 2, KEY_RELEASE = 3, BUTTON_PRESS = 4, BUTTON_RELEASE = 5, MOTION = 6;
// Gives the application time to take each event as a separate one (a press, then a release).
constexpr auto EVENT_GAP = std::chrono::milliseconds(30);

template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* p) {
    return {p, &std::free};
}

// The XTEST FakeInput request, 36 bytes.
struct FakeInputRequest {
    // xcb fills in the opcodes and the length when it sends the request.
    std::uint8_t major = 0, minor = 0;
    std::uint16_t length = 0;
    std::uint8_t type = 0, detail = 0;
    std::uint16_t pad0 = 0;
    std::uint32_t time = 0;  // CurrentTime
    xcb_window_t root = 0;
    std::uint32_t pad1 = 0, pad2 = 0;
    std::int16_t root_x = 0, root_y = 0;
    std::uint32_t pad3 = 0;
    std::uint16_t pad4 = 0;
    std::uint8_t pad5 = 0, deviceid = 0;
};
// The struct goes out byte for byte, so padding added by a changed field would shift what the
// server reads.
static_assert(sizeof(FakeInputRequest) == 36);

}  // namespace

X11Input::X11Input(const std::string& display) {
    int screen = 0;
    conn_ = xcb_connect(display.c_str(), &screen);
    if (xcb_connection_has_error(conn_)) {
        xcb_disconnect(conn_);
        conn_ = nullptr;
        return;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
    // Waits for the server's answer on first use. The result belongs to the connection and must
    // not be freed.
    const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_, &xtest_extension);
    xtest_ = ext && ext->present;
}

X11Input::~X11Input() {
    if (conn_) xcb_disconnect(conn_);
}

// For a key, detail is the keycode; for a button, its number. The coordinates matter for MOTION,
// where detail 0 makes them absolute.
void X11Input::fake(std::uint8_t type, std::uint8_t detail, std::int16_t x, std::int16_t y) {
    FakeInputRequest req;
    req.type = type;
    req.detail = detail;
    req.root = type == MOTION ? root_ : XCB_NONE;
    req.root_x = x;
    req.root_y = y;
    // xcb_send_request() uses the two entries before the pointer it is given for itself. The data
    // therefore sits in parts[2], and parts + 2 is passed.
    iovec parts[3];
    parts[2].iov_base = &req;
    parts[2].iov_len = sizeof req;
    // One data part, and a request without a reply.
    xcb_protocol_request_t proto = {1, &xtest_extension, FAKE_INPUT, 1};
    xcb_send_request(conn_, 0, parts + 2, &proto);
    xcb_flush(conn_);
    std::this_thread::sleep_for(EVENT_GAP);
}

void X11Input::click(xcb_window_t w, int x, int y) {
    if (!ok()) return;
    // The pointer moves in root coordinates: with the window at (100, 50), a click at (10, 20)
    // goes to (110, 70).
    auto at = owned(xcb_translate_coordinates_reply(
        conn_, xcb_translate_coordinates(conn_, w, root_, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y)),
        nullptr));
    // The window is gone; a click now would hit whatever is under the pointer.
    if (!at) return;
    fake(MOTION, 0, at->dst_x, at->dst_y);
    fake(BUTTON_PRESS, 1);
    fake(BUTTON_RELEASE, 1);
}

// Prefers a key that gives the symbol without Shift, as the unshifted level is searched first.
// Returns 0 when there is none, which is free for this because X keycodes start at 8; *shift is
// then left untouched.
xcb_keycode_t X11Input::keycode(xcb_keysym_t sym, bool* shift) {
    const xcb_setup_t* setup = xcb_get_setup(conn_);
    const int count = setup->max_keycode - setup->min_keycode + 1;
    auto map = owned(xcb_get_keyboard_mapping_reply(
        conn_, xcb_get_keyboard_mapping(conn_, setup->min_keycode, static_cast<std::uint8_t>(count)), nullptr));
    if (!map) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(map.get());
    const int per = map->keysyms_per_keycode;
    for (int level = 0; level < 2 && level < per; ++level)
        for (int k = 0; k < count; ++k)
            if (syms[k * per + level] == sym) {
                *shift = level == 1;
                return static_cast<xcb_keycode_t>(setup->min_keycode + k);
            }
    return 0;
}

void X11Input::key(xcb_keysym_t sym, bool shift) {
    if (!ok()) return;
    bool needs_shift = false;
    const xcb_keycode_t code = keycode(sym, &needs_shift);
    if (!code) return;
    bool unused = false;
    const xcb_keycode_t shift_code = keycode(keysym::SHIFT_L, &unused);
    // Shift is held when the caller wants it or the symbol needs it. "A" then takes four events,
    // about 120 ms with the gaps: Shift down, key down, key up, Shift up. Releasing Shift last
    // keeps it in force for the whole key, and leaving it out would affect later input.
    const bool hold = (shift || needs_shift) && shift_code;
    if (hold) fake(KEY_PRESS, shift_code);
    fake(KEY_PRESS, code);
    fake(KEY_RELEASE, code);
    if (hold) fake(KEY_RELEASE, shift_code);
}

void X11Input::type(const std::string& text) {
    // Printable ASCII codes are their own keysyms; going through unsigned char keeps the value
    // from turning negative.
    for (char ch : text) key(static_cast<xcb_keysym_t>(static_cast<unsigned char>(ch)));
}

// Looks at the direct children of the root alone, in the server's stacking order from bottom to
// top. Menus and other popups without a title are found this way too.
std::vector<xcb_window_t> X11Input::viewable_windows() {
    std::vector<xcb_window_t> out;
    if (!conn_) return out;
    auto tree = owned(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root_), nullptr));
    if (!tree) return out;
    const xcb_window_t* kids = xcb_query_tree_children(tree.get());
    for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        auto attrs = owned(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, kids[i]), nullptr));
        if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE) out.push_back(kids[i]);
    }
    return out;
}

// The outputs are written after both replies have arrived, so on false they keep their old values.
bool X11Input::geometry(xcb_window_t w, int* x, int* y, int* width, int* height) {
    auto geo = owned(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
    if (!geo) return false;
    // The geometry reply gives the position relative to the parent. Translating the window's own
    // (0, 0) gives the place on the screen, also inside a frame.
    auto at = owned(xcb_translate_coordinates_reply(conn_, xcb_translate_coordinates(conn_, w, root_, 0, 0), nullptr));
    if (!at) return false;
    *x = at->dst_x;
    *y = at->dst_y;
    *width = geo->width;
    *height = geo->height;
    return true;
}

}  // namespace ritmora::test
