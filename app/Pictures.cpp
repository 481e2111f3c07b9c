#include "Pictures.h"

#include <QHash>

// The pictures are compiled into a static library: register them explicitly (this
// must happen outside any namespace).
static void RegisterPictures() {
    Q_INIT_RESOURCE(pictures);
}

namespace Pictures {

const QPixmap& Get(const QString& name) {
    static QHash<QString, QPixmap> cache;
    static const bool registered = (RegisterPictures(), true);
    (void)registered;
    auto it = cache.find(name);
    if (it == cache.end())
        it = cache.insert(name, QPixmap(":/pictures/" + name + ".png"));
    return *it;
}

}  // namespace Pictures
