// Drives the wizard headless through a whole recovery of INPUT into OUTPUT and reports
// the run's wall time and the longest stall of the main thread (the largest gap between
// ticks of a 10 ms timer while the run works).
//
//   rowmender-window-bench INPUT OUTPUT     (QT_QPA_PLATFORM=offscreen)
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <cstdio>

#include "App.h"
#include "Dialogs.h"
#include "MainWindow.h"
#include "MenuBar1.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: rowmender-window-bench INPUT OUTPUT\n");
        return 64;
    }
    App app(argc, argv);
    MenuBar1::Instance();
    const QString input = QString::fromLocal8Bit(argv[1]);
    const QString output = QString::fromLocal8Bit(argv[2]);
    QString closing;
    Dialogs::TestAnswers answers{
        [&](const QString& text) {
            if (text.startsWith("Database recovering") || text.startsWith("Database is severely"))
                closing = text;
        },
        [&](const QString& title) { return title.startsWith("Select") ? input : output; },
        {}};
    Dialogs::SetTestAnswers(&answers);

    MainWindow window;
    window.show();
    window.Step1_SelectButton->click();
    window.Step1_CreateButton->click();
    window.NextStepButton->click();  // analysis
    window.NextStepButton->click();  // the run starts

    QElapsedTimer run, sinceTick;
    run.start();
    sinceTick.start();
    qint64 longestGap = 0;
    QTimer ticks;
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        longestGap = std::max(longestGap, sinceTick.restart());
        if (!closing.isEmpty())
            QCoreApplication::exit(0);
    });
    ticks.start(10);
    App::exec();
    const double seconds = static_cast<double>(run.elapsed()) / 1000.0;
    std::printf("window run: %.2f s, longest main-thread gap: %lld ms\n%s\n", seconds,
                static_cast<long long>(longestGap), qPrintable(closing));
    return 0;
}
