// The command-line front end's view of a recovery: the log goes to stdout as it
// grows, message-box texts go to stderr, and, when stderr is a terminal, one progress
// line per table is redrawn in place.
//
// Thread ownership: the command-line front end runs everything on its main thread.
#pragma once

#include <chrono>
#include <cstdio>
#include <string>
#include <string_view>

#include "run/RecoverySession.h"

namespace rowmender {

class CliView : public RecoveryView {
  public:
    CliView(std::FILE* out, std::FILE* err, bool progress);

    void SetLogText(const std::string& text) override;
    // Straight to stdout: the log is kept nowhere whole.
    void AddLogText(std::string_view added, bool restart) override;
    void SetErrorIndicatorVisible(bool) override {}
    void SetErrorLabelText(const std::string&) override {}
    void ScheduleThreadFinished() override { mFinishScheduled = true; }
    void ReportProgress(const TableProgress& progress) override;
    void ReportDeepScan(const std::string& table) override;
    void SetUpProgress(bool) override {}
    void ShowMessage(const std::string& text) override;
    void SetNextStepEnabled(bool) override {}
    void QuitApplication() override { mQuitRequested = true; }

    bool FinishScheduled() const { return mFinishScheduled; }
    bool QuitRequested() const { return mQuitRequested; }
    // Ends the progress line, if one is showing.
    void EndProgress();

  private:
    std::FILE* mOut;
    std::FILE* mErr;
    bool mProgress;
    size_t mPrinted = 0;  // how much of the log text stdout already has
    bool mFinishScheduled = false;
    bool mQuitRequested = false;
    bool mProgressShown = false;
    bool mOutPending = false;  // stdout holds log text not yet flushed
    std::chrono::steady_clock::time_point mLastFlush{};
    void FlushLogNowAndThen();
    std::string mProgressTable;
    std::chrono::steady_clock::time_point mLastDraw{};
};

}  // namespace rowmender
