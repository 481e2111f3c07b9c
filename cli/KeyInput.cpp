#include "KeyInput.h"

#include <fcntl.h>
#include <signal.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "session/Cipher.h"

namespace rowmender::cli {
namespace {

// Reads `fd` to its end into `out`; false with errno set on failure.
bool ReadAll(int fd, std::string& out) {
    std::string buffer(4096, '\0');
    out.reserve(4096);  // a key never moves (leaving copies behind) unless it is long
    bool ok = true;
    for (;;) {
        const ssize_t n = read(fd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR)
            continue;
        ok = n >= 0;
        if (n <= 0)
            break;
        out.append(buffer.data(), static_cast<size_t>(n));
    }
    const int why = errno;
    WipeText(buffer);
    errno = why;
    return ok;
}

void DropLineEnd(std::string& key) {
    if (!key.empty() && key.back() == '\n')
        key.pop_back();
    if (!key.empty() && key.back() == '\r')
        key.pop_back();
}

// While it lives, SIGINT and SIGTERM interrupt a read instead of restarting it, so that
// a prompt waiting for the key ends.
class SignalsInterruptReads {
  public:
    SignalsInterruptReads() {
        for (int i = 0; i < 2; ++i) {
            sigaction(kSignals[i], nullptr, &mOld[i]);
            struct sigaction quick = mOld[i];
            quick.sa_flags &= ~SA_RESTART;
            sigaction(kSignals[i], &quick, nullptr);
        }
    }
    ~SignalsInterruptReads() {
        for (int i = 0; i < 2; ++i)
            sigaction(kSignals[i], &mOld[i], nullptr);
    }
    SignalsInterruptReads(const SignalsInterruptReads&) = delete;
    SignalsInterruptReads& operator=(const SignalsInterruptReads&) = delete;

  private:
    static constexpr int kSignals[2] = {SIGINT, SIGTERM};
    struct sigaction mOld[2]{};
};

// While it lives, the terminal on standard input does not echo.
class EchoOff {
  public:
    EchoOff() {
        mSaved = tcgetattr(STDIN_FILENO, &mOld) == 0;
        if (!mSaved)
            return;
        termios quiet = mOld;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    ~EchoOff() {
        if (mSaved)
            tcsetattr(STDIN_FILENO, TCSAFLUSH, &mOld);
    }
    EchoOff(const EchoOff&) = delete;
    EchoOff& operator=(const EchoOff&) = delete;

  private:
    termios mOld{};
    bool mSaved = false;
};

}  // namespace

bool ReadKeyFile(const std::string& path, std::string& key, std::string& error) {
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        error = "cannot read the key file '" + path + "': " + std::strerror(errno);
        return false;
    }
    const bool ok = ReadAll(fd, key);
    const int why = errno;
    close(fd);
    if (!ok) {
        WipeText(key);
        error = "cannot read the key file '" + path + "': " + std::strerror(why);
        return false;
    }
    DropLineEnd(key);
    return true;
}

bool ReadKeyStdin(std::string& key, std::string& error) {
    if (!ReadAll(STDIN_FILENO, key)) {
        WipeText(key);
        error = std::string("cannot read the key from standard input: ") + std::strerror(errno);
        return false;
    }
    DropLineEnd(key);
    return true;
}

bool LooksEncrypted(const std::string& input) {
    const int fd = open(input.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    char header[16] = {};
    const ssize_t n = read(fd, header, sizeof header);
    close(fd);
    return n > 0 && (n < 16 || std::memcmp(header, "SQLite format 3", 16) != 0);
}

bool PromptForKey(const std::string& prompt, std::string& key,
                  const std::atomic<bool>& interrupted) {
    const SignalsInterruptReads signals;
    std::string typed;
    typed.reserve(1024);  // a typed key never moves (leaving copies behind) unless it is long
    bool ok = true;
    {
        const EchoOff quiet;
        std::fputs(prompt.c_str(), stderr);
        std::fflush(stderr);
        for (;;) {
            char c = 0;
            const ssize_t n = read(STDIN_FILENO, &c, 1);
            if (n == 1 && c != '\n') {
                typed += c;
                continue;
            }
            if (n < 0 && errno == EINTR && !interrupted.load())
                continue;
            ok = n >= 0;
            break;
        }
    }
    std::fputc('\n', stderr);  // the line end that was not echoed
    if (!ok || interrupted.load()) {
        WipeText(typed);
        return false;
    }
    DropLineEnd(typed);
    key = typed;
    WipeText(typed);
    return true;
}

std::string KeyWithSettings(const std::vector<std::string>& settings, const std::string& key) {
    if (settings.empty() && (key.empty() || key.front() != '{'))
        return key;
    std::string text = "{";
    for (size_t i = 0; i < settings.size(); ++i)
        text += (i ? "," : "") + settings[i];
    return text + "}" + key;
}

}  // namespace rowmender::cli
