#include "WindowSlot.h"

#include <QDir>
#include <QStandardPaths>
#include <algorithm>

QString WindowSlot::DefaultFolder() {
    QString folder = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (folder.isEmpty())
        folder = QDir::temp().filePath(
            QStringLiteral("rowmender-%1").arg(qEnvironmentVariable("USER", "user")));
    return folder;
}

WindowSlot::WindowSlot(const QString& folder) {
    if (folder.isEmpty() || !QDir().mkpath(folder))
        return;
    const QDir dir(folder);
    for (int i = 0; i < kSlots; ++i) {
        auto lock = std::make_unique<QLockFile>(
            dir.filePath(QStringLiteral("rowmender-window-%1.lock").arg(i)));
        // Stale only when its process is gone: a window may stay open for days.
        lock->setStaleLockTime(0);
        if (lock->tryLock(0)) {
            mLock = std::move(lock);
            mIndex = i;
            return;
        }
        if (lock->error() == QLockFile::PermissionError)
            return;  // no slot can be held there
    }
    mIndex = kSlots;
}

QPoint WindowSlot::Cascade(const QRect& available, QSize size, int index, int step) {
    const QPoint centred = available.center() - QPoint(size.width() / 2, size.height() / 2);
    const QPoint room = available.bottomRight() - centred - QPoint(size.width(), size.height());
    const int steps = step > 0 ? std::max(0, std::min(room.x(), room.y()) / step) + 1 : 1;
    const int k = index % steps;
    return centred + QPoint(k * step, k * step);
}
