// Hooks of the live displays, the tray, the window icon and the mini window. The level meter,
// beat and bar indicators and the engine monitor are installed as widgets of their own; until
// then these keep the state and the labels of the main window right.
#include <algorithm>
#include <cmath>
#include <cstdio>

#include <QLabel>

#include "app/ritmora_app.h"
#include "theme/theme.h"

namespace ritmora {

namespace {
constexpr double PEAK_FALL = 0.88;        // per poll tick
constexpr double SILENCE_LEVEL = 1e-06;  // linear
}  // namespace

void RitmoraApp::_update_vu() {
    const std::vector<float> levels = readings_.levels();
    if (_peak_levels.size() != levels.size()) _peak_levels.assign(levels.size(), 0.0);
    double loudest = 0.0;
    for (std::size_t i = 0; i < levels.size(); ++i) {
        _peak_levels[i] = std::max<double>(levels[i], _peak_levels[i] * PEAK_FALL);
        loudest = std::max<double>(loudest, levels[i]);
    }
    QString text = QString::fromUtf8("-∞  ");
    if (loudest > SILENCE_LEVEL) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%+.1f dB", 20.0 * std::log10(loudest));
        text = QString::fromLatin1(buf);
    }
    if (ui_->_vu_db_label->text() != text) ui_->_vu_db_label->setText(text);
}

void RitmoraApp::_update_beat_wheel() {}

void RitmoraApp::_update_bar() {
    const int b = st_._bar_beat;
    QLabel* num = ui_->_beat_num_label;
    const char* colour = b < 0 ? theme::FG_DIM : (b == 0 ? theme::ACCENT : theme::GREEN);
    num->setText(QString::number(b < 0 ? 1 : b + 1));
    theme::set_colors(num, theme::PANEL_BG, colour);
    if (QWidget* bar = ui_->display(DisplaySlot::BarIndicator)) bar->update();
}

void RitmoraApp::_update_algo_monitor() {}

void RitmoraApp::_toggle_beat_widget() {
    _beat_wheel_mode = !_beat_wheel_mode;
    _update_beat_wheel();
}

void RitmoraApp::_apply_window_icon() {}

void RitmoraApp::_update_tray_title(const std::string&) {}

void RitmoraApp::_install_tray_handler() {}

void RitmoraApp::_close_tray() {}

void RitmoraApp::_delete_icon_file() {}

void RitmoraApp::_open_mini() {}

void RitmoraApp::_close_mini() {
    if (_mini_win) delete _mini_win.data();
}

void RitmoraApp::_mini_set_bpm_text(const std::string&) {}

}  // namespace ritmora
