// Drives the wizard headless through a whole recovery of INPUT into OUTPUT and reports
// the analysis's and the run's wall times and the longest stall of the main thread in
// each (the largest gap between ticks of a 10 ms timer).
//
//   rowmender-window-bench INPUT OUTPUT     (QT_QPA_PLATFORM=offscreen)
#include <QElapsedTimer>
#include <QPushButton>
#include <QTimer>

#include <cstdio>
#include <utility>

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

    // A 10 ms timer ticks from before the analysis to the end of the run: the longest
    // gap between its ticks is the longest time the main thread did not answer. The
    // click that starts the analysis first opens the input (step 1): the gap before the
    // analysis's first turn is that opening's.
    QElapsedTimer phase, sinceTick;
    qint64 longestGap = 0, analysisGap = 0, openingGap = -1;
    double analysisSeconds = 0;
    bool analysing = false;
    QTimer ticks;
    auto tick = [&] {
        const qint64 gap = sinceTick.restart();
        if (analysing && openingGap < 0)
            openingGap = gap;
        else
            longestGap = std::max(longestGap, gap);
    };
    QObject::connect(&ticks, &QTimer::timeout, [&] {
        tick();
        if (!closing.isEmpty())
            QCoreApplication::exit(0);
    });
    QTimer::singleShot(0, [&] {
        ticks.start(10);
        phase.start();
        sinceTick.start();
        analysing = true;
        window.NextStepButton->click();  // step 1, then the analysis, giving turns
        tick();
        analysing = false;
        analysisSeconds = static_cast<double>(phase.restart()) / 1000.0;
        analysisGap = std::exchange(longestGap, 0);
        window.NextStepButton->click();  // the run starts
    });
    App::exec();
    const double seconds = static_cast<double>(phase.elapsed()) / 1000.0;
    std::printf("opening the input, before the analysis: %lld ms\n",
                static_cast<long long>(openingGap));
    std::printf("analysis: %.2f s, longest main-thread gap: %lld ms\n", analysisSeconds,
                static_cast<long long>(analysisGap));
    std::printf("window run: %.2f s, longest main-thread gap: %lld ms\n%s\n", seconds,
                static_cast<long long>(longestGap), qPrintable(closing));
    return 0;
}
