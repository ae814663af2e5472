#include "settings/settings_window.h"

#include <algorithm>

#include <QCloseEvent>
#include <QComboBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "audio/device_catalog.h"
#include "settings/click_section.h"
#include "settings/general_section.h"
#include "settings/input_section.h"
#include "settings/link_section.h"
#include "settings/override_section.h"
#include "settings/preset_editor.h"
#include "settings/settings_style.h"
#include "settings/targets_section.h"
#include "settings/web_section.h"
#include "theme/theme.h"

namespace ritmora {

namespace {
constexpr int BUTTON_GAP = 8;         // px between Save and Cancel
constexpr int BUTTON_ROW_PAD_Y = 8;   // px above and below the buttons
constexpr int BUTTON_ROW_BOTTOM = 8;  // px under the button row
constexpr int BUTTON_PAD_X = 16, BUTTON_PAD_Y = 4;

QString q(const char* s) { return QString::fromUtf8(s); }

// The keys whose file value the window replaces at Save: every field it writes.
void drop_replaced_invalid(Config& cfg, bool input_chosen, bool click_chosen) {
    for (auto it = cfg.invalid.begin(); it != cfg.invalid.end();) {
        const std::string& k = it->first;
        const bool input_key =
            k == "audio_device_index" || k == "audio_device_name" || k == "audio_loopback" || k == "audio_hostapi_name";
        const bool click_key = k == "click_device_name" || k == "click_hostapi_name";
        const bool kept = (input_key && !input_chosen) || (click_key && !click_chosen);
        it = kept ? std::next(it) : cfg.invalid.erase(it);
    }
}
}  // namespace

SettingsWindow::SettingsWindow(SettingsHost& app, const std::map<std::string, bool>& tcp_status, QWidget* main_window)
    : QWidget(main_window, Qt::Window), _app(app) {
    // 1. and 2.
    setAttribute(Qt::WA_DeleteOnClose);
    _app.set_icon(this);
    setWindowTitle(q("Settings"));
    theme::set_colors(this, theme::DARK_BG, theme::FG);
    // 3.
    _original_cfg = _app.cfg();
    // 5. The sections in the order of the stack, each with its own margins, then the buttons.
    audio::DeviceCatalog& devices = _app.devices();
    const audio::AudioSnapshot pa = devices.snapshot();
    const audio::LoopbackList lb = devices.loopback_endpoints();
    auto* col = new QVBoxLayout(this);
    col->setContentsMargins(0, 0, 0, 0);
    col->setSpacing(0);
    col->setSizeConstraint(QLayout::SetFixedSize);  // natural size, not resizable
    auto stack = [&](QWidget* section, int top, int stretch = 0) {
        auto* holder = new QHBoxLayout;
        holder->setContentsMargins(SIDE_MARGIN, top, SIDE_MARGIN, 4);
        holder->addWidget(section);
        col->addLayout(holder, stretch);
    };
    _general = new GeneralSection(this);
    stack(_general, 8);
    // 6. The device lists are filled as the two sections are built.
    _input = new AudioInputSection(pa, lb, this);
    stack(_input, 8);
    _click = new ClickSection(pa, this);
    stack(_click, 0);
    _presets = new PresetEditor(this);
    stack(_presets, 0);
    _override = new OverrideSection(this);
    stack(_override, 0);
    _web = new WebSection([this](const QString& url) { _app.open_url(url); }, this);
    stack(_web, 0);
    _link = new LinkSection([this] { return _app.link_peers(); }, _app.link_available(), this);
    stack(_link, 0);
    _targets = new TargetsSection(tcp_status, this);
    stack(_targets, 0, 1);

    auto* buttons = new QHBoxLayout;
    buttons->setContentsMargins(SIDE_MARGIN, BUTTON_ROW_PAD_Y, SIDE_MARGIN, BUTTON_ROW_PAD_Y + BUTTON_ROW_BOTTOM);
    buttons->setSpacing(0);
    _problem = settings_style::label(this, QString(), theme::ACCENT);
    _problem->setVisible(false);
    buttons->addWidget(_problem);
    buttons->addStretch(1);
    _btn_save =
        settings_style::flat_button(this, q("Save"), theme::GREEN, theme::DARK_BG, true, BUTTON_PAD_X, BUTTON_PAD_Y);
    _btn_cancel =
        settings_style::flat_button(this, q("Cancel"), theme::ACCENT2, theme::FG, true, BUTTON_PAD_X, BUTTON_PAD_Y);
    buttons->addWidget(_btn_save);
    buttons->addSpacing(BUTTON_GAP);
    buttons->addWidget(_btn_cancel);
    col->addLayout(buttons);
    connect(_btn_save, &QPushButton::clicked, this, [this] { _save(); });
    connect(_btn_cancel, &QPushButton::clicked, this, [this] { _cancel(); });
    // 4. The combobox style, on every combobox the sections made.
    _apply_combobox_style();
    // 7. and 8.
    _restore();
    for (const auto& [label, connected] : tcp_status) update_tcp_status(label, connected);
    // 9. Modal over the application's windows; the close button runs Cancel (closeEvent).
    setWindowModality(Qt::ApplicationModal);
}

SettingsWindow::~SettingsWindow() = default;

SettingsWindow* SettingsWindow::open(SettingsHost& app, const std::map<std::string, bool>& tcp_status,
                                     QWidget* main_window) {
    auto* w = new SettingsWindow(app, tcp_status, main_window);
    w->adjustSize();
    if (main_window) {
        // Centred over the main window, kept on its screen.
        const QRect m = main_window->frameGeometry();
        QPoint at(m.x() + (m.width() - w->width()) / 2, m.y() + (m.height() - w->height()) / 2);
        if (QScreen* screen = main_window->screen()) {
            const QRect s = screen->availableGeometry();
            at.setX(std::clamp(at.x(), s.left(), std::max(s.left(), s.right() + 1 - w->width())));
            at.setY(std::clamp(at.y(), s.top(), std::max(s.top(), s.bottom() + 1 - w->height())));
        }
        w->move(at);
    }
    w->show();
    w->raise();
    w->activateWindow();
    return w;
}

void SettingsWindow::_apply_combobox_style() {
    const QString sheet = settings_style::combobox_style_sheet();
    for (QComboBox* box : findChildren<QComboBox*>()) box->setStyleSheet(sheet);
}

void SettingsWindow::update_tcp_status(const std::string& label, bool connected) {
    _targets->update_tcp_status(label, connected);
}

void SettingsWindow::_restore() {
    const Config& cfg = _app.cfg();
    _input->restore(cfg);
    _click->restore(cfg);
    _general->restore(cfg);
    _override->restore(cfg);
    _web->restore(cfg);
    _link->restore(cfg);
    _presets->restore(cfg);
    _targets->restore(cfg);
}

bool SettingsWindow::_sync_to_cfg(Config& cfg, QString* problem) {
    // Every section runs, so each marks its own bad fields; the first problem is reported.
    bool ok = true;
    auto step = [&](auto* section) {
        QString p;
        if (section->sync_to(cfg, &p)) return;
        if (ok && problem) *problem = p;
        ok = false;
    };
    step(_input);
    step(_click);
    step(_general);
    step(_override);
    step(_web);
    step(_link);
    step(_presets);
    step(_targets);
    return ok;
}

void SettingsWindow::_save() {
    if (finished_) return;
    // 1. The edits go into a copy first: a field to fix, or a file that cannot be written,
    // leaves the live configuration as it is and the window open.
    Config next = _app.cfg();
    QString problem;
    if (!_sync_to_cfg(next, &problem)) {
        _show_problem(problem);
        return;
    }
    drop_replaced_invalid(next, !_input->_devices.empty(), !_click->_click_devices.empty());
    std::swap(_app.cfg(), next);
    // 2.
    std::string error;
    if (!_app.save_config(&error)) {
        std::swap(_app.cfg(), next);
        _show_problem(q("Settings not saved: ") + QString::fromStdString(error));
        return;
    }
    // 3. to 5. One stop and one start when listening.
    const bool was_running = _app.running();
    if (was_running) _app.stop();
    _app.on_settings_changed();
    if (was_running) _app.start();
    // 6.
    _finish();
}

void SettingsWindow::_cancel() {
    if (finished_) return;
    _revert();
    _finish();
}

void SettingsWindow::_revert() {
    finished_ = true;
    _app.cfg() = _original_cfg;  // a deep copy: the snapshot stays unshared
    _app.on_settings_changed();
}

void SettingsWindow::_finish() {
    finished_ = true;
    close();
}

void SettingsWindow::closeEvent(QCloseEvent* event) {
    if (!finished_) _revert();  // the window's close button is Cancel
    event->accept();
}

void SettingsWindow::_show_problem(const QString& text) {
    _problem->setText(text);
    _problem->setVisible(!text.isEmpty());
}

QString SettingsWindow::problem_text() const { return _problem->isHidden() ? QString() : _problem->text(); }

}  // namespace ritmora
