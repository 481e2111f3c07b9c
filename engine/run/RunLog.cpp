// The run's log. Contract in RunLog.h. Thread ownership: the run's thread.
#include "run/RunLog.h"

#include <utility>

#include "session/Text.h"

namespace rowmender {

void RunLog::Show(std::string_view text) {
    pending_ += text;
    v_.AddLogText(pending_, std::exchange(restart_, false));
    pending_.clear();
}

void RunLog::Own(std::string_view text, int blankLines) {
    pending_ += text;
    for (int i = 0; i < blankLines; ++i)
        pending_ += EOL;
    Show(EOL);
}

void RunLog::Errors(int64_t n) {
    if (s_.errorCount == 0)
        v_.SetErrorIndicatorVisible(true);
    s_.errorCount = AddCapped(s_.errorCount, n);
    v_.SetErrorLabelText("Errors: " + std::to_string(s_.errorCount));
}

}  // namespace rowmender
