#pragma once
// Pointer and keyboard input as a user gives it, through the X server's XTEST extension: the
// application receives real button and key events wherever the pointer and focus are.

#include <xcb/xcb.h>

#include <cstdint>
#include <string>
#include <vector>

namespace ritmora::test {

namespace keysym {
inline constexpr xcb_keysym_t TAB = 0xff09, RETURN = 0xff0d, ESCAPE = 0xff1b, END = 0xff57, DOWN = 0xff54, SPACE = 0x20,
                              SHIFT_L = 0xffe1;
}

class X11Input {
public:
    explicit X11Input(const std::string& display);
    ~X11Input();
    X11Input(const X11Input&) = delete;
    X11Input& operator=(const X11Input&) = delete;
    // Connected, and the server offers XTEST.
    bool ok() const { return conn_ != nullptr && xtest_; }

    // Moves the pointer to (x, y) of window `w` and clicks the left button there.
    void click(xcb_window_t w, int x, int y);
    // Presses and releases one key, with Shift held when `shift`.
    void key(xcb_keysym_t sym, bool shift = false);
    // Types printable ASCII text, shifting where the keyboard needs it.
    void type(const std::string& text);
    // Mapped children of the root window: a drop-down list or menu adds one while it is open.
    std::vector<xcb_window_t> viewable_windows();
    // Position and size of a window on the screen.
    bool geometry(xcb_window_t w, int* x, int* y, int* width, int* height);

private:
    void fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0);
    // The keycode that gives `sym`, and whether it needs Shift; 0 when none does.
    xcb_keycode_t keycode(xcb_keysym_t sym, bool* shift);

    xcb_connection_t* conn_ = nullptr;
    xcb_window_t root_ = 0;
    bool xtest_ = false;
};

}  // namespace ritmora::test
