// The two fonts of the program's windows: "System" and "SmallSystem", the platform's
// default family at 13 and 11 pixels (a macOS point is one logical pixel, and the
// windows' geometry is laid out in those units).
#pragma once

#include <QFont>

namespace Fonts {

QFont System(int pixelSize = 13, bool bold = false);
QFont SmallSystem(bool bold = false);

}  // namespace Fonts
