#pragma once
// The Engine Presets section of the settings window.
// Thread contract: UI thread only.

#include <QFrame>
#include <QString>

#include "config/config.h"

namespace ritmora {

class PresetEditor : public QFrame {
    Q_OBJECT
public:
    explicit PresetEditor(QWidget* parent = nullptr);
    // Takes a working copy of cfg.presets; the current preset is cfg.preset.
    void restore(const Config& cfg);
    // Writes the presets and the active preset; false and *problem when a field must be fixed.
    bool sync_to(Config& cfg, QString* problem);

private:
    Json presets_;
    std::string preset_;
};

}  // namespace ritmora
