/*
 * Starts a program with posix_spawn and waits for it by polling. RunChild builds argv and an
 * environment merged from this process's and the caller's changes. SpawnSetup redirects the three
 * standard streams and puts the child in its own process group. RunChild then polls waitpid every
 * 2 ms until the child ends, the deadline passes or OnStop's flag is set; in the last two cases it
 * kills the whole group and reaps it. The early stop works only after InstallStopHandlers has run.
 */
#include "Child.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <thread>

extern char** environ;

namespace rowmender::fuzz {
namespace {

// Written only by the signal handler, hence sig_atomic_t; read by RunChild's loop and by
// StopRequested.
volatile std::sig_atomic_t gStop = 0;

extern "C" void OnStop(int) {
    gStop = 1;
}

// This process's environment with `changes` applied.
std::vector<std::string> Environment(const std::vector<std::string>& changes) {
    std::vector<std::string> result;
    const auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    for (char** e = environ; *e; ++e) {
        const std::string entry = *e;
        bool replaced = false;
        for (const std::string& change : changes)
            replaced = replaced || nameOf(change) == nameOf(entry);
        if (!replaced)
            result.push_back(entry);
    }
    result.insert(result.end(), changes.begin(), changes.end());
    return result;
}

// Pointers into the strings' buffers, ending with the null entry that posix_spawn needs. The
// strings must stay alive and unchanged until the spawn, which is why RunChild keeps args and env
// in locals.
std::vector<char*> Pointers(std::vector<std::string>& strings) {
    std::vector<char*> pointers;
    for (std::string& s : strings)
        pointers.push_back(s.data());
    pointers.push_back(nullptr);
    return pointers;
}

// Spawn attributes and file actions, released on every path.
class SpawnSetup {
  public:
    SpawnSetup(const std::string& stdoutPath, const std::string& stderrPath) {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, stdoutPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, stderrPath.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
        // Its own group, so that a kill reaches everything it started; default signal
        // handling, whatever this process set.
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGINT);
        sigaddset(&defaults, SIGTERM);
        posix_spawnattr_setsigdefault(&attributes, &defaults);
        // A group of 0 makes the child's pid its group id, which kill(-pid, ...) relies on.
        posix_spawnattr_setpgroup(&attributes, 0);
        posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
};

}  // namespace

ChildResult RunChild(const std::vector<std::string>& argv,
                     const std::vector<std::string>& environment, const std::string& stdoutPath,
                     const std::string& stderrPath, double timeoutSeconds) {
    ChildResult result;
    std::vector<std::string> args = argv;
    std::vector<std::string> env = Environment(environment);
    std::vector<char*> argp = Pointers(args);
    std::vector<char*> envp = Pointers(env);
    const SpawnSetup setup(stdoutPath, stderrPath);
    const auto start = std::chrono::steady_clock::now();
    pid_t pid = 0;
    // argp[0] is used as a path with no PATH search, so the program must be named by path.
    // posix_spawn returns the error number rather than setting errno.
    if (const int rc =
            posix_spawn(&pid, argp[0], &setup.actions, &setup.attributes, argp.data(), envp.data());
        rc != 0) {
        result.error = std::strerror(rc);
        return result;
    }
    result.started = true;
    const auto elapsed = [&] {
        return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    };
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, WNOHANG);
        // Any waitpid error other than EINTR also ends the wait.
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (elapsed() > timeoutSeconds || gStop) {
            // A stop request is not reported as a timeout.
            result.timedOut = !gStop;
            kill(-pid, SIGKILL);
            // A blocking reap after the kill, retried when a signal interrupts it.
            while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    result.seconds = elapsed();
    if (WIFEXITED(status)) {
        result.exited = true;
        result.code = WEXITSTATUS(status);
    } else if (WIFSIGNALED(status)) {
        result.signal = WTERMSIG(status);
    }
    return result;
}

void InstallStopHandlers() {
    // sa_flags stays zero, so there is no SA_RESTART: an interrupted wait returns EINTR, which
    // RunChild's waits retry.
    struct sigaction sa {};
    sa.sa_handler = OnStop;
    sigemptyset(&sa.sa_mask);
    sigaction(SIGINT, &sa, nullptr);
    sigaction(SIGTERM, &sa, nullptr);
}

bool StopRequested() {
    return gStop != 0;
}

}  // namespace rowmender::fuzz
