#pragma once
// The BPM Override section: the three override times, the auto-lock threshold, the TAP guide
// window and the no-beat hold. An empty entry stands for its default; an entry holding another
// text that is not a number is marked and keeps Save from closing the window.
// Thread contract: UI thread only.

#include <QFrame>
#include <QString>

#include "config/config.h"

class QCheckBox;
class QLineEdit;

namespace ritmora {

class OverrideSection : public QFrame {
    Q_OBJECT
public:
    static constexpr int ENTRY_CHARS = 6;

    explicit OverrideSection(QWidget* parent = nullptr);
    void restore(const Config& cfg);
    // Stores nothing and names the first bad entry when one holds a text that is not a number.
    bool sync_to(Config& cfg, QString* problem);

    QLineEdit* _multiplier = nullptr;
    QLineEdit* _tap = nullptr;
    QLineEdit* _lock = nullptr;
    QLineEdit* _auto_lock = nullptr;
    QLineEdit* _tap_guide = nullptr;
    QCheckBox* _hold = nullptr;
};

}  // namespace ritmora
