#include "program/identity.h"

#include <QGuiApplication>
#include <QSize>
#include <QString>

// The images are compiled into this static library; they are registered
// here, the one place that reads them. Q_INIT_RESOURCE declares the
// registration function where it stands, so it stands outside any namespace.
static void registerImages() {
    Q_INIT_RESOURCE(velotune);
}

namespace program {

QIcon Icon() {
    QIcon icon = QGuiApplication::windowIcon();
    if (!icon.isNull())
        return icon;
    registerImages();
    for (int size : {16, 32, 48, 64, 128, 256})
        icon.addFile(QStringLiteral(":/velotune/icons/velotune-%1.png").arg(size),
                     QSize(size, size));
    QGuiApplication::setWindowIcon(icon);
    return icon;
}

} // namespace program
