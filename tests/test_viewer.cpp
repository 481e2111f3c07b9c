// The results of a run: the grid that reads the output a block at a time, and the
// summary and results window at the end of a real run through the wizard (offscreen).
#include <sqlite3.h>
#include <sys/stat.h>

#include <QAction>
#include <QFile>
#include <QHeaderView>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QStackedWidget>
#include <QTabWidget>
#include <QTableView>
#include <QTreeWidget>
#include <QUrl>
#include <QtTest>

#include "App.h"
#include "Dialogs.h"
#include "Fixtures.h"
#include "Fonts.h"
#include "MainWindow.h"
#include "MenuBar1.h"
#include "OutputTableModel.h"
#include "ResultsWindow.h"
#include "run/RunResults.h"
#include "session/Cipher.h"
#include "session/FileLayer.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

constexpr int kBlock = OutputTableModel::kBlockRows;

std::shared_ptr<SQLiteDatabase> OpenForReading(const std::string& path,
                                               const std::string& key = {}) {
    std::string why;
    std::shared_ptr<SQLiteDatabase> db = OpenOutputForReading(path, key, why);
    if (!db)
        qFatal("cannot open %s: %s", path.c_str(), why.c_str());
    return db;
}

QString Shown(const OutputTableModel& m, int row, int column, int role = Qt::DisplayRole) {
    return m.data(m.index(row, column), role).toString();
}

// Overwrites page `page` (of 1024 bytes) of `path` with bytes that are no b-tree page.
void Garble(const std::string& path, int64_t page) {
    WriteBytes(path, (page - 1) * 1024, Garbage(1024, 11));
}

}  // namespace

class TestViewer : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QStringList messages;
    QMap<QString, QString> files;  // what a file dialog of that title answers
    Dialogs::TestAnswers answers{[this](const QString& text) { messages << text; },
                                 [this](const QString& title) { return files.value(title); },
                                 {}};
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }

    // The big table of the paging cases, made once: 1,000,000 rows, the value of each
    // row telling its position (0-based) in key order.
    std::string Big() {
        const std::string path = Path("big.db");
        if (!QFile::exists(QString::fromStdString(path)))
            Exec(path,
                 "BEGIN; CREATE TABLE dense(id INTEGER PRIMARY KEY, pos INT, note TEXT);"
                 "WITH RECURSIVE c(i) AS (SELECT 0 UNION ALL SELECT i+1 FROM c WHERE i<999999)"
                 " INSERT INTO dense SELECT i + 1, i, 'row ' || i FROM c;"
                 // Rowids with gaps: every seventh, from a negative one on.
                 "CREATE TABLE gaps(pos INT, note TEXT);"
                 "INSERT INTO gaps(rowid, pos, note) SELECT id * 7 - 5000, pos, note FROM dense;"
                 // No rowid: the key is the primary key, a text.
                 "CREATE TABLE keyed(k TEXT PRIMARY KEY, pos INT) WITHOUT ROWID;"
                 "INSERT INTO keyed SELECT printf('k%07d', pos), pos FROM dense"
                 " WHERE pos < 300000;"
                 // No key at all SQLite could seek: columns take every name of the rowid.
                 "CREATE TABLE nokey(rowid, _rowid_, oid, pos INT);"
                 "INSERT INTO nokey SELECT 1, 2, 3, pos FROM dense WHERE pos < 3000;"
                 "COMMIT;");
        return path;
    }

  private slots:
    void initTestCase() { Dialogs::SetTestAnswers(&answers); }
    void init() {
        messages.clear();
        files.clear();
    }

    // The grid reads the blocks it is asked for and no more: the last rows of a
    // million-row table cost one block, read by its key from the table's end; the blocks
    // beside a block read are found from its keys, without skipping rows.
    void pagesLazily_data() {
        QTest::addColumn<QString>("table");
        QTest::addColumn<int>("rows");
        QTest::addColumn<QString>("access");
        QTest::addColumn<bool>("middleKeyed");  // a block far from any other costs no skip
        QTest::newRow("rowids without gaps") << "dense" << 1000000 << "rowid" << true;
        QTest::newRow("rowids with gaps") << "gaps" << 1000000 << "rowid" << false;
        QTest::newRow("without rowid") << "keyed" << 300000 << "primary key" << false;
        QTest::newRow("no key: by position") << "nokey" << 3000 << "position" << false;
    }
    void pagesLazily() {
        QFETCH(QString, table);
        QFETCH(int, rows);
        QFETCH(QString, access);
        QFETCH(bool, middleKeyed);
        OutputTableModel m(OpenForReading(Big()));
        QVERIFY(m.SetTable(table));
        QCOMPARE(m.rowCount(), rows);
        QCOMPARE(m.Access(), access);
        QCOMPARE(m.Stats().blockQueries, int64_t{0});
        const int pos = m.columnCount() - 1 - (table == "dense" || table == "gaps" ? 1 : 0);
        QCOMPARE(m.headerData(pos, Qt::Horizontal).toString(), QString("pos"));
        auto valueAt = [&](int row) { return m.data(m.index(row, pos)).toLongLong(); };

        // The very last row, then the block before it: two blocks read.
        QCOMPARE(valueAt(rows - 1), qlonglong(rows - 1));
        QCOMPARE(m.Stats().blockQueries, int64_t{1});
        QVERIFY(m.Stats().rowsRead <= kBlock);
        QCOMPARE(valueAt(rows - 1 - kBlock), qlonglong(rows - 1 - kBlock));
        QCOMPARE(m.Stats().blockQueries, int64_t{2});
        QVERIFY(m.Stats().rowsRead <= 2 * kBlock);
        if (access != "position") {
            QCOMPARE(m.Stats().rowsSkipped, int64_t{0});
            QCOMPARE(m.Stats().sorts, int64_t{0});
            // A keyed seek: SQLite's work is that of the rows returned, not of the table.
            QVERIFY2(m.Stats().vmSteps < 100 * 2 * kBlock,
                     qPrintable(QString::number(m.Stats().vmSteps)));
        }
        // Rows of a block already read cost nothing more.
        for (int row = (rows - 1 - kBlock) / kBlock * kBlock; row < rows; row += 17)
            QCOMPARE(valueAt(row), qlonglong(row));
        QCOMPARE(m.Stats().blockQueries, int64_t{2});

        // The first row and one in the middle; with keys the middle skips at most the rows
        // to the nearest block read (none when the rowids tell where it starts).
        QCOMPARE(valueAt(0), 0LL);
        const int middle = rows / 2 + 3;
        const int64_t skippedBefore = m.Stats().rowsSkipped;
        QCOMPARE(valueAt(middle), qlonglong(middle));
        const int64_t skipped = m.Stats().rowsSkipped - skippedBefore;
        if (middleKeyed)
            QCOMPARE(skipped, int64_t{0});
        else
            QVERIFY(skipped <= rows / 2);
        QCOMPARE(valueAt(middle + kBlock), qlonglong(middle + kBlock));  // the next block
        if (access != "position")  // after the block before it: nothing skipped
            QCOMPARE(m.Stats().rowsSkipped - skippedBefore, skipped);
        QCOMPARE(m.Stats().blockQueries, int64_t{5});
        QVERIFY(m.Stats().rowsRead <= 5 * kBlock);

        // Only so many blocks are kept; a block dropped is read again, rightly.
        for (int b = 0; b < 40 && b * kBlock < rows; ++b)
            QCOMPARE(valueAt(b * kBlock), qlonglong(b * kBlock));
        QVERIFY(m.KeptBlocks() <= OutputTableModel::kKeptBlocks);
        QCOMPARE(valueAt(rows - 1), qlonglong(rows - 1));
        if (table == "dense")  // the rowid is the row's header
            QCOMPARE(m.headerData(rows - 1, Qt::Vertical).toString(), QString::number(rows));
    }

    // A view of a million rows shown, scrolled to its end and back: it asks for the rows
    // in sight only.
    void viewScrollsToTheEndReadingOnlyWhatItShows() {
        OutputTableModel m(OpenForReading(Big()));
        QVERIFY(m.SetTable("gaps"));
        QTableView view;
        view.verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
        view.horizontalHeader()->setResizeContentsPrecision(0);
        view.setModel(&m);
        view.resize(600, 400);
        view.show();
        QVERIFY(QTest::qWaitForWindowExposed(&view));
        view.resizeColumnsToContents();
        view.setFocus();
        QTest::keyClick(&view, Qt::Key_End, Qt::ControlModifier);
        QTRY_VERIFY(view.verticalScrollBar()->value() == view.verticalScrollBar()->maximum());
        QCoreApplication::processEvents();
        QCOMPARE(view.currentIndex().row(), 999999);
        QCOMPARE(Shown(m, 999999, 0), QString("999999"));
        QTest::keyClick(&view, Qt::Key_Home, Qt::ControlModifier);
        QCoreApplication::processEvents();
        QVERIFY2(m.Stats().blockQueries <= 4, qPrintable(QString::number(m.Stats().blockQueries)));
        QVERIFY(m.Stats().rowsRead <= 4 * kBlock);
        QVERIFY(m.Stats().rowsSkipped == 0);
    }

    // The results window, made before it is shown (as it is when a run ends), measures
    // its columns on the first rows only, for the first table and any table chosen
    // after: it used to read and lay out every row of a table it was not showing yet.
    void resultsWindowMeasuresTheFirstRowsOnly() {
        ResultsWindow::Results results;
        results.db = OpenForReading(Big());
        ResultsWindow r(results);
        QVERIFY(!r.isVisible());
        QVERIFY(r.Model && r.TableList->currentItem());
        for (const QString& table : {QString("dense"), QString("keyed"), QString("gaps")}) {
            QVERIFY(r.ShowTable(table));
            QVERIFY(r.Model->rowCount() >= 300000);
            QVERIFY2(r.Model->Stats().rowsRead <= 4 * kBlock,
                     qPrintable(table + ": " + QString::number(r.Model->Stats().rowsRead)));
        }
    }

    // How values show: NULL apart from every text, blobs by size and first bytes, texts
    // on one line and cut when long, the whole (up to a limit) in the tool tip.
    void rendersValues_data() {
        QTest::addColumn<QString>("value");  // an SQL expression
        QTest::addColumn<int>("type");
        QTest::addColumn<QString>("display");
        QTest::addColumn<QString>("toolTip");  // "*": any
        QTest::addColumn<bool>("italic");
        const QString ellipsis(QChar(0x2026));
        QTest::newRow("null") << "NULL" << SQLITE_NULL << "NULL"
                              << "NULL: no value" << true;
        QTest::newRow("the text NULL") << "'NULL'" << SQLITE_TEXT << "NULL" << QString() << false;
        QTest::newRow("empty text") << "''" << SQLITE_TEXT << "" << QString() << false;
        QTest::newRow("integer") << "-42" << SQLITE_INTEGER << "-42" << QString() << false;
        QTest::newRow("real") << "2.5" << SQLITE_FLOAT << "2.5" << QString() << false;
        QTest::newRow("two lines")
            << "'one' || char(10) || 'two'" << SQLITE_TEXT << QString("one") + QChar(0x21B5) + "two"
            << "one\ntwo" << false;
        QTest::newRow("long text")
            << "printf('%.*c', 5000, 'w')" << SQLITE_TEXT << QString(80, 'w') + ellipsis
            << QString(1024, 'w') + ellipsis + "\n(5000 bytes of text in all)" << false;
        QTest::newRow("blob") << "x'00ff10'" << SQLITE_BLOB << "BLOB, 3 bytes: 00 ff 10"
                              << "A blob of 3 bytes" << true;
        QTest::newRow("long blob")
            << "zeroblob(100)" << SQLITE_BLOB
            << "BLOB, 100 bytes: " + QString("00 ").repeated(15) + "00" + ellipsis
            << "A blob of 100 bytes" << true;
        QTest::newRow("empty blob") << "x''" << SQLITE_BLOB << "BLOB, 0 bytes"
                                    << "A blob of 0 bytes" << true;
    }
    void rendersValues() {
        QFETCH(QString, value);
        QFETCH(int, type);
        QFETCH(QString, display);
        QFETCH(QString, toolTip);
        QFETCH(bool, italic);
        const std::string path = Path(QString("value-%1.db").arg(QTest::currentDataTag()));
        Exec(path, "CREATE TABLE v(x); INSERT INTO v VALUES (" + value.toStdString() + ");");
        OutputTableModel m(OpenForReading(path));
        QVERIFY(m.SetTable("v"));
        QCOMPARE(m.data(m.index(0, 0), OutputTableModel::kTypeRole).toInt(), type);
        QCOMPARE(Shown(m, 0, 0), display);
        QCOMPARE(Shown(m, 0, 0, Qt::ToolTipRole), toolTip);
        QCOMPARE(m.data(m.index(0, 0), Qt::FontRole).value<QFont>().italic(), italic);
        // NULL and the text "NULL" never look alike.
        if (type == SQLITE_NULL)
            QVERIFY(m.data(m.index(0, 0), Qt::ForegroundRole).isValid());
        if (type == SQLITE_TEXT)
            QVERIFY(!m.data(m.index(0, 0), Qt::ForegroundRole).isValid());
        QVERIFY(!(m.flags(m.index(0, 0)) & Qt::ItemIsEditable));
    }

    // The output's tables, the run's own among them; a virtual table's shadow tables,
    // views and SQLite's own tables are not listed. Reading leaves the file as it was.
    void listsTheOutputsTables() {
        const std::string path = Path("tables.db");
        Exec(path,
             "CREATE TABLE a(id INTEGER PRIMARY KEY AUTOINCREMENT, v); INSERT INTO a(v)"
             " VALUES ('x');"
             "CREATE TABLE lost_and_found(page, cell, reason, candidates, row_id, c0);"
             "INSERT INTO lost_and_found VALUES (7, 0, 'no fitting table', '', 3, 'orphan');"
             "CREATE TABLE recovered_41(row_id INTEGER PRIMARY KEY, c0, c1);"
             "INSERT INTO recovered_41 VALUES (1, 'p', NULL), (5, 'q', x'01');"
             "CREATE VIRTUAL TABLE docs USING fts5(body);"
             "INSERT INTO docs VALUES ('first'), ('second');"
             "CREATE VIEW w AS SELECT 1;");
        const QByteArray before = Digest(QString::fromStdString(path));
        const QStringList folder = Listing(dir.path());
        {
            auto db = OpenForReading(path);
            QString error;
            QCOMPARE(OutputTableModel::Tables(*db, &error),
                     (QStringList{"a", "docs", "lost_and_found", "recovered_41"}));
            QVERIFY(error.isEmpty());
            OutputTableModel m(db);
            QVERIFY(m.SetTable("recovered_41"));
            QCOMPARE(m.rowCount(), 2);
            QCOMPARE(m.headerData(1, Qt::Vertical).toString(), QString("5"));
            QCOMPARE(Shown(m, 1, 2), QString("BLOB, 1 bytes: 01"));
            QVERIFY(m.SetTable("lost_and_found"));
            QCOMPARE(Shown(m, 0, 2), QString("no fitting table"));
            QCOMPARE(Shown(m, 0, 5), QString("orphan"));
            QVERIFY(m.SetTable("docs"));
            QCOMPARE(m.Access(), QString("rowid"));
            QCOMPARE(Shown(m, 1, 0), QString("second"));
            QVERIFY(!m.SetTable("missing"));
            QVERIFY(m.Error().contains("no such table"));
            QCOMPARE(m.rowCount(), 0);
            QCOMPARE(m.columnCount(), 0);
        }
        QCOMPARE(Digest(QString::fromStdString(path)), before);
        QCOMPARE(Listing(dir.path()), folder);
    }

    // A damaged input through the whole wizard: at the end the summary stands in the left
    // column, and the results window's summary says per table what the loss report says.
    void summaryOfADamagedRun() {
        const std::string in = Path("damaged.db");
        Exec(in,
             "PRAGMA page_size=1024;"
             "CREATE TABLE healthy(id INTEGER PRIMARY KEY, v TEXT);"
             "INSERT INTO healthy VALUES (1, 'a'), (2, NULL), (3, x'0102');"
             "CREATE TABLE holed(id INTEGER PRIMARY KEY, v TEXT);"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<2000)"
             " INSERT INTO holed SELECT i, printf('holed %d', i) FROM c;"
             "CREATE TABLE celled(id INTEGER PRIMARY KEY, n INT NOT NULL) STRICT;"
             "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<3000)"
             " INSERT INTO celled SELECT i, 1000 + i FROM c;");
        const auto holedLeaves = LeafPages(in, "holed");
        const auto leaves = LeafPages(in, "celled");
        const Leaf victim = leaves[leaves.size() / 2];
        // holed: a leaf in the middle is no page at all: its rowids are lost.
        Garble(in, holedLeaves[holedLeaves.size() / 2].page);
        // celled: a leaf with a cell count no page can hold is read cell by cell; its first
        // cell's record is made a text the STRICT table refuses: kept aside.
        {
            QFile f(QString::fromStdString(in));
            QVERIFY(f.open(QIODevice::ReadWrite));
            QVERIFY(f.seek((victim.page - 1) * 1024));
            QByteArray leaf = f.read(1024);
            const int cell = (uint8_t(leaf[8]) << 8) | uint8_t(leaf[9]);
            QCOMPARE(QByteArray(leaf.constData() + cell + 3, 3), QByteArray("\x03\x00\x02", 3));
            leaf.replace(cell + 3, 5, QByteArray("\x03\x00\x11hi", 5));
            leaf[3] = char(0xff), leaf[4] = char(0xff);
            QVERIFY(f.seek((victim.page - 1) * 1024));
            QCOMPARE(f.write(leaf), qint64(1024));
        }
        QVERIFY(chmod(in.c_str(), 0600) == 0);
        const QByteArray inputDigest = Digest(QString::fromStdString(in));

        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QAction* item = MenuBar1::Instance().Item("FileShowResults");
        QVERIFY(!item->isEnabled());
        QVERIFY(!w.ShowResultsButton->isVisible());
        const QString out = QString::fromStdString(Path("damaged-out.db"));
        files["Select an sqlite database to recover"] = QString::fromStdString(in);
        files["Create output sqlite database"] = out;
        QTest::mouseClick(w.Step1_SelectButton, Qt::LeftButton);
        QTest::mouseClick(w.Step1_CreateButton, Qt::LeftButton);
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.Results() != nullptr, 30000);
        QVERIFY(messages.last().startsWith("Database recovering completed with "));

        // The wizard: the summary in the left column, the button beside Close, the item.
        QVERIFY(item->isEnabled());
        QVERIFY(w.ShowResultsButton->isVisible());
        QVERIFY(Fonts::Fits(w.ShowResultsButton));
        QVERIFY(!w.ShowResultsButton->geometry().intersects(w.NextStepButton->geometry()));
        QVERIFY(w.centralWidget()->rect().contains(w.ShowResultsButton->geometry()));
        QVERIFY(w.SummaryList->isVisible());
        QStringList inWizard;
        for (int i = 0; i < w.SummaryList->topLevelItemCount(); ++i)
            inWizard << w.SummaryList->topLevelItem(i)->text(0) + ": " +
                            w.SummaryList->topLevelItem(i)->text(1);
        const int fromDamaged = static_cast<int>(victim.cells) - 1;
        QCOMPARE(inWizard.last(), QString("lost_and_found: not placed"));
        inWizard.sort();
        QCOMPARE(inWizard, (QStringList{"celled: 1 kept aside", "healthy: complete",
                                        "holed: rows lost", "lost_and_found: not placed"}));

        // The results window: each count is the loss report's.
        ResultsWindow* r = w.Results();
        QVERIFY(!r->isVisible());
        w.ShowResultsButton->setFocus();
        QTest::keyClick(w.ShowResultsButton, Qt::Key_Return);
        QVERIFY(r->isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(r));
        QCOMPARE(r->windowTitle(), QString("Recovery Results"));
        const QJsonObject report = QJsonDocument::fromJson(r->Shown().reportJson.toUtf8()).object();
        const QJsonArray tables = report["tables"].toArray();
        QCOMPARE(tables.size(), 3);
        QCOMPARE(r->SummaryList->topLevelItemCount(), 4);
        for (int i = 0; i < tables.size(); ++i) {
            const QJsonObject t = tables[i].toObject();
            const TableSummary& s = r->Shown().tables[static_cast<size_t>(i)];
            QCOMPARE(QString::fromStdString(s.name), t["name"].toString());
            QCOMPARE(s.rowsWritten, t["rows_written"].toInteger());
            QCOMPARE(s.fromDamagedPages, t["rows_from_damaged_pages"].toInteger());
            QCOMPARE(s.keptAside,
                     t["damaged_rows_kept_aside"].toInteger() + t["rows_kept_aside"].toInteger());
            QCOMPARE(s.lostRows,
                     t["damaged_rows"].toInteger() - t["damaged_rows_kept_aside"].toInteger());
            // A range whose rows are all back, some kept aside, is no loss.
            QCOMPARE(s.lostRanges, t["lost"].toArray().size() - (s.name == "celled" ? 1 : 0));
            QCOMPARE(t["rows_known_lost"].toBool(), s.name == "holed");
            QTreeWidgetItem* line = r->SummaryList->topLevelItem(i);
            QCOMPARE(line->text(1), QLocale().toString(t["rows_written"].toInteger()));
            QVERIFY(line->toolTip(2).startsWith(t["name"].toString() + ": "));
        }
        std::map<std::string, const TableSummary*> byName;
        for (const TableSummary& s : r->Shown().tables)
            byName[s.name] = &s;
        QCOMPARE(byName.at("holed")->lostRanges, int64_t{1});
        QVERIFY(byName.at("holed")->rowsWritten < 2000);
        QCOMPARE(byName.at("celled")->fromDamagedPages, int64_t{fromDamaged});
        QCOMPARE(byName.at("lost_and_found")->rowsWritten, int64_t{1});
        QVERIFY(byName.at("healthy")->Complete());
        QStringList results;
        for (int i = 0; i < r->SummaryList->topLevelItemCount(); ++i)
            results << r->SummaryList->topLevelItem(i)->text(0) + ": " +
                           r->SummaryList->topLevelItem(i)->text(2);
        results.sort();
        // celled's damaged leaf lost nothing: its rows are in the table or kept aside.
        QCOMPARE(
            results,
            (QStringList{QString("celled: 1 kept aside, %1 from damaged pages").arg(fromDamaged),
                         "healthy: complete", "holed: rows lost in 1 rowid range",
                         "lost_and_found: rows that could not be placed"}));
        QVERIFY(r->ClosingLabel->text().startsWith("Database recovering completed with "));

        // Return on a table of the summary shows its rows; lost_and_found's row is there.
        r->SummaryList->setFocus();
        r->SummaryList->setCurrentItem(r->SummaryList->topLevelItem(3));
        QTest::keyClick(r->SummaryList, Qt::Key_Return);
        QCOMPARE(r->Tabs->currentIndex(), 1);
        QCOMPARE(r->Model->Table(), QString("lost_and_found"));
        QCOMPARE(r->Model->rowCount(), 1);
        QVERIFY(r->RowsLabel->text().startsWith("lost_and_found: 1 row"));
        QStringList listed;
        for (int i = 0; i < r->TableList->count(); ++i)
            listed << r->TableList->item(i)->text();
        QCOMPARE(listed, (QStringList{"celled", "healthy", "holed", "lost_and_found"}));
        QVERIFY(r->ShowTable("healthy"));
        QCOMPARE(r->Model->rowCount(), 3);
        QCOMPARE(Shown(*r->Model, 1, 1), QString("NULL"));

        // The actions: the folder, the log and the report, each file as closed to others as
        // the input; never over the input.
        QUrl opened;
        ResultsWindow::SetFolderOpener([&](const QUrl& url) {
            opened = url;
            return true;
        });
        QTest::mouseClick(r->OpenFolderButton, Qt::LeftButton);
        ResultsWindow::SetFolderOpener({});
        QCOMPARE(opened, QUrl::fromLocalFile(dir.path()));
        const QString reportFile = dir.filePath("saved-report.json");
        const QString logFile = dir.filePath("saved-log.txt");
        files["Save the loss report"] = reportFile;
        files["Save the log"] = logFile;
        QTest::mouseClick(r->SaveReportButton, Qt::LeftButton);
        QTest::mouseClick(r->SaveLogButton, Qt::LeftButton);
        QFile saved(reportFile);
        QVERIFY(saved.open(QIODevice::ReadOnly));
        QCOMPARE(QJsonDocument::fromJson(saved.readAll()).object(), report);
        QFile log(logFile);
        QVERIFY(log.open(QIODevice::ReadOnly));
        QCOMPARE(QString::fromUtf8(log.readAll()), w.LogArea->toPlainText());
        for (const QString& file : {reportFile, logFile}) {
            struct stat st {};
            QCOMPARE(stat(file.toUtf8().constData(), &st), 0);
            QCOMPARE(st.st_mode & 0777, mode_t{0600});
        }
        const int before = static_cast<int>(messages.size());
        files["Save the loss report"] = QString::fromStdString(in);
        QTest::mouseClick(r->SaveReportButton, Qt::LeftButton);
        QCOMPARE(messages.size(), before + 1);
        QVERIFY(messages.last().startsWith("Unable to save to damaged.db."));
        QCOMPARE(Digest(QString::fromStdString(in)), inputDigest);

        // Escape and Ctrl+W close the window; the menu item shows it again.
        QTest::keyClick(r, Qt::Key_Escape);
        QVERIFY(!r->isVisible());
        item->trigger();
        QVERIFY(r->isVisible());
        QTRY_COMPARE(QApplication::activeWindow(), static_cast<QWidget*>(r));
        QTest::keyClick(r, Qt::Key_W, Qt::ControlModifier);
        QVERIFY(!r->isVisible());
    }

    // The rows of tables whose definition is gone are listed as such.
    void summaryOfTablesWithoutDefinition() {
        const std::string in = Path("nodefs.db");
        Exec(in,
             "PRAGMA page_size=1024; CREATE TABLE f(id INTEGER PRIMARY KEY, name TEXT);"
             "INSERT INTO f VALUES (1, 'apple'), (2, 'pear');");
        WriteBytes(in, 100, QByteArray(924, '\x5a'));
        RecoverySession session;
        session.f1 = in;
        session.f2 = Path("nodefs-out.db");
        RecordingView view;
        QVERIFY(RunJob(session, view).ran);
        const std::vector<TableSummary> tables = SummarizeRun(session);
        QCOMPARE(tables.size(), size_t{1});
        QCOMPARE(tables[0].name, std::string("recovered_2"));
        QVERIFY(tables[0].kind == TableSummary::Kind::WithoutDefinition);
        QCOMPARE(tables[0].rowsWritten, int64_t{2});
        QCOMPARE(SummaryText(tables[0]), std::string("definition gone: generic columns"));
        QCOMPARE(tables[0].detail.rfind("recovered_2: 2 rows of a table whose definition", 0),
                 size_t{0});
    }

    // An encrypted input's output is encrypted with the same key: the results window
    // reads it with the key step 1 was given.
    void encryptedOutputIsRead() {
        const std::string in = Path("keyed.db");
        {
            SQLiteDatabase db(in);
            CodecInfo info;
            QVERIFY(db.CreateDatabaseFile() && db.ApplyKey("secret", false));
            QVERIFY(GetCodecInfo(db.Handle(), info) && info.usable);
            int reserve = info.reserve;
            sqlite3_file_control(db.Handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
            db.ExecuteScript(
                "CREATE TABLE t(id INTEGER PRIMARY KEY, v TEXT);"
                "WITH RECURSIVE c(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM c WHERE i<600)"
                " INSERT INTO t SELECT i, 'secret row ' || i FROM c;");
            QVERIFY(!db.Error());
        }
        MainWindow w;
        files["Select an sqlite database to recover"] = QString::fromStdString(in);
        files["Create output sqlite database"] = QString::fromStdString(Path("keyed-out.db"));
        QTest::mouseClick(w.Step1_SelectButton, Qt::LeftButton);
        QTest::mouseClick(w.Step1_CreateButton, Qt::LeftButton);
        w.Step1_DatabaseKeyField->setText("secret");
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QCOMPARE(w.PagePanels->currentIndex(), 1);
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(w.Results() != nullptr, 30000);
        ResultsWindow* r = w.Results();
        QVERIFY2(r->Shown().db, qPrintable(r->Shown().notOpen));
        QVERIFY(r->ShowTable("t"));
        QCOMPARE(r->Model->rowCount(), 600);
        QCOMPARE(Shown(*r->Model, 599, 1), QString("secret row 600"));
        // The output is what SQLite alone cannot read: it is encrypted.
        sqlite3* plain = nullptr;
        QCOMPARE(
            sqlite3_open_v2(Path("keyed-out.db").c_str(), &plain, SQLITE_OPEN_READONLY, nullptr),
            SQLITE_OK);
        QCOMPARE(
            sqlite3_exec(plain, "SELECT count(*) FROM sqlite_master;", nullptr, nullptr, nullptr),
            SQLITE_NOTADB);
        sqlite3_close(plain);
        // Opened for the viewer with another key, or none, it is refused with the reason.
        std::string why;
        QVERIFY(!OpenOutputForReading(Path("keyed-out.db"), "another secret", why));
        QCOMPARE(why, std::string("The input's key does not open the output."));
        QVERIFY(!OpenOutputForReading(Path("keyed-out.db"), {}, why));
        QVERIFY(!why.empty());
    }
};

int main(int argc, char** argv) {
    App app(argc, argv);
    MenuBar1::Instance();
    TestViewer test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_viewer.moc"
