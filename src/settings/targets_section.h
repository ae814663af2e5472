#pragma once
// The OSC Targets section of the settings window.
// Thread contract: UI thread only.

#include <map>
#include <string>

#include <QFrame>
#include <QString>

#include "config/config.h"

namespace ritmora {

class TargetsSection : public QFrame {
    Q_OBJECT
public:
    TargetsSection(const std::map<std::string, bool>& tcp_status, QWidget* parent = nullptr);
    void restore(const Config& cfg);
    bool sync_to(Config& cfg, QString* problem);
    void update_tcp_status(const std::string& label, bool connected);

private:
    Json targets_;
};

}  // namespace ritmora
