#include "CrashReport.h"

#include <execinfo.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <cstring>

#include "App.h"
#include "StackCleaner.h"
#include "WCrash.h"

namespace CrashReport {
namespace {

constexpr const char* EOLs = "\n";
char gCrashFile[4096];

void WriteAll(int fd, const char* text) {
    size_t n = std::strlen(text);
    while (n > 0) {
        const ssize_t w = write(fd, text, n);
        if (w <= 0)
            return;
        text += w;
        n -= static_cast<size_t>(w);
    }
}

const char* SignalName(int sig) {
    switch (sig) {
        case SIGSEGV:
            return "SIGSEGV";
        case SIGBUS:
            return "SIGBUS";
        case SIGFPE:
            return "SIGFPE";
        case SIGILL:
            return "SIGILL";
        case SIGABRT:
            return "SIGABRT";
        default:
            return "Signal";
    }
}

// Async-signal-safe only: open, write, backtrace_symbols_fd (warmed up beforehand),
// close, then the default action ends the process.
extern "C" void OnFatalSignal(int sig) {
    const int fd = open(gCrashFile, O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (fd >= 0) {
        WriteAll(fd, SignalName(sig));
        WriteAll(fd, "\n");
        void* frames[64];
        const int n = backtrace(frames, 64);
        backtrace_symbols_fd(frames, n, fd);
        close(fd);
    }
    signal(sig, SIG_DFL);
    raise(sig);
}

}  // namespace

QString BuildCrashText(const QString& className, const QStringList& stack) {
    const QString eol = QString::fromLatin1(EOLs);
    QString text = "Error: " + className + eol;
    text += eol + StackCleaner::CleanStack(stack).join(eol);
    text += eol + "=" + eol + stack.join(eol);
    return text;
}

QString BuildCrashText(const ErrorInfo* error) {
    return error ? BuildCrashText(error->className, error->stack) : QString();
}

QString CrashFilePath() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return {};
    QDir().mkpath(base + "/Rowmender");
    return base + "/Rowmender/crash.txt";
}

void InstallSignalHandlers(const QString& crashFile) {
    const QByteArray path = QFile::encodeName(crashFile);
    if (path.isEmpty() || static_cast<size_t>(path.size()) >= sizeof gCrashFile)
        return;
    std::memcpy(gCrashFile, path.constData(), static_cast<size_t>(path.size()) + 1);
    void* warm[2];
    backtrace(warm, 2);  // loads the unwinder now, not inside the handler
    static char altStack[64 * 1024];
    stack_t ss{};
    ss.ss_sp = altStack;
    ss.ss_size = sizeof altStack;
    sigaltstack(&ss, nullptr);
    struct sigaction sa {};
    sa.sa_handler = OnFatalSignal;
    sa.sa_flags = static_cast<int>(SA_ONSTACK | SA_RESETHAND);
    sigemptyset(&sa.sa_mask);
    for (int sig : {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT})
        sigaction(sig, &sa, nullptr);
}

QString TakePendingCrashText(const QString& crashFile) {
    QFile f(crashFile);
    if (crashFile.isEmpty() || !f.exists() || !f.open(QIODevice::ReadOnly))
        return {};
    const QStringList lines = QString::fromLocal8Bit(f.readAll()).split('\n', Qt::SkipEmptyParts);
    f.close();
    f.remove();
    if (lines.isEmpty())
        return {};
    return BuildCrashText(lines.first(), lines.mid(1));
}

void Install() {
    App* app = App::Instance();
    app->SetCrashReporter([](const ErrorInfo* error) {
        WCrash window;
        window.SetInfo(BuildCrashText(error), true);
        window.ShowModal();
    });
    app->SetBugReportHandler([] {
        WCrash window;
        window.SetInfo(QString(), false);
        window.ShowModal();
    });
    const QString file = CrashFilePath();
    const QString pending = TakePendingCrashText(file);
    InstallSignalHandlers(file);
    if (!pending.isEmpty()) {
        QTimer::singleShot(0, app, [pending] {
            App* a = App::Instance();
            if (a->mCrashHandled)
                return;
            a->mCrashHandled = true;
            WCrash window;
            window.SetInfo(pending, true);
            window.ShowModal();
        });
    }
}

}  // namespace CrashReport
