#pragma once
// The modal form with every field of one OSC target. It edits the very record it is given:
// OK writes every field it shows into it (after checking the port), Cancel and the close
// button leave it untouched. The opener runs exec() and then reads `confirmed`.
// Thread contract: UI thread only.

#include <array>

#include <QDialog>

#include "config/config.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;

namespace ritmora {

class TargetEditDialog : public QDialog {
    Q_OBJECT
public:
    // The five messages in the order of the form: BPM, beat, bar, confidence, resync.
    static constexpr int PATH_COUNT = 5;
    static constexpr int PORT_MIN = 1;
    static constexpr int PORT_MAX = 65535;
    static inline const char* const PORT_PROBLEM = "Port must be a whole number from 1 to 65535";
    static inline const char* const OFFSET_PROBLEM = "Beat offset must be a number from −250 to 250 ms";

    // `opener` is a row or the settings window; the dialog belongs to its top-level window.
    TargetEditDialog(QWidget* opener, Json& record);

    bool confirmed = false;

    // Checks the port, then writes the fields into the record and closes. A port that the sender
    // cannot use keeps the dialog open with the port entry marked and the reason shown.
    void _ok();
    // Closes, leaving the record as it was.
    void _cancel();
    // Min and max take typing only while normalisation is on.
    void _toggle_norm();
    // Fills the widgets from the record; a missing field shows its default.
    void _restore();

    // The reason OK was refused, empty while there is none.
    QString problem_text() const;

private:
    void build_form();
    void build_buttons();
    // Keeps the dialog open with `entry` marked and `problem` shown.
    void refuse(QLineEdit* entry, const char* problem);

    Json& _data;
    QLineEdit* _name_e = nullptr;
    QComboBox* _proto_cb = nullptr;
    QLineEdit* _ip_e = nullptr;
    QLineEdit* _port_e = nullptr;
    std::array<QLineEdit*, PATH_COUNT> _path_e{};
    std::array<QCheckBox*, PATH_COUNT> _send_cb{};
    QCheckBox* _norm_cb = nullptr;
    QLineEdit* _norm_min_e = nullptr;
    QLineEdit* _norm_max_e = nullptr;
    QLineEdit* _offset_e = nullptr;  // beat_offset_ms
    QLabel* _problem_lbl = nullptr;
};

}  // namespace ritmora
