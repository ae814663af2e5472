#pragma once
// The General section: auto-start, the tiny window's always-on-top, and the seven show flags.
// Thread contract: UI thread only.

#include <QFrame>
#include <QString>

#include "config/config.h"

class QCheckBox;

namespace ritmora {

class GeneralSection : public QFrame {
    Q_OBJECT
public:
    explicit GeneralSection(QWidget* parent = nullptr);
    void restore(const Config& cfg);
    bool sync_to(Config& cfg, QString* problem);

    QCheckBox* _autostart = nullptr;
    QCheckBox* _mini_on_top = nullptr;
    QCheckBox* _vu = nullptr;
    QCheckBox* _beat = nullptr;
    QCheckBox* _algo = nullptr;
    QCheckBox* _metronome = nullptr;
    QCheckBox* _click_icon = nullptr;
    QCheckBox* _presets = nullptr;
    QCheckBox* _targets = nullptr;
};

}  // namespace ritmora
