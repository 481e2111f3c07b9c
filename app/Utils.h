// Version texts of the program, as the crash report and the About box show them.
#pragma once

#include <QString>

#include "Version.h"

namespace Utils {

struct VersionData {
    int major = ROWMENDER_VERSION_MAJOR;
    int minor = ROWMENDER_VERSION_MINOR;
    int bug = ROWMENDER_VERSION_PATCH;
    int stage = 3;  // 0 development, 1 alpha, 2 beta, 3 final release
    int nonRelease = 0;
};

// "major.minor.bug", with "d", "a" or "b" and the non-release version for stages 0, 1 and 2.
QString AppVersion(const VersionData& v);
// The version of the running program.
QString AppVersion();
// What the system is, for crash reports: the operating system's name and version,
// the kernel and processor, and the Qt and SQLite versions in use.
QString Platform();

}  // namespace Utils
