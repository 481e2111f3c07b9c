// The wizard end to end on real files and a real worker thread (offscreen platform).
#include <signal.h>

#include <fstream>

#include <QAction>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QStackedWidget>
#include <QTimer>
#include <QtTest>

#include "App.h"
#include "Dialogs.h"
#include "FaultVfs.h"
#include "Fixtures.h"
#include "HeaderListBox.h"
#include "Interrupts.h"
#include "MainWindow.h"
#include "MenuBar1.h"
#include "PathLabel.h"
#include "TablesListbox.h"

using namespace rowmender::testing;

class TestWizard : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QStringList messages;
    QList<Dialogs::Kind> kinds;     // the icon of each message
    QString nextInput, nextOutput;  // what the file dialogs answer; empty: cancelled
    QString nextDonor;
    Dialogs::TestAnswers answers{[this](const QString& text) { messages << text; },
                                 [this](const QString& title) {
                                     if (title == "Select an sqlite database to recover")
                                         return nextInput;
                                     if (title == "Create output sqlite database")
                                         return nextOutput;
                                     if (title == "Take table definitions from")
                                         return nextDonor;
                                     qFatal("unexpected dialog %s", qPrintable(title));
                                 },
                                 {},
                                 [this](const QString&, Dialogs::Kind kind) { kinds << kind; }};
    QString Path(const QString& name) const { return dir.filePath(name); }

    // many.db: 200 small tables. Returns their number.
    int ManyTables() { return MakeManyTables(Path("many.db").toStdString()); }

    // Calls `seen` for every event of `type` that reaches `target`.
    class EventCounter : public QObject {
      public:
        EventCounter(QObject* target, QEvent::Type type, std::function<void()> seen)
            : mType(type), mSeen(std::move(seen)) {
            target->installEventFilter(this);
        }

      protected:
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == mType)
                mSeen();
            return false;
        }

      private:
        QEvent::Type mType;
        std::function<void()> mSeen;
    };

    void ChooseFiles(MainWindow& w, const QString& in, const QString& out) {
        nextInput = in;
        nextOutput = out;
        QTest::mouseClick(w.Step1_SelectButton, Qt::LeftButton);
        QTest::mouseClick(w.Step1_CreateButton, Qt::LeftButton);
    }

  private slots:
    void initTestCase() {
        Dialogs::SetTestAnswers(&answers);
        Exec(Path("two.db").toStdString(),
             "PRAGMA page_size=1024;"
             "CREATE TABLE a(id INTEGER PRIMARY KEY, v); INSERT INTO a VALUES "
             "(1,'x'),(2,'y'),(3,'z');"
             "CREATE TABLE b(v); INSERT INTO b VALUES ('p'),('q'),('r'),('s'),('t'),('u');");
        Exec(Path("none.db").toStdString(), "CREATE VIEW v AS SELECT 1;");
        WriteBytes(Path("noise.db").toStdString(), 0, Garbage(4096, 12));  // ciphertext-like
    }
    void init() {
        messages.clear();
        kinds.clear();
    }

    // "Step n/3" and what the step does stand the same distance apart on every step.
    static int StepTextGap(const MainWindow& w) {
        const int end =
            w.StepLabel1->x() + w.StepLabel1->fontMetrics().horizontalAdvance(w.StepLabel1->text());
        return w.StepLabel2->x() - end;
    }

    void wholeWizard() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QCOMPARE(w.windowTitle(), QString("Rowmender"));
        QCOMPARE(w.centralWidget()->size(), QSize(676, 475));
        QCOMPARE(w.StepBar->value(), 33);
        const int gap = StepTextGap(w);
        QVERIFY(gap >= 4 && gap <= 6);
        ChooseFiles(w, Path("two.db"), Path("out.db"));
        QVERIFY(w.NextStepButton->isEnabled());

        // b's estimate cannot be read during the analysis: it shows N/A.
        const auto root = std::stoll(QueryOne(
            Path("two.db").toStdString(), "SELECT rootpage FROM sqlite_master WHERE name='b';"));
        FaultVfs::Install();
        FaultVfs::FailPage("two.db", root, 1024, FaultVfs::kEio);
        QTest::keyClick(&w, Qt::Key_Return);  // Return presses the step button
        FaultVfs::Clear();
        QCOMPARE(w.PagePanels->currentIndex(), 1);
        QCOMPARE(w.StepLabel1->text(), QString("Step 2/3"));
        QCOMPARE(w.StepLabel2->text(), QString("Analyze tables..."));
        QCOMPARE(w.StepBar->value(), 66);
        QCOMPARE(StepTextGap(w), gap);
        QCOMPARE(messages.size(), 1);
        QCOMPARE(kinds, QList<Dialogs::Kind>{Dialogs::Kind::Warning});
        QVERIFY(messages[0].startsWith("Unable to retrieve MaxRowID columns for some tables."));
        TablesListbox* list = w.TablesListbox_;
        QCOMPARE(list->RowCount(), 2);
        QCOMPARE(list->Cell(0, 1), std::string("3"));
        QCOMPARE(list->Cell(1, 1), std::string("N/A"));
        QVERIFY(list->isColumnHidden(2));
        QCOMPARE(list->columnWidth(1), 100);

        // Edit b's value in place and leave the editor open: Next commits it.
        list->setCurrentCell(1, 1);
        list->editItem(list->item(1, 1));
        auto* editor = list->viewport()->findChild<QLineEdit*>();
        QVERIFY(editor);
        editor->setText("4");
        QVERIFY(w.NextStepButton->isEnabled());
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QCOMPARE(list->Cell(1, 1), std::string("4"));
        QCOMPARE(w.PagePanels->currentIndex(), 2);
        QCOMPARE(w.StepLabel1->text(), QString("Step 3/3"));
        QCOMPARE(w.StepLabel2->text(), QString("Recovering database..."));
        QCOMPARE(StepTextGap(w), gap);
        QCOMPARE(w.NextStepButton->text(), QString("&Close"));
        QVERIFY(!w.NextStepButton->isEnabled());

        QTRY_VERIFY_WITH_TIMEOUT(
            !messages.isEmpty() && messages.last().startsWith("Database recovering completed"),
            10000);
        QVERIFY(messages.last().startsWith("Database recovering completed in "));
        QCOMPARE(kinds.last(), Dialogs::Kind::Information);  // a run that went well
        QCOMPARE(w.StepLabel2->text(), QString("Recovering finished"));
        QVERIFY(w.NextStepButton->isEnabled());
        QVERIFY(!w.RecoveringLabel->isVisible());
        QVERIFY(!w.RecoveringProgress->isVisible());
        QVERIFY(!w.ErrLabel->isVisible());
        QVERIFY(w.LogArea->toPlainText().contains("Maximum rowid value: 4\n"));
        QVERIFY(w.LogArea->toPlainText().endsWith(" seconds.\n") ||
                w.LogArea->toPlainText().endsWith(" seconds."));
        QCOMPARE(QueryOne(Path("out.db").toStdString(), "SELECT count(*) FROM b;"),
                 std::string("4"));
        FaultVfs::Uninstall();

        // "Close" ends the program with exit code 0.
        QTimer::singleShot(0, w.NextStepButton,
                           [&] { QTest::mouseClick(w.NextStepButton, Qt::LeftButton); });
        QTimer::singleShot(5000, [] { QCoreApplication::exit(99); });
        QCOMPARE(QCoreApplication::exec(), 0);
    }

    void buttonFollowsTheFileChoices() {
        MainWindow w;
        QVERIFY(!w.NextStepButton->isEnabled());
        nextInput = Path("two.db");
        QTest::mouseClick(w.Step1_SelectButton, Qt::LeftButton);
        QVERIFY(!w.NextStepButton->isEnabled());  // only the input
        QCOMPARE(w.Step1_InputPath->Path(), QDir::toNativeSeparators(Path("two.db")));
        QCOMPARE(w.Step1_InputPath->toolTip(), QDir::toNativeSeparators(Path("two.db")));
        nextOutput = Path("out2.db");
        QTest::mouseClick(w.Step1_CreateButton, Qt::LeftButton);
        QVERIFY(w.NextStepButton->isEnabled());
        nextOutput.clear();
        QTest::mouseClick(w.Step1_CreateButton, Qt::LeftButton);  // cancelled
        QVERIFY(!w.NextStepButton->isEnabled());
        QCOMPARE(w.Step1_OutputPath->text(), QString("No output database created......"));
        QCOMPARE(w.Step1_OutputPath->toolTip(), QString());
        nextOutput = Path("out2.db");
        QTest::mouseClick(w.Step1_CreateButton, Qt::LeftButton);
        QVERIFY(w.NextStepButton->isEnabled());
        nextInput.clear();
        QTest::mouseClick(w.Step1_SelectButton, Qt::LeftButton);  // cancelled
        QVERIFY(!w.NextStepButton->isEnabled());
        QCOMPARE(w.Step1_InputPath->text(), QString("No database selected..."));
    }

    void failingStep1LeavesThePage() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        ChooseFiles(w, Path("noise.db"), Path("out3.db"));
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QCOMPARE(messages, QStringList{"Database file noise.db seems encrypted.\n\nPlease provide "
                                       "a valid encryption key."});
        QCOMPARE(kinds, QList<Dialogs::Kind>{Dialogs::Kind::Warning});
        // Still the default button after being clicked and losing the focus.
        w.NextStepButton->setFocus();
        w.Step1_DatabaseKeyField->setFocus();
        QTRY_VERIFY(w.Step1_DatabaseKeyField->hasFocus());
        QVERIFY(w.NextStepButton->isDefault());
        QCOMPARE(w.PagePanels->currentIndex(), 0);
        QCOMPARE(w.StepLabel1->text(), QString("Step 1/3:"));
        QCOMPARE(w.StepBar->value(), 33);
        QVERIFY(w.NextStepButton->isEnabled());
    }

    // An input without a table to recover (a database whose schema names none, a file of
    // 0 bytes) is refused at step 1 with a message: no empty step 2, no output.
    void inputWithoutTables_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("message");
        QTest::newRow("no table") << "none.db"
                                  << "Database file none.db holds no tables to recover.\n\nSQLite "
                                     "reads its table list, and the list is empty.";
        QTest::newRow("0 bytes") << "zero.db"
                                 << "Unable to open database file zero.db.\n\nThis does not look "
                                    "like an SQLite database: it is empty.";
    }
    void inputWithoutTables() {
        QFETCH(QString, input);
        QFETCH(QString, message);
        QFile zero(Path("zero.db"));
        QVERIFY(zero.open(QIODevice::WriteOnly));
        zero.close();
        {
            MainWindow w;
            ChooseFiles(w, Path(input), Path("out4.db"));
            QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
            QCOMPARE(w.PagePanels->currentIndex(), 0);
            QCOMPARE(messages, QStringList{message});
            QVERIFY(w.NextStepButton->isEnabled());
            QVERIFY(!QFileInfo::exists(Path("out4.db")));
        }
        // Refused at step 1: nothing is left behind.
        for (const char* name : {"out4.db", ".out4.db.rowmender-part", ".out4.db.rowmender-lock"})
            QVERIFY2(!QFileInfo::exists(Path(name)), name);
    }

    // Every table definition is gone, the rows are not: the list is empty, the note says
    // where the rows go, and the run can start.
    void inputWithoutTableDefinitions() {
        const std::string in = Path("nodefs.db").toStdString();
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE f(id INTEGER PRIMARY KEY, name TEXT);"
             "INSERT INTO f VALUES (1, 'apple'), (2, 'pear');");
        {
            std::fstream io(in, std::ios::in | std::ios::out | std::ios::binary);
            io.seekp(100);
            const std::string garbage(924, '\x5a');
            io.write(garbage.data(), static_cast<std::streamsize>(garbage.size()));
        }
        MainWindow w;
        w.show();
        ChooseFiles(w, Path("nodefs.db"), Path("out-nodefs.db"));
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QCOMPARE(w.PagePanels->currentIndex(), 1);
        QCOMPARE(w.TablesListbox_->RowCount(), 0);
        QVERIFY(w.NextStepButton->isEnabled());
        QCOMPARE(messages.size(), 1);
        QVERIFY(messages[0].startsWith("No table definition of database file nodefs.db"));
        const QString note = w.NoteLabel->text();
        QCOMPARE(note, QString("No tables: the rows will go to recovered_ tables"));
        QVERIFY(QFontMetrics(w.NoteLabel->font()).horizontalAdvance(note) <=
                w.NoteLabel->contentsRect().width());
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.NextStepButton->isEnabled(), 10000);
        QCOMPARE(QueryOne(Path("out-nodefs.db").toStdString(),
                          "SELECT group_concat(row_id || ':' || c1) FROM recovered_2;"),
                 std::string("1:apple,2:pear"));
    }

    // File > Take Table Definitions From...: checked while a donor is chosen, cleared by a
    // cancelled dialog, usable in step 1 only; the donor gives the table whose only
    // definition was on the destroyed page 1 its name and columns back.
    void donorFromTheFileMenu() {
        const std::string in = Path("donated.db").toStdString();
        const std::string table = "CREATE TABLE f(id INTEGER PRIMARY KEY, name TEXT);";
        Exec(Path("donor.db").toStdString(), "PRAGMA page_size=1024;" + table);
        Exec(in,
             "PRAGMA page_size=1024;" + table + "INSERT INTO f VALUES (1, 'apple'), (2, 'pear');");
        WriteBytes(in, 100, QByteArray(924, '\x5a'));
        MainWindow w;
        w.show();
        QAction* item = MenuBar1::Instance().Item("FileTakeTableDefinitionsFrom");
        QVERIFY(item && item->isEnabled() && !item->isChecked());
        nextDonor = Path("nothing.db");
        item->trigger();
        QVERIFY(item->isChecked());
        nextDonor.clear();
        item->trigger();  // cancelled: no donor
        QVERIFY(!item->isChecked());
        QVERIFY(w.Session().donor.file.empty());
        nextDonor = Path("donor.db");
        item->trigger();
        QVERIFY(item->isChecked());
        ChooseFiles(w, Path("donated.db"), Path("out-donated.db"));
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QCOMPARE(w.PagePanels->currentIndex(), 1);
        QVERIFY(!item->isEnabled());
        QCOMPARE(w.TablesListbox_->RowCount(), 1);
        QCOMPARE(w.TablesListbox_->Cell(0, 0), std::string("f"));
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.NextStepButton->isEnabled(), 10000);
        QVERIFY(w.LogArea->toPlainText().contains(
            "Table definitions from donor.db:\n  table \"f\": its root page 2 holds 2 rows of its "
            "shape"));
        QCOMPARE(QueryOne(Path("out-donated.db").toStdString(),
                          "SELECT group_concat(id || ':' || name) FROM f;"),
                 std::string("1:apple,2:pear"));
    }

    // File > Write Unencrypted Output: a check mark read as step 1 ends, usable in step 1
    // only; the closing message names the output (a plain input's output is plain anyway).
    void unencryptedOutputFromTheFileMenu() {
        MainWindow w;
        w.show();
        QAction* item = MenuBar1::Instance().Item("FileWriteUnencryptedOutput");
        QVERIFY(item && item->isEnabled() && item->isCheckable() && !item->isChecked());
        item->trigger();
        QVERIFY(item->isChecked());
        ChooseFiles(w, Path("two.db"), Path("out-plain.db"));
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QCOMPARE(w.PagePanels->currentIndex(), 1);
        QVERIFY(w.Session().plainOutput);
        QVERIFY(!item->isEnabled());
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.NextStepButton->isEnabled(), 10000);
        QVERIFY2(
            messages.last().endsWith("\n\nThe recovered database is " + Path("out-plain.db") + "."),
            qPrintable(messages.last()));
        QVERIFY(!w.LogArea->toPlainText().contains("encrypted"));
    }

    void outputKeptOnceWritten() {
        // An output the run wrote to stays, also when the window goes at once.
        {
            MainWindow w;
            ChooseFiles(w, Path("two.db"), Path("kept.db"));
            QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
            QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
            QTRY_VERIFY_WITH_TIMEOUT(w.NextStepButton->isEnabled(), 10000);
        }
        QCOMPARE(QueryOne(Path("kept.db").toStdString(), "SELECT count(*) FROM a;"),
                 std::string("3"));
        // A file that is not empty is never removed, whoever wrote it.
        {
            MainWindow w;
            ChooseFiles(w, Path("two.db"), Path("other.db"));
            QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
            QCOMPARE(w.PagePanels->currentIndex(), 1);
            Exec(Path("other.db").toStdString(), "CREATE TABLE mine(x);");
        }
        QVERIFY(QFileInfo::exists(Path("other.db")));
    }

    void returnInACellEditorOnlyConfirms() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        ChooseFiles(w, Path("two.db"), Path("out7.db"));
        QTest::keyClick(&w, Qt::Key_Return);
        QCOMPARE(w.PagePanels->currentIndex(), 1);
        TablesListbox* list = w.TablesListbox_;
        list->setFocus();
        list->setCurrentCell(0, 1);  // opens the cell's editor
        auto* editor = list->viewport()->findChild<QLineEdit*>();
        QVERIFY(editor && list->IsEditing());
        editor->selectAll();
        QTest::keyClicks(editor, "2");
        QTest::keyClick(editor, Qt::Key_Return);
        QCOMPARE(w.PagePanels->currentIndex(), 1);  // the edit is confirmed, nothing more
        QCOMPARE(list->Cell(0, 1), std::string("2"));
        QVERIFY(!list->IsEditing());
        QTest::keyClick(list, Qt::Key_Return);  // outside an editor: the step button
        QCOMPARE(w.PagePanels->currentIndex(), 2);
        QTRY_VERIFY_WITH_TIMEOUT(w.NextStepButton->isEnabled(), 10000);
        QCOMPARE(QueryOne(Path("out7.db").toStdString(), "SELECT count(*) FROM a;"),
                 std::string("2"));
    }

    void headerFollowsTheColumnWidths() {
        struct CountingHeader : HeaderListBox {
            using HeaderListBox::HeaderListBox;
            int paints = 0;
            void paintEvent(QPaintEvent* e) override {
                ++paints;
                HeaderListBox::paintEvent(e);
            }
        };
        QWidget host;
        TablesListbox list(&host);
        list.setGeometry(0, 22, 340, 316);
        CountingHeader header(&host);
        header.setGeometry(0, 0, 340, 22);
        header.SetHeader("Table, Max RowID", &list);
        host.resize(340, 340);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        QTRY_VERIFY(header.paints > 0);
        const int wide = list.columnWidth(0);
        const int before = header.paints;
        for (int i = 0; i < 20; ++i)  // more rows than the list shows: a scroll bar
            list.AddRow("t" + std::to_string(i), "1", "CREATE TABLE t(x)");
        QTRY_VERIFY(list.verticalScrollBar()->isVisible());
        QTRY_VERIFY(list.columnWidth(0) < wide);
        QTRY_VERIFY(header.paints > before);  // the header redrew by itself
        const QImage img = header.grab().toImage().convertToFormat(QImage::Format_RGB32);
        QCOMPARE(img.pixelColor(list.columnWidth(0) + 2, 17), QColor(165, 164, 165));
    }

    void longPathsAreShortenedInTheMiddle_data() {
        QTest::addColumn<QString>("path");
        QTest::addColumn<QString>("name");  // what must show whole; empty: the name's ends
        const QString folders = "/home/ann/" + QString("Projects/Customers/").repeated(12);
        QTest::newRow("short") << "/home/ann/shop.db"
                               << "/home/ann/shop.db";
        QTest::newRow("many folders") << folders + "2024 accounts.sqlite"
                                      << "2024 accounts.sqlite";
        QTest::newRow("long name without spaces")
            << "/home/ann/" + QString("x").repeated(400) + "-end.db" << QString();
    }
    void longPathsAreShortenedInTheMiddle() {
        QFETCH(QString, path);
        QFETCH(QString, name);
        MainWindow w;
        w.show();
        nextInput = path;
        QTest::mouseClick(w.Step1_SelectButton, Qt::LeftButton);
        PathLabel* label = w.Step1_InputPath;
        QCOMPARE(label->toolTip(), path);
        const QStringList lines = label->text().split('\n');
        const QFontMetrics fm(label->font());
        QVERIFY(lines.size() * fm.lineSpacing() <= label->contentsRect().height());
        for (const QString& line : lines)
            QVERIFY2(fm.horizontalAdvance(line) <= label->contentsRect().width(), qPrintable(line));
        const QString shown = lines.join(QString());
        if (name == path) {
            QCOMPARE(shown, path);
        } else if (!name.isEmpty()) {
            QVERIFY2(shown.endsWith(QChar(0x2026) + QString("/") + name), qPrintable(shown));
            QVERIFY(shown.startsWith("/home/ann/Projects/"));
        } else {
            QVERIFY2(shown.endsWith("x-end.db"), qPrintable(shown));
            QVERIFY(shown.startsWith(QChar(0x2026) + QString("/xxx")));
            QCOMPARE(shown.count(QChar(0x2026)), 2);
        }
    }

    // A long log handed over at once (a loss report of tens of thousands of tables) is
    // shown a part at a time; the parts and what arrives meanwhile come out whole and in
    // order, multi-byte characters included.
    void longLogIsShownWholeAndInOrder() {
        MainWindow w;
        w.PagePanels->setCurrentIndex(2);
        std::string log;
        for (int i = 0; i < 12000; ++i)
            log += "  t\u00e9st " + std::to_string(i) + ": 3 rows written \u2014 ok\n";
        QVERIFY(log.size() > 5 * 64 * 1024);
        w.SetLogText(log);
        log += "Database recovering finished in .02 seconds.\n";
        w.SetLogText(log);
        QTRY_COMPARE(w.LogArea->toPlainText(), QString::fromStdString(log));
    }

    void logFollowsTheEndOnlyWhenAtTheEnd() {
        MainWindow w;
        w.PagePanels->setCurrentIndex(2);
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QScrollBar* bar = w.LogArea->verticalScrollBar();
        std::string log;
        auto append = [&](int lines) {
            for (int i = 0; i < lines; ++i)
                log += "Recovered " + std::to_string(i) + " records\n";
            w.SetLogText(log);
            // The window applies the log in batches, a moment later.
            QTRY_COMPARE(w.LogArea->toPlainText().trimmed(), QString::fromStdString(log).trimmed());
        };
        append(200);
        QVERIFY(bar->maximum() > 0);
        QCOMPARE(bar->value(), bar->maximum());  // at the end: it follows
        bar->setValue(10);                       // the user reads back
        append(50);
        QCOMPARE(bar->value(), 10);
        bar->setValue(bar->maximum());  // back at the end: it follows again
        const int end = bar->maximum();
        append(50);
        QVERIFY(bar->maximum() > end);
        QCOMPARE(bar->value(), bar->maximum());
    }

    void errorIndicatorCountsUnreadableRows() {
        const auto in = Path("bad.db").toStdString();
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<600)"
             "INSERT INTO t SELECT i, printf('%080d', i) FROM n;");
        const auto leaves = LeafPages(in, "t");
        FaultVfs::Install();
        FaultVfs::FailPage("bad.db", leaves[2].page, 1024, FaultVfs::kEio);
        MainWindow w;
        w.show();
        ChooseFiles(w, Path("bad.db"), Path("out5.db"));
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QVERIFY(!w.ErrCanvas->isVisible());
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.NextStepButton->isEnabled(), 10000);
        FaultVfs::Uninstall();
        // Each identifier that failed, and the page as the deep scan found it.
        const QString count = QString::number(leaves[2].cells + 1);
        QVERIFY(w.ErrCanvas->isVisible());
        QVERIFY(w.ErrLabel->isVisible());
        QCOMPARE(w.ErrLabel->text(), "Errors: " + count);
        QVERIFY(messages.last().startsWith("Database recovering completed with " + count +
                                           " errors.\n\n"));
        QCOMPARE(kinds.last(), Dialogs::Kind::Warning);
        QVERIFY(!w.RecoveringLabel->isVisible());
        // The bar measured rows read against the rows the table's pages hold, and ended
        // full: the rows of the unreadable page were never counted on.
        const QString read = QLocale().toString(600 - leaves[2].cells);
        QCOMPARE(w.RecoveringProgress->maximum(), 1000);
        QCOMPARE(w.RecoveringProgress->value(), 1000);
        QCOMPARE(w.RecoveringProgress->toolTip(), "t: " + read + " of " + read + " rows");
    }

    void headerPaintsTitlesAndOneSeparatorPair() {
        QWidget host;
        TablesListbox list(&host);
        list.setGeometry(0, 22, 340, 316);
        HeaderListBox header(&host);
        header.setGeometry(0, 0, 340, 22);
        header.SetHeader("Table, Max RowID", &list);
        QCOMPARE(header.Names(), QStringList({"Table", " Max RowID"}));
        host.resize(340, 340);
        host.show();
        QVERIFY(QTest::qWaitForWindowExposed(&host));
        const QImage img = header.grab().toImage().convertToFormat(QImage::Format_RGB32);
        const int w0 = list.columnWidth(0);
        const int H = 22;
        QCOMPARE(img.pixelColor(w0 + 2, H - 5), QColor(165, 164, 165));
        QCOMPARE(img.pixelColor(w0 + 3, H - 5), QColor(242, 243, 242));
        int pairs = 0;
        for (int x = 1; x < img.width() - 1; ++x)
            if (img.pixelColor(x, H - 5) == QColor(165, 164, 165))
                ++pairs;
        QCOMPARE(pairs, 1);
        QCOMPARE(img.pixelColor(0, 10), QColor(160, 165, 170));  // the frame
        // The big tile (22 > 20) drawn from y = 1.
        const QImage big =
            QImage(":/pictures/HeaderBarBackgroundBig.png").convertToFormat(QImage::Format_RGB32);
        QCOMPARE(img.pixelColor(w0 + 40, 20), big.pixelColor((w0 + 40) % big.width(), 19));
        // Engraved titles: dark text near x = 6 and near the second column's left edge.
        auto hasText = [&](int from, int to) {
            for (int x = from; x < to; ++x)
                for (int y = 4; y <= 15; ++y)
                    if (qGray(img.pixel(x, y)) < 120)
                        return true;
            return false;
        };
        QVERIFY(hasText(6, 30));
        QVERIFY(!hasText(w0 - 20, w0 + 4));
        QVERIFY(hasText(w0 + 6, w0 + 40));
    }

    // The analysis hands the window its events after each table: queued work runs, the
    // list repaints while it fills. Counted in events, not measured in time.
    void analysisLetsTheWindowWorkBetweenTables() {
        const int tables = ManyTables();
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        ChooseFiles(w, Path("many.db"), Path("out7.db"));

        // A task that queues itself again each time it runs: it runs once per turn the
        // analysis gives, and notes how far the list had come.
        QSet<int> seen;
        std::function<void()> task = [&] {
            if (w.PagePanels->currentIndex() == 1)
                seen.insert(w.TablesListbox_->RowCount());
            if (w.TablesListbox_->RowCount() < tables)
                QMetaObject::invokeMethod(&w, task, Qt::QueuedConnection);
        };
        QMetaObject::invokeMethod(&w, task, Qt::QueuedConnection);
        int paintsWhileFilling = 0;
        EventCounter paints(w.TablesListbox_->viewport(), QEvent::Paint, [&] {
            const int rows = w.TablesListbox_->RowCount();
            if (rows > 0 && rows < tables)
                ++paintsWhileFilling;
        });

        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);  // the analysis, to its end
        QCOMPARE(w.TablesListbox_->RowCount(), tables);
        QVERIFY(w.NextStepButton->isEnabled());
        int between = 0;  // turns taken while the list was partly filled
        for (const int rows : seen)
            between += rows > 0 && rows < tables ? 1 : 0;
        QVERIFY2(between >= tables / 2, qPrintable(QString::number(between)));
        QVERIFY(paintsWhileFilling > 0);
        QVERIFY(messages.isEmpty());
    }

    // Closing the window during the analysis (an event handled in one of its turns)
    // ends it after the table in progress.
    void closingDuringTheAnalysisStopsIt() {
        const int tables = ManyTables();
        MainWindow w;
        w.show();
        ChooseFiles(w, Path("many.db"), Path("out8.db"));
        std::function<void()> closeAtTen = [&] {
            if (w.PagePanels->currentIndex() == 1 && w.TablesListbox_->RowCount() >= 10)
                w.close();
            else
                QMetaObject::invokeMethod(&w, closeAtTen, Qt::QueuedConnection);
        };
        QMetaObject::invokeMethod(&w, closeAtTen, Qt::QueuedConnection);
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QVERIFY(!w.isVisible());
        QVERIFY(w.Session().stopRequested.load());
        QVERIFY(w.TablesListbox_->RowCount() >= 10);
        QVERIFY(w.TablesListbox_->RowCount() < tables);
        QVERIFY(!w.NextStepButton->isEnabled());
        QVERIFY(messages.isEmpty());
    }

    void closingDuringALongRunQuits() {
        const auto in = Path("long.db").toStdString();
        Exec(in,
             "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
             "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<300000)"
             "INSERT INTO t SELECT i, 'row ' || i FROM n;"
             "CREATE TABLE done(v); INSERT INTO done VALUES (1);");
        auto* w = new MainWindow();
        w->show();
        ChooseFiles(*w, Path("long.db"), Path("out6.db"));
        QTest::mouseClick(w->NextStepButton, Qt::LeftButton);
        QTest::mouseClick(w->NextStepButton, Qt::LeftButton);
        // Closed as soon as the run has started (waiting for its log to show would let a
        // loaded machine's run finish first).
        QVERIFY(w->IsRunning());
        QElapsedTimer clock;
        clock.start();
        // The close is refused while the worker stops, without waiting for it: the window
        // keeps handling events (this timer's among them) and closes once it has stopped.
        bool closedAtOnce = true;
        QTimer::singleShot(0, w, [w, &closedAtOnce] {
            w->close();
            closedAtOnce = !w->isVisible();
        });
        int turns = 0;
        QTimer beat;
        QObject::connect(&beat, &QTimer::timeout, [&turns] { ++turns; });
        beat.start(0);
        QTimer::singleShot(10000, [] { QCoreApplication::exit(99); });
        QCOMPARE(QCoreApplication::exec(), 0);
        beat.stop();
        QVERIFY(clock.elapsed() < 5000);
        QVERIFY(!closedAtOnce);
        QVERIFY(turns > 0);
        QVERIFY(!w->isVisible());
        QVERIFY(!w->IsRunning());
        QVERIFY(!w->Session().db1->IsConnected());
        QVERIFY(!w->Session().db2->IsConnected());
        QVERIFY(w->LogArea->toPlainText().contains(
            "Database recovering stopped: no output was saved."));
        // A stopped run is not saved: nothing at the output's name, nothing beside it.
        for (const char* name : {"out6.db", ".out6.db.rowmender-part", ".out6.db.rowmender-lock"})
            QVERIFY2(!QFileInfo::exists(Path(name)), name);
        delete w;
    }

    // SIGTERM (or SIGINT) closes the window as the program's main() wires it, and the
    // window takes the private copy of its input with it.
    void interruptClosesTheWindowAndRemovesTheCopy() {
        const QString tmp = Path("tmp-interrupt");
        QVERIFY(QDir().mkpath(tmp));
        const QByteArray oldTmp = qgetenv("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmp));
        MakeWalInput(Path("logged.db").toStdString(),
                     "CREATE TABLE t(v); INSERT INTO t VALUES (1);", "INSERT INTO t VALUES (2);");
        auto w = std::make_unique<MainWindow>();
        w->show();
        bool closed = false;
        struct sigaction before {};
        sigaction(SIGTERM, nullptr, &before);
        {
            InterruptHandling interrupts(&w->Session().stopRequested, [&] {
                closed = true;
                w->close();
            });
            ChooseFiles(*w, Path("logged.db"), Path("logged-out.db"));
            QTest::mouseClick(w->NextStepButton, Qt::LeftButton);
            QCOMPARE(w->PagePanels->currentIndex(), 1);
            QCOMPARE(Listing(tmp).size(), 1);  // the private copy of the logged input
            raise(SIGTERM);
            QVERIFY(w->Session().stopRequested.load());  // set by the handler itself
            QTRY_VERIFY(closed);
            QVERIFY(!w->isVisible());
        }
        struct sigaction after {};
        sigaction(SIGTERM, nullptr, &after);
        QVERIFY(after.sa_handler == before.sa_handler);  // given back when the handling ends
        w.reset();
        QCOMPARE(Listing(tmp), QStringList());
        qputenv("TMPDIR", oldTmp);
    }
};

int main(int argc, char** argv) {
    // The windows' slots (WindowSlot) in a runtime folder of the test's own, not in the
    // temporary folder a test may look into.
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    App app(argc, argv);
    MenuBar1::Instance();
    TestWizard test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_wizard.moc"
