#pragma once
// Pointer and keyboard events sent straight to one of the application's windows (SendEvent, no
// extension needed), and what a window manager would do: give a window the keyboard focus, keep it on
// the screen. Also finds the solid blocks of one colour in a window's pixels (the theme's buttons are
// flat blocks of their colour).

#include <xcb/xcb.h>

#include <optional>
#include <string>
#include <vector>

#include <QColor>
#include <QImage>
#include <QPoint>
#include <QRect>

namespace ritmora::test {

class WindowInput {
public:
    explicit WindowInput(const std::string& display);
    ~WindowInput();
    WindowInput(const WindowInput&) = delete;
    WindowInput& operator=(const WindowInput&) = delete;
    bool ok() const { return conn_ != nullptr; }

    void focus(xcb_window_t w);
    // Places a top-level window as a window manager keeps it on the screen (there is none here).
    void move(xcb_window_t w, QPoint to);
    // Button 1 down and up at (x, y) in the window's coordinates.
    void click(xcb_window_t w, QPoint at);
    // One key by its keysym (with Shift when the keysym sits on the shifted level).
    void key(xcb_window_t w, xcb_keysym_t sym);
    // Printable ASCII, one key per character.
    void type(xcb_window_t w, const std::string& text);

    static constexpr xcb_keysym_t TAB = 0xff09;
    static constexpr xcb_keysym_t BACKSPACE = 0xff08;
    static constexpr xcb_keysym_t HOME = 0xff50;

private:
    struct Key {
        xcb_keycode_t code;
        bool shift;
    };
    std::optional<Key> key_for(xcb_keysym_t sym);
    void send_key(xcb_window_t w, Key k, bool press);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    xcb_keycode_t shift_code_ = 0;
};

// The solid blocks of `colour` in `img`, at least `min` in size, from top to bottom. A block is
// found by its top row and its two side columns, so text drawn inside it does not split it.
std::vector<QRect> find_blocks(const QImage& img, const QColor& colour, QSize min);

}  // namespace ritmora::test
