// Running one program to its end, or killing it at a deadline.
//
// Contract:
// - RunChild() starts `argv` in a process group of its own, with standard input from
//   /dev/null, standard output and error into the files named, and the environment of
//   this process changed by `environment` (NAME=VALUE entries replace or add).
// - It waits at most `timeoutSeconds`; then the whole group is killed (SIGKILL) and
//   `timedOut` is set. It also kills the group and returns early when StopRequested()
//   turns true (this process was interrupted).
// - `exited` with `code`, or `signal`: how the program ended. `seconds` is wall time.
//
// Thread ownership: called from one thread; InstallStopHandlers() sets this process's
// SIGINT and SIGTERM handlers.
#pragma once

#include <string>
#include <vector>

namespace rowmender::fuzz {

struct ChildResult {
    bool started = false;
    std::string error;  // why it could not start
    bool exited = false;
    int code = 0;
    int signal = 0;
    bool timedOut = false;
    double seconds = 0;
};

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, const std::string& stdoutPath,
                     const std::string& stderrPath, double timeoutSeconds);

void InstallStopHandlers();
bool StopRequested();

}  // namespace rowmender::fuzz
