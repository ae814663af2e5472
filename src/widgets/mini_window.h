#pragma once
// Mini window: a frameless, freely placed and sized window showing only the BPM readout.
// The strip on top moves it, "⤢" closes it, the corner grip resizes it, a click on the digits
// taps. UI thread only.

#include <functional>

#include <QFont>
#include <QPoint>
#include <QSize>
#include <QWidget>

class QLabel;
class QPushButton;

namespace ritmora {

namespace mini {

inline constexpr int MIN_PT = 8;
inline constexpr int MIN_W_PX = 90, MIN_H_PX = 60;
inline constexpr int INITIAL_W_PX = 200, INITIAL_H_PX = 140;
inline constexpr int STRIP_H_PX = 18;
inline constexpr double BPM_PX_PER_PT_W = 4.798799999999999;  // label width per point of font size
inline constexpr double BPM_PX_PER_PT_H = 1.5996;             // label height per point
inline constexpr double CAPTION_PX_PER_PT = 19.0619;
inline constexpr int CAPTION_MIN_PT = 7, CAPTION_MAX_PT = 14;
inline constexpr int TEXT_SIDE_ROOM_PX = 4;  // kept free left and right of the fitted digits

// Font sizes in points for a BPM label of w x h and a hint line of width w.
int bpm_font_pt(int w, int h);
int caption_font_pt(int w);
// The largest size from `pt` down to `min_pt` at which `sample` fits in `width` pixels: a font
// wider than the one the formulas were made for never clips the digits.
int fitted_pt(const QFont& font, int pt, int min_pt, const QString& sample, int width);
inline const QString BPM_SAMPLE = QStringLiteral("000.00");
// Window position while dragging the strip: press at `pressed` inside the strip, pointer now at
// `pointer` inside the strip.
QPoint dragged_position(QPoint window_pos, QPoint pointer, QPoint pressed);
// Window size while dragging the grip, from the size and pointer screen position at press.
QSize resized_size(QSize at_press, QPoint press_screen, QPoint pointer_screen);

}  // namespace mini

struct MiniWindowCallbacks {
    std::function<void()> on_tap;    // a click on the digits
    std::function<void()> on_close;  // "⤢" or the platform's close request; the owner destroys the window
};

class MiniWindow : public QWidget {
public:
    // parent may be null (a window of its own on the taskbar); icon may be null.
    MiniWindow(QWidget* parent, MiniWindowCallbacks cb, bool always_on_top, const QIcon& icon);

    void set_bpm_text(const QString& text);
    QString bpm_text() const;
    // Applied at once to the open window, without reopening it.
    void set_always_on_top(bool on);
    bool always_on_top() const;

    int bpm_font_pt() const;
    int caption_font_pt() const;
    QWidget* strip() const { return strip_; }
    QPushButton* close_button() const { return close_btn_; }
    QLabel* bpm_label() const { return lbl_; }
    QLabel* grip() const { return grip_; }
    QLabel* caption() const { return caption_; }

protected:
    bool eventFilter(QObject* watched, QEvent* e) override;
    void resizeEvent(QResizeEvent* e) override;
    void closeEvent(QCloseEvent* e) override;

private:
    void place_grip();
    void on_resize_bpm();
    void on_resize_caption();

    MiniWindowCallbacks cb_;
    QWidget* strip_ = nullptr;
    QPushButton* close_btn_ = nullptr;
    QLabel* lbl_ = nullptr;
    QLabel* caption_ = nullptr;
    QLabel* grip_ = nullptr;
    QPoint drag_;          // pointer inside the strip at press
    QPoint resize_press_;  // pointer screen position at press
    QSize resize_size_;    // window size at press
};

}  // namespace ritmora
