// Rowmender: the desktop program. `rowmender [FILE]` starts the wizard with FILE as its
// input; --help and --version answer without a display (StartOptions).
#include <cstdio>
#include <memory>

#include <QTimer>

#include "App.h"
#include "CrashReport.h"
#include "Interrupts.h"
#include "MainWindow.h"
#include "MenuBar1.h"
#include "StartOptions.h"
#include "session/InputSnapshot.h"

namespace {

QStringList ArgumentsOf(int argc, char** argv) {
    QStringList list;
    for (int i = 0; i < argc; ++i)
        list << QString::fromLocal8Bit(argv[i]);
    return list;
}

// --help and --version, before anything needs a display. Returns false when the
// program is to start.
bool AnsweredWithText(const StartOptions::Parsed& options) {
    if (options.help)
        std::fputs(StartOptions::Usage().toLocal8Bit().constData(), stdout);
    else if (options.version)
        std::fputs(StartOptions::VersionText().toLocal8Bit().constData(), stdout);
    return options.help || options.version;
}

}  // namespace

int main(int argc, char** argv) {
    if (AnsweredWithText(StartOptions::Parse(ArgumentsOf(argc, argv))))
        return 0;
    App app(argc, argv);
    // The application object has taken the platform's options out of the list.
    const StartOptions::Parsed options = StartOptions::Parse(QCoreApplication::arguments());
    if (!options.error.isEmpty()) {
        std::fprintf(stderr, "rowmender: %s\n\n%s", options.error.toLocal8Bit().constData(),
                     StartOptions::Usage().toLocal8Bit().constData());
        return StartOptions::kUsageError;
    }
    std::unique_ptr<MainWindow> window;
    std::unique_ptr<InterruptHandling> interrupts;  // goes before the window
    try {
        CrashReport::Install();
        rowmender::RemoveStaleWorkingFolders();
        MenuBar1::Instance();
        app.RegisterMenuHandlers();
        app.Open();
        window = std::make_unique<MainWindow>();
        // Before any input is read: an interrupt closes the window, which removes the
        // private copy of the input with the job.
        interrupts = std::make_unique<InterruptHandling>(&window->Session().stopRequested,
                                                         [&window] { window->close(); });
        window->show();
        // From the event loop: a message about the file is then a box that an interrupt
        // (which ends the loops) closes with the window.
        if (!options.file.isEmpty())
            QTimer::singleShot(0, window.get(),
                               [&window, &options] { window->OpenFromOutside(options.file); });
        CrashReport::OfferEarlierCrash();
    } catch (...) {
        // An error during start-up is reported like any other that nothing catches.
        const ErrorInfo error = CurrentErrorInfo();
        app.UnhandledException(&error);
        return 0;
    }
    return App::exec();
}
