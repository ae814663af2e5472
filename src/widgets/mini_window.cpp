/*
 * Builds a frameless window whose children have no mouse logic of their own: the strip, digits,
 * caption and grip all send their events through MiniWindow::eventFilter(). From there a press or
 * drag moves or resizes the window or calls on_tap, and a resize of a text label refits its font.
 * The functions in mini do the size and position arithmetic. Closing is left to the owner through
 * on_close, from the button as well as from a close request.
 */
#include "widgets/mini_window.h"

#include <algorithm>
#include <cmath>

#include <QCloseEvent>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QMouseEvent>
#include <QPushButton>
#include <QVBoxLayout>

#include "widgets/display_theme.h"

namespace ritmora {

namespace mini {

// The tighter dimension wins: 200 x 100 px allows 41 pt by width and 62 pt by height, so the
// result is 41. Tiny labels still get MIN_PT.
int bpm_font_pt(int w, int h) {
    const double pt = std::floor(std::min(w / BPM_PX_PER_PT_W, h / BPM_PX_PER_PT_H));
    return std::max(MIN_PT, static_cast<int>(std::clamp(pt, 0.0, 10000.0)));
}

// 200 px gives 10 pt; 90 px would give 4 and is raised to 7; from 267 px on it stays at 14.
int caption_font_pt(int w) {
    const double pt = std::floor(w / CAPTION_PX_PER_PT);
    return static_cast<int>(std::clamp(pt, static_cast<double>(CAPTION_MIN_PT), static_cast<double>(CAPTION_MAX_PT)));
}

// Steps down one point at a time and measures the sample with the real font. `min_pt` itself is
// not measured: it is returned even if the sample is too wide at that size.
int fitted_pt(const QFont& font, int pt, int min_pt, const QString& sample, int width) {
    QFont f = font;
    for (; pt > min_pt; --pt) {
        f.setPointSize(pt);
        if (QFontMetrics(f).horizontalAdvance(sample) <= width) break;
    }
    return std::max(pt, min_pt);
}

// Both pointer values are relative to the strip, which moves along with the window. Window at
// (100, 50), pressed at (10, 5), pointer now at (14, 5): the window goes to (104, 50), which puts
// the pointer back over the pressed spot.
QPoint dragged_position(QPoint window_pos, QPoint pointer, QPoint pressed) { return window_pos + pointer - pressed; }

// Works from the size at press rather than the last size, so after running into the minimum the
// corner meets the pointer again on the way back. 200 x 140 dragged by (-150, 20) gives 90 x 160.
QSize resized_size(QSize at_press, QPoint press_screen, QPoint pointer_screen) {
    const QPoint d = pointer_screen - press_screen;
    return {std::max(MIN_W_PX, at_press.width() + d.x()), std::max(MIN_H_PX, at_press.height() + d.y())};
}

}  // namespace mini

namespace {
void colours(QWidget* w, const QColor& fg, const QColor& bg) {
    QPalette pal = w->palette();
    pal.setColor(QPalette::WindowText, fg);
    pal.setColor(QPalette::Window, bg);
    w->setPalette(pal);
    // Without this a child widget would not paint its Window colour.
    w->setAutoFillBackground(true);
}
}  // namespace

MiniWindow::MiniWindow(QWidget* parent, MiniWindowCallbacks cb, bool always_on_top, const QIcon& icon)
    : QWidget(parent), cb_(std::move(cb)) {
    // Qt::Window keeps this a top-level window even when it has a parent.
    Qt::WindowFlags flags = Qt::Window | Qt::FramelessWindowHint;
    if (always_on_top) flags |= Qt::WindowStaysOnTopHint;
    setWindowFlags(flags);
    setWindowTitle(QStringLiteral("Ritmora"));
    if (!icon.isNull()) setWindowIcon(icon);
    colours(this, display::FG, display::PANEL_BG);
    setMinimumSize(mini::MIN_W_PX, mini::MIN_H_PX);
    resize(mini::INITIAL_W_PX, mini::INITIAL_H_PX);

    auto* root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);

    strip_ = new QWidget(this);
    strip_->setFixedHeight(mini::STRIP_H_PX);
    strip_->setCursor(Qt::SizeAllCursor);
    colours(strip_, display::FG_DIM, display::ACCENT2);
    auto* strip_row = new QHBoxLayout(strip_);
    strip_row->setContentsMargins(0, 0, 0, 0);
    strip_row->addStretch(1);
    close_btn_ = new QPushButton(QStringLiteral("\u2922"), strip_);
    theme::style_flat_button(close_btn_, QString::fromLatin1(theme::ACCENT2), QString::fromLatin1(theme::FG_DIM),
                             display::font_tiny(), 4, 0);
    connect(close_btn_, &QPushButton::clicked, this, [this] {
        if (cb_.on_close) cb_.on_close();
    });
    strip_row->addWidget(close_btn_);
    // The filter sees events delivered to the strip itself; presses on the close button go to the
    // button and start no drag.
    strip_->installEventFilter(this);
    root->addWidget(strip_);

    lbl_ = new QLabel(QStringLiteral("--.-"), this);
    QFont big = display::font_big();
    lbl_->setFont(big);
    lbl_->setAlignment(Qt::AlignCenter);
    lbl_->setCursor(Qt::PointingHandCursor);
    lbl_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);  // size never follows the font
    colours(lbl_, display::FG, display::PANEL_BG);
    lbl_->installEventFilter(this);
    root->addWidget(lbl_, 1);

    caption_ = new QLabel(QStringLiteral("Click on BPM to TAP tempo"), this);
    QFont cap = display::font_tiny();
    caption_->setFont(cap);
    caption_->setAlignment(Qt::AlignCenter);
    caption_->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Fixed);
    colours(caption_, display::FG_DIM, display::PANEL_BG);
    caption_->installEventFilter(this);
    root->addWidget(caption_);
    root->addSpacing(4);

    // The grip is in no layout: it floats over the bottom right corner, and place_grip() has to
    // put it back after each resize.
    grip_ = new QLabel(QStringLiteral("\u22f0"), this);
    grip_->setFont(display::font_tiny());
    grip_->setCursor(Qt::SizeFDiagCursor);
    colours(grip_, display::FG_DIM, display::PANEL_BG);
    grip_->adjustSize();
    grip_->installEventFilter(this);
    place_grip();
}

void MiniWindow::set_bpm_text(const QString& text) {
    // The font needs no refit here, because its size is fitted to BPM_SAMPLE and not to the
    // current digits.
    if (lbl_->text() != text) lbl_->setText(text);
}

QString MiniWindow::bpm_text() const { return lbl_->text(); }

void MiniWindow::set_always_on_top(bool on) {
    if (always_on_top() == on) return;
    const bool was_visible = isVisible();
    // Taken before the flag changes, so that the window comes back at the same place and size. A
    // window that was hidden stays hidden.
    const QRect geom = geometry();
    setWindowFlag(Qt::WindowStaysOnTopHint, on);  // hides the window
    setGeometry(geom);
    if (was_visible) {
        show();
        raise();
    }
}

bool MiniWindow::always_on_top() const { return windowFlags().testFlag(Qt::WindowStaysOnTopHint); }

int MiniWindow::bpm_font_pt() const { return lbl_->font().pointSize(); }
int MiniWindow::caption_font_pt() const { return caption_->font().pointSize(); }

bool MiniWindow::eventFilter(QObject* watched, QEvent* e) {
    const bool mouse = e->type() == QEvent::MouseButtonPress || e->type() == QEvent::MouseMove;
    // Null for all but press and move events; `press` and `drag` test it first, so where either is
    // true `me` can be used.
    const auto* me = mouse ? static_cast<QMouseEvent*>(e) : nullptr;
    const bool press = me && e->type() == QEvent::MouseButtonPress && me->button() == Qt::LeftButton;
    // A move event carries no button of its own, so the held buttons are checked instead.
    const bool drag = me && e->type() == QEvent::MouseMove && (me->buttons() & Qt::LeftButton);
    if (watched == strip_) {
        if (press) drag_ = me->position().toPoint();
        if (drag) move(mini::dragged_position(pos(), me->position().toPoint(), drag_));
        if (press || drag) return true;
    } else if (watched == grip_) {
        if (press) {
            // Screen coordinates, because the grip itself moves while the window is being resized
            // and local ones would shift under the pointer.
            resize_press_ = me->globalPosition().toPoint();
            resize_size_ = size();
        }
        if (drag) resize(mini::resized_size(resize_size_, resize_press_, me->globalPosition().toPoint()));
        if (press || drag) return true;
    } else if (watched == lbl_) {
        if (press) {
            if (cb_.on_tap) cb_.on_tap();
            return true;
        }
        // Not consumed: the event goes on to the label after the font has been adjusted.
        if (e->type() == QEvent::Resize) on_resize_bpm();
    } else if (watched == caption_ && e->type() == QEvent::Resize) {
        on_resize_caption();
    }
    return QWidget::eventFilter(watched, e);
}

void MiniWindow::resizeEvent(QResizeEvent* e) {
    QWidget::resizeEvent(e);
    place_grip();
}

void MiniWindow::closeEvent(QCloseEvent* e) {
    if (cb_.on_close) {
        // Must come before the callback: once on_close has run, neither the event nor this object
        // is touched again.
        e->ignore();  // the owner decides and destroys the window
        cb_.on_close();
        return;
    }
    QWidget::closeEvent(e);
}

void MiniWindow::place_grip() {
    grip_->move(width() - grip_->width(), height() - grip_->height());
    // Keeps the grip above the caption, which spans the same corner and would otherwise cover it.
    grip_->raise();
}

// The formula gives a starting size and fitted_pt() lowers it until the sample leaves 4 px free on
// each side. The label's Ignored size policy keeps the new font from changing the label's size in
// turn.
void MiniWindow::on_resize_bpm() {
    const int pt = mini::fitted_pt(lbl_->font(), mini::bpm_font_pt(lbl_->width(), lbl_->height()), mini::MIN_PT,
                                   mini::BPM_SAMPLE, lbl_->width() - 2 * mini::TEXT_SIDE_ROOM_PX);
    if (pt == std::abs(lbl_->font().pointSize())) return;
    QFont f = lbl_->font();
    f.setPointSize(pt);
    lbl_->setFont(f);
}

// The caption is centred, so the grip's width is kept free on both sides even though the grip sits
// only at the right. grip_ is still null while the constructor sets up the caption, hence the
// check.
void MiniWindow::on_resize_caption() {
    const int pt = mini::fitted_pt(caption_->font(), mini::caption_font_pt(caption_->width()), mini::CAPTION_MIN_PT,
                                   caption_->text(), caption_->width() - (grip_ ? 2 * grip_->width() : 0));
    // Also ends the recursion: setFixedHeight() below can send another resize event, but the fit
    // depends on width and text only and gives the same size again.
    if (pt == caption_->font().pointSize()) return;
    QFont f = caption_->font();
    f.setPointSize(pt);
    caption_->setFont(f);
    caption_->setFixedHeight(QFontMetrics(f).height());
}

}  // namespace ritmora
