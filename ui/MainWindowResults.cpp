// The wizard's side of a run's results: the summary per table in the left column once the
// run has ended, the button beside Close and File > Show Results, which open the results
// window (ResultsWindow).
#include <QAction>
#include <QHeaderView>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTreeWidget>

#include "Fonts.h"
#include "MainWindow.h"
#include "MenuBar1.h"
#include "ResultsWindow.h"
#include "session/Cipher.h"

namespace {

QAction* ShowResultsItem() {
    return MenuBar1::Instance().Item("FileShowResults");
}

}  // namespace

void MainWindow::BuildResultsControls(QWidget* content) {
    // Where the run's indicators were: the left column, above the artwork.
    ResultsLabel = new QLabel("Results:", content);
    ResultsLabel->setObjectName("ResultsLabel");
    ResultsLabel->setFont(Fonts::SmallSystem(true));
    ResultsLabel->setGeometry(20, 106, 220, 20);
    Fonts::Fit(ResultsLabel, ResultsLabel->font());
    ResultsLabel->hide();
    SummaryList = new QTreeWidget(content);
    SummaryList->setObjectName("SummaryList");
    SummaryList->setFont(Fonts::SmallSystem());
    SummaryList->setGeometry(20, 127, 220, 150);
    SummaryList->setFocusPolicy(Qt::NoFocus);  // the results window is the keyboard's way
    SummaryList->header()->setStretchLastSection(true);
    SummaryList->hide();
    // Double-clicking a table shows its rows in the results window.
    connect(SummaryList, &QTreeWidget::itemDoubleClicked, this, [this](QTreeWidgetItem* item) {
        OpenResultsWindow();
        if (mResults && item)
            mResults->ShowTable(item->text(0));
    });

    // Beside Close, as wide as its text needs.
    ShowResultsButton = new QPushButton("Show Results...", content);
    ShowResultsButton->setObjectName("ShowResultsButton");
    ShowResultsButton->setFont(Fonts::System());
    ShowResultsButton->setAutoDefault(false);
    const int width =
        std::min(ShowResultsButton->fontMetrics().horizontalAdvance("Show Results...") + 24, 160);
    ShowResultsButton->setGeometry(576 - 10 - width, 436, width, 20);
    Fonts::Fit(ShowResultsButton, ShowResultsButton->font());
    ShowResultsButton->hide();
    connect(ShowResultsButton, &QPushButton::clicked, this, &MainWindow::OpenResultsWindow);

    ShowResultsItem()->setEnabled(false);
    connect(ShowResultsItem(), &QAction::triggered, this, &MainWindow::OpenResultsWindow);
    connect(this, &QObject::destroyed, ShowResultsItem(),
            [item = ShowResultsItem()] { item->setEnabled(false); });
}

void MainWindow::ShowRunResults() {
    SetUpProgress(false);
    mPendingResults = ResultsWindow::Collect(mSession, WholeLog(), mOutputKey);
    // The output is open (or cannot be): its key is no longer needed.
    rowmender::WipeText(mOutputKey);
    mOutputKey.clear();
    delete mResults;
    mResults = nullptr;

    ResultsWindow::FillSummary(SummaryList, mPendingResults->tables, 2);
    SummaryList->setColumnWidth(0, 100);
    ResultsLabel->show();
    SummaryList->show();
    ShowResultsButton->show();
    ShowResultsItem()->setEnabled(true);
}

ResultsWindow* MainWindow::Results() {
    if (mPendingResults) {
        mResults = new ResultsWindow(std::move(*mPendingResults), this);
        mPendingResults.reset();
    }
    return mResults;
}

void MainWindow::OpenResultsWindow() {
    if (!Results())
        return;
    mResults->show();
    mResults->raise();
    mResults->activateWindow();
}
