#pragma once
// One OSC target's indicator: a small circle that flashes on each send and shows a red cross
// while a TCP target is unreachable, with the target's label beside it.
// Thread contract: UI thread only.

#include <QColor>
#include <QFrame>
#include <QString>
#include <QTimer>

class QLabel;

namespace ritmora {

class TargetDotCanvas;

class TargetDot : public QFrame {
    Q_OBJECT
public:
    static inline const QColor IDLE{0x0f, 0x34, 0x60};  // ACCENT2
    static inline const QColor UDP_COL{0xff, 0xd6, 0x00};
    static inline const QColor TCP_COL{0x00, 0xd4, 0xaa};  // GREEN
    static inline const QColor DIM{0x09, 0x19, 0x2e};
    static inline const QColor ERR_FILL{0x44, 0x44, 0x44};
    static inline const QColor DISABLED_TEXT{0x3a, 0x3a, 0x5a};
    static constexpr int FLASH_MS = 110;

    // An empty name shows as "—".
    TargetDot(QWidget* parent, const QString& name, bool enabled = true, const QString& protocol = "udp");

    void flash();
    void set_error(bool has_error);

    bool is_enabled_target() const { return enabled_; }
    QColor flash_colour() const { return flash_col_; }
    QColor fill() const;
    bool has_error_cross() const;
    QString label_text() const;
    QColor label_colour() const;

private:
    bool enabled_;
    QColor flash_col_;
    TargetDotCanvas* canvas_;
    QLabel* label_;
    QTimer flash_timer_;
};

}  // namespace ritmora
