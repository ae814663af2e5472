#pragma once
// The Web Server section: the enable flag, the port, and the remote's address as a link.
// Thread contract: UI thread only.

#include <cstdint>
#include <functional>

#include <QFrame>
#include <QString>

#include "config/config.h"

class QCheckBox;
class QLabel;
class QLineEdit;

namespace ritmora {

class WebSection : public QFrame {
    Q_OBJECT
public:
    static constexpr std::int64_t DEFAULT_PORT = 5000;

    // `open_url` opens the remote's address in the web browser.
    WebSection(std::function<void(const QString&)> open_url, QWidget* parent = nullptr);
    void restore(const Config& cfg);
    bool sync_to(Config& cfg, QString* problem);

    // The whole number in a port text, or 5000 when it is empty or no whole number.
    static std::int64_t port_of(const QString& text);
    // The address of the web remote on this machine at that port.
    static QString url_of(const QString& port_text);

    void _update_web_url();
    void _open_web_ui();

    QCheckBox* _enabled = nullptr;
    QLineEdit* _port = nullptr;
    QLabel* _url = nullptr;

private:
    std::function<void(const QString&)> open_url_;
};

}  // namespace ritmora
