#pragma once
// The Engine Presets section of the settings window: the list of the operator's presets, the
// name and five parameters of the current one, and add / delete / reset. Every edit goes to a
// working copy; sync_to hands it to the configuration (Save), and dropping the section throws it
// away (Cancel). Field edits reach the working copy when flushed: on switching to another
// preset, on add, and at sync.
// Thread contract: UI thread only.

#include <array>
#include <string>

#include <QFrame>

#include "config/config.h"

class QLineEdit;
class QListWidget;
class QPushButton;

namespace ritmora {

class PresetEditor : public QFrame {
    Q_OBJECT
public:
    explicit PresetEditor(QWidget* parent = nullptr);

    // Working copy from cfg.presets; the current preset is cfg.preset when it names one, else
    // the first.
    void restore(const Config& cfg);
    // Writes presets, the active preset (the current one) and its five parameters. Every field
    // has its fall-back, so this never refuses.
    bool sync_to(Config& cfg, QString* problem);

    void _update_preset_listbox(const std::string& select_name);
    void _flush_current_to_working();
    void _load_preset_fields(const std::string& name);
    void _on_preset_lb_select();
    void _add_preset();
    void _delete_preset();
    void _reset_preset();

    const Json& working_presets() const { return _working_presets; }
    const std::string& current_preset_name() const { return _current_preset_name; }

private:
    void show_current();  // the current name in the name entry, its values, the delete button
    void update_delete_button();
    void highlight(const std::string& name);

    Json _working_presets = Json::object();
    std::string _current_preset_name;

    QListWidget* _listbox;
    QLineEdit* _name_entry;
    std::array<QLineEdit*, 5> _param_entries{};  // in the order of preset_names::KEYS
    QPushButton* _reset_btn;
    QPushButton* _add_btn;
    QPushButton* _delete_btn;
};

}  // namespace ritmora
