#pragma once
// The Link section: joining the Ableton Link session while listening, the beats per bar of the
// session, and how many peers are in it.
// Thread contract: UI thread only.

#include <cstddef>
#include <functional>
#include <optional>

#include <QFrame>
#include <QString>

#include "config/config.h"

class QCheckBox;
class QLabel;
class QLineEdit;
class QTimer;

namespace ritmora {

class LinkSection : public QFrame {
    Q_OBJECT
public:
    static constexpr int MIN_QUANTUM = 1, MAX_QUANTUM = 16, DEFAULT_QUANTUM = 4;  // beats; empty: the default
    static constexpr int PEERS_REFRESH_MS = 500;
    static inline const char* const QUANTUM_PROBLEM = "Beats per bar must be a whole number from 1 to 16";

    // `peers` gives the session's peer count while Link is on (no value while it is off);
    // `available` is false in a build without the Link library.
    LinkSection(std::function<std::optional<std::size_t>()> peers, bool available, QWidget* parent = nullptr);
    void restore(const Config& cfg);
    bool sync_to(Config& cfg, QString* problem);
    void _update_peers();

    QCheckBox* _enabled = nullptr;
    QLineEdit* _quantum = nullptr;
    QLabel* _peers = nullptr;

private:
    std::function<std::optional<std::size_t>()> peers_of_;
    QTimer* refresh_ = nullptr;
};

}  // namespace ritmora
