/*
 * Looks up windows on an X display by title, then sends them events or reads their pixels. The
 * public finders differ just in the test they pass to search(), which walks the window tree and
 * calls title() on viewable windows. All requests share one connection opened in the constructor,
 * so ok() has to be true before another method is used. Requests that return data wait for the
 * reply, and a missing reply becomes an empty result, since windows may vanish between two
 * requests.
 */
#include "x11_client.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

namespace ritmora::test {

namespace {
// xcb hands out replies allocated with malloc, so they must go back through free() and not delete.
// A null reply is fine here.
template <class T>
std::unique_ptr<T, decltype(&std::free)> owned(T* p) {
    return {p, &std::free};
}
}  // namespace

X11Client::X11Client(const std::string& display) {
    // An X server started without -noreset refuses connections for a moment while it resets
    // after its last client left, which happens between two tests.
    constexpr auto CONNECT_LIMIT = std::chrono::seconds(3);
    constexpr auto RETRY = std::chrono::milliseconds(50);
    const auto end = std::chrono::steady_clock::now() + CONNECT_LIMIT;
    int screen = 0;
    // A failed connection object cannot be used again, so it is released and a new one made every
    // 50 ms until the 3 s are over.
    for (;;) {
        conn_ = xcb_connect(display.c_str(), &screen);
        if (!xcb_connection_has_error(conn_)) break;
        xcb_disconnect(conn_);
        conn_ = nullptr;
        // An empty display name gets no retries. conn_ is already null here, so ok() is false
        // after the return.
        if (display.empty() || std::chrono::steady_clock::now() >= end) return;
        std::this_thread::sleep_for(RETRY);
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn_));
    for (int i = 0; i < screen; ++i) xcb_screen_next(&it);
    root_ = it.data->root;
}

X11Client::~X11Client() {
    if (conn_) xcb_disconnect(conn_);
}

// The 0 asks the server to create the atom if it does not exist yet, so ATOM_NONE comes back just
// when the request fails.
xcb_atom_t X11Client::atom(const char* name) {
    auto reply = owned(xcb_intern_atom_reply(
        conn_, xcb_intern_atom(conn_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr));
    return reply ? reply->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// The length of 1024 counts 32-bit units, so up to 4096 bytes of a title are read. The value has
// no closing zero, hence the explicit length.
std::string X11Client::title(xcb_window_t w) {
    auto reply = owned(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, w, atom("_NET_WM_NAME"), XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    // Falls back to the older WM_NAME when the first property is missing or empty.
    if (!reply || xcb_get_property_value_length(reply.get()) == 0)
        reply = owned(xcb_get_property_reply(
            conn_, xcb_get_property(conn_, 0, w, XCB_ATOM_WM_NAME, XCB_GET_PROPERTY_TYPE_ANY, 0, 1024), nullptr));
    if (!reply) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(reply.get())),
                       static_cast<size_t>(xcb_get_property_value_length(reply.get())));
}

// Depth first: a window is tested before its children. The finders start with depth 0 for the
// children of the root, and the descent stops at depth 3, so four levels below the root are looked
// at.
std::optional<xcb_window_t> X11Client::search(xcb_window_t parent, const std::function<bool(const std::string&)>& match,
                                              int depth) {
    auto tree = owned(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, parent), nullptr));
    if (!tree) return std::nullopt;
    xcb_window_t* kids = xcb_query_tree_children(tree.get());
    int n = xcb_query_tree_children_length(tree.get());
    for (int i = 0; i < n; ++i) {
        auto attrs = owned(xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, kids[i]), nullptr));
        // A window destroyed since the tree was read has no attributes and is passed over.
        if (attrs && attrs->map_state == XCB_MAP_STATE_VIEWABLE && match(title(kids[i]))) return kids[i];
        // Children are searched even when their parent did not match, because a window manager can
        // wrap the application's window in a frame of its own.
        if (depth < 3)
            if (auto w = search(kids[i], match, depth + 1)) return w;
    }
    return std::nullopt;
}

std::optional<xcb_window_t> X11Client::find_window(const std::string& prefix) {
    // rfind() with position 0 can match at the start alone, which makes it a prefix test.
    return search(
        root_, [&](const std::string& t) { return t.rfind(prefix, 0) == 0; }, 0);
}

std::optional<xcb_window_t> X11Client::find_window_titled(const std::string& title) {
    return search(
        root_, [&](const std::string& t) { return t == title; }, 0);
}

// This is a request to the application, which decides how to react. The method returns without
// waiting, so the caller has to watch for the window or the process to end.
void X11Client::request_close(xcb_window_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = atom("WM_PROTOCOLS");
    ev.data.data32[0] = atom("WM_DELETE_WINDOW");
    ev.data.data32[1] = XCB_CURRENT_TIME;
    xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
    xcb_flush(conn_);
}

void X11Client::click(xcb_window_t w, int x, int y) {
    for (std::uint8_t type : {std::uint8_t(XCB_BUTTON_PRESS), std::uint8_t(XCB_BUTTON_RELEASE)}) {
        xcb_button_press_event_t ev{};
        ev.response_type = type;
        ev.detail = 1;
        ev.time = XCB_CURRENT_TIME;
        ev.root = root_;
        ev.event = w;
        ev.child = XCB_NONE;
        ev.event_x = static_cast<int16_t>(x);
        ev.event_y = static_cast<int16_t>(y);
        ev.root_x = static_cast<int16_t>(x);
        ev.root_y = static_cast<int16_t>(y);
        // The state holds the buttons as they were before the event, so button 1 shows in the
        // release and not in the press.
        ev.state = type == XCB_BUTTON_RELEASE ? XCB_BUTTON_MASK_1 : 0;
        ev.same_screen = 1;
        xcb_send_event(conn_, 0, w, XCB_EVENT_MASK_NO_EVENT, reinterpret_cast<const char*>(&ev));
        xcb_flush(conn_);
        // Leaves the application time to handle the press before the release arrives, and the
        // release before the caller goes on.
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
}

// Returns a null image when the window is gone or the server refuses the read, as it does for a
// window that is not viewable or reaches beyond the screen.
QImage X11Client::grab(xcb_window_t w) {
    auto geo = owned(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, w), nullptr));
    if (!geo) return {};
    auto img = owned(xcb_get_image_reply(
        conn_, xcb_get_image(conn_, XCB_IMAGE_FORMAT_Z_PIXMAP, w, 0, 0, geo->width, geo->height, ~0u), nullptr));
    if (!img || img->depth < 24) return {};
    // This image merely points into the reply, which is freed on return; copy() gives the caller
    // pixels of its own.
    QImage out(xcb_get_image_data(img.get()), geo->width, geo->height, QImage::Format_RGB32);
    return out.copy();
}

}  // namespace ritmora::test
