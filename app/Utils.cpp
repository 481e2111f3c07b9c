#include "Utils.h"

#include "App.h"

namespace Utils {

QString AppVersion(const VersionData& v) {
    QString text = QString("%1.%2.%3").arg(v.major).arg(v.minor).arg(v.bug);
    switch (v.stage) {
        case 2:
            text += "b" + QString::number(v.nonRelease);
            break;
        case 1:
            text += "a" + QString::number(v.nonRelease);
            break;
        case 0:
            text += "d" + QString::number(v.nonRelease);
            break;
        default:
            break;
    }
    return text;
}

QString AppVersion() {
    return AppVersion(App::Version());
}

QString Platform() {
    return QStringLiteral("MacOS X");
}

}  // namespace Utils
