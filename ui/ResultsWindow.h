// "Recovery Results": what a run came to, in a window of its own beside the wizard (whose
// fixed geometry has no room for it). The Summary tab lists every table of the output
// with its rows and what became of it (complete, rows lost, kept aside, from damaged
// pages); the Rows tab shows any table of the output, lost_and_found and the recovered_
// tables included, read-only and a block of rows at a time (OutputTableModel). Buttons
// open the output's folder and save the log and the loss report (JSON).
//
// The output is opened once, when the run ends (RunResults.h: OpenOutputForReading, with
// the input's key for an encrypted output); the window shares that read-only session
// with its grid. Escape and Ctrl+W close the window; it can be shown again.
//
// Thread ownership: main thread only.
#pragma once

#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <vector>

#include "run/RunResults.h"

class OutputTableModel;
class PathLabel;
class QLabel;
class QListWidget;
class QPushButton;
class QTabWidget;
class QTableView;
class QTreeWidget;
class QUrl;

class ResultsWindow : public QWidget {
    Q_OBJECT
  public:
    // What the window shows, taken from the session when the run ended.
    struct Results {
        QString input, output;       // the files, as the job named them
        bool outputDeleted = false;  // nothing could be salvaged: the output is gone
        QString closing;             // the run's closing message
        std::vector<rowmender::TableSummary> tables;
        QString log;
        QString reportJson;
        std::shared_ptr<rowmender::SQLiteDatabase> db;  // the output, read-only; or null
        QString notOpen;                                // why db is null
    };
    // The results of the run that just ended in `session`; the output is opened with
    // `outputKey` (empty: a plain output). Main thread, after ThreadFinished's turn.
    static Results Collect(const rowmender::RecoverySession& session, const QString& log,
                           const std::string& outputKey);

    explicit ResultsWindow(Results results, QWidget* parent = nullptr);
    ~ResultsWindow() override;

    // Fills a list with the summaries: table, rows, result (the loss report's line as the
    // tool tip). `columns` 2 leaves out the rows and says the result in a word or two.
    static void FillSummary(QTreeWidget* list, const std::vector<rowmender::TableSummary>& tables,
                            int columns = 3);

    // Shows the table's rows on the Rows tab. False when the output holds no such table.
    bool ShowTable(const QString& name);

    // Tests: how the output's folder is opened (QDesktopServices::openUrl by default).
    static void SetFolderOpener(std::function<bool(const QUrl&)> opener);

    const Results& Shown() const { return mResults; }

    // The controls, by their names.
    PathLabel* OutputPath;
    QTabWidget* Tabs;
    QLabel* ClosingLabel;
    QTreeWidget* SummaryList;
    QListWidget* TableList;
    QLabel* RowsLabel;
    QTableView* RowsView;
    OutputTableModel* Model = nullptr;
    QPushButton* OpenFolderButton;
    QPushButton* SaveLogButton;
    QPushButton* SaveReportButton;
    QPushButton* CloseButton;

  private:
    void BuildSummaryTab();
    void BuildRowsTab();
    void OpenFolder();
    // Saves `text` where the user chooses, never over the input or the output.
    void Save(const QString& title, const QString& suggested, const QString& text);
    void UpdateRowsLabel();

    Results mResults;
};
