#pragma once
// One OSC target as a compact row of the settings window's target list: the enabled checkbox,
// name, address and port, protocol badge, a connection dot for TCP targets, and the edit and
// delete buttons. The row works on its own copy of the target object.
// Thread contract: UI thread only.

#include <functional>

#include <QColor>
#include <QFrame>

#include "config/config.h"

class QCheckBox;
class QLabel;
class QPushButton;

namespace ritmora {

class ConnectionDot;

class TargetListRow : public QFrame {
    Q_OBJECT
public:
    using OnDelete = std::function<void(TargetListRow*)>;

    TargetListRow(QWidget* parent, const Json& record, OnDelete on_delete);

    // A copy of the row's target, its "enabled" taken from the checkbox.
    Json get_data() const;
    // Fills the dot GREEN when connected, ACCENT when not.
    void set_connected(bool connected);

    // Copies the checkbox into the record, opens the target dialog on it and waits until the
    // dialog closes, then redraws the row whatever the outcome.
    void _open_edit();
    // Redraws name, address and badge from the record, the dot back to FG_DIM, and the dot or
    // its blank space after the protocol.
    void _refresh_labels();

    // What the row shows.
    QString name_text() const;
    QString address_text() const;
    QString badge_text() const;
    bool dot_shown() const;
    QColor dot_colour() const;
    bool enabled_checked() const;

private:
    Json _data;
    OnDelete _on_delete;
    QCheckBox* _enabled;
    QLabel* _name_lbl;
    QLabel* _ip_lbl;
    QLabel* _proto_lbl;
    ConnectionDot* _conn_canvas;
    QPushButton* _edit_btn;
    QPushButton* _delete_btn;
};

}  // namespace ritmora
