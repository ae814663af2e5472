#pragma once
// The OSC Targets section of the settings window: one row per target, in order, and the
// "+ Add target" button. The rows work on copies; sync_to hands their records to the
// configuration (Save). TCP states reach the rows whose target label matches.
// Thread contract: UI thread only.

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <QFrame>

#include "config/config.h"

class QPushButton;
class QVBoxLayout;

namespace ritmora {

class TargetListRow;

class TargetsSection : public QFrame {
    Q_OBJECT
public:
    // `tcp_status`: target label -> connected, as the controller knows it; shown after restore.
    TargetsSection(const std::map<std::string, bool>& tcp_status, QWidget* parent = nullptr);

    // One row per entry of cfg.targets, then the known TCP states.
    void restore(const Config& cfg);
    // Writes every row's record, in display order, as `targets`. Never refuses: the target
    // dialog only takes a usable port, and a record from the file passes through as it was.
    bool sync_to(Config& cfg, QString* problem);
    void update_tcp_status(const std::string& label, bool connected);

    // Without a record: opens the target dialog on a record of defaults and appends a row when it
    // is confirmed. With one: appends a row for it at once.
    void _add_target(const std::optional<Json>& saved = std::nullopt);
    // Drops a row at once, without a question.
    void _remove_target(TargetListRow* row);

    const std::vector<TargetListRow*>& rows() const { return _target_rows; }

signals:
    // Rows were added or removed: the window's natural size changed.
    void rows_changed();

private:
    void apply_status(TargetListRow* row);

    std::map<std::string, bool> _tcp_status;
    std::vector<TargetListRow*> _target_rows;
    QWidget* _list_area;
    QVBoxLayout* _list_layout;
    QPushButton* _add_btn;
};

}  // namespace ritmora
