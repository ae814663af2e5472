#pragma once
// The modal settings window: seven sections over the live configuration, Save and Cancel.
// Nothing reaches the configuration before Save; Cancel puts back every field as it was when
// the window opened. While it is open the application's other windows take no input, and
// posted calls (web remote, tray) keep running.
// Thread contract: UI thread only.

#include <map>
#include <string>

#include <QString>
#include <QWidget>

#include "config/config.h"
#include "settings/settings_host.h"

class QLabel;
class QPushButton;

namespace ritmora {

class AudioInputSection;
class ClickSection;
class GeneralSection;
class OverrideSection;
class PresetEditor;
class TargetsSection;
class LinkSection;
class WebSection;

class SettingsWindow : public QWidget {
    Q_OBJECT
public:
    static constexpr int SIDE_MARGIN = 12;

    // A top-level window over `main_window`; `tcp_status` holds the last known state of each
    // TCP target by label. The window deletes itself when it closes.
    SettingsWindow(SettingsHost& app, const std::map<std::string, bool>& tcp_status, QWidget* main_window);
    ~SettingsWindow() override;

    // Builds the window, places it over the main window and shows it.
    static SettingsWindow* open(SettingsHost& app, const std::map<std::string, bool>& tcp_status, QWidget* main_window);

    void update_tcp_status(const std::string& label, bool connected);

    void _restore();
    // Writes every section into `cfg`; false with the first problem when a field must be fixed.
    bool _sync_to_cfg(Config& cfg, QString* problem);
    void _save();
    void _cancel();
    void _apply_combobox_style();

    const Config& original_cfg() const { return _original_cfg; }
    QString problem_text() const;

    GeneralSection* _general = nullptr;
    AudioInputSection* _input = nullptr;
    ClickSection* _click = nullptr;
    PresetEditor* _presets = nullptr;
    OverrideSection* _override = nullptr;
    WebSection* _web = nullptr;
    LinkSection* _link = nullptr;
    TargetsSection* _targets = nullptr;
    QPushButton* _btn_save = nullptr;
    QPushButton* _btn_cancel = nullptr;

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void _revert();
    void _finish();
    void _show_problem(const QString& text);

    SettingsHost& _app;
    Config _original_cfg;
    QLabel* _problem = nullptr;
    bool finished_ = false;
};

}  // namespace ritmora
