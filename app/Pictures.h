// Pictures of the application's resources, looked up by name on first use and kept.
//
// Thread ownership: main thread only.
#pragma once

#include <QPixmap>
#include <QString>

namespace Pictures {

// The picture named `name` (MainIcon, Bug, ...); a null pixmap when there is none.
const QPixmap& Get(const QString& name);

}  // namespace Pictures
