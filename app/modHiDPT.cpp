#include "modHiDPT.h"

#include <QOperatingSystemVersion>
#include <QStringList>
#include <QSysInfo>
#include <QWidget>

namespace modHiDPT {
namespace {

bool SystemVersion(int& major, int& minor) {
#ifdef Q_OS_MACOS
    const auto v = QOperatingSystemVersion::current();
    major = v.majorVersion();
    minor = v.minorVersion();
    return major >= 0 && minor >= 0;
#else
    const QStringList parts = QSysInfo::kernelVersion().split('.');
    if (parts.size() < 2)
        return false;
    bool okMajor = false, okMinor = false;
    major = parts[0].toInt(&okMajor);
    QString minorText = parts[1];
    while (!minorText.isEmpty() && !minorText.back().isDigit())
        minorText.chop(1);
    minor = minorText.toInt(&okMinor);
    return okMajor && okMinor;
#endif
}

}  // namespace

bool CanRunRetina(int major, int minor) {
    return major >= 10 && minor >= 8;
}

bool CanRunRetina() {
    int major = 0, minor = 0;
    if (!SystemVersion(major, minor))
        return false;
    return CanRunRetina(major, minor);
}

float ScalingFactor(const QWidget* window) {
    if (!window || !CanRunRetina())
        return 1.0f;
    return static_cast<float>(window->devicePixelRatioF());
}

}  // namespace modHiDPT
