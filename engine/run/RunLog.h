// The run's log: its text, the error count, and the view calls that show both.
//
// Contract:
// - Line() is one line of the log; its text is made safe (LogSafe): text read from the
//   file (a name, a statement, a reason SQLite gives) can neither end the line nor start
//   a forged one. Own() and Append() take text whose pieces from the file the caller
//   already made safe (a declaration keeps its line breaks, indented).
// - The view is given what is new each time a line ends (RunReporter::AddLogText, which
//   begins a new log at the first line), and the count each time an error is counted.
//   The log is not held here: only the line in progress until it is shown.
// - Error counts stop at the largest count they can hold, never wrap.
//
// Thread ownership: the thread running the recovery, like the run that owns it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "run/RecoverySession.h"
#include "session/Text.h"

namespace rowmender {

// Counts of identifiers may reach 2^63 (a huge table's every identifier lost): past the
// largest they can hold, they stay there. Both counts are at least 0.
inline int64_t AddCapped(int64_t count, int64_t n) {
    return n > INT64_MAX - count ? INT64_MAX : count + n;
}

class RunLog {
  public:
    RunLog(RecoverySession& session, RunReporter& view) : s_(session), v_(view) {}

    // The text starts over with `first`.
    void Start(std::string_view first) {
        pending_.assign(first);
        restart_ = true;
    }
    // Adds text to the line in progress, without showing it yet.
    void Append(std::string_view text) { pending_ += text; }
    // Adds `text`, then shows the log (old Log(text)).
    void Show(std::string_view text);
    // Ends a line of the program's own text (pieces from the file already made safe),
    // followed by `blankLines` empty lines, and shows the log.
    void Own(std::string_view text, int blankLines = 0);
    // One line, every control character escaped.
    void Line(std::string_view text) { Own(LogSafe(text)); }

    // One error: counted, and the view's indicator and count updated.
    void Error() { Errors(1); }
    void Errors(int64_t n);

  private:
    RecoverySession& s_;
    RunReporter& v_;
    std::string pending_;  // text not shown yet
    bool restart_ = true;  // the next text shown begins the view's log
};

}  // namespace rowmender
