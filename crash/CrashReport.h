// Unhandled errors become crash reports: the crash text, the report window in crash
// mode, and a crash file for fatal signals that the next start offers once.
//
// Thread ownership: main thread, except the signal handler, which only writes the
// crash file with async-signal-safe calls.
#pragma once

#include <QString>
#include <QStringList>

#include "RuntimeException.h"

namespace CrashReport {

// "Error: <class>" EOL EOL <readable frames> EOL "=" EOL <raw frames>; empty for none.
QString BuildCrashText(const ErrorInfo* error);
QString BuildCrashText(const QString& className, const QStringList& stack);

// Connects the application's unhandled-error handling and its bug-report command to
// the report window, and installs the fatal-signal handler.
void Install();

// Fatal signals: where the crash file goes, installing the handler (which writes the
// file and ends the process), and taking a pending report at start-up (the file is
// removed; empty when there is none).
QString CrashFilePath();
void InstallSignalHandlers(const QString& crashFile);
QString TakePendingCrashText(const QString& crashFile);

}  // namespace CrashReport
