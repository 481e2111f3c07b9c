// The application object: version data, start-up and shut-down, the Help commands.
//
// Start-up (main.cpp): App is created; the shared menu bar is built and its Help items
// connected to the handlers below; Open() opens the preferences store and turns on
// quitting when the last window closes; the main window is created and the event loop
// runs. Shut-down: whatever asks to quit, Close() closes the preferences store.
//
// Thread ownership: main thread only.
#pragma once

#include <QApplication>
#include <QDateTime>
#include <QString>
#include <functional>

#include "RuntimeException.h"
#include "Utils.h"
#include "Version.h"

class App : public QApplication {
    Q_OBJECT
  public:
    App(int& argc, char** argv);
    ~App() override;

    // The running application object.
    static App* Instance();

    static Utils::VersionData Version() { return Utils::VersionData{}; }
    static QString ShortVersion() { return QStringLiteral(ROWMENDER_VERSION); }
    static QString LongVersion();
    // 18 October 2024, 08:01:18: 3812083278 seconds after 1 January 1904, 00:00:00.
    static constexpr qint64 kBuildDateSeconds1904 = 3812083278;
    static QDateTime BuildDate();

    // Integer part of the main window's backing scale factor; stored by the main window.
    qint64 ScalingFactor = 1;
    // Re-entry guard of the unhandled-error handler.
    bool mCrashHandled = false;

    // Registers the Help commands with the shared menu bar, by item name.
    void RegisterMenuHandlers();
    // The Open handler: preferences, then quitting with the last window.
    void Open();
    // The Close handler (runs when the application is about to quit).
    void Close();

    // The Help commands.
    void HelpAboutRowmender();
    void HelpReportabugtoVantorel();
    void HelpRowmenderHelp();

    // What the bug-report command opens (installed by the crash reporter).
    void SetBugReportHandler(std::function<void()> handler) { mBugReport = std::move(handler); }

    // The first error that nothing catches is reported (through the crash reporter,
    // which returns when its window has closed); later ones are swallowed. `error` may
    // be null. Always true: the error counts as handled.
    bool UnhandledException(const ErrorInfo* error);
    void SetCrashReporter(std::function<void(const ErrorInfo*)> reporter) {
        mCrashReporter = std::move(reporter);
    }
    // From any thread: hands the error that ended a worker to the main thread.
    void PostUnhandledException(ErrorInfo error);

    // Every event and slot runs inside: errors that escape them end here.
    bool notify(QObject* receiver, QEvent* event) override;

  private:
    std::function<void()> mBugReport;
    std::function<void(const ErrorInfo*)> mCrashReporter;
};
