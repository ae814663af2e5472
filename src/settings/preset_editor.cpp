#include "settings/preset_editor.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ritmora {

PresetEditor::PresetEditor(QWidget* parent) : QFrame(parent) {
    auto* lay = new QVBoxLayout(this);
    lay->addWidget(new QLabel(QStringLiteral(" Engine Presets "), this));
}

void PresetEditor::restore(const Config& cfg) {
    presets_ = cfg.presets;
    preset_ = cfg.preset;
}

bool PresetEditor::sync_to(Config& cfg, QString*) {
    cfg.presets = presets_;
    cfg.preset = preset_;
    return true;
}

}  // namespace ritmora
