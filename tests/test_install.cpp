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

        root = scratch.filePath("root");
        QCOMPARE(Run("dpkg-deb", {"-x", deb, root}).code, 0);
        for (const QString& file : QStringList{
                 "usr/bin/rowmender", "usr/bin/rowmender-cli",
                 "usr/share/rowmender/Help/index.html", "usr/share/rowmender/Help/images/step1.png",
                 "usr/share/applications/" + kDesktop, "usr/share/metainfo/" + kMetainfo,
                 "usr/share/icons/hicolor/scalable/apps/com.vantorel.Rowmender.svg",
                 "usr/share/icons/hicolor/48x48/apps/com.vantorel.Rowmender.png",
                 "usr/share/icons/hicolor/256x256/apps/com.vantorel.Rowmender.png",
                 "usr/share/man/man1/rowmender-cli.1.gz"})
            QVERIFY2(QFileInfo::exists(root + "/" + file), qPrintable(file));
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
