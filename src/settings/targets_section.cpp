#include "settings/targets_section.h"

#include <QLabel>
#include <QVBoxLayout>

namespace ritmora {

TargetsSection::TargetsSection(const std::map<std::string, bool>&, QWidget* parent) : QFrame(parent) {
    auto* lay = new QVBoxLayout(this);
    lay->addWidget(new QLabel(QStringLiteral(" OSC Targets "), this));
}

void TargetsSection::restore(const Config& cfg) { targets_ = cfg.targets; }

bool TargetsSection::sync_to(Config& cfg, QString*) {
    cfg.targets = targets_;
    return true;
}

void TargetsSection::update_tcp_status(const std::string&, bool) {}

}  // namespace ritmora
