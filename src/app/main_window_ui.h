#pragma once
// The main window's eight rows: top bar, level meter, BPM display, bar indicator, BPM controls,
// preset bar, engine monitor, targets panel; their looks, the visibility rule and the preset and
// target rows. The live displays sit in placeholder frames until their widgets are installed.
// Thread contract: UI thread only.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QFont>
#include <QString>

#include "app/control_view.h"
#include "config/config.h"

class QAbstractButton;
class QFrame;
class QGridLayout;
class QGroupBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QWidget;

namespace ritmora {

class MetronomeGlyph;
class TargetDot;

struct MainWindowActions {
    std::function<void()> open_settings, open_manual, open_about, open_mini;
    std::function<void()> toggle, resync, toggle_click, toggle_beat_widget;
    std::function<void()> toggle_lock, div2, mul2, tap, reset_tap_prior;
    std::function<void(const std::string&)> apply_preset;
};

// Where a live display goes.
enum class DisplaySlot { LevelMeter, BeatIndicator, BarIndicator, EngineMonitor };

class MainWindowUi {
public:
    static constexpr int ICON_BTN_W = 45;
    static constexpr int ICON_BTN_H = 36;
    static constexpr int ROW_MARGIN_X = 12;
    static constexpr int PRESET_COLUMNS = 4;
    static constexpr int PRESET_WRAP_PX = 90;
    static constexpr int STATUS_CHARS = 45;

    MainWindowUi(QWidget* central, MainWindowActions actions);

    // Rows 1 to 8 into the central widget.
    void _build_ui();
    // Steps 1 and 2 of the visibility rule (the caller freezes the window size).
    void apply_visibility(const Config& cfg);

    void _fill_preset_bar(const Json& presets, const std::string& active);
    void _update_preset_buttons(const std::string& active);
    void _refresh_dots(const Json& targets);
    // "Link · N peers" at the end of the targets panel; hidden when Link is off (no value).
    void set_link_peers(std::optional<std::size_t> peers);
    void _flash_target_dot(const std::string& label);
    void _set_target_error(const std::string& label, bool has_error);
    void clear_target_errors();

    void set_bpm_text(const QString& text);
    void set_running_look(bool running);
    void set_lock_look(LockLook look);
    LockLook lock_look() const { return lock_look_; }
    void set_factor_look(bool active);
    void set_status_text(const QString& text);
    QString status_text() const;
    void set_click_active(bool active);

    // Puts a display widget in place of its placeholder (the widget is reparented).
    void install(DisplaySlot slot, QWidget* widget);
    QWidget* display(DisplaySlot slot) const;

    // Widgets, for the controller and the tests.
    QPushButton* _btn_settings = nullptr;
    QPushButton* _btn_manual = nullptr;
    QPushButton* _btn_about = nullptr;
    QPushButton* _btn_mini = nullptr;
    QPushButton* _btn_start = nullptr;
    QPushButton* _btn_resync = nullptr;
    MetronomeGlyph* _click_canvas = nullptr;
    QWidget* _click_holder = nullptr;
    QLabel* _status_label = nullptr;
    QFrame* _vu_frame = nullptr;
    QWidget* _vu_canvas = nullptr;
    QLabel* _vu_db_label = nullptr;
    QFrame* _display_frame = nullptr;
    QLabel* _lbl_bpm = nullptr;
    QLabel* _lbl_unit = nullptr;
    QWidget* _beat_canvas = nullptr;
    QFrame* _bar_indicator_frame = nullptr;
    QLabel* _beat_num_label = nullptr;
    QWidget* _bar_canvas = nullptr;
    QFrame* _controls_frame = nullptr;
    QPushButton* _btn_lock = nullptr;
    QPushButton* _btn_div2 = nullptr;
    QPushButton* _btn_mul2 = nullptr;
    QPushButton* _btn_tap = nullptr;
    QFrame* _preset_bar_frame = nullptr;
    std::map<std::string, QPushButton*> _preset_btns;
    std::vector<std::pair<std::string, QPushButton*>> preset_order;
    QGroupBox* _algo_frame = nullptr;
    QWidget* _algo_monitor = nullptr;
    QGroupBox* _dots_frame = nullptr;
    std::map<std::string, TargetDot*> _target_dots;
    std::vector<TargetDot*> dot_order;

    // The row holders in window order; hidden holders take no space.
    QWidget* vu_row = nullptr;
    QWidget* bar_row = nullptr;
    QWidget* preset_row = nullptr;
    QWidget* algo_row = nullptr;
    QWidget* dots_row = nullptr;

    // Text of a preset button: the name wrapped at `px` for `font`, with "&" kept literal.
    static QString wrap_button_text(const QString& text, const QFont& font, int px);

private:
    QPushButton* _make_icon_button(QWidget* parent, QHBoxLayout* row, const QString& text,
                                   const std::function<void()>& command, QWidget** holder_out = nullptr);
    QWidget* wrap_row(QWidget* row, int top, int bottom);
    QPushButton* make_flat(QWidget* parent, const QString& text, const char* bg, const char* fg, const QFont& font,
                           int pad_x, int pad_y, const std::function<void()>& command);

    QWidget* central_;
    MainWindowActions actions_;
    LockLook lock_look_ = LockLook::Unlocked;
    QGridLayout* preset_grid_ = nullptr;
    QHBoxLayout* dots_layout_ = nullptr;
    QLabel* link_label_ = nullptr;
};

}  // namespace ritmora
