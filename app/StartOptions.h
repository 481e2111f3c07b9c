// The window program's command line: `rowmender [FILE]`, `--help`, `--version`.
// QCommandLineParser reads it; the texts printed for --help and --version are the
// program's own (no display is needed for them: main() answers them before the
// application object exists).
//
// Thread ownership: main thread only (start-up).
#pragma once

#include <QString>
#include <QStringList>

namespace StartOptions {

struct Parsed {
    bool help = false;
    bool version = false;
    QString error;  // a usage error: what is wrong; empty when none
    QString file;   // the database to open, absolute; empty when none was given
};

// `arguments` as the program got them, its own name first. Options of the platform
// (`-platform`, `-style`, ...) are the application object's: parse its arguments()
// for a run; before it exists, only --help and --version are looked for.
Parsed Parse(const QStringList& arguments);

// What --help prints.
QString Usage();
// What --version prints: "rowmender <version>\n".
QString VersionText();

// The exit code of a usage error, as rowmender-cli has it.
constexpr int kUsageError = 64;

}  // namespace StartOptions
