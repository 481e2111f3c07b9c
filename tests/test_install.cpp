// The installed tree and the Debian package: the desktop entry, the AppStream metadata
// and the man page pass Debian's validators; `make package` builds a .deb whose
// dependencies name the libraries' Debian packages, and the programs run from the tree
// it unpacks into, the window program finding its help there.
#include <QProcess>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QtTest>

#include "App.h"
#include "Dialogs.h"
#include "Version.h"
#include "WHelp.h"

namespace {

struct Result {
    int code = -1;
    QString out, err;
};

Result Run(const QString& program, const QStringList& arguments) {
    QProcess p;
    p.start(program, arguments);
    if (!p.waitForStarted())
        return {-1, {}, program + " cannot be started (see scripts/install-deps.sh)"};
    p.waitForFinished(300000);
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
            QString::fromLocal8Bit(p.readAllStandardOutput()),
            QString::fromLocal8Bit(p.readAllStandardError())};
}

// The paragraphs of a Debian control-style file (deb822): each a list of fields, a
// field's value with its continuation lines (their leading space kept). Empty when a
// line is neither a field nor a continuation.
using Paragraph = QList<QPair<QString, QString>>;
QList<Paragraph> Deb822(const QString& text, QString& error) {
    QList<Paragraph> paragraphs;
    Paragraph current;
    const QStringList lines = text.split('\n');
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QString& line = lines[i];
        if (line.trimmed().isEmpty()) {
            if (!current.isEmpty())
                paragraphs << current;
            current.clear();
        } else if (line.startsWith(' ') || line.startsWith('\t')) {
            if (current.isEmpty()) {
                error = QString("line %1: a continuation outside a field").arg(i + 1);
                return {};
            }
            current.last().second += "\n" + line;
        } else {
            const qsizetype colon = line.indexOf(':');
            if (colon <= 0 || line.left(colon).contains(' ')) {
                error = QString("line %1: not a field: %2").arg(i + 1).arg(line);
                return {};
            }
            current.append({line.left(colon), line.mid(colon + 1).trimmed()});
        }
    }
    if (!current.isEmpty())
        paragraphs << current;
    return paragraphs;
}

QString Field(const Paragraph& p, const QString& name) {
    for (const auto& [key, value] : p)
        if (key.compare(name, Qt::CaseInsensitive) == 0)
            return value;
    return {};
}

// What is wrong with `text` as a copyright file in Debian's machine-readable format:
// the header paragraph, Files paragraphs with their copyright and licence, and the text
// of every licence they name; empty when nothing is.
QString CopyrightFormatErrors(const QString& text) {
    QString error;
    const QList<Paragraph> paragraphs = Deb822(text, error);
    if (!error.isEmpty())
        return error;
    if (paragraphs.isEmpty() ||
        Field(paragraphs[0], "Format") !=
            "https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/")
        return "the first paragraph has no Format field of the format's 1.0 address";
    if (Field(paragraphs[0], "Upstream-Name").isEmpty())
        return "no Upstream-Name";
    QStringList named, texts;
    bool everyFile = false;
    for (qsizetype i = 1; i < paragraphs.size(); ++i) {
        const Paragraph& p = paragraphs[i];
        const QString license = Field(p, "License");
        if (license.isEmpty())
            return QString("paragraph %1 has no License").arg(i + 1);
        const QString shortName = license.section('\n', 0, 0).trimmed();
        const bool hasText = license.contains('\n');
        if (!Field(p, "Files").isEmpty()) {
            everyFile = everyFile || Field(p, "Files") == "*";
            if (Field(p, "Copyright").isEmpty())
                return QString("paragraph %1 has no Copyright").arg(i + 1);
            named << shortName;
        }
        if (hasText)
            texts << shortName;
    }
    if (!everyFile)
        return "no Files: * paragraph";
    for (const QString& name : named)
        if (!texts.contains(name))
            return "no text for the licence " + name;
    return {};
}

const QString kSource = ROWMENDER_SOURCE_DIR;
const QString kBinary = ROWMENDER_BINARY_DIR;  // the man page and metadata, configured
const QString kDesktop = "com.vantorel.Rowmender.desktop";
const QString kMetainfo = "com.vantorel.Rowmender.metainfo.xml";

}  // namespace

class TestInstall : public QObject {
    Q_OBJECT

    QTemporaryDir scratch;
    QString root;  // the unpacked package
    QStringList messages;
    Dialogs::TestAnswers answers{[this](const QString& text) { messages << text; }, {}, {}};

    void Validate(const QString& tool, const QStringList& arguments) {
        const Result r = Run(tool, arguments);
        QVERIFY2(r.code == 0, qPrintable(r.out + r.err));
        // The man page checker reports its warnings without failing.
        QVERIFY2(tool != "groff" || r.err.isEmpty(), qPrintable(r.err));
    }

  private slots:
    void initTestCase() { Dialogs::SetTestAnswers(&answers); }

    void validators_data() {
        QTest::addColumn<QString>("tool");
        QTest::addColumn<QStringList>("arguments");
        QTest::newRow("desktop entry")
            << "desktop-file-validate" << QStringList{kSource + "/Resources/linux/" + kDesktop};
        QTest::newRow("AppStream metadata")
            << "appstreamcli"
            << QStringList{"validate", "--no-net", kBinary + "/metainfo/" + kMetainfo};
        QTest::newRow("man page") << "groff"
                                  << QStringList{"-man", "-ww", "-z",
                                                 kBinary + "/man/rowmender-cli.1"};
    }
    void validators() {
        QFETCH(QString, tool);
        QFETCH(QStringList, arguments);
        Validate(tool, arguments);
    }

    // The package's documents: the copyright file in Debian's machine-readable format, the
    // changelog in Debian's, its first entry the project's version.
    void packageDocuments() {
        QFile copyright(kSource + "/Resources/linux/copyright");
        QVERIFY(copyright.open(QIODevice::ReadOnly));
        const QString errors = CopyrightFormatErrors(QString::fromUtf8(copyright.readAll()));
        QVERIFY2(errors.isEmpty(), qPrintable(errors));
        // The checker itself: a Files paragraph naming a licence whose text is missing.
        QCOMPARE(CopyrightFormatErrors(
                     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"
                     "Upstream-Name: x\n\nFiles: *\nCopyright: 2024 x\nLicense: other\n"),
                 QString("no text for the licence other"));

        const QString changelog = kSource + "/Resources/linux/changelog";
        const Result version = Run("dpkg-parsechangelog", {"-l", changelog, "-S", "Version"});
        QVERIFY2(version.code == 0, qPrintable(version.err));
        QCOMPARE(version.out.trimmed(), QString(ROWMENDER_VERSION));
        const Result source = Run("dpkg-parsechangelog", {"-l", changelog, "-S", "Source"});
        QCOMPARE(source.out.trimmed(), QString("rowmender"));
        QVERIFY2(version.err.isEmpty(), qPrintable(version.err));  // no format warnings

        // The desktop entry opens a file it is given, and is offered for SQLite files.
        QFile desktop(kSource + "/Resources/linux/" + kDesktop);
        QVERIFY(desktop.open(QIODevice::ReadOnly | QIODevice::Text));
        const QStringList entry = QString::fromUtf8(desktop.readAll()).split('\n');
        QVERIFY(entry.contains("Exec=rowmender %f"));
        QVERIFY(entry.contains("MimeType=application/vnd.sqlite3;application/x-sqlite3;"));
    }

    void packageUnpacksIntoAStandardTree() {
        QVERIFY(scratch.isValid());
        const Result built = Run(ROWMENDER_CPACK, {"-G", "DEB", "-B", scratch.filePath("out"),
                                                   "--config", kBinary + "/CPackConfig.cmake"});
        QVERIFY2(built.code == 0, qPrintable(built.out + built.err));
        const QStringList debs = QDir(scratch.filePath("out")).entryList({"rowmender_*.deb"});
        QCOMPARE(debs.size(), 1);
        const QString deb = scratch.filePath("out/" + debs.first());

        const Result depends = Run("dpkg-deb", {"-f", deb, "Depends"});
        QCOMPARE(depends.code, 0);
        for (const char* package : {"libqt6widgets6", "libqt6network6", "libsqlite3-0", "libc6"})
            QVERIFY2(depends.out.contains(package), qPrintable(depends.out));
        // The description: the summary, then the text in lines of its own, each as
        // Debian has them (a leading space), none a stray list separator.
        const Result description = Run("dpkg-deb", {"-f", deb, "Description"});
        QCOMPARE(description.code, 0);
        const QStringList lines = description.out.trimmed().split('\n');
        QCOMPARE(lines.first(), QString("salvage the data of a damaged SQLite database"));
        QVERIFY(lines.size() >= 3);
        for (const QString& line : lines.mid(1))
            QVERIFY2(line.startsWith(' ') && !line.contains(';'), qPrintable(description.out));
        QVERIFY(description.out.contains("(rowmender-cli)."));

        root = scratch.filePath("root");
        QCOMPARE(Run("dpkg-deb", {"-x", deb, root}).code, 0);
        for (const QString& file : QStringList{
                 "usr/bin/rowmender", "usr/bin/rowmender-cli",
                 "usr/share/rowmender/Help/index.html", "usr/share/rowmender/Help/images/step1.png",
                 "usr/share/applications/" + kDesktop, "usr/share/metainfo/" + kMetainfo,
                 "usr/share/icons/hicolor/scalable/apps/com.vantorel.Rowmender.svg",
                 "usr/share/icons/hicolor/48x48/apps/com.vantorel.Rowmender.png",
                 "usr/share/icons/hicolor/256x256/apps/com.vantorel.Rowmender.png",
                 "usr/share/man/man1/rowmender-cli.1.gz", "usr/share/doc/rowmender/copyright",
                 "usr/share/doc/rowmender/changelog.gz"})
            QVERIFY2(QFileInfo::exists(root + "/" + file), qPrintable(file));
        // The documents as they are in the source tree, the changelog compressed.
        QFile source(kSource + "/Resources/linux/changelog");
        QVERIFY(source.open(QIODevice::ReadOnly));
        const Result changelog =
            Run("gzip", {"-dc", root + "/usr/share/doc/rowmender/changelog.gz"});
        QCOMPARE(changelog.code, 0);
        QCOMPARE(changelog.out, QString::fromUtf8(source.readAll()));
        QFile copyright(root + "/usr/share/doc/rowmender/copyright");
        QVERIFY(copyright.open(QIODevice::ReadOnly));
        QCOMPARE(CopyrightFormatErrors(QString::fromUtf8(copyright.readAll())), QString());
        QVERIFY(QFileInfo(root + "/usr/bin/rowmender-cli").isExecutable());
        Validate("desktop-file-validate", {root + "/usr/share/applications/" + kDesktop});
        Validate("appstreamcli",
                 {"validate", "--no-net", root + "/usr/share/metainfo/" + kMetainfo});
    }

    void programsRunFromTheUnpackedTree() {
        QVERIFY2(!root.isEmpty(), "needs the unpacked package");
        const Result version = Run(root + "/usr/bin/rowmender-cli", {"--version"});
        QCOMPARE(version.code, 0);
        QCOMPARE(version.out, QString("rowmender-cli " ROWMENDER_VERSION "\n"));

        // The window program's help command, from where the package put the program.
        const QString program = root + "/usr/bin/rowmender";
        QProcess window;  // its version, without a display
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
            env.remove(name);
        window.setProcessEnvironment(env);
        window.start(program, {"--version"});
        QVERIFY(window.waitForFinished(60000));
        QCOMPARE(window.exitCode(), 0);
        QCOMPARE(QString::fromLocal8Bit(window.readAllStandardOutput()),
                 QString("rowmender " ROWMENDER_VERSION "\n"));
        QCOMPARE(WHelp::LocateHelpFolder(program), root + "/usr/share/rowmender/Help");
        WHelp::ShowHelp(program);
        QVERIFY(messages.isEmpty());
        WHelp* help = WHelp::Existing();
        QVERIFY(help && help->isVisible());
        QCOMPARE(help->f(), root + "/usr/share/rowmender/Help/index.html");
        QVERIFY(help->Viewer()->toPlainText().contains("Rowmender Help"));
        help->close();
    }
};

int main(int argc, char** argv) {
    App app(argc, argv);
    TestInstall test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_install.moc"
