#include "CliView.h"

namespace rowmender {

CliView::CliView(std::FILE* out, std::FILE* err, bool progress)
    : mOut(out), mErr(err), mProgress(progress) {}

void CliView::SetLogText(const std::string& text) {
    // The log only ever grows during a run, so stdout gets what is new.
    if (text.size() < mPrinted)
        mPrinted = 0;
    if (text.size() > mPrinted) {
        std::fwrite(text.data() + mPrinted, 1, text.size() - mPrinted, mOut);
        mPrinted = text.size();
    }
}

void CliView::AddLogText(std::string_view added, bool restart) {
    if (restart)
        mPrinted = 0;
    std::fwrite(added.data(), 1, added.size(), mOut);
    mPrinted += added.size();
}

void CliView::ReportProgress(const std::string& table, int64_t probed, int64_t largest,
                             int64_t rowsWritten, int64_t errors) {
    if (!mProgress)
        return;
    const auto now = std::chrono::steady_clock::now();
    const bool newTable = table != mProgressTable;
    const bool tableDone = probed >= largest;
    if (!newTable && !tableDone && now - mLastDraw < std::chrono::milliseconds(100))
        return;
    if (newTable && mProgressShown)
        std::fputc('\n', mErr);
    mProgressTable = table;
    mLastDraw = now;
    std::fprintf(mErr, "\r\033[K%s: %lld/%lld identifiers, %lld rows written, %lld errors",
                 table.c_str(), static_cast<long long>(probed), static_cast<long long>(largest),
                 static_cast<long long>(rowsWritten), static_cast<long long>(errors));
    std::fflush(mErr);
    mProgressShown = true;
}

void CliView::ReportDeepScan(const std::string& table) {
    if (!mProgress)
        return;
    if (table != mProgressTable && mProgressShown)
        std::fputc('\n', mErr);
    mProgressTable = table;
    mLastDraw = std::chrono::steady_clock::now();
    std::fprintf(mErr, "\r\033[K%s: deep scan of its pages...", table.c_str());
    std::fflush(mErr);
    mProgressShown = true;
}

void CliView::EndProgress() {
    if (mProgressShown)
        std::fputc('\n', mErr);
    mProgressShown = false;
    mProgressTable.clear();
}

void CliView::ShowMessage(const std::string& text) {
    EndProgress();
    std::fwrite(text.data(), 1, text.size(), mErr);
    std::fputc('\n', mErr);
    std::fflush(mErr);
}

}  // namespace rowmender
