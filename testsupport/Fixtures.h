// Helpers for tests: databases built and inspected through SQLite's C API directly
// (not through the session classes under test), temporary folders, file digests.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "run/RecoverySession.h"
#include "run/TablesList.h"

namespace rowmender::testing {

// Runs `sql` (several statements allowed) on the database at `path`, creating it.
// Fails the test (QFAIL-style, through qFatal) when SQLite reports an error.
void Exec(const std::string& path, const std::string& sql);

// Rows of `sql`, each as its values joined by '|' (NULL as "NULL", blobs as X'..').
std::vector<std::string> Query(const std::string& path, const std::string& sql);
std::string QueryOne(const std::string& path, const std::string& sql);

// Leaf pages of a table's b-tree in key order: page number and number of cells.
struct Leaf {
    int64_t page;
    int64_t cells;
};
std::vector<Leaf> LeafPages(const std::string& path, const std::string& table);

// Writes `path` and `path-wal` as a program that stopped in WAL mode leaves them:
// `setup` is in the database file, `inWal` committed to the log only.
void MakeWalInput(const std::string& path, const std::string& setup, const std::string& inWal);
// Writes `path` and a hot `path-journal`: `setup` committed, then `uncommitted` (enough to
// spill pages into the file) in a transaction that never ended.
void MakeHotJournalInput(const std::string& path, const std::string& setup,
                         const std::string& uncommitted);
// The names in a folder, hidden ones included, sorted.
QStringList Listing(const QString& folder);

// SHA-256 of the file, or an empty array when it does not exist.
QByteArray Digest(const QString& path);
// Digests of the file and of each of its sidecars.
QList<QByteArray> DigestsWithSidecars(const QString& path);

void WriteBytes(const std::string& path, int64_t offset, const QByteArray& bytes);
// `size` bytes from a fixed pseudo-random sequence (the same for the same seed).
QByteArray Garbage(int size, unsigned seed);

// Switches the process to a locale with a decimal comma (de_DE.UTF-8) for its lifetime,
// generating it with localedef into a private folder when the system lacks it; the C
// locale comes back on destruction. Active() is false (and WhyNot() says why) when no
// such locale can be had.
class CommaLocale {
  public:
    CommaLocale();
    ~CommaLocale();
    CommaLocale(const CommaLocale&) = delete;
    CommaLocale& operator=(const CommaLocale&) = delete;
    bool Active() const { return mActive; }
    const QString& WhyNot() const { return mWhyNot; }

  private:
    QTemporaryDir mDir;
    QByteArray mOldLocPath;
    bool mHadLocPath = false;
    bool mActive = false;
    QString mWhyNot;
};

// rowmender-cli run to its end: exit code, stdout, stderr. Fails the test on a crash.
// An empty working folder or environment means the test's own.
struct CliResult {
    int code;
    QString out, err;
};
CliResult RunCli(const QStringList& args, const QString& workingDir = {},
                 const QProcessEnvironment& env = {});

// A view that records what the engine reported, applied at once (single thread).
class RecordingView : public RecoveryView {
  public:
    void SetLogText(const std::string& text) override {
        log = text;
        ++logUpdates;
    }
    void SetErrorIndicatorVisible(bool visible) override { errorIndicatorVisible = visible; }
    void SetErrorLabelText(const std::string& text) override { errorLabel = text; }
    void ScheduleThreadFinished() override { ++finishScheduled; }
    void SetUpProgress(bool visible) override { progressVisible = visible; }
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    void SetNextStepEnabled(bool enabled) override { nextEnabled = enabled; }
    void QuitApplication() override { quitRequested = true; }

    std::string log;
    int logUpdates = 0;
    bool errorIndicatorVisible = false;
    std::string errorLabel;
    int finishScheduled = 0;
    bool progressVisible = false;
    std::vector<std::string> messages;
    bool nextEnabled = false;
    bool quitRequested = false;
};

// A recording view that asks `session` to stop as soon as the log holds `text`.
class StopOnLogView : public RecordingView {
  public:
    StopOnLogView(RecoverySession& session, std::string text)
        : session_(session), text_(std::move(text)) {}
    void SetLogText(const std::string& text) override {
        RecordingView::SetLogText(text);
        if (text.find(text_) != std::string::npos)
            session_.stopRequested = true;
    }

  private:
    RecoverySession& session_;
    std::string text_;
};

// Runs the whole job the way the front ends do: step 1, analysis, step 2, the run.
// Returns false when a step stopped the job (the view holds the message).
struct JobResult {
    bool ran = false;
    PlainTablesList list;
};
JobResult RunJob(RecoverySession& session, RecordingView& view, const std::string& key = {},
                 int64_t clampMaxRowId = -1);

// `path`: 200 small tables (t1000 to t1199, one row each), made unless it exists.
// Returns their number.
int MakeManyTables(const std::string& path);

}  // namespace rowmender::testing
