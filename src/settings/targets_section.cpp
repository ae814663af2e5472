/*
 * Keeps a vertical list of target rows in step with the vector _target_rows, which sets both the
 * display order and the order written to the configuration. Rows come from restore, one per saved
 * record, or from the add button through a modal dialog; each row calls back into _remove_target
 * to drop itself. Connection states live in a separate map keyed by target label, so they outlast
 * the rows and are applied again after each restore.
 */
#include "settings/targets_section.h"

#include <algorithm>

#include <QGridLayout>
#include <QPointer>
#include <QPushButton>
#include <QVBoxLayout>

#include "osc/osc_sender.h"
#include "settings/settings_style.h"
#include "theme/theme.h"
#include "widgets/form_style.h"
#include "widgets/target_edit_dialog.h"
#include "widgets/target_list_row.h"

namespace ritmora {

TargetsSection::TargetsSection(const std::map<std::string, bool>& tcp_status, QWidget* parent)
    : QFrame(parent), _tcp_status(tcp_status) {
    QGridLayout* grid = settings_style::make_section(this, QStringLiteral(" OSC Targets "));
    _list_area = new QWidget(this);
    _list_area->setObjectName(QStringLiteral("target_list"));
    theme::set_colors(_list_area, theme::PANEL_BG);
    _list_layout = new QVBoxLayout(_list_area);
    _list_layout->setContentsMargins(0, 0, 0, 0);
    _list_layout->setSpacing(1);
    grid->addWidget(_list_area, 0, 0);
    grid->setRowStretch(0, 1);
    grid->setColumnStretch(0, 1);

    _add_btn =
        settings_style::flat_button(this, QStringLiteral("+ Add target"), theme::ACCENT2, theme::FG, false, 10, 0);
    _add_btn->setObjectName(QStringLiteral("add_target"));
    _add_btn->setAutoDefault(false);
    grid->addWidget(form::padded(_add_btn, 0, 4, 0, 0), 1, 0);
    connect(_add_btn, &QPushButton::clicked, this, [this] { _add_target(); });
}

// Replaces the whole list, so it can run repeatedly. Rows are deleted at once here, unlike in
// _remove_target. A `targets` value that is not an array gives an empty list. Adding saved records
// emits nothing, so rows_changed fires once, after the last row.
void TargetsSection::restore(const Config& cfg) {
    for (TargetListRow* row : _target_rows) delete row;
    _target_rows.clear();
    if (cfg.targets.is_array())
        for (const Json& entry : cfg.targets) _add_target(entry);
    for (TargetListRow* row : _target_rows) apply_status(row);
    emit rows_changed();
}

bool TargetsSection::sync_to(Config& cfg, QString* /*problem*/) {
    Json targets = Json::array();
    for (const TargetListRow* row : _target_rows) targets.push_back(row->get_data());
    cfg.targets = std::move(targets);
    // The field has just been replaced by a fresh array, so its entry in `invalid` no longer
    // applies.
    cfg.invalid.erase("targets");
    return true;
}

// The state is stored even when no row matches, so a later restore can show it. Rows sharing a
// label are all updated.
void TargetsSection::update_tcp_status(const std::string& label, bool connected) {
    _tcp_status[label] = connected;
    for (TargetListRow* row : _target_rows)
        if (target_label(row->get_data()) == label) row->set_connected(connected);
}

void TargetsSection::apply_status(TargetListRow* row) {
    auto it = _tcp_status.find(target_label(row->get_data()));
    if (it != _tcp_status.end()) row->set_connected(it->second);
}

void TargetsSection::_add_target(const std::optional<Json>& saved) {
    Json record;
    if (saved) {
        record = *saved;
    } else {
        record = default_osc_target();
        // exec runs a nested event loop in which this section, and the dialog as its child, can be
        // destroyed. The guarded pointers turn null then, and no member is touched before `self`
        // is checked.
        QPointer<TargetsSection> self(this);
        QPointer<TargetEditDialog> dialog(new TargetEditDialog(this, record));
        dialog->exec();
        const bool confirmed = dialog && dialog->confirmed;
        delete dialog.data();
        if (!self || !confirmed) return;
    }
    auto* row = new TargetListRow(_list_area, record, [this](TargetListRow* r) { _remove_target(r); });
    _list_layout->addWidget(row);
    _target_rows.push_back(row);
    if (!saved) emit rows_changed();
}

// A row no longer in the list is ignored, so a second call before the deferred deletion does
// nothing. The row leaves the vector first, which keeps it out of sync_to while it still exists,
// and is hidden because deleteLater acts only once control returns to the event loop.
void TargetsSection::_remove_target(TargetListRow* row) {
    auto it = std::find(_target_rows.begin(), _target_rows.end(), row);
    if (it == _target_rows.end()) return;
    _target_rows.erase(it);
    _list_layout->removeWidget(row);
    row->hide();
    row->deleteLater();  // it is inside its own button's click
    emit rows_changed();
}

}  // namespace ritmora
