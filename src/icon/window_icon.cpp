/*
 * Writes the icon to a temporary file, serves window icons from it and deletes it with the owning
 * object. An instance is handed out only once the whole file is written; otherwise the caller gets
 * null.
 */
#include "icon/window_icon.h"

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QPixmap>
#include <QTemporaryFile>
#include <QWidget>

#include "icon/ico_file.h"

namespace ritmora::icon {

std::unique_ptr<WindowIconFile> WindowIconFile::create() { return create_in(QDir::tempPath()); }

std::unique_ptr<WindowIconFile> WindowIconFile::create_in(const QString& dir) {
    const QByteArray bytes = make_ico_bytes();
    if (bytes.isEmpty()) return nullptr;
    QTemporaryFile file(QDir(dir).filePath(QStringLiteral("ritmora-XXXXXX.ico")));
    // The file must outlive this local object; the returned instance deletes it instead.
    file.setAutoRemove(false);
    if (!file.open()) return nullptr;
    // The unique name replaces the X's when the file is opened, so it is read only now.
    const QString path = file.fileName();
    // Written data may still sit in a buffer, so a full disk can show up only at the flush.
    const bool ok = file.write(bytes) == bytes.size() && file.flush();
    file.close();
    if (!ok) {
        QFile::remove(path);
        return nullptr;
    }
    return std::unique_ptr<WindowIconFile>(new WindowIconFile(path));
}

WindowIconFile::~WindowIconFile() { remove(); }

QIcon WindowIconFile::icon() const {
    // Read every size now, so the icon outlives the file.
    QIcon icon;
    if (path_.isEmpty()) return icon;
    QImageReader reader(path_, "ico");
    do {
        const QImage img = reader.read();
        if (!img.isNull()) icon.addPixmap(QPixmap::fromImage(img));
    } while (reader.jumpToNextImage());
    return icon;
}

void WindowIconFile::apply(QWidget* window) const {
    if (window && !path_.isEmpty()) window->setWindowIcon(icon());
}

void WindowIconFile::remove() {
    if (path_.isEmpty()) return;
    QFile::remove(path_);
    // An empty path marks the file as gone: a second call, such as the destructor's, does nothing,
    // and icon() returns an empty icon.
    path_.clear();
}

}  // namespace ritmora::icon
