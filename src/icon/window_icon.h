#pragma once
// The window icon as a temporary .ico file, removed when this object goes. UI thread only.

#include <memory>

#include <QIcon>
#include <QString>

class QWidget;

namespace ritmora::icon {

class WindowIconFile {
public:
    // Writes the icon file to the system's temporary directory; null on any failure.
    static std::unique_ptr<WindowIconFile> create();
    // The same, into the given directory (tests).
    static std::unique_ptr<WindowIconFile> create_in(const QString& dir);

    ~WindowIconFile();
    WindowIconFile(const WindowIconFile&) = delete;
    WindowIconFile& operator=(const WindowIconFile&) = delete;

    const QString& path() const { return path_; }
    QIcon icon() const;
    // Makes the file the icon of a top-level window; does nothing once the file is removed.
    void apply(QWidget* window) const;
    // Deletes the file now, ignoring errors (also done by the destructor).
    void remove();

private:
    explicit WindowIconFile(QString path) : path_(std::move(path)) {}
    QString path_;
};

}  // namespace ritmora::icon
