// Rowmender: the desktop program. It takes no arguments of its own.
#include <memory>

#include "App.h"
#include "CrashReport.h"
#include "Interrupts.h"
#include "MainWindow.h"
#include "MenuBar1.h"
#include "session/InputSnapshot.h"

int main(int argc, char** argv) {
    App app(argc, argv);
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
        CrashReport::OfferEarlierCrash();
    } catch (...) {
        // An error during start-up is reported like any other that nothing catches.
        const ErrorInfo error = CurrentErrorInfo();
        app.UnhandledException(&error);
        return 0;
    }
    return App::exec();
}
