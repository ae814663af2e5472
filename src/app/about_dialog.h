#pragma once
// The About dialog: name, version, web site, credit line, acknowledgements and disclaimer.
// Thread contract: UI thread only.

#include <functional>

#include <QDialog>
#include <QString>

namespace ritmora {

class AboutDialog : public QDialog {
    Q_OBJECT
public:
    using OpenUrl = std::function<void(const QString& url)>;
    // Application-modal, deleted when closed. `open_url` opens an address in the web browser.
    AboutDialog(QWidget* main_window, OpenUrl open_url);

    // Builds, sizes, centres it on the main window and shows it.
    static AboutDialog* open(QWidget* main_window, OpenUrl open_url);
};

}  // namespace ritmora
