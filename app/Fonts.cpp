#include "Fonts.h"

#include <QApplication>

namespace Fonts {

QFont System(int pixelSize, bool bold) {
    QFont f = QApplication::font();
    f.setPixelSize(pixelSize);
    f.setBold(bold);
    return f;
}

QFont SmallSystem(bool bold) {
    return System(11, bold);
}

}  // namespace Fonts
