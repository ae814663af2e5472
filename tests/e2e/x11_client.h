#pragma once
// A small X client for the tests: finds top-level windows by title, asks them to close the way a
// window manager does (WM_DELETE_WINDOW), and grabs their pixels.

#include <xcb/xcb.h>

#include <functional>
#include <optional>
#include <string>

#include <QImage>

namespace ritmora::test {

class X11Client {
public:
    explicit X11Client(const std::string& display);
    ~X11Client();
    bool ok() const { return conn_ != nullptr; }

    // The first mapped window whose WM_NAME starts with `prefix`, searching the whole tree.
    std::optional<xcb_window_t> find_window(const std::string& prefix);
    // The first mapped window whose title is exactly `title`.
    std::optional<xcb_window_t> find_window_titled(const std::string& title);
    std::string title(xcb_window_t w);
    void request_close(xcb_window_t w);
    // A left click at (x, y) inside `w`, as press and release events sent to the window.
    void click(xcb_window_t w, int x, int y);
    QImage grab(xcb_window_t w);

private:
    std::optional<xcb_window_t> search(xcb_window_t root, const std::function<bool(const std::string&)>& match,
                                       int depth);
    xcb_atom_t atom(const char* name);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
};

}  // namespace ritmora::test
