// The wizard: three steps on the pages of one page panel, driven by NextStepButton.
// Page 1 chooses the files and the key, page 2 shows the analysed tables, page 3 the
// run's log and indicators. The window holds the job (RecoverySession) and implements
// the engine's RecoveryView.
//
// A database also comes in from outside: from the command line and by a drop onto step
// 1 (OpenFromOutside). The window's geometry is fixed, drawn for 676 x 475 points; on
// a screen with less room it is scaled down as a whole, artwork and fonts with it
// (ScaleToFit). A second copy of the program opens its window cascaded from the
// first's (WindowSlot).
//
// Thread ownership: the window lives on the main thread. During a run the worker
// thread (RecoveringThread) owns the job's sessions and reaches the window only through
// the thread-safe setters (SetLogText, SetErrorIndicatorVisible, SetErrorLabelText,
// ScheduleThreadFinished), which queue their changes for the main thread. The analysis
// runs on the main thread and hands it the events waiting after each table.
#pragma once

#include <QElapsedTimer>
#include <QMainWindow>
#include <QThread>

#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "Dialogs.h"
#include "ResultsWindow.h"
#include "WindowSlot.h"
#include "run/RecoverySession.h"

class HeaderListBox;
class PathLabel;
class QGroupBox;
class QLabel;
class QLineEdit;
class QMimeData;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QPlainTextEdit;
class QTreeWidget;
class TablesListbox;

class MainWindow;

// The worker thread of the run: calls DoRecover, nothing else.
class RecoveringThread : public QThread {
  public:
    explicit RecoveringThread(MainWindow* window) : mWindow(window) {}

  protected:
    void run() override;

  private:
    MainWindow* mWindow;
};

class MainWindow : public QMainWindow, public rowmender::RecoveryView {
    Q_OBJECT
  public:
    MainWindow();
    ~MainWindow() override;

    // The window's room for its content, drawn for 676 x 475: the scale (at most 1) at
    // which it fits `available` (a screen's available geometry) below a menu bar of
    // `menuBarHeight`, with room left for the window's frame.
    static double ScaleToFit(QSize available, int menuBarHeight);
    double Scale() const { return mScale; }

    // Step 1 with `file` as its input, as Select would set it: the path shown, and,
    // unless the user chose an output, NAME-recovered.sqlite beside it proposed as the
    // output (ProposedOutput). Nothing is created before Next, as with Create. A path
    // that is no readable file gets a message and changes nothing. False then.
    bool OpenFromOutside(const QString& file);
    // The first of NAME-recovered.sqlite, NAME-recovered-2.sqlite, ... beside `input`
    // that no file (nor a -wal or -journal of one) takes. `writable`: only in a folder
    // this user may write to (empty otherwise).
    static QString ProposedOutput(const QString& input, bool writable = true);

    // Handlers of the step flow.
    void Step1_SelectButton_Action();
    void Step1_CreateButton_Action();
    void CheckButtonEnabledStep1();
    // File > Take Table Definitions From...: the donor of table definitions for a file
    // whose own are gone (step 1 only; cancelling the dialog clears the choice).
    void ChooseDonor();
    void NextStepButton_Action();
    // Completion of a run, on the main thread.
    void ThreadFinished();

    rowmender::RecoverySession& Session() { return mSession; }
    bool IsRunning() const;

    // rowmender::RecoveryView, worker side (thread-safe setters).
    void SetLogText(const std::string& text) override;
    void SetErrorIndicatorVisible(bool visible) override;
    void SetErrorLabelText(const std::string& text) override;
    void ScheduleThreadFinished() override;
    // The table in progress and its phase, shown by RecoveringLabel.
    void ReportProgress(const rowmender::TableProgress& progress) override;
    void ReportDeepScan(const std::string& table) override;
    // rowmender::RecoveryView, main thread.
    void SetUpProgress(bool visible) override;
    void ShowMessage(const std::string& text) override;
    void SetNextStepEnabled(bool enabled) override;
    void QuitApplication() override;
    // Between two tables of the analysis: handles the events waiting (repaints, menus,
    // closing), so the window never freezes while it fills the list.
    void GiveOtherWorkATurn() override;
    // The key field takes the focus once the message asking for a key has closed.
    void KeyNeeded() override;

    // The controls, by their names.
    QLabel* StepLabel1;
    QLabel* StepLabel2;
    QProgressBar* StepBar;
    QLabel* ErrCanvas;
    QLabel* ErrLabel;
    QLabel* RecoveringLabel;
    QProgressBar* RecoveringProgress;
    QPushButton* NextStepButton;
    QStackedWidget* PagePanels;
    QLabel* Step1_Label1;
    QGroupBox* Step1_GroupBox;
    PathLabel* Step1_InputPath;
    QPushButton* Step1_SelectButton;
    PathLabel* Step1_OutputPath;
    QPushButton* Step1_CreateButton;
    QLabel* Step1_Label2;
    QLineEdit* Step1_DatabaseKeyField;
    QLabel* Step2_Label1;
    HeaderListBox* TablesListboxHeader;
    TablesListbox* TablesListbox_;
    QLabel* NoteLabel;
    QPlainTextEdit* LogArea;
    // The end of a run (MainWindowResults.cpp): the summary per table in the left column,
    // and the button beside Close that opens the results window (File > Show Results too).
    QLabel* ResultsLabel;
    QTreeWidget* SummaryList;
    QPushButton* ShowResultsButton;
    // The results window of the run that ended, or null (before the end of a run). It is
    // made when first asked for: with tens of thousands of tables its lists take a while,
    // which the end of the run does not wait for.
    ResultsWindow* Results();
    void OpenResultsWindow();

  protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dropEvent(QDropEvent* event) override;

  private:
    friend class RecoveringThread;
    void BuildControls(QWidget* content);
    // A length of the 676 x 475 drawing at the window's scale.
    int S(int length) const;
    // A font of the drawing at the window's scale.
    QFont F(QFont font) const;
    // The one local file `data` carries, when step 1 is showing and nothing runs.
    QString DroppedFile(const QMimeData* mime) const;
    // The step texts at the top left, the second one placed just after the first.
    void SetStepTexts(const QString& step, const QString& what);
    // Return: confirms an open cell editor, or else presses the step button.
    void ReturnPressed();
    // Leaves step 1 with the key typed in the field; once the input is open, the field
    // is emptied and its text overwritten.
    bool CheckStep1();
    // Applies what the worker queued, on the main thread (at most about 20 times a second
    // during a run; ThreadFinished applies what is left first). Of the log, one part of
    // at most kLogChunkBytes (ending at a line's end), the rest on the next turns of the
    // event loop, so that a run that logs a long report at once does not hold the window
    // (`whole`: all of it now).
    void ApplyPending(bool whole = false);
    // The run's log: what the view shows and what it has yet to show.
    QString WholeLog();
    // The phase of the table in progress: SQLite's copy with its rows read against the
    // table's estimate, or its deep scan.
    struct Phase {
        std::string table;
        bool deepScan = false;
        int64_t rowsRead = 0;
        int64_t estimatedRows = -1;
        bool exact = false;
    };
    void ShowPhase(const Phase& phase);  // main thread
    void PostApply();                    // worker; mPendingMutex held
    void BuildResultsControls(QWidget* content);
    // At the end of a run: reads its results, shows the summary and opens the way to the
    // results window; the output's key is wiped then.
    void ShowRunResults();

    WindowSlot mSlot;  // this copy's window among the user's open ones
    double mScale = 1.0;
    rowmender::RecoverySession mSession;
    RecoveringThread mThread{this};
    bool mAnalysing = false;   // SetUpTablesListBox is in progress (main thread)
    QElapsedTimer mListShown;  // since the list was last let repaint during the analysis

    // Changes queued by the worker. The log arrives as what was appended since the
    // previous update (the run's log only grows), or whole when it did not grow.
    std::mutex mPendingMutex;
    struct Pending {
        std::string log;
        bool logWhole = false;
        bool logChanged = false;
        std::optional<bool> errorVisible;
        std::optional<std::string> errorLabel;
        std::optional<Phase> phase;
    } mPending;
    bool mApplyPosted = false;
    size_t mLogSent = 0;  // worker: length of the log text handed over so far

    // The window was closed during a run: it closes once the worker has stopped.
    bool mCloseWhenStopped = false;
    // The output is the one OpenFromOutside proposed, not one the user chose.
    bool mOutputProposed = false;
    // Step 1 asked for a key (KeyNeeded) while it checked the inputs.
    bool mKeyNeeded = false;
    // The icon of the engine's next message boxes: warnings, except the end of a
    // run without errors.
    Dialogs::Kind mMessageKind = Dialogs::Kind::Warning;
    ResultsWindow* mResults = nullptr;
    // What the run that ended gave, until its results window is made.
    std::optional<ResultsWindow::Results> mPendingResults;
    // The key text that keys the output (the input's raw key and salt, never the
    // passphrase), kept from step 1 until the run ends to read the output then; empty
    // for a plain output.
    std::string mOutputKey;
};
