// High-resolution display support.
//
// CanRunRetina asks the operating system for its major and minor version numbers and
// allows high-resolution scaling when the major number is at least 10 and the minor
// number at least 8, each compared on its own (so 11.3 gives false). On macOS the
// numbers are the system's product version. Elsewhere they are the kernel's release
// numbers (QSysInfo::kernelVersion(), e.g. "6.1.0-13-amd64" gives 6 and 1).
#pragma once

class QWidget;

namespace modHiDPT {

// The comparison rule on its own.
bool CanRunRetina(int major, int minor);
// The rule applied to this system; false when a version number cannot be had.
bool CanRunRetina();
// The window's device pixel ratio, or 1.0 when CanRunRetina() is false.
float ScalingFactor(const QWidget* window);

}  // namespace modHiDPT
