// The application shell: preferences, version texts, menus, About box, help window,
// start-up to quit. Runs with the real App object under the offscreen platform.
#include <sqlite3.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QAction>
#include <QFontDatabase>
#include <QFontInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QProcess>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>

#include "AboutBox.h"
#include "App.h"
#include "Dialogs.h"
#include "Fixtures.h"
#include "Fonts.h"
#include "MainWindow.h"
#include "MenuBar1.h"
#include "Pref.h"
#include "StartOptions.h"
#include "Version.h"
#include "WHelp.h"
#include "WindowSlot.h"
#include "modHiDPT.h"
#include "session/SQLiteDatabase.h"

using rowmender::testing::Query;

class TestShell : public QObject {
    Q_OBJECT

    QStringList messages;
    // Every text the dialogs would show goes to this callback and is appended to messages. Tests
    // then compare that list against exact wordings, so a changed message text fails them.
    Dialogs::TestAnswers answers{[this](const QString& text) { messages << text; }, {}, {}};

    // main turns on QStandardPaths test mode before anything else runs, so this resolves to Qt's
    // test-only data location and not the user's real one.
    QString PrefFolder() const {
        return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) + "/Rowmender";
    }
    // Returned as std::string because it is passed straight to Query from the fixtures.
    std::string PrefFile() const { return (PrefFolder() + "/Rowmender.pref").toStdString(); }

  private slots:
    // Installing the answers first means any dialog raised by a later test is captured into
    // messages. Removing the folder lets firstStartCreatesPreferences see a true first start.
    void initTestCase() {
        Dialogs::SetTestAnswers(&answers);
        QDir(PrefFolder()).removeRecursively();
    }
    // Emptied before each test, so the isEmpty checks and exact comparisons see only that test's
    // messages.
    void init() { messages.clear(); }

    void firstStartCreatesPreferences() {
        QVERIFY(!QFileInfo::exists(PrefFolder()));
        Pref::Init();
        QVERIFY(messages.isEmpty());
        QVERIFY(QFileInfo::exists(QString::fromStdString(PrefFile())));
        // Query renders each row as its columns joined by '|'. The two rows must appear in this
        // insertion order.
        const std::vector<std::string> rows = {"KEY_PREFVERSION|1", "CHECKUPDATES_ATSTARTUP|1"};
        QCOMPARE(Query(PrefFile(), "SELECT Key, Value FROM Preferences ORDER BY rowid;"), rows);
        QCOMPARE(Query(PrefFile(), "SELECT count(*) FROM Favorites;"),
                 std::vector<std::string>{"0"});
        // Closed before the second Init, so that Init opens an existing file instead of creating
        // one.
        Pref::Close();

        Pref::Init();  // a second start adds nothing
        QVERIFY(messages.isEmpty());
        QCOMPARE(Query(PrefFile(), "SELECT Key, Value FROM Preferences ORDER BY rowid;"), rows);
    }

    // Relies on the session opened by the second Init in the previous test. Nothing is initialised
    // here.
    void valuesRoundTrip() {
        // The key and value hold quotes and SQL text. Reading them back unchanged, together with
        // the row count below, shows that none of that text ran as a statement.
        Pref::Write("it's", "a 'quoted' value; DROP TABLE Preferences; --");
        QCOMPARE(Pref::Read("it's"), QString("a 'quoted' value; DROP TABLE Preferences; --"));
        // Writing an existing key replaces its value instead of adding a row.
        Pref::Write("it's", "replaced");
        QCOMPARE(Pref::GetStringValue("it's"), QString("replaced"));
        QCOMPARE(Pref::Read("KEY_PREFVERSION"), QString("1"));
        QCOMPARE(Pref::Read("missing"), QString());
        // Three rows: the two from the first start plus "it's". The replacement did not add a
        // fourth.
        QCOMPARE(Query(PrefFile(), "SELECT count(*) FROM Preferences;"),
                 std::vector<std::string>{"3"});
        // Releases the file so the next test can overwrite it.
        Pref::Close();
    }

    void fileThatIsNotSQLite() {
        QFile f(QString::fromStdString(PrefFile()));
        QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // 2048 bytes of 'x' carry no SQLite header, so the file cannot be used as a database.
        f.write(QByteArray(2048, 'x'));
        f.close();
        Pref::Init();
        // The failure is reported exactly once, through the dialog callback, with this wording.
        QCOMPARE(messages,
                 QStringList{"There was an error creating or opening the preferences file "
                             "for Rowmender.\n\nYour preferences won't be saved."});
        // A session object still exists but is not connected. Reads then return empty and writes
        // are ignored, as the next lines check.
        QVERIFY(Pref::Session() && !Pref::Session()->IsConnected());
        QCOMPARE(Pref::Read("KEY_PREFVERSION"), QString());
        Pref::Write("k", "v");  // no effect, no crash
        Pref::Close();
        // After Reset, Pref behaves as if Init never ran, and Read still returns an empty string.
        Pref::Reset();
        QCOMPARE(Pref::Read("k"), QString());  // before Init: empty
        // Removes the broken file, so the later App::Open in startUpToQuit can connect.
        QFile::remove(QString::fromStdString(PrefFile()));
    }

    // Stage 3 and above give the bare version with no About text. Stage 2 appends "b" plus the
    // count, stage 1 appends "a", and stage 0 appends "d" even when the count is 0.
    void appVersionText_data() {
        QTest::addColumn<int>("stage");
        QTest::addColumn<int>("nonRelease");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("aboutStage");
        QTest::newRow("final") << 3 << 0 << ROWMENDER_VERSION << "";
        QTest::newRow("stage 4") << 4 << 0 << ROWMENDER_VERSION << "";
        QTest::newRow("beta 4") << 2 << 4 << ROWMENDER_VERSION "b4"
                                << "Beta 4";
        QTest::newRow("alpha 2") << 1 << 2 << ROWMENDER_VERSION "a2"
                                 << "Alpha 2";
        QTest::newRow("development 0") << 0 << 0 << ROWMENDER_VERSION "d0"
                                       << "Devel 0";
        QTest::newRow("development 7") << 0 << 7 << ROWMENDER_VERSION "d7"
                                       << "Devel 7";
    }
    void appVersionText() {
        QFETCH(int, stage);
        QFETCH(int, nonRelease);
        QFETCH(QString, text);
        QFETCH(QString, aboutStage);
        // Only stage and nonRelease are set; every other field keeps its default.
        Utils::VersionData v;
        v.stage = stage;
        v.nonRelease = nonRelease;
        QCOMPARE(Utils::AppVersion(v), text);
        QCOMPARE(AboutBox::StageText(v), aboutStage);
    }

    void fixedTexts() {
        // Called without arguments, AppVersion reports the program's own data, which must be a
        // final release with no suffix.
        QCOMPARE(Utils::AppVersion(), QString(ROWMENDER_VERSION));
        // What the system is: the distribution, the kernel, Qt and SQLite.
        const QString platform = Utils::Platform();
        // The expected format is pretty product name, then the kernel, Qt and SQLite versions,
        // separated by "; ". QVERIFY2 prints the whole text on failure.
        QVERIFY2(platform.startsWith(QSysInfo::prettyProductName() + "; "), qPrintable(platform));
        QVERIFY(platform.contains(QSysInfo::kernelVersion()));
        QVERIFY(platform.contains(QString("; Qt ") + qVersion() + ";"));
        QVERIFY(platform.endsWith(QString("; SQLite ") + sqlite3_libversion()));
        QCOMPARE(App::BuildDate(), QDateTime(QDate(2024, 10, 18), QTime(8, 1, 18), Qt::UTC));
    }

    void messageBoxesAreTitledAndLinkTheirAddresses() {
        // A web address inside the text must come back as an HTML link. The window title is the
        // program name whatever the kind.
        auto box = Dialogs::MessageBox(nullptr, "Try the cli. More at https://sqlite.org/cli.html",
                                       Dialogs::Kind::Warning);
        QCOMPARE(box->windowTitle(), QString("Rowmender"));
        QCOMPARE(box->icon(), QMessageBox::Warning);
        QVERIFY2(box->text().contains("<a href=\"https://sqlite.org/cli.html\">"),
                 qPrintable(box->text()));
        QVERIFY(box->text().startsWith("Try the cli. More at "));
        auto done =
            Dialogs::MessageBox(nullptr, "Done.\n\nIn 1.00 seconds.", Dialogs::Kind::Information);
        QCOMPARE(done->icon(), QMessageBox::Information);
        QCOMPARE(done->text(), QString("Done.<br><br>In 1.00 seconds."));
    }

    void fontsFollowTheDesktopAndFit() {
        const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
        // With no arguments, System() matches the desktop's general font in both family and pixel
        // size.
        QCOMPARE(Fonts::System().family(), general.family());
        QCOMPARE(QFontInfo(Fonts::System()).pixelSize(), QFontInfo(general).pixelSize());
        // SmallSystem may be smaller than the general font, but never larger.
        QVERIFY(QFontInfo(Fonts::SmallSystem()).pixelSize() <= QFontInfo(general).pixelSize());
        QVERIFY(Fonts::System(13, true).bold());
        // A text too wide for its fixed label gets a smaller font, never a cut.
        QLabel label("Recovering database...");
        // At 120 by 20 pixels, this text does not fit at 20 px, so Fit has to shrink the font.
        label.setGeometry(0, 0, 120, 20);
        QFont big = general;
        big.setPixelSize(20);
        // Fit starts from big. The result must satisfy Fits and end below 20 px.
        Fonts::Fit(&label, big);
        QVERIFY(Fonts::Fits(&label));
        QVERIFY(QFontInfo(label.font()).pixelSize() < 20);
        QLabel roomy("Step 1/3:");
        roomy.setGeometry(0, 0, 200, 20);
        // When the label already has room, Fit leaves the given font unchanged.
        Fonts::Fit(&roomy, general);
        QCOMPARE(QFontInfo(roomy.font()).pixelSize(), QFontInfo(general).pixelSize());
    }

    void everyWindowHasTheProgramIcon() {
        QVERIFY(!QApplication::windowIcon().isNull());
        // The application icon must include a 48 by 48 image.
        QVERIFY(QApplication::windowIcon().availableSizes().contains(QSize(48, 48)));
        MainWindow window;
        QVERIFY(!window.windowIcon().isNull());
        // An equal cacheKey shows that the main window carries the application icon itself, not a
        // separate copy.
        QCOMPARE(window.windowIcon().cacheKey(), QApplication::windowIcon().cacheKey());
    }

    void retinaNeedsBothNumbers() {
        const struct {
            int major, minor;
            bool can;
        } cases[] = {{10, 7, false}, {10, 8, true}, {10, 15, true}, {11, 3, false}, {14, 0, false}};
        for (const auto& c : cases)
            QCOMPARE(modHiDPT::CanRunRetina(c.major, c.minor), c.can);
    }

    void menuItems() {
        MenuBar1& bar = MenuBar1::Instance();
        QStringList seen;
        // Each menu title is followed by its actions as objectName|text|shortcut. Separators show
        // as "-", and the shortcut uses portable text so the result does not depend on locale or
        // platform.
        for (QMenu* menu : bar.Menus()) {
            seen << menu->title();
            for (QAction* a : menu->actions())
                seen << QString("%1|%2|%3")
                            .arg(a->objectName(), a->isSeparator() ? "-" : a->text(),
                                 a->shortcut().toString(QKeySequence::PortableText));
        }
        // Separators carry generated names (UntitledMenu0 to UntitledMenu2, and
        // UntitledSeparator), and these names are part of the expected list.
        const QStringList expected = {"&File",
                                      "FileTakeTableDefinitionsFrom|Take Table &Definitions "
                                      "From...|",
                                      "FileWriteUnencryptedOutput|Write &Unencrypted Output|",
                                      "FileAlsoLookForDeletedRows|&Also Look for Deleted "
                                      "Rows|",
                                      "FileShowResults|Show &Results...|",
                                      "UntitledMenu2|-|",
                                      "FileQuit|&Quit|Ctrl+Q",
                                      "&Edit",
                                      "EditUndo|&Undo|Ctrl+Z",
                                      "UntitledMenu1|-|",
                                      "EditCut|Cu&t|Ctrl+X",
                                      "EditCopy|&Copy|Ctrl+C",
                                      "EditPaste|&Paste|Ctrl+V",
                                      "EditClear|&Delete|",
                                      "UntitledMenu0|-|",
                                      "EditSelectAll|Select &All|Ctrl+A",
                                      "&Help",
                                      "HelpReportabugtoVantorel|&Report a bug to Vantorel...|",
                                      "HelpRowmenderHelp|Rowmender &Help|F1",
                                      "UntitledSeparator|-|",
                                      "HelpAboutRowmender|&About Rowmender|"};
        QCOMPARE(seen, expected);
        // The Qt menu roles let platforms that have an application menu move Quit and About into
        // it.
        QCOMPARE(bar.Item("FileQuit")->menuRole(), QAction::QuitRole);
        QCOMPARE(bar.Item("HelpAboutRowmender")->menuRole(), QAction::AboutRole);
    }

    void aboutBoxIsSingleAndHelpStaysEnabled() {
        // The About command triggered below relies on the handlers registered here.
        App::Instance()->RegisterMenuHandlers();
        MenuBar1& bar = MenuBar1::Instance();
        bar.Item("HelpAboutRowmender")->trigger();
        // Existing returns the open box, or null once none is open.
        AboutBox* first = AboutBox::Existing();
        QVERIFY(first && first->isVisible());
        QCOMPARE(first->size(), QSize(609, 281));
        QCOMPARE(first->windowTitle(), QString("About Rowmender"));
        // A second trigger brings back the same box instead of creating another.
        bar.Item("HelpAboutRowmender")->trigger();
        QCOMPARE(AboutBox::Existing(), first);
        // After recomputing, the help items and Quit must stay enabled while the About box is
        // open.
        bar.EnableMenuItems();
        for (const char* name :
             {"HelpAboutRowmender", "HelpReportabugtoVantorel", "HelpRowmenderHelp", "FileQuit"})
            QVERIFY2(bar.Item(name)->isEnabled(), name);

        auto text = [&](const char* name) { return first->findChild<QLabel*>(name)->text(); };
        QCOMPARE(text("MainVersion"), QString("Version " ROWMENDER_VERSION));
        QCOMPARE(text("StaticText11"), QString());
        QCOMPARE(text("ComponentVersion"),
                 QString("SQLite Library version: %1\nSQLite Plugin version: %2")
                     .arg(sqlite3_libversion(), AboutBox::PluginVersion()));
        // The picture label must hold a loaded pixmap.
        QVERIFY(!first->findChild<QLabel*>("Canvas1")->pixmap().isNull());

        first->close();  // closing destroys it; the next command makes a new one
        // QTRY_VERIFY keeps processing events until the condition holds or it times out, so a
        // deferred deletion has time to finish.
        QTRY_VERIFY(!AboutBox::Existing());
        bar.Item("HelpAboutRowmender")->trigger();
        QVERIFY(AboutBox::Existing());
        QCOMPARE(AboutBox::Existing()->findChild<QLabel*>("MainVersion")->text(),
                 QString("Version " ROWMENDER_VERSION));
        AboutBox::Existing()->close();
    }

    void editItemsFollowTheFocus() {
        MenuBar1& bar = MenuBar1::Instance();
        QWidget window;
        // Both widgets are children of window and are deleted along with it.
        auto* field = new QLineEdit("hello", &window);
        auto* page = new QTextBrowser(&window);
        page->setHtml("<p>page</p>");
        window.show();
        // Waiting for activation makes the later setFocus calls take effect, so the menu bar sees
        // the intended focus widget.
        QVERIFY(QTest::qWaitForWindowActive(&window));

        field->setFocus();
        field->selectAll();
        // With all text selected in an editable field, Copy and Cut are enabled.
        bar.EnableMenuItems();
        QVERIFY(bar.Item("EditCopy")->isEnabled());
        QVERIFY(bar.Item("EditCut")->isEnabled());
        // Delete removes the selection. Because everything was selected, the field ends up empty.
        bar.Item("EditClear")->trigger();
        QCOMPARE(field->text(), QString());

        page->setFocus();
        // In the read-only browser, Undo is off, Copy needs a selection, and Select All is always
        // available.
        bar.EnableMenuItems();
        QVERIFY(!bar.Item("EditUndo")->isEnabled());
        QVERIFY(!bar.Item("EditCopy")->isEnabled());
        QVERIFY(bar.Item("EditSelectAll")->isEnabled());
        bar.Item("EditSelectAll")->trigger();
        QVERIFY(page->textCursor().hasSelection());
        // Select All created a selection, so recomputing now enables Copy.
        bar.EnableMenuItems();
        QVERIFY(bar.Item("EditCopy")->isEnabled());
    }

    void helpFromTheBuildTree() {
        // The help folder is searched relative to the built program's path.
        const QString exe = QString(ROWMENDER_BINARY_DIR) + "/bin/rowmender";
        const QString folder = WHelp::LocateHelpFolder(exe);
        QVERIFY(!folder.isEmpty());
        WHelp::ShowHelp(exe);
        WHelp* help = WHelp::Existing();
        QVERIFY(help && help->isVisible());
        // 970 x 640 (at least 800 wide), or what the screen leaves of that.
        const QSize room =
            QGuiApplication::primaryScreen()->availableGeometry().size() - QSize(40, 40);
        // Example: on an 800 by 600 screen, room is 760 by 560. The window is then 760 by 560 and
        // its minimum is 760 by 64.
        QCOMPARE(help->size(), QSize(970, 640).boundedTo(room));
        QCOMPARE(help->minimumSize(), QSize(800, 64).boundedTo(room));
        // f() names the page shown first: index.html in the located folder.
        QCOMPARE(help->f(), folder + "/index.html");
        QVERIFY(help->Viewer()->toPlainText().contains("Contents"));
        help->Viewer()->setSource(QUrl::fromLocalFile(folder + "/step2.html"));
        QVERIFY(help->Viewer()->toPlainText().contains("Step 2"));
        // Showing help while a window is open reuses that window and returns it to the index page.
        WHelp::ShowHelp(exe);  // the same window, back at the index
        QCOMPARE(WHelp::Existing(), help);
        QCOMPARE(help->Viewer()->source(), QUrl::fromLocalFile(folder + "/index.html"));
        help->resize(500, 300);
        // Asking for 500 pixels of width is clamped to the minimum width.
        QCOMPARE(help->width(), help->minimumWidth());
        QVERIFY(messages.isEmpty());
        help->close();
        QTRY_VERIFY(!WHelp::Existing());
    }

    void helpFolderMissing() {
        // A temporary folder with only an empty bin inside, so the lookup relative to the program
        // path finds no help.
        QTemporaryDir dir;
        QDir(dir.path()).mkpath("bin");
        WHelp::ShowHelp(dir.filePath("bin/rowmender"));
        QCOMPARE(messages,
                 QStringList{"Help folder not found.\n\nPlease reinstall Rowmender since the "
                             "Help folder cannot be located."});
        // After the message, no help window is opened.
        QVERIFY(!WHelp::Existing());
    }

    void startOptions_data() {
        QTest::addColumn<QStringList>("arguments");  // after the program's name
        QTest::addColumn<bool>("help");
        QTest::addColumn<bool>("version");
        QTest::addColumn<QString>("file");   // relative to the working folder; "" none
        QTest::addColumn<QString>("error");  // how it begins; "" none
        QTest::newRow("nothing") << QStringList{} << false << false << ""
                                 << "";
        QTest::newRow("file") << QStringList{"shop.db"} << false << false << "shop.db"
                              << "";
        // A file: URL is decoded: the scheme is dropped and %20 becomes a space.
        QTest::newRow("file address")
            << QStringList{"file:///tmp/a%20b.db"} << false << false << "/tmp/a b.db"
            << "";
        // After "--", every argument counts as a file name, even one that looks like an option.
        QTest::newRow("after --") << QStringList{"--", "--help"} << false << false << "--help"
                                  << "";
        QTest::newRow("help") << QStringList{"--help"} << true << false << ""
                              << "";
        QTest::newRow("h") << QStringList{"-h"} << true << false << ""
                           << "";
        QTest::newRow("version") << QStringList{"--version"} << false << true << ""
                                 << "";
        // The error names the option without its leading dashes.
        QTest::newRow("unknown option") << QStringList{"--bogus"} << false << false << ""
                                        << "Unknown option 'bogus'";
        QTest::newRow("two files") << QStringList{"a.db", "b.db"} << false << false << ""
                                   << "one FILE at most";
    }
    void startOptions() {
        QFETCH(QStringList, arguments);
        QFETCH(bool, help);
        QFETCH(bool, version);
        QFETCH(QString, file);
        QFETCH(QString, error);
        // Parse receives the full list with the program name first, just like argv.
        const StartOptions::Parsed p = StartOptions::Parse(QStringList{"rowmender"} + arguments);
        QCOMPARE(p.help, help);
        QCOMPARE(p.version, version);
        QVERIFY2(error.isEmpty() ? p.error.isEmpty() : p.error.startsWith(error),
                 qPrintable(p.error));
        // Expected names are resolved against the test's working folder, so Parse must return
        // absolute paths.
        QCOMPARE(p.file, file.isEmpty() ? QString() : QFileInfo(file).absoluteFilePath());
    }

    // The window program answers --help and --version without a display; a usage error
    // exits with 64, as rowmender-cli's do.
    void windowProgramCommandLine() {
        const QString program = QString(ROWMENDER_BINARY_DIR) + "/bin/rowmender";
        auto run = [&](const QStringList& arguments, bool display) {
            QProcess p;
            // The display variables are removed so --help and --version must be answered without
            // any platform. Only runs with display set get the offscreen platform.
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            for (const char* name : {"DISPLAY", "WAYLAND_DISPLAY", "QT_QPA_PLATFORM"})
                env.remove(name);
            if (display)
                env.insert("QT_QPA_PLATFORM", "offscreen");
            p.setProcessEnvironment(env);
            p.start(program, arguments);
            // Waits up to 60 seconds. A crash is reported as -1 instead of an exit code.
            p.waitForFinished(60000);
            return std::make_tuple(p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1,
                                   QString::fromLocal8Bit(p.readAllStandardOutput()),
                                   QString::fromLocal8Bit(p.readAllStandardError()));
        };
        auto [code, out, err] = run({"--version"}, false);
        QCOMPARE(code, 0);
        QCOMPARE(out, QString("rowmender " ROWMENDER_VERSION "\n"));
        std::tie(code, out, err) = run({"--help"}, false);
        QCOMPARE(code, 0);
        QVERIFY2(out.startsWith("Usage: rowmender [FILE]\n"), qPrintable(out));
        // The whole of standard output must equal Usage(), not just its first line.
        QCOMPARE(out, StartOptions::Usage());
        std::tie(code, out, err) = run({"--bogus"}, true);
        QCOMPARE(code, 64);
        QVERIFY2(err.startsWith("rowmender: Unknown option 'bogus'.\n\nUsage: rowmender"),
                 qPrintable(err));
        // The error goes to standard error only; standard output stays empty.
        QVERIFY(out.isEmpty());
    }

    void windowSlotsCascade_data() {
        QTest::addColumn<QRect>("available");
        QTest::addColumn<QSize>("size");
        QTest::addColumn<int>("index");
        QTest::addColumn<QPoint>("at");
        const QRect small(0, 0, 800, 600);
        // Worked numbers: the centre is 61,49, that is (800-676)/2-1 and (600-500)/2-1. Each
        // further slot adds 28 on both axes, so slot 1 lands at 89,77.
        QTest::newRow("first") << small << QSize(676, 500) << 0 << QPoint(61, 49);
        QTest::newRow("second") << small << QSize(676, 500) << 1 << QPoint(89, 77);
        // A third step would leave the screen: back to the centre.
        QTest::newRow("third") << small << QSize(676, 500) << 2 << QPoint(61, 49);
        QTest::newRow("larger than the screen")
            << small << QSize(900, 700) << 1 << QPoint(-51, -51);
        const QRect right(1600, 0, 1600, 1000);  // a second screen
        // The centre on this screen is 1600+462-1 = 2061 and 250-1 = 249. Slot 3 adds 3 times 28.
        QTest::newRow("fourth, second screen")
            << right << QSize(676, 500) << 3 << QPoint(2061 + 84, 249 + 84);
        // Slot 9 would put the top at 249+252 = 501, and 501+500 passes the bottom at 1000, so the
        // window returns to the centre.
        QTest::newRow("tenth, second screen") << right << QSize(676, 500) << 9 << QPoint(2061, 249);
    }
    void windowSlotsCascade() {
        QFETCH(QRect, available);
        QFETCH(QSize, size);
        QFETCH(int, index);
        QFETCH(QPoint, at);
        QCOMPARE(WindowSlot::Cascade(available, size, index), at);
    }

    // Each window holds the first free slot while it lives; a copy of the program that
    // ended without letting go (a crash) frees its slot all the same.
    void windowSlotsAreHeldAndFreed() {
        // All slots in this test are taken inside a private temporary folder, apart from other
        // copies of the program.
        QTemporaryDir folder;
        auto first = std::make_unique<WindowSlot>(folder.path());
        auto second = std::make_unique<WindowSlot>(folder.path());
        {
            WindowSlot third(folder.path());
            // While held, slots are handed out in creation order: 0, 1, 2.
            QCOMPARE(first->Index(), 0);
            QCOMPARE(second->Index(), 1);
            QCOMPARE(third.Index(), 2);
        }
        first.reset();
        // Freeing slot 0 makes it the first free slot again. The temporary releases it at the end
        // of this statement.
        QCOMPARE(WindowSlot(folder.path()).Index(), 0);
        // With second gone and third out of scope, every slot is free before the child runs.
        second.reset();
        // A child takes slot 0 and ends without releasing it.
        const pid_t child = fork();
        if (child == 0) {
            WindowSlot held(folder.path());
            _exit(held.Index() == 0 ? 0 : 1);
        }
        int status = -1;
        QCOMPARE(waitpid(child, &status, 0), child);
        QVERIFY(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        // The child's lock file is still there, yet it alone does not keep slot 0 taken.
        QVERIFY(QFileInfo::exists(folder.filePath("rowmender-window-0.lock")));
        QCOMPARE(WindowSlot(folder.path()).Index(), 0);
        // A folder that cannot be made: every window is the first.
        QCOMPARE(WindowSlot(folder.filePath("rowmender-window-0.lock/sub")).Index(), 0);
    }

    // Escape and Ctrl+W close the About box and the help window; F1 opens the help from
    // the main window and from the About box.
    void keysOfTheSmallWindows() {
        App::Instance()->RegisterMenuHandlers();
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
        } closers[] = {{Qt::Key_Escape, Qt::NoModifier}, {Qt::Key_W, Qt::ControlModifier}};
        // Each closing key is tried on a freshly opened About box and then on a freshly opened
        // help window.
        for (const auto& close : closers) {
            AboutBox* about = AboutBox::ShowInstance();
            QVERIFY(QTest::qWaitForWindowActive(about));
            QTest::keyClick(about, close.key, close.modifiers);
            QTRY_VERIFY(!AboutBox::Existing());

            WHelp::ShowHelp(QString(ROWMENDER_BINARY_DIR) + "/bin/rowmender");
            WHelp* help = WHelp::Existing();
            QVERIFY(help && QTest::qWaitForWindowActive(help));
            // The key goes to the viewer, so the closing shortcut must work while focus is inside
            // the page.
            QTest::keyClick(help->Viewer(), close.key, close.modifiers);
            QTRY_VERIFY(!WHelp::Existing());
        }
        MainWindow window;
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // F1 pressed on the main window opens the help without any menu being used.
        QTest::keyClick(&window, Qt::Key_F1);
        QVERIFY(WHelp::Existing() && WHelp::Existing()->isVisible());
        WHelp::Existing()->close();
        QTRY_VERIFY(!WHelp::Existing());
        AboutBox* about = AboutBox::ShowInstance();
        QVERIFY(QTest::qWaitForWindowActive(about));
        // F1 also works from the About box.
        QTest::keyClick(about, Qt::Key_F1);
        QVERIFY(WHelp::Existing() && WHelp::Existing()->isVisible());
        WHelp::Existing()->close();
        about->close();
        QTRY_VERIFY(!WHelp::Existing() && !AboutBox::Existing());
        QVERIFY(messages.isEmpty());
    }

    // "Support team (support@…)": a space between the words and the address, which is
    // whole inside the box.
    void aboutBoxSupportLine() {
        // ShowInstance returns the box to show, so no menu trigger is needed.
        AboutBox* about = AboutBox::ShowInstance();
        const QLabel* team = about->findChild<QLabel*>("StaticText8");
        const QLabel* contact = about->findChild<QLabel*>("StaticText12");
        const QFontMetrics fm(team->font());
        // wordsEnd is the x position where the team text ends in its own font. The contact label
        // must start between one and two space widths after it.
        const int wordsEnd = team->x() + fm.horizontalAdvance(team->text());
        QVERIFY2(contact->x() >= wordsEnd + fm.horizontalAdvance(' '),
                 qPrintable(QString("%1 %2").arg(contact->x()).arg(wordsEnd)));
        QVERIFY(contact->x() <= wordsEnd + 2 * fm.horizontalAdvance(' '));
        QCOMPARE(contact->text(), QString("(support@vantorel.com)"));
        QVERIFY(Fonts::Fits(contact));
        // The label's right edge must lie inside the box as well as its text fitting the label.
        QVERIFY(contact->geometry().right() < about->width());
        about->close();
        QTRY_VERIFY(!AboutBox::Existing());
    }

    // Last: runs the event loop until the main window's closing quits it.
    void startUpToQuit() {
        App* app = App::Instance();
        // Open connects the preference session, as the next line checks. This relies on
        // fileThatIsNotSQLite having removed the broken file.
        app->Open();
        QVERIFY(Pref::Session() && Pref::Session()->IsConnected());
        QVERIFY(app->quitOnLastWindowClosed());
        MainWindow window;
        window.show();
        // The scaling factor is expected to be 1 under the offscreen platform.
        QCOMPARE(app->ScalingFactor, 1);
        AboutBox::ShowInstance();  // still open when the main window closes
        // Closing the main window after 50 ms must end exec with 0 even though the About box is
        // still open.
        QTimer::singleShot(50, &window, &QWidget::close);
        // If quitting fails, exit code 99 after 5 seconds fails the comparison instead of hanging
        // the run.
        QTimer::singleShot(5000, app, [] { QCoreApplication::exit(99); });  // safety net
        QCOMPARE(App::exec(), 0);
        QVERIFY(!Pref::Session()->IsConnected());  // the Close handler ran
    }
};

int main(int argc, char** argv) {
    // Test mode must be on before App or any path lookup, so the preferences land in the test
    // location.
    QStandardPaths::setTestModeEnabled(true);
    // The windows' slots (WindowSlot) in a runtime folder of the test's own.
    QTemporaryDir runtime;
    // Set before App is built, so every WindowSlot uses this folder. The folder lives until main
    // returns.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    // A single App serves every test. qExec then reads the same argc and argv for test options.
    App app(argc, argv);
    TestShell test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_shell.moc"
