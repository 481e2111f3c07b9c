#include "StartOptions.h"

#include <QCommandLineParser>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

#include "Version.h"

namespace StartOptions {

QString Usage() {
    return QStringLiteral(
        "Usage: rowmender [FILE]\n"
        "\n"
        "The three-step window that recovers every table of a damaged SQLite database\n"
        "into a new database. With FILE, step 1 starts with FILE as the database to\n"
        "recover and proposes NAME-recovered.sqlite beside it as the output (created\n"
        "only when Next is pressed). A file can also be dropped onto step 1.\n"
        "\n"
        "Options:\n"
        "  -h, --help     show this text and exit\n"
        "  -v, --version  show the version and exit\n"
        "\n"
        "Scripts use rowmender-cli (see rowmender-cli --help).\n");
}

QString VersionText() {
    return QStringLiteral("rowmender " ROWMENDER_VERSION "\n");
}

Parsed Parse(const QStringList& arguments) {
    QCommandLineParser parser;
    const QCommandLineOption help({"h", "help"}, "show this text and exit");
    const QCommandLineOption version({"v", "version"}, "show the version and exit");
    parser.addOption(help);
    parser.addOption(version);
    parser.addPositionalArgument("FILE", "the database to recover", "[FILE]");

    Parsed result;
    const bool ok = parser.parse(arguments);
    result.help = parser.isSet(help);
    result.version = parser.isSet(version);
    if (!ok) {
        result.error = parser.errorText();
        return result;
    }
    const QStringList files = parser.positionalArguments();
    if (files.size() > 1) {
        result.error = QStringLiteral("one FILE at most");
        return result;
    }
    if (!files.isEmpty()) {
        // A file manager may hand over a file: address instead of a path.
        const QUrl url(files.first());
        const QString path = url.isLocalFile() ? url.toLocalFile() : files.first();
        if (path.isEmpty()) {
            result.error = QStringLiteral("FILE is empty");
            return result;
        }
        result.file = QDir::cleanPath(QFileInfo(path).absoluteFilePath());
    }
    return result;
}

}  // namespace StartOptions
