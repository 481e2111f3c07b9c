// The window's side of the engine's reporting: thread-safe setters and completion.
#include <QCoreApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QLocale>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>

#include <algorithm>

#include "App.h"
#include "Dialogs.h"
#include "MainWindow.h"
#include "TablesListbox.h"
#include "run/RecoveryRun.h"

void RecoveringThread::run() {
    try {
        rowmender::DoRecover(mWindow->mSession, *mWindow);
    } catch (...) {
        // Reported on the main thread; ThreadFinished does not come, so the run
        // indicators stay shown.
        ErrorInfo error = CurrentErrorInfo();
        if (App* app = App::Instance())
            app->PostUnhandledException(std::move(error));
    }
}

bool MainWindow::IsRunning() const {
    return mThread.isRunning();
}

namespace {
constexpr int kApplyDelayMs = 50;
constexpr size_t kLogChunkBytes = 64 * 1024;
}  // namespace

void MainWindow::PostApply() {
    if (mApplyPosted)
        return;
    mApplyPosted = true;
    // Applied 50 ms later, with whatever else arrived meanwhile: laying out and painting
    // the log for every line of a run of many small tables would keep the main thread
    // busy enough to slow the run itself.
    QMetaObject::invokeMethod(
        this, [this] { QTimer::singleShot(kApplyDelayMs, this, [this] { ApplyPending(); }); },
        Qt::QueuedConnection);
}

void MainWindow::SetLogText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mPendingMutex);
    // The run's log only grows by appending, so only what is new is handed over; a text
    // shorter than what was sent replaces it whole.
    if (text.size() < mLogSent || mPending.logWhole) {
        mPending.log = text;
        mPending.logWhole = true;
    } else {
        mPending.log.append(text, mLogSent, std::string::npos);
    }
    mPending.logChanged = true;
    mLogSent = text.size();
    PostApply();
}

void MainWindow::SetErrorIndicatorVisible(bool visible) {
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mPending.errorVisible = visible;
    PostApply();
}

void MainWindow::SetErrorLabelText(const std::string& text) {
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mPending.errorLabel = text;
    PostApply();
}

void MainWindow::ReportProgress(const rowmender::TableProgress& progress) {
    Phase phase{std::string(progress.table), false, progress.rowsRead, progress.estimatedRows,
                progress.exact};
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mPending.phase = std::move(phase);
    PostApply();
}

void MainWindow::ReportDeepScan(const std::string& table) {
    std::lock_guard<std::mutex> lock(mPendingMutex);
    mPending.phase = Phase{table, true};
    PostApply();
}

void MainWindow::ScheduleThreadFinished() {
    // Queued behind every change the run made, then 10 ms on the main thread.
    QMetaObject::invokeMethod(
        this, [this] { QTimer::singleShot(10, this, &MainWindow::ThreadFinished); },
        Qt::QueuedConnection);
}

void MainWindow::ApplyPending(bool whole) {
    Pending p;
    {
        std::lock_guard<std::mutex> lock(mPendingMutex);
        p = std::move(mPending);
        mPending = Pending{};
        mApplyPosted = false;
        // A long log is shown a part at a time: the rest goes back before what comes
        // next, and is applied on the next turn.
        if (!whole && !p.logWhole && p.log.size() > kLogChunkBytes) {
            size_t cut = p.log.rfind('\n', kLogChunkBytes);
            cut = cut == std::string::npos ? p.log.find('\n', kLogChunkBytes) : cut;
            if (cut != std::string::npos && cut + 1 < p.log.size()) {
                mPending.log = p.log.substr(cut + 1);
                mPending.logChanged = true;
                p.log.resize(cut + 1);
                mApplyPosted = true;
                QTimer::singleShot(0, this, [this] { ApplyPending(); });
            }
        }
    }
    if (p.errorVisible) {
        ErrCanvas->setVisible(*p.errorVisible);
        ErrLabel->setVisible(*p.errorVisible);
    }
    if (p.errorLabel)
        ErrLabel->setText(QString::fromStdString(*p.errorLabel));
    if (p.phase)
        ShowPhase(*p.phase);
    if (p.logChanged) {
        // The view follows the end only while it is at the end, so that the log can be
        // read back during a run.
        QScrollBar* bar = LogArea->verticalScrollBar();
        const bool following = bar->value() >= bar->maximum();
        const int kept = bar->value();
        const QString text = QString::fromUtf8(p.log.data(), static_cast<qsizetype>(p.log.size()));
        if (p.logWhole) {
            LogArea->setPlainText(text);
        } else {
            QTextCursor end(LogArea->document());
            end.movePosition(QTextCursor::End);
            end.insertText(text);
        }
        if (following)
            bar->setValue(bar->maximum());
        else
            bar->setValue(kept);
    }
}

void MainWindow::ShowPhase(const Phase& phase) {
    const QLocale locale;
    const QString table =
        QString::fromUtf8(phase.table.data(), static_cast<qsizetype>(phase.table.size()));
    // The bar measures rows read against the table's estimate; without one (and during
    // the deep scan, which has no count to show) it only says that work goes on.
    const bool measured = !phase.deepScan && phase.estimatedRows > 0;
    QString detail;
    if (measured) {
        RecoveringProgress->setRange(0, 1000);
        RecoveringProgress->setValue(
            static_cast<int>(std::min<int64_t>(1000, phase.rowsRead * 1000 / phase.estimatedRows)));
        detail = QString(phase.exact ? "%1 of %2 rows" : "%1 of about %2 rows")
                     .arg(locale.toString(static_cast<qlonglong>(phase.rowsRead)),
                          locale.toString(static_cast<qlonglong>(phase.estimatedRows)));
    } else {
        RecoveringProgress->setRange(0, 0);
        detail = phase.deepScan ? QString("Deep scan of its pages")
                                : locale.toString(static_cast<qlonglong>(phase.rowsRead)) + " rows";
    }
    RecoveringProgress->setToolTip(table + ": " + detail);
    // The name gives way (elided in its middle) so that the label never clips.
    const QString prefix = phase.deepScan ? "Deep scan of " : "Copying ";
    const QString suffix =
        phase.deepScan ? "..."
                       : ": " + locale.toString(static_cast<qlonglong>(phase.rowsRead)) + " rows";
    const QFontMetrics metrics = RecoveringLabel->fontMetrics();
    const int room = RecoveringLabel->width() - metrics.horizontalAdvance(prefix + suffix) - 2;
    RecoveringLabel->setText(
        prefix + metrics.elidedText(table, Qt::ElideMiddle, std::max(room, 0)) + suffix);
    RecoveringLabel->setToolTip(table + ": " + detail);
}

QString MainWindow::WholeLog() {
    QString log = LogArea->toPlainText();
    std::lock_guard<std::mutex> lock(mPendingMutex);
    if (mPending.logWhole)
        return QString::fromStdString(mPending.log);
    return log + QString::fromStdString(mPending.log);
}

void MainWindow::ThreadFinished() {
    ApplyPending();
    SetStepTexts(StepLabel1->text(),
                 mSession.DBIsUnrecoverable ? "Recovering aborted" : "Recovering finished");
    mMessageKind = !mSession.DBIsUnrecoverable && mSession.errorCount == 0
                       ? Dialogs::Kind::Information
                       : Dialogs::Kind::Warning;
    ShowRunResults();  // shown behind the closing message
    rowmender::ThreadFinished(mSession, *this);
    mMessageKind = Dialogs::Kind::Warning;
}

void MainWindow::SetUpProgress(bool visible) {
    RecoveringLabel->setVisible(visible);
    RecoveringProgress->setVisible(visible);
    RecoveringLabel->update();
    RecoveringProgress->update();
}

void MainWindow::ShowMessage(const std::string& text) {
    // A message of the analysis is about the list: it shows behind the message.
    if (mAnalysing) {
        TablesListbox_->setUpdatesEnabled(true);
        TablesListbox_->repaint();
    }
    Dialogs::ShowMessage(this, QString::fromStdString(text), mMessageKind);
}

void MainWindow::SetNextStepEnabled(bool enabled) {
    NextStepButton->setEnabled(enabled);
}

void MainWindow::QuitApplication() {
    QCoreApplication::exit(0);
}

void MainWindow::GiveOtherWorkATurn() {
    // Every event is handled after every table; the list, whose repaint costs more than
    // analysing a table, repaints at the first turn and then about 20 times a second.
    constexpr qint64 kListRepaintMs = 50;
    const bool showList = !mListShown.isValid() || mListShown.elapsed() >= kListRepaintMs;
    if (showList) {
        TablesListbox_->setUpdatesEnabled(true);
        mListShown.start();
    }
    QCoreApplication::processEvents();
    if (showList && mAnalysing)
        TablesListbox_->setUpdatesEnabled(false);
}

void MainWindow::KeyNeeded() {
    mKeyNeeded = true;
}
