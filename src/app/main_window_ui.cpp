/*
 * Builds the main window's fixed rows of buttons, labels and drawing areas, and changes their look
 * on request. _build_ui creates the widgets from top to bottom and hands each row to wrap_row,
 * whose holder widget is what apply_visibility later shows or hides. Button clicks go out through
 * the stored actions; state comes back in through the set_ methods, which touch only the widgets.
 * The level meter, beat, bar and engine areas start as plain canvases that install swaps for the
 * real displays, keeping place, tooltip and hidden state. _build_ui has to run before the other
 * methods that reach its widgets.
 */
#include "app/main_window_ui.h"

#include <QFrame>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>

#include "app/canvas_widgets.h"
#include "theme/theme.h"
#include "widgets/readout_label.h"
#include "widgets/tooltip.h"

namespace ritmora {

namespace {

// The placeholder sizes hold a row's space until install puts the real display there.
constexpr int VU_PLACEHOLDER_H = 16;
constexpr int BAR_PLACEHOLDER_H = 20;
constexpr int BEAT_CANVAS_PX = 64;
constexpr int VU_DB_CHARS = 8;
constexpr int ALGO_PLACEHOLDER_H = 150;  // about the engine monitor's own height

QString q(const char* s) { return QString::fromUtf8(s); }

QFrame* panel(QWidget* parent, const char* bg) {
    auto* f = new QFrame(parent);
    theme::set_colors(f, bg);
    return f;
}

// The label class is a parameter so that a QLabel subclass, such as the readout used for the
// level, gets the same set-up.
template <class Label = QLabel>
Label* label(QWidget* parent, const QString& text, const char* bg, const char* fg, const QFont& font) {
    auto* l = new Label(text, parent);
    // Without this Qt guesses the format, and a text that looks like HTML would be rendered as
    // markup.
    l->setTextFormat(Qt::PlainText);
    l->setFont(font);
    theme::set_colors(l, bg, fg);
    return l;
}

QGroupBox* labelled_frame(QWidget* parent, const char* caption) {
    auto* g = new QGroupBox(q(caption), parent);
    g->setFont(theme::fonts().FONT_LABEL);
    // The title is drawn in the margin above the border, so margin-top has to leave room for it.
    // It repeats the panel colour as its background to cover the border line behind the caption.
    g->setStyleSheet(QStringLiteral("QGroupBox { background-color: %1; border: 1px solid %2; margin-top: 8px; "
                                    "padding-top: 4px; }"
                                    "QGroupBox::title { subcontrol-origin: margin; subcontrol-position: top left; "
                                    "left: 8px; color: %3; background-color: %1; }")
                         .arg(q(theme::PANEL_BG), q(theme::ACCENT2), q(theme::FG_DIM)));
    return g;
}

}  // namespace

// Stores its arguments and creates no widgets: the widget pointers become usable once _build_ui
// has run.
MainWindowUi::MainWindowUi(QWidget* central, MainWindowActions actions)
    : central_(central), actions_(std::move(actions)) {}

// An empty command leaves the button unconnected, which lets the preset bar pass none and connect
// its own handler carrying the preset name.
QPushButton* MainWindowUi::make_flat(QWidget* parent, const QString& text, const char* bg, const char* fg,
                                     const QFont& font, int pad_x, int pad_y, const std::function<void()>& command) {
    auto* b = new QPushButton(text, parent);
    b->setFlat(true);
    theme::style_flat_button(b, q(bg), q(fg), font, pad_x, pad_y);
    // The button is also the connection's context, so the connection and its copy of the command
    // end with the button.
    if (command) QObject::connect(b, &QPushButton::clicked, b, [command] { command(); });
    return b;
}

// The size is fixed on a holder and not on the button, which fills it. This gives the icons one
// common size although their glyphs differ in width. The holder is handed back when the caller
// passes a place for it.
QPushButton* MainWindowUi::_make_icon_button(QWidget* parent, QHBoxLayout* row, const QString& text,
                                             const std::function<void()>& command, QWidget** holder_out) {
    auto* holder = panel(parent, theme::DARK_BG);
    holder->setFixedSize(ICON_BTN_W, ICON_BTN_H);
    auto* lay = new QHBoxLayout(holder);
    lay->setContentsMargins(0, 0, 0, 0);
    auto* b = make_flat(holder, text, theme::ACCENT2, theme::FG, theme::fonts().FONT_HEAD, 0, 0, command);
    // Ignored makes the layout disregard the glyph's own size hint and stretch the button to the
    // holder.
    b->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Ignored);
    lay->addWidget(b);
    row->addWidget(holder, 0, Qt::AlignVCenter);
    if (holder_out) *holder_out = holder;
    return b;
}

// Puts the row into a holder that carries its outer margins, then appends the holder to the
// window's column. Hiding the returned holder therefore removes the margins along with the row,
// where hiding the row alone would leave a gap. Call order sets the order on screen.
QWidget* MainWindowUi::wrap_row(QWidget* row, int top, int bottom) {
    auto* holder = new QWidget(central_);
    auto* lay = new QVBoxLayout(holder);
    lay->setContentsMargins(0, top, 0, bottom);
    lay->setSpacing(0);
    row->setParent(holder);
    lay->addWidget(row);
    // The cast relies on central_ already having the QVBoxLayout that _build_ui installs first.
    static_cast<QVBoxLayout*>(central_->layout())->addWidget(holder);
    return holder;
}

void MainWindowUi::_build_ui() {
    const theme::Fonts& F = theme::fonts();
    theme::set_colors(central_, theme::DARK_BG);
    auto* rows = new QVBoxLayout(central_);
    rows->setContentsMargins(ROW_MARGIN_X, 0, ROW_MARGIN_X, 0);
    rows->setSpacing(0);
    // The layout imposes no fixed size of its own; MainWindow::freeze_layout fixes the window from
    // the size hint.
    rows->setSizeConstraint(QLayout::SetDefaultConstraint);

    // Row 1: top bar.
    auto* top = panel(central_, theme::DARK_BG);
    auto* tl = new QHBoxLayout(top);
    tl->setContentsMargins(0, 8, 0, 8);
    tl->setSpacing(0);
    _btn_settings = _make_icon_button(top, tl, q("☰"), actions_.open_settings);
    tl->addSpacing(4);
    _btn_manual = _make_icon_button(top, tl, q("?"), actions_.open_manual);
    tl->addSpacing(4);
    _btn_about = _make_icon_button(top, tl, q("ℹ"), actions_.open_about);
    tl->addSpacing(4);
    _btn_mini = _make_icon_button(top, tl, q("⛶"), actions_.open_mini);
    tl->addSpacing(12);
    _status_label = label(top, q("Ready."), theme::DARK_BG, theme::FG_DIM, F.FONT_LABEL);
    _status_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    _status_label->setMinimumWidth(theme::char_width(F.FONT_LABEL, STATUS_CHARS));
    // The text's own width is left out of the layout, so a long status message cannot widen the
    // window. The label gets at least STATUS_CHARS characters, plus the row's spare width through
    // its stretch of 1.
    _status_label->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    tl->addWidget(_status_label, 1);
    tl->addSpacing(8);
    // The glyph sits in a holder of the icon buttons' size, and apply_visibility hides the holder,
    // so its space is given back too.
    _click_holder = panel(top, theme::DARK_BG);
    _click_holder->setFixedSize(ICON_BTN_W, ICON_BTN_H);
    auto* ch = new QHBoxLayout(_click_holder);
    ch->setContentsMargins(0, 0, 0, 0);
    _click_canvas = new MetronomeGlyph(_click_holder, actions_.toggle_click);
    ch->addWidget(_click_canvas);
    tl->addWidget(_click_holder, 0, Qt::AlignVCenter);
    tl->addSpacing(8);
    _btn_resync = make_flat(top, q("RESYNC"), theme::ACCENT2, theme::FG, F.FONT_HEAD, 12, 4, actions_.resync);
    // Disabled until set_running_look(true), as the window starts in the stopped state.
    _btn_resync->setEnabled(false);
    tl->addWidget(_btn_resync, 0, Qt::AlignVCenter);
    tl->addSpacing(8);
    _btn_start = make_flat(top, q("▶  START"), theme::GREEN, theme::DARK_BG, F.FONT_HEAD, 16, 4, actions_.toggle);
    tl->addWidget(_btn_start, 0, Qt::AlignVCenter);
    wrap_row(top, 0, 0);

    // Row 2: level meter.
    _vu_frame = panel(central_, theme::PANEL_BG);
    auto* vl = new QHBoxLayout(_vu_frame);
    vl->setContentsMargins(12, 6, 12, 6);
    vl->setSpacing(0);
    vl->addSpacing(4);
    auto* vu = new ClickCanvas(_vu_frame, QColor(theme::DARK_BG));
    vu->set_border(QColor(theme::ACCENT2));
    vu->setFixedHeight(VU_PLACEHOLDER_H);
    vu->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _vu_canvas = vu;
    // The stretch of 1 gives the meter the width left beside the fixed-width readout.
    vl->addWidget(_vu_canvas, 1, Qt::AlignVCenter);
    vl->addSpacing(8);
    // Its text changes up to 50 times a second.
    _vu_db_label = label<ReadoutLabel>(_vu_frame, q("-∞  "), theme::PANEL_BG, theme::FG_DIM, F.FONT_MONO);
    // Eight characters: "-12.3 dB" keeps its sign (seven would cut it off).
    _vu_db_label->setFixedWidth(theme::char_width(F.FONT_MONO, VU_DB_CHARS));
    _vu_db_label->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    vl->addWidget(_vu_db_label, 0, Qt::AlignVCenter);
    vu_row = wrap_row(_vu_frame, 0, 6);

    // Row 3: BPM display.
    _display_frame = panel(central_, theme::PANEL_BG);
    auto* dl = new QHBoxLayout(_display_frame);
    dl->setContentsMargins(0, 16, 0, 16);
    dl->setSpacing(0);
    dl->addSpacing(24);
    _lbl_bpm = label(_display_frame, q("--.-"), theme::PANEL_BG, theme::FG, F.FONT_BIG);
    dl->addWidget(_lbl_bpm, 0, Qt::AlignVCenter);
    dl->addSpacing(24);
    auto* unit_col = new QVBoxLayout;
    unit_col->setContentsMargins(0, 16, 0, 16);
    unit_col->addStretch(1);
    _lbl_unit = label(_display_frame, q("BPM"), theme::PANEL_BG, theme::FG_DIM, F.FONT_UNIT);
    unit_col->addWidget(_lbl_unit);
    dl->addLayout(unit_col);
    // Takes the spare width, keeping the number and its unit on the left and the beat indicator on
    // the right.
    dl->addStretch(1);
    dl->addSpacing(24);
    auto* beat = new ClickCanvas(_display_frame, QColor(theme::PANEL_BG), actions_.toggle_beat_widget);
    beat->setFixedSize(BEAT_CANVAS_PX, BEAT_CANVAS_PX);
    _beat_canvas = beat;
    new Tooltip(_beat_canvas, q("Click to switch between pie and dot beat indicator"));
    dl->addWidget(_beat_canvas, 0, Qt::AlignVCenter);
    dl->addSpacing(24);
    wrap_row(_display_frame, 0, 8);

    // Row 4: bar indicator.
    _bar_indicator_frame = panel(central_, theme::PANEL_BG);
    auto* bl = new QHBoxLayout(_bar_indicator_frame);
    bl->setContentsMargins(12, 4, 12, 4);
    bl->setSpacing(0);
    _beat_num_label = label(_bar_indicator_frame, q("1"), theme::PANEL_BG, theme::FG_DIM, F.FONT_HEAD);
    // A fixed width of three characters keeps the bar canvas from shifting when the beat number
    // gains a digit.
    _beat_num_label->setFixedWidth(theme::char_width(F.FONT_HEAD, 3));
    _beat_num_label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    bl->addWidget(_beat_num_label);
    bl->addSpacing(4);
    auto* bar = new ClickCanvas(_bar_indicator_frame, QColor(theme::PANEL_BG));
    bar->setFixedHeight(BAR_PLACEHOLDER_H);
    bar->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _bar_canvas = bar;
    bl->addWidget(_bar_canvas, 1);
    bar_row = wrap_row(_bar_indicator_frame, 0, 4);

    // Row 5: BPM controls.
    _controls_frame = panel(central_, theme::PANEL_BG);
    auto* cl = new QHBoxLayout(_controls_frame);
    cl->setContentsMargins(12, 6, 12, 6);
    cl->setSpacing(0);
    _btn_lock =
        make_flat(_controls_frame, q("🔓 LOCK"), theme::ACCENT2, theme::FG, F.FONT_HEAD, 12, 3, actions_.toggle_lock);
    cl->addWidget(_btn_lock);
    cl->addSpacing(8);
    _btn_tap = make_flat(_controls_frame, q("TAP"), theme::ACCENT2, theme::FG, F.FONT_HEAD, 20, 3, actions_.tap);
    _btn_tap->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    cl->addWidget(_btn_tap, 1);
    cl->addSpacing(8);
    _btn_mul2 = make_flat(_controls_frame, q("×2"), theme::ACCENT2, theme::FG, F.FONT_HEAD, 12, 3, actions_.mul2);
    cl->addWidget(_btn_mul2);
    cl->addSpacing(8);
    _btn_div2 = make_flat(_controls_frame, q("÷2"), theme::ACCENT2, theme::FG, F.FONT_HEAD, 12, 3, actions_.div2);
    cl->addWidget(_btn_div2);
    wrap_row(_controls_frame, 0, 4);

    // Row 6: preset bar (filled by _fill_preset_bar).
    _preset_bar_frame = panel(central_, theme::PANEL_BG);
    preset_grid_ = new QGridLayout(_preset_bar_frame);
    preset_grid_->setContentsMargins(12, 4, 12 + 4, 4 + 4);
    preset_grid_->setHorizontalSpacing(4);
    preset_grid_->setVerticalSpacing(4);
    // Equal stretch also reserves space for columns without a button, so a single preset does not
    // spread across the whole bar.
    for (int c = 0; c < PRESET_COLUMNS; ++c) preset_grid_->setColumnStretch(c, 1);
    preset_row = wrap_row(_preset_bar_frame, 0, 4);

    // Row 7: engine monitor.
    auto* algo_bg = panel(central_, theme::PANEL_BG);
    auto* al = new QVBoxLayout(algo_bg);
    al->setContentsMargins(0, 0, 0, 0);
    _algo_frame = labelled_frame(algo_bg, " Engine ");
    al->addWidget(_algo_frame);
    auto* gl = new QVBoxLayout(_algo_frame);
    gl->setContentsMargins(6, 4, 6, 4);
    auto* algo = new ClickCanvas(_algo_frame, QColor(theme::PANEL_BG));
    algo->setFixedHeight(ALGO_PLACEHOLDER_H);
    algo->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    _algo_monitor = algo;
    gl->addWidget(_algo_monitor);
    algo_row = wrap_row(algo_bg, 0, 6);

    // Row 8: targets panel (filled by _refresh_dots).
    auto* dots_bg = panel(central_, theme::PANEL_BG);
    auto* dbl = new QVBoxLayout(dots_bg);
    dbl->setContentsMargins(0, 0, 0, 0);
    _dots_frame = labelled_frame(dots_bg, " Targets ");
    dbl->addWidget(_dots_frame);
    dots_layout_ = new QHBoxLayout(_dots_frame);
    dots_layout_->setContentsMargins(12, 8, 12, 8);
    dots_layout_->setSpacing(0);
    // The stretch comes first and the link label last. _refresh_dots restores this same order and
    // inserts the dots between the two.
    dots_layout_->addStretch(1);
    link_label_ = label(_dots_frame, QString(), theme::PANEL_BG, theme::FG_DIM, F.FONT_TINY);
    // Stays hidden until set_link_peers receives a count.
    link_label_->hide();
    dots_layout_->addWidget(link_label_);
    dots_row = wrap_row(dots_bg, 0, 4);

    new Tooltip(_btn_settings, q("Open Settings window"));
    new Tooltip(_btn_manual, q("Open the online manual"));
    new Tooltip(_btn_about, q("About Ritmora"));
    new Tooltip(_btn_mini, q("Go tiny..."));
    new Tooltip(_btn_start, q("Start / stop BPM detection"));
    new Tooltip(_btn_resync, q("Resync metronome bar and trigger Resync to targets (if enabled)"));
    new Tooltip(_click_canvas, q("Toggle the audio click"));
    new Tooltip(_btn_lock, q("Freeze BPM at its current value (see settings)"));
    new Tooltip(_btn_div2, q("Halve the displayed BPM"));
    new Tooltip(_btn_mul2, q("Double the displayed BPM"));
    new Tooltip(_btn_tap, q("Tap along to set the BPM manually"));
}

// Rows are switched through their holders, while the beat indicator and click icon are switched
// inside rows that stay. The window's size is not adjusted here: MainWindow::apply_visibility
// freezes it again afterwards.
void MainWindowUi::apply_visibility(const Config& cfg) {
    vu_row->setVisible(cfg.show_vu_meter);
    bar_row->setVisible(cfg.show_metronome);
    _beat_canvas->setVisible(cfg.show_beat_indicator);
    _click_holder->setVisible(cfg.show_click_icon);
    preset_row->setVisible(cfg.show_presets);
    algo_row->setVisible(cfg.show_algo_monitor);
    dots_row->setVisible(cfg.show_targets);
}

void MainWindowUi::set_bpm_text(const QString& text) { _lbl_bpm->setText(text); }

// Changes text, colour and the resync button together, so that resync can be pressed only while
// running. Starting or stopping is left to the caller.
void MainWindowUi::set_running_look(bool running) {
    _btn_start->setText(running ? q("■  STOP") : q("▶  START"));
    theme::recolor_button(_btn_start, q(running ? theme::ACCENT : theme::GREEN), q(theme::DARK_BG));
    _btn_resync->setEnabled(running);
}

void MainWindowUi::set_lock_look(LockLook look) {
    // Remembered separately because the button cannot tell it back reliably: Locked and LockedDim
    // share one text, Unlocked and LockedDim the same colours.
    lock_look_ = look;
    switch (look) {
        case LockLook::Unlocked:
            _btn_lock->setText(q("🔓 LOCK"));
            theme::recolor_button(_btn_lock, q(theme::ACCENT2), q(theme::FG));
            break;
        case LockLook::Locked:
            _btn_lock->setText(q("🔒 LOCK"));
            theme::recolor_button(_btn_lock, q(theme::ACCENT), q(theme::WHITE));
            break;
        case LockLook::LockedDim:
            _btn_lock->setText(q("🔒 LOCK"));
            theme::recolor_button(_btn_lock, q(theme::ACCENT2), q(theme::FG));
            break;
        case LockLook::Auto:
            _btn_lock->setText(q("🔒 AUTO"));
            // Same background as the unlocked look; the closed padlock, the word AUTO and the
            // accent-coloured text set it apart.
            theme::recolor_button(_btn_lock, q(theme::ACCENT2), q(theme::ACCENT));
            break;
    }
}

// Halve and double are lit as a pair, so the look says that a factor applies but not which one.
void MainWindowUi::set_factor_look(bool active) {
    for (QPushButton* b : {_btn_div2, _btn_mul2}) {
        if (active)
            theme::recolor_button(b, q(theme::ACCENT), q(theme::WHITE));
        else
            theme::recolor_button(b, q(theme::ACCENT2), q(theme::FG));
    }
}

void MainWindowUi::set_status_text(const QString& text) { _status_label->setText(text); }
QString MainWindowUi::status_text() const { return _status_label->text(); }
void MainWindowUi::set_click_active(bool active) { _click_canvas->set_active(active); }

// Returns the widget now in the slot, either the placeholder or what install put there. The
// pointer goes stale at the next install for that slot, which deletes the widget.
QWidget* MainWindowUi::display(DisplaySlot slot) const {
    switch (slot) {
        case DisplaySlot::LevelMeter: return _vu_canvas;
        case DisplaySlot::BeatIndicator: return _beat_canvas;
        case DisplaySlot::BarIndicator: return _bar_canvas;
        case DisplaySlot::EngineMonitor: return _algo_monitor;
    }
    // Reached only by a value outside the four named slots.
    return nullptr;
}

// Replaces a slot's widget in place. The new widget becomes a child of the old one's parent, which
// then owns it. The placeholder's fixed size and size policy are not carried over, so the new
// widget has to bring its own.
void MainWindowUi::install(DisplaySlot slot, QWidget* widget) {
    // A reference to the member pointer, so the assignment further down updates the slot itself. A
    // value other than the first three selects the engine monitor.
    QWidget*& current = slot == DisplaySlot::LevelMeter      ? _vu_canvas
                        : slot == DisplaySlot::BeatIndicator ? _beat_canvas
                        : slot == DisplaySlot::BarIndicator  ? _bar_canvas
                                                             : _algo_monitor;
    QWidget* parent = current->parentWidget();
    QLayout* lay = parent->layout();
    // isHidden reports whether the widget itself was hidden. isVisible would also be false while
    // the window is not shown yet, and the new display would then be hidden for good.
    const bool hidden = current->isHidden();
    // The tip's text has to be read while the old widget still exists; a slot without a tooltip
    // gets none.
    if (Tooltip* tip = Tooltip::of(current)) new Tooltip(widget, tip->text());
    widget->setParent(parent);
    // replaceWidget hands back the old layout item, which the caller must delete. Deleting the
    // item leaves the old widget alive, so that needs its own delete.
    delete lay->replaceWidget(current, widget);
    delete current;
    current = widget;
    // Changing the parent hides a widget, so it has to be shown explicitly, unless the slot was
    // switched off in the configuration.
    widget->setVisible(!hidden);
}

}  // namespace ritmora
