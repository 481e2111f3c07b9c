#include "CliView.h"

namespace rowmender {

CliView::CliView(std::FILE* out, std::FILE* err, bool progress)
    : mOut(out), mErr(err), mProgress(progress) {}

void CliView::SetLogText(const std::string& text) {
    // The log only ever grows during a run, so stdout gets what is new.
    const bool restart = text.size() < mPrinted;
    AddLogText(std::string_view(text).substr(restart ? 0 : mPrinted), restart);
}

void CliView::AddLogText(std::string_view added, bool restart) {
    if (restart)
        mPrinted = 0;
    std::fwrite(added.data(), 1, added.size(), mOut);
    mPrinted += added.size();
    mOutPending = mOutPending || !added.empty();
    FlushLogNowAndThen();
}

void CliView::FlushLogNowAndThen() {
    // A pipe is fully buffered: the log reaches a reader at least every 100 ms, however
    // long a table takes, and not at the cost of a write per line.
    if (!mOutPending)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (now - mLastFlush < std::chrono::milliseconds(100))
        return;
    std::fflush(mOut);
    mOutPending = false;
    mLastFlush = now;
}

void CliView::ReportProgress(const TableProgress& p) {
    FlushLogNowAndThen();
    if (!mProgress)
        return;
    const auto now = std::chrono::steady_clock::now();
    const bool newTable = p.table != mProgressTable;
    if (!newTable && !p.done && now - mLastDraw < std::chrono::milliseconds(100))
        return;
    if (newTable && mProgressShown)
        std::fputc('\n', mErr);
    mProgressTable = p.table;
    mLastDraw = now;
    const auto n = [](int64_t v) { return static_cast<long long>(v); };
    if (p.done)
        std::fprintf(mErr, "\r\033[K%s: %lld rows written, %lld errors", mProgressTable.c_str(),
                     n(p.rowsWritten), n(p.errors));
    else if (p.estimatedRows >= 0)
        std::fprintf(mErr, "\r\033[K%s: %lld of %s%lld rows read, %lld errors",
                     mProgressTable.c_str(), n(p.rowsRead), p.exact ? "" : "about ",
                     n(p.estimatedRows), n(p.errors));
    else
        std::fprintf(mErr, "\r\033[K%s: %lld rows read, %lld errors", mProgressTable.c_str(),
                     n(p.rowsRead), n(p.errors));
    std::fflush(mErr);
    mProgressShown = true;
}

void CliView::ReportDeepScan(const std::string& table) {
    FlushLogNowAndThen();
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
