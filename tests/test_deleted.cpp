// Deleted rows on request: what SQLite freed and did not erase comes back in
// deleted_rows, exact where its bytes are intact, named only on evidence; what
// secure_delete or VACUUM erased is not invented; the live tables are the same with and
// without the search.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "Fixtures.h"
#include "OutputTableModel.h"
#include "run/RecoveryRun.h"
#include "run/RunResults.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

// Rows of t(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, note TEXT), each unique.
std::string Fill(const std::string& table, int from, int to, int noteLength = 0) {
    const std::string note = noteLength > 0
                                 ? "printf('%." + std::to_string(noteLength) + "c', 'z') || x"
                                 : "substr('abcdefghijklmnopqrstuvwxyz', 1, 5 + x % 20)";
    return "WITH RECURSIVE c(x) AS (SELECT " + std::to_string(from) +
           " UNION ALL SELECT x + 1 FROM c WHERE x < " + std::to_string(to) + ") INSERT INTO " +
           table + " SELECT x, '" + table + "-' || x, x * 7, " + note + " FROM c;";
}

std::string Create(const std::string& table) {
    return "CREATE TABLE " + table + "(id INTEGER PRIMARY KEY, name TEXT, qty INTEGER, note TEXT);";
}

struct Listed {
    std::string table, source, confidence, candidates;
    std::string rowid;  // "NULL" when lost
    bool partial = false;
    std::string values;  // "name|qty|note"
};

std::vector<Listed> DeletedRows(const std::string& out) {
    std::vector<Listed> rows;
    if (QueryOne(out, "SELECT count(*) FROM sqlite_master WHERE name='deleted_rows';") == "0")
        return rows;
    for (const std::string& line :
         Query(out,
               "SELECT ifnull(table_name, ''), source, confidence, ifnull(candidates, ''), "
               "row_id, partial, c1, c2, c3 FROM deleted_rows;")) {
        std::vector<std::string> f;
        size_t at = 0;
        for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
            f.push_back(line.substr(at, bar - at));
        f.push_back(line.substr(at));
        if (f.size() != 9)
            qFatal("unexpected row %s", line.c_str());
        rows.push_back({f[0], f[1], f[2], f[3], f[4], f[5] == "1", f[6] + "|" + f[7] + "|" + f[8]});
    }
    return rows;
}

// "id|name|qty|note" of every row of `table`.
std::map<std::string, std::string> RowsOf(const std::string& path, const std::string& table) {
    std::map<std::string, std::string> rows;
    for (const std::string& line :
         Query(path, "SELECT id, name || '|' || qty || '|' || note FROM " + table + ";")) {
        const size_t bar = line.find('|');
        rows[line.substr(0, bar)] = line.substr(bar + 1);
    }
    return rows;
}

}  // namespace

class TestDeleted : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const std::string& name) const {
        return dir.filePath(QString::fromStdString(name)).toStdString();
    }

    // A run of `in` into `out`, with or without the search.
    static RecoverySession::DeletedCount Run(const std::string& in, const std::string& out,
                                             bool deleted, std::string* log = nullptr,
                                             RecoverySession* keep = nullptr) {
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        s.lookForDeleted = deleted;
        if (!RunJob(s, v).ran)
            qFatal("the run of %s did not run", in.c_str());
        if (log)
            *log = v.log + "\n" + (v.messages.empty() ? std::string() : v.messages.back());
        RecoverySession::DeletedCount total;
        for (const auto& c : s.deletedRows)
            total.rows += c.rows;
        if (keep) {
            keep->deletedSearched = s.deletedSearched;
            keep->deletedTable = s.deletedTable;
            keep->deletedRows = s.deletedRows;
        }
        return total;
    }

    // The live tables of two outputs hold the same rows.
    static void SameLiveTables(const std::string& a, const std::string& b,
                               const std::vector<std::string>& tables) {
        for (const std::string& t : tables)
            QCOMPARE(RowsOf(a, t), RowsOf(b, t));
    }

  private slots:
    // Deleted rows come back from the free space and the free pages, never as live rows;
    // what secure_delete or VACUUM erased is not invented. `exact`: the share (percent)
    // of the deleted rows that must come back whole with their rowid; `found`: the share
    // that must come back at all (the rebuilt ones of free blocks without their rowid).
    void deletedRowsComeBack_data() {
        // Free blocks keep the values of a row (its first column, the rowid's, is NULL)
        // but not its rowid; free pages of a cleared table keep whole cells.
        QTest::addColumn<QString>("setup");
        QTest::addColumn<QString>("remove");
        QTest::addColumn<int>("exact");
        QTest::addColumn<int>("found");
        const QString plain = "PRAGMA page_size=1024; PRAGMA secure_delete=0;";
        const QString table = QString::fromStdString(Create("t") + Fill("t", 1, 1000));
        QTest::newRow("the whole table cleared: free pages")
            << plain + table << "DELETE FROM t;" << 95 << 95;
        QTest::newRow("rows deleted here and there: free blocks")
            << plain + table << "DELETE FROM t WHERE id % 3 = 0;" << 0 << 85;
        QTest::newRow("a range deleted: free blocks, free pages")
            << plain + table << "DELETE FROM t WHERE id BETWEEN 200 AND 700;" << 85 << 90;
        // Its free pages are moved off the end of the file: the free blocks stay.
        QTest::newRow("auto-vacuum: free blocks") << "PRAGMA auto_vacuum=FULL;" + plain + table
                                                  << "DELETE FROM t WHERE id % 3 = 0;" << 0 << 85;
        QTest::newRow("secure_delete on: nothing")
            << "PRAGMA page_size=1024; PRAGMA secure_delete=1;" + table
            << "PRAGMA secure_delete=1; DELETE FROM t WHERE id % 3 = 0; DELETE FROM t WHERE id "
               "> 500;"
            << 0 << 0;
        QTest::newRow("VACUUM after the delete: nothing")
            << plain + table << "PRAGMA secure_delete=0; DELETE FROM t WHERE id % 3 = 0; VACUUM;"
            << 0 << 0;
    }
    void deletedRowsComeBack() {
        QFETCH(QString, setup);
        QFETCH(QString, remove);
        QFETCH(int, exact);
        QFETCH(int, found);
        const std::string in = Path(QTest::currentDataTag() + std::string(".db"));
        Exec(in, setup.toStdString());
        const std::map<std::string, std::string> before = RowsOf(in, "t");
        Exec(in,
             "PRAGMA secure_delete=" + std::string(setup.contains("secure_delete=1") ? "1" : "0") +
                 ";" + remove.toStdString());
        const std::map<std::string, std::string> live = RowsOf(in, "t");
        std::map<std::string, std::string> gone;  // id -> values
        std::set<std::string> goneValues;
        for (const auto& [id, values] : before)
            if (!live.count(id)) {
                gone[id] = values;
                goneValues.insert(values);
            }
        QVERIFY(!gone.empty());
        std::set<std::string> liveValues;
        for (const auto& [id, values] : live)
            liveValues.insert(values);

        const std::string with = in + "-with.db", without = in + "-without.db";
        std::string log;
        const auto total = Run(in, with, true, &log);
        Run(in, without, false);
        SameLiveTables(with, without, {"t"});
        QCOMPARE(RowsOf(with, "t"), live);

        size_t whole = 0;
        std::set<std::string> back;
        for (const Listed& r : DeletedRows(with)) {
            // Never a copy of a live row, never a row that was not there.
            if (r.rowid != "NULL") {
                QVERIFY2(!live.count(r.rowid) || live.at(r.rowid) != r.values, r.values.c_str());
                if (!r.partial) {
                    QVERIFY2(gone.count(r.rowid) && gone.at(r.rowid) == r.values,
                             (r.rowid + ": " + r.values).c_str());
                    ++whole;
                }
            } else if (r.values.find("NULL") == std::string::npos) {
                // Rebuilt from a free block: values that were there, of no live row.
                QVERIFY2(!liveValues.count(r.values), r.values.c_str());
                QVERIFY2(goneValues.count(r.values), ("invented: " + r.values).c_str());
            }
            if (r.rowid != "NULL" ? gone.count(r.rowid) && gone.at(r.rowid) == r.values
                                  : goneValues.count(r.values) > 0)
                back.insert(r.values);
            QCOMPARE(r.table, std::string("t"));
        }
        QVERIFY2(whole * 100 >= gone.size() * size_t(exact),
                 (std::to_string(whole) + " of " + std::to_string(gone.size())).c_str());
        QVERIFY2(back.size() * 100 >= gone.size() * size_t(found),
                 (std::to_string(back.size()) + " of " + std::to_string(gone.size())).c_str());
        if (found == 0) {
            QCOMPARE(total.rows, int64_t(0));
            QVERIFY2(log.find("No deleted rows found.") != std::string::npos, log.c_str());
        } else if (total.rows > 0) {
            QVERIFY2(log.find(" deleted rows of table t found, kept in deleted_rows.") !=
                         std::string::npos,
                     log.c_str());
        }
    }

    // In WAL mode with the log not checkpointed, the older frames hold the rows deleted
    // and the values updated: both come back whole, with their rowids; an update is an
    // older version of its live row.
    void olderFramesOfTheLog() {
        const std::string in = Path("wal.db");
        MakeWalInput(
            in, "PRAGMA page_size=1024; PRAGMA secure_delete=0;" + Create("t") + Fill("t", 1, 600),
            "PRAGMA secure_delete=0; DELETE FROM t WHERE id % 5 = 0; UPDATE t SET qty = "
            "-qty WHERE id % 7 = 0;");
        const std::string plainCopy = Path("wal-original.db");
        Exec(plainCopy, "PRAGMA page_size=1024;" + Create("t") + Fill("t", 1, 600));
        const std::map<std::string, std::string> before = RowsOf(plainCopy, "t");
        const std::string with = Path("wal-with.db"), without = Path("wal-without.db");
        Run(in, with, true);
        Run(in, without, false);
        SameLiveTables(with, without, {"t"});
        const std::map<std::string, std::string> live = RowsOf(with, "t");
        QCOMPARE(live.size(), size_t(480));
        std::set<std::string> deletedBack, olderBack;
        for (const Listed& r : DeletedRows(with)) {
            QCOMPARE(r.table, std::string("t"));
            if (r.rowid == "NULL" || r.partial)
                continue;
            QVERIFY2(before.count(r.rowid) && before.at(r.rowid) == r.values, r.values.c_str());
            QVERIFY2(!live.count(r.rowid) || live.at(r.rowid) != r.values, r.values.c_str());
            if (live.count(r.rowid)) {
                QCOMPARE(r.source, std::string("older version"));
                olderBack.insert(r.rowid);
            } else {
                deletedBack.insert(r.rowid);
            }
        }
        QVERIFY2(deletedBack.size() * 100 >= 120 * 95, std::to_string(deletedBack.size()).c_str());
        // Rows updated (id % 7, not deleted): 85 - 17 of them.
        QVERIFY2(olderBack.size() * 100 >= 68 * 95, std::to_string(olderBack.size()).c_str());
        // The input and its log are as they were.
        QVERIFY(QFile::exists(QString::fromStdString(in + "-wal")));
    }

    // A deleted row with overflow pages: read whole where its chain's pages are intact
    // free pages; a chain that runs into a reused page makes the row partial, never wrong.
    void deletedRowsWithOverflowPages() {
        const std::string in = Path("overflow.db");
        Exec(in, "PRAGMA page_size=1024; PRAGMA secure_delete=0;" + Create("t") +
                     Fill("t", 1, 40, 3000));
        const std::map<std::string, std::string> before = RowsOf(in, "t");
        Exec(in, "PRAGMA secure_delete=0; DELETE FROM t;");
        const std::string with = Path("overflow-with.db"), without = Path("overflow-without.db");
        Run(in, with, true);
        Run(in, without, false);
        SameLiveTables(with, without, {"t"});
        size_t whole = 0, partial = 0;
        for (const Listed& r : DeletedRows(with)) {
            if (r.rowid == "NULL")
                continue;
            if (r.partial) {
                ++partial;
                // The leading values, as they were.
                const std::string& was = before.at(r.rowid);
                const std::string name = r.values.substr(0, r.values.find('|'));
                QCOMPARE(name, was.substr(0, was.find('|')));
            } else {
                QCOMPARE(r.values, before.at(r.rowid));
                ++whole;
            }
        }
        QVERIFY2(
            whole >= 30,
            (std::to_string(whole) + " whole, " + std::to_string(partial) + " partial").c_str());
    }

    // Two tables of one shape: a row in the free space of a's leaves is a's (its page's
    // own tree); a row on a free page fits both: no table is named, both are candidates.
    // Rows of a moved to free pages by the delete are copies of live rows: not listed.
    void twoTablesOfOneShape() {
        const std::string in = Path("twins.db");
        Exec(in, "PRAGMA page_size=1024; PRAGMA secure_delete=0;" + Create("a") + Create("b") +
                     Fill("a", 1, 400) + Fill("b", 1001, 1400));
        const std::map<std::string, std::string> a = RowsOf(in, "a"), b = RowsOf(in, "b");
        Exec(in, "PRAGMA secure_delete=0; DELETE FROM a WHERE id % 4 = 0; DELETE FROM b;");
        const std::string with = Path("twins-with.db"), without = Path("twins-without.db");
        Run(in, with, true);
        Run(in, without, false);
        SameLiveTables(with, without, {"a", "b"});
        size_t ofA = 0, unnamed = 0;
        for (const Listed& r : DeletedRows(with)) {
            if (r.table == "a" || r.table == "b") {
                // Found on a leaf of its own tree (b's root keeps its cells when cleared).
                ofA += r.table == "a" ? 1u : 0u;
                QVERIFY2(r.values.rfind(r.table + "-", 0) == 0, r.values.c_str());
            } else {
                QVERIFY2(r.table.empty(), r.table.c_str());
                QCOMPARE(r.candidates, std::string("a, b"));
                QCOMPARE(r.confidence, std::string("none"));
                ++unnamed;
            }
            if (r.rowid != "NULL" && !r.partial) {
                const auto& rows = r.values.rfind("a-", 0) == 0 ? a : b;
                QVERIFY2(rows.count(r.rowid) && rows.at(r.rowid) == r.values,
                         (r.table + " " + r.source + " " + r.rowid + ": " + r.values).c_str());
            }
        }
        QVERIFY2(ofA >= 50, std::to_string(ofA).c_str());
        QVERIFY2(unnamed >= 300, std::to_string(unnamed).c_str());
    }

    // Garbage over free space, free pages and live leaves: the search ends, invents no
    // row of all NULLs, and the live tables are what the run without it gives.
    void garbageInTheFreeSpace() {
        const std::string in = Path("garbage.db");
        Exec(in, "PRAGMA page_size=1024; PRAGMA secure_delete=0;" + Create("t") + Create("u") +
                     Fill("t", 1, 800) + Fill("u", 1, 300, 1500));
        Exec(in,
             "PRAGMA secure_delete=0; DELETE FROM t WHERE id % 3 = 0; DELETE FROM u WHERE "
             "id % 2 = 0;");
        const int64_t pages = std::stoll(QueryOne(in, "PRAGMA page_count;"));
        for (int64_t page = 2; page <= pages; page += 3)
            WriteBytes(in, (page - 1) * 1024 + 300, Garbage(500, static_cast<unsigned>(page)));
        const std::string with = Path("garbage-with.db"), without = Path("garbage-without.db");
        Run(in, with, true);
        Run(in, without, false);
        SameLiveTables(with, without, {"t", "u"});
        for (const Listed& r : DeletedRows(with))
            QVERIFY(r.values != "NULL|NULL|NULL");
    }

    // A stop asked for as the search begins ends the run: the pages are read on a second
    // thread that may be waiting for room to hand its cells over; it ends with the run,
    // and nothing is saved.
    void stopDuringTheSearch() {
        const std::string in = Path("stop.db");
        Exec(in,
             "PRAGMA page_size=1024; PRAGMA secure_delete=0;" + Create("t") + Fill("t", 1, 20000));
        Exec(in, "PRAGMA secure_delete=0; DELETE FROM t WHERE id % 2 = 0;");
        RecoverySession s;
        StopOnLogView v(s, "Deleted rows:");
        s.f1 = in;
        s.f2 = Path("stop-out.db");
        s.lookForDeleted = true;
        RunJob(s, v);
        QVERIFY(s.stopped);
        QVERIFY(v.log.find("Deleted rows:") != std::string::npos);
        QVERIFY(v.log.find("deleted rows of table t found") == std::string::npos);
        QVERIFY(!QFile::exists(QString::fromStdString(s.f2)));
    }

    // The command line: --deleted fills deleted_rows and the report lists the rows per
    // table and by source; without it there is neither.
    void commandLineAndReport() {
        const std::string in = Path("cli.db");
        Exec(in,
             "PRAGMA page_size=1024; PRAGMA secure_delete=0;" + Create("t") + Fill("t", 1, 500));
        Exec(in, "PRAGMA secure_delete=0; DELETE FROM t WHERE id > 100;");
        const QString report = QString::fromStdString(Path("cli.json"));
        const QString out = QString::fromStdString(Path("cli-out.db"));
        CliResult r = RunCli({"--deleted", "--report", report, QString::fromStdString(in), out});
        QVERIFY2(r.code == 0, qPrintable(r.err + r.out));
        QVERIFY2(r.out.contains(" deleted rows of table t found, kept in deleted_rows."),
                 qPrintable(r.out));
        QFile f(report);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject json = QJsonDocument::fromJson(f.readAll()).object();
        const QJsonObject deleted = json.value("deleted_rows").toObject();
        QCOMPARE(deleted.value("table").toString(), QString("deleted_rows"));
        const QJsonArray tables = deleted.value("tables").toArray();
        QCOMPARE(tables.size(), 1);
        const QJsonObject t = tables.at(0).toObject();
        QCOMPARE(t.value("name").toString(), QString("t"));
        const int rows = t.value("rows").toInt();
        QVERIFY2(rows >= 300, qPrintable(QString::number(rows)));
        int bySource = 0;
        for (const QJsonValue v : t.value("by_source").toObject())
            bySource += v.toInt();
        QCOMPARE(bySource, rows);
        QCOMPARE(QueryOne(out.toStdString(), "SELECT count(*) FROM deleted_rows;"),
                 std::to_string(rows));
        // The loss report counts them with their table, and on a line of their own.
        const QString counted = QString::number(rows) + " deleted rows found, kept in deleted_rows";
        QVERIFY2(r.out.contains(QRegularExpression("\n  t: [^\n]*; " + counted + "\n")),
                 qPrintable(r.out));
        QVERIFY(r.out.contains("\n  deleted rows: " + QString::number(rows) +
                               " found, kept in deleted_rows\n"));
        // The results window lists it with the output's other tables.
        std::string why;
        const auto db = OpenOutputForReading(out.toStdString(), {}, why);
        QVERIFY2(db, why.c_str());
        QVERIFY(OutputTableModel::Tables(*db).contains("deleted_rows"));

        const QString plain = QString::fromStdString(Path("cli-plain.db"));
        r = RunCli({"--report", report, QString::fromStdString(in), plain});
        QCOMPARE(r.code, 0);
        f.close();
        QVERIFY(f.open(QIODevice::ReadOnly));
        QVERIFY(QJsonDocument::fromJson(f.readAll()).object().value("deleted_rows").isNull());
        QCOMPARE(QueryOne(plain.toStdString(),
                          "SELECT count(*) FROM sqlite_master WHERE name='deleted_rows';"),
                 std::string("0"));
    }
};

QTEST_GUILESS_MAIN(TestDeleted)
#include "test_deleted.moc"
