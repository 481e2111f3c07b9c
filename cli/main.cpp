// rowmender-cli: the recovery engine for scripts.
//
//   rowmender-cli [--key-file FILE | --key-stdin | --key TEXT] [--cipher NAME=VALUE]...
//                 [--max-rowid TABLE=N]... [--plain-output] [--deleted] [--schema-from FILE]
//                 INPUT OUTPUT
//
// Runs the same steps as the window: validation with the key, analysis, the
// normalisation of missing estimates, then the run; but OUTPUT is created only after
// every check has passed, so a rejected run leaves an existing file there as it was.
// stdout gets the run's log, stderr every message. Exit codes: see kUsage.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "CliView.h"
#include "KeyInput.h"
#include "Version.h"
#include "run/RecoveryRun.h"
#include "run/RunResults.h"
#include "run/Steps.h"
#include "session/Cipher.h"
#include "session/DatabaseFiles.h"
#include "session/InputSnapshot.h"
#include "session/Text.h"

using namespace rowmender;

namespace {

constexpr const char* kVersion = ROWMENDER_VERSION;

constexpr const char* kUsage =
    "Usage: rowmender-cli [--key-file FILE | --key-stdin | --key TEXT]\n"
    "                     [--cipher NAME=VALUE]... [--max-rowid TABLE=N]... [--report FILE]\n"
    "                     [--plain-output] [--deleted] [--schema-from FILE] INPUT OUTPUT\n"
    "\n"
    "Recovers every table of the damaged SQLite database INPUT into the new database\n"
    "OUTPUT (an existing file there is replaced), row identifier by row identifier.\n"
    "\n"
    "Options:\n"
    "  --key-file FILE       encryption key of INPUT: the content of FILE (less a line\n"
    "                        end at its end); OUTPUT is encrypted the same way\n"
    "  --key-stdin           the key from standard input, read to its end\n"
    "  --key TEXT            the key itself. Warning: every local user can see TEXT in\n"
    "                        the process list; prefer --key-file or --key-stdin.\n"
    "                        Without a key option, the key is asked for (not echoed)\n"
    "                        when INPUT looks encrypted and standard input is a terminal\n"
    "  --cipher NAME=VALUE   a cipher setting of INPUT, named as SQLCipher's pragma\n"
    "                        (kdf_iter, cipher_page_size, cipher_use_hmac,\n"
    "                        cipher_hmac_algorithm, cipher_kdf_algorithm,\n"
    "                        cipher_plaintext_header_size, cipher_salt,\n"
    "                        cipher_compatibility, ...); repeatable. SQLCipher 1 to 4\n"
    "                        defaults are recognised without it\n"
    "  --max-rowid TABLE=N   probe row identifiers 1 to N of TABLE (replaces the\n"
    "                        estimate; tables without one default to 100000)\n"
    "  --report FILE         write the loss report of the run to FILE, as JSON\n"
    "  --plain-output        write OUTPUT unencrypted (a plain SQLite file) even when\n"
    "                        INPUT is encrypted\n"
    "  --deleted             also look for deleted rows still on the pages (free\n"
    "                        space, free pages, older versions in the WAL); they go to\n"
    "                        the table deleted_rows of OUTPUT, never into the tables\n"
    "  --schema-from FILE    where INPUT's own table definitions are gone, take those\n"
    "                        of FILE (an older copy of the same database, or the\n"
    "                        application's empty one, read with INPUT's key) for the\n"
    "                        tables its pages confirm; FILE is only read, never its\n"
    "                        rows. A FILE that does not fit is reported and ignored\n"
    "  -h, --help            show this text and exit\n"
    "  --version             show the version and exit\n"
    "  --                    every later argument is an operand\n"
    "\n"
    "Exit codes:\n"
    "  0   completed without errors: nothing is known lost\n"
    "  1   completed with errors: rows are lost or uncertain (the loss report at the\n"
    "      end of the log, and --report, say which)\n"
    "  2   nothing at all could be salvaged (OUTPUT is left as it was)\n"
    "  3   inputs rejected (cannot open INPUT or it is plainly no SQLite database, key\n"
    "      missing or wrong, cannot create OUTPUT, another recovery is writing to\n"
    "      OUTPUT, no tables to recover)\n"
    "  4   the table list of INPUT cannot be read at all\n"
    "  64  usage error\n"
    "  130 interrupted (SIGINT, SIGTERM): OUTPUT is left as it was; an unfinished\n"
    "      output is never saved\n";

enum Exit {
    kOk = 0,
    kErrors = 1,
    kAborted = 2,
    kRejected = 3,
    kNoTables = 4,
    kUsageError = 64,
    kInterrupted = 130
};

RecoverySession* gSession = nullptr;

extern "C" void OnInterrupt(int) {
    // Only an atomic store: the private copy stops at its next piece, the run at its
    // next turn (rolling back its table), and main() returns so that every folder and
    // file of the job is cleaned up.
    if (gSession)
        gSession->stopRequested.store(true, std::memory_order_relaxed);
}

// Held from before the input is first read until the job is gone: an interrupt must
// never leave a copy of the input behind.
class InterruptHandling {
  public:
    explicit InterruptHandling(RecoverySession& session) {
        gSession = &session;
        struct sigaction sa {};
        sa.sa_handler = OnInterrupt;
        sigemptyset(&sa.sa_mask);
        sa.sa_flags = SA_RESTART;
        sigaction(SIGINT, &sa, nullptr);
        sigaction(SIGTERM, &sa, nullptr);
    }
    ~InterruptHandling() {
        std::signal(SIGINT, SIG_DFL);
        std::signal(SIGTERM, SIG_DFL);
        gSession = nullptr;
    }
    InterruptHandling(const InterruptHandling&) = delete;
    InterruptHandling& operator=(const InterruptHandling&) = delete;
};

int Interrupted() {
    std::fputs("rowmender-cli: interrupted; OUTPUT was not changed.\n", stderr);
    return kInterrupted;
}

int UsageError(const std::string& message) {
    std::fprintf(stderr, "rowmender-cli: %s\n\n%s", message.c_str(), kUsage);
    return kUsageError;
}

struct Options {
    ~Options() { WipeText(key); }
    std::string key;
    std::string report;
    std::string schemaFrom;  // the donor of table definitions
    bool plainOutput = false;
    bool deleted = false;  // also look for deleted rows
    enum class KeyFrom { Nowhere, Argument, File, Stdin } keyFrom = KeyFrom::Nowhere;
    std::string keyFile;
    std::vector<std::string> cipher;  // NAME=VALUE, checked
    std::vector<std::pair<std::string, int64_t>> maxRowIds;
    std::vector<std::string> operands;
};

// The value of option `name` at argv[i] ("--name VALUE" or "--name=VALUE"). Copied
// straight from argv into `value`: a key leaves no other copy.
bool OptionValue(int argc, char** argv, int& i, std::string_view name, std::string& value) {
    const std::string_view arg = argv[i];
    if (arg == name) {
        if (i + 1 >= argc)
            return false;
        value = argv[++i];
    } else {
        value.assign(arg.substr(name.size() + 1));
    }
    return true;
}
bool IsOption(std::string_view arg, std::string_view name) {
    return arg == name || (arg.size() > name.size() && arg.substr(0, name.size()) == name &&
                           arg[name.size()] == '=');
}

// Takes the key out of argv, so that the process list shows it for as short a time
// as possible.
void Blank(char* arg) {
    for (; *arg; ++arg)
        *arg = 'x';
}

// Returns -1 when parsing succeeded, else the exit code to end with.
int ParseOptions(int argc, char** argv, Options& opt) {
    bool onlyOperands = false;
    for (int i = 1; i < argc; ++i) {
        // A view, not a copy: "--key=TEXT" is not copied anywhere it would not be wiped.
        const std::string_view arg = argv[i];
        if (onlyOperands || arg.empty() || arg[0] != '-' || arg == "-") {
            opt.operands.emplace_back(arg);
            continue;
        }
        if (arg == "--") {
            onlyOperands = true;
        } else if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return kOk;
        } else if (arg == "--version") {
            std::printf("rowmender-cli %s\n", kVersion);
            return kOk;
        } else if (IsOption(arg, "--key") || IsOption(arg, "--key-file") || arg == "--key-stdin") {
            if (opt.keyFrom != Options::KeyFrom::Nowhere)
                return UsageError("give the key one way only");
            if (arg == "--key-stdin") {
                opt.keyFrom = Options::KeyFrom::Stdin;
            } else if (IsOption(arg, "--key-file")) {
                if (!OptionValue(argc, argv, i, "--key-file", opt.keyFile))
                    return UsageError("--key-file needs a file");
                opt.keyFrom = Options::KeyFrom::File;
            } else {
                if (!OptionValue(argc, argv, i, "--key", opt.key))
                    return UsageError("--key needs a value");
                Blank(argv[i]);
                opt.keyFrom = Options::KeyFrom::Argument;
            }
        } else if (arg == "--report" || arg.rfind("--report=", 0) == 0) {
            if (arg == "--report") {
                if (++i >= argc)
                    return UsageError("--report needs a file");
                opt.report = argv[i];
            } else {
                opt.report = std::string(arg.substr(9));
            }
            if (opt.report.empty())
                return UsageError("--report needs a file");
        } else if (arg == "--plain-output") {
            opt.plainOutput = true;
        } else if (arg == "--deleted") {
            opt.deleted = true;
        } else if (IsOption(arg, "--schema-from")) {
            if (!OptionValue(argc, argv, i, "--schema-from", opt.schemaFrom) ||
                opt.schemaFrom.empty())
                return UsageError("--schema-from needs a file");
        } else if (IsOption(arg, "--cipher")) {
            std::string value, error;
            if (!OptionValue(argc, argv, i, "--cipher", value))
                return UsageError("--cipher needs NAME=VALUE");
            const size_t eq = value.find('=');
            CipherSettings check;
            if (eq == std::string::npos || eq == 0)
                return UsageError("malformed --cipher '" + value + "' (expected NAME=VALUE)");
            if (!SetCipherSetting(check, value.substr(0, eq), value.substr(eq + 1), error))
                return UsageError(error);
            opt.cipher.push_back(value);
        } else if (arg == "--max-rowid" || arg.rfind("--max-rowid=", 0) == 0) {
            std::string value;
            if (arg == "--max-rowid") {
                if (++i >= argc)
                    return UsageError("--max-rowid needs TABLE=N");
                value = argv[i];
            } else {
                value = std::string(arg.substr(12));
            }
            const size_t eq = value.rfind('=');
            int64_t n = 0;
            if (eq == std::string::npos || eq == 0 || !ParseInt64(value.substr(eq + 1), n))
                return UsageError("malformed --max-rowid '" + value + "' (expected TABLE=N)");
            opt.maxRowIds.emplace_back(value.substr(0, eq), n);
        } else {
            return UsageError("unknown option '" + std::string(arg) + "'");
        }
    }
    if (opt.operands.size() < 2)
        return UsageError("missing operand: INPUT and OUTPUT are required");
    if (opt.operands.size() > 2)
        return UsageError("too many operands");
    if (!opt.report.empty() && (IsFileOfDatabase(opt.report, opt.operands[0]) ||
                                IsFileOfDatabase(opt.report, opt.operands[1])))
        return UsageError("--report must name a file other than INPUT, OUTPUT and their sidecars");
    return -1;
}

}  // namespace

int main(int argc, char** argv) {
    Options opt;
    if (const int code = ParseOptions(argc, argv, opt); code >= 0)
        return code;

    RecoverySession session;
    session.f1 = opt.operands[0];
    session.f2 = opt.operands[1];
    session.donor.file = opt.schemaFrom;
    session.plainOutput = opt.plainOutput;
    session.lookForDeleted = opt.deleted;
    const InterruptHandling interrupts(session);
    RemoveStaleWorkingFolders();
    CliView view(stdout, stderr, isatty(STDERR_FILENO) == 1);
    auto stopped = [&] { return session.stopRequested.load(std::memory_order_relaxed); };
    // Before a key is read (or, given in the arguments, used): no core dump and no other
    // process may then read it out of this one.
    const bool mayAsk = opt.keyFrom == Options::KeyFrom::Nowhere && isatty(STDIN_FILENO) == 1 &&
                        (!opt.cipher.empty() || cli::LooksEncrypted(session.f1));
    if (opt.keyFrom != Options::KeyFrom::Nowhere || mayAsk)
        KeepKeysOutOfCoreDumps();

    if (opt.keyFrom == Options::KeyFrom::File || opt.keyFrom == Options::KeyFrom::Stdin) {
        std::string error;
        const bool read = opt.keyFrom == Options::KeyFrom::File
                              ? cli::ReadKeyFile(opt.keyFile, opt.key, error)
                              : cli::ReadKeyStdin(opt.key, error);
        if (!read)
            return UsageError(error);
    } else if (mayAsk) {
        if (!cli::PromptForKey("Key for database file " + BareName(session.f1) + ": ", opt.key,
                               session.stopRequested))
            return stopped() ? Interrupted() : UsageError("cannot read the key from the terminal");
    }
    if (!opt.cipher.empty() && opt.key.empty())
        return UsageError("--cipher needs a key");
    std::string keyText = cli::KeyWithSettings(opt.cipher, opt.key);
    WipeText(opt.key);  // from here on only keyText holds it, until the input is open
    // Every check comes before the output is touched: the input with the right key form,
    // the analysis, the overrides. Only then is the output replaced.
    const bool opened = OpenInputStep1(session, view, keyText);
    WipeText(keyText);
    if (!opened)
        return stopped() ? Interrupted() : kRejected;
    PlainTablesList list;
    if (!SetUpTablesListBox(session, list, view) || view.QuitRequested())
        return stopped() ? Interrupted() : kNoTables;
    if (stopped())
        return Interrupted();
    if (list.RowCount() == 0 && !session.schemaFromPages) {
        view.ShowMessage("Database file " + BareName(session.f1) + " holds no tables to recover.");
        return kRejected;
    }
    for (const auto& [table, n] : opt.maxRowIds) {
        bool found = false;
        for (int i = 0; i < list.RowCount(); ++i) {
            if (list.Cell(i, 0) == table) {
                list.SetCell(i, 1, std::to_string(n));
                found = true;
            }
        }
        if (!found)
            return UsageError("--max-rowid names no table of the input: '" + table + "'");
    }
    SanityCheckStep2(list);
    if (!CreateOutputStep1(session, view))
        return kRejected;

    // Step 3: the run, here on the main thread.
    SetUpPreRecover(session, list);
    list = PlainTablesList();  // the session holds the tables now: one copy, not two
    // The analysis' estimates served only to tell typed values apart, done above.
    std::vector<std::pair<std::string, std::string>>().swap(session.estimates);
    DoRecover(session, view);
    std::fflush(stdout);
    view.EndProgress();
    if (session.stopped) {
        std::fputs("rowmender-cli: interrupted; OUTPUT was not changed.\n", stderr);
        return kInterrupted;
    }
    if (view.FinishScheduled())
        ThreadFinished(session, view);
    if (!opt.report.empty()) {
        std::string why;
        if (!WriteReportFile(opt.report, session.f1, LossReportJson(session), why))
            std::fprintf(stderr, "rowmender-cli: cannot write the report to %s: %s\n",
                         opt.report.c_str(), why.c_str());
    }
    if (session.DBIsUnrecoverable)
        return kAborted;
    return session.errorCount > 0 ? kErrors : kOk;
}
