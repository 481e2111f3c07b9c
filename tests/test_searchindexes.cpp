// Full-text search tables after a run: their options read as their modules read them,
// and whole runs over files with pages of a search table destroyed: searches work on
// the output and find what its surviving text holds, or the report says why not.
#include <sqlite3.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QtTest>

#include <set>

#include "Fixtures.h"
#include "run/RecoveryRun.h"
#include "run/SearchIndexes.h"

using namespace rowmender;
using namespace rowmender::testing;

namespace {

using Strings = std::vector<std::string>;

// The rows of `sql` (first column of each) on the database at `path`, or SQLite's
// message in `error` when the statement fails.
Strings TryQuery(const std::string& path, const std::string& sql, std::string& error) {
    sqlite3* db = nullptr;
    sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE, nullptr);
    Strings rows;
    error.clear();
    sqlite3_stmt* st = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), -1, &st, nullptr) == SQLITE_OK) {
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(st, 0);
            rows.emplace_back(t ? reinterpret_cast<const char*>(t) : "NULL");
        }
        if (rc != SQLITE_DONE)
            error = sqlite3_errmsg(db);
    } else {
        error = sqlite3_errmsg(db);
    }
    sqlite3_finalize(st);
    sqlite3_close(db);
    return rows;
}

std::string TryExec(const std::string& path, const std::string& sql) {
    std::string error;
    TryQuery(path, sql, error);
    return error;
}

const char* kRows = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i+1 FROM n WHERE i<3000) ";
const char* kText = "printf('w%d x%d id%d', i % 7, i % 13, i)";

QJsonObject IndexJson(const QJsonObject& report, const QString& name) {
    for (const QJsonValue t : report["search_indexes"].toArray())
        if (t["name"].toString() == name)
            return t.toObject();
    return {};
}

}  // namespace

class TestSearchIndexes : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    std::string Path(const QString& name) const { return dir.filePath(name).toStdString(); }
    std::string Tagged(const char* suffix) const {
        return Path(QString(QTest::currentTestFunction()) + "-" +
                    QString(QTest::currentDataTag()).replace(' ', '_').replace(',', "") + suffix);
    }

  private slots:
    // Where a table's text lives is what its module makes of its arguments, as SQLite
    // splits them: quoting, a comma inside a quoted value, FTS5's shortened option names,
    // FTS4's exact ones, FTS3 without the option at all. Each statement is also created
    // in a real database, where a %_content table exists exactly for a table that stores
    // its own text.
    void optionsAreReadAsTheModuleReadsThem_data() {
        QTest::addColumn<QString>("args");     // CREATE VIRTUAL TABLE ft USING <args>
        QTest::addColumn<QString>("module");   // empty: not a search table
        QTest::addColumn<QString>("content");  // stored, external, contentless
        QTest::addColumn<QString>("table");    // the external content table
        QTest::newRow("FTS5") << "fts5(body)"
                              << "fts5"
                              << "stored"
                              << "";
        QTest::newRow("FTS5, contentless") << "fts5(body, content='')"
                                           << "fts5"
                                           << "contentless"
                                           << "";
        QTest::newRow("FTS5, spaced and double-quoted") << "fts5(body, content = \"docs\")"
                                                        << "fts5"
                                                        << "external"
                                                        << "docs";
        QTest::newRow("FTS5, shortened name, bracket quotes")
            << "FTS5(body, CONT=[my docs], content_rowid=id)"
            << "fts5"
            << "external"
            << "my docs";
        QTest::newRow("FTS5, comma and quote inside the value")
            << "fts5(body, content='a,''b' /* content='' */)"
            << "fts5"
            << "external"
            << "a,'b";
        QTest::newRow("FTS5, a column named like the option") << "fts5(\"content=x\", body)"
                                                              << "fts5"
                                                              << "stored"
                                                              << "";
        QTest::newRow("FTS4") << "fts4(body, tokenize=porter)"
                              << "fts4"
                              << "stored"
                              << "";
        QTest::newRow("FTS4, external") << "fts4(body, content=\"docs\")"
                                        << "fts4"
                                        << "external"
                                        << "docs";
        QTest::newRow("FTS4, contentless") << "Fts4(content='', body)"
                                           << "fts4"
                                           << "contentless"
                                           << "";
        QTest::newRow("FTS3 has no such option") << "fts3(body, content='docs')"
                                                 << "fts3"
                                                 << "stored"
                                                 << "";
        QTest::newRow("R*Tree") << "rtree(id, x0, x1)"
                                << ""
                                << ""
                                << "";
        QTest::newRow("FTS5 vocabulary") << "fts5vocab('other', 'row')"
                                         << ""
                                         << ""
                                         << "";
    }
    void optionsAreReadAsTheModuleReadsThem() {
        QFETCH(QString, args);
        QFETCH(QString, module);
        QFETCH(QString, content);
        QFETCH(QString, table);
        const std::string sql = "CREATE VIRTUAL TABLE ft USING " + args.toStdString();
        const auto real = Tagged(".db");
        Exec(real, sql + ";");
        SearchOptions options;
        std::string error;
        const bool search = ReadSearchOptions(sql, "ft", options, error);
        QVERIFY2(search == !module.isEmpty(), error.c_str());
        if (!search)
            return;
        QCOMPARE(QString::fromStdString(options.module), module);
        const char* words[] = {"stored", "external", "contentless"};
        QCOMPARE(QString(words[static_cast<int>(options.content)]), content);
        QCOMPARE(QString::fromStdString(options.contentTable), table);
        QCOMPARE(QueryOne(real, "SELECT count(*) FROM sqlite_master WHERE name = 'ft_content';"),
                 std::string(content == "stored" ? "1" : "0"));
    }

    // Whole runs over files where one page of a search table (its text, or its index)
    // is destroyed. A table whose text survives is rebuilt from it: the output answers
    // searches with the rows the input would give among those that survived, and its
    // checks pass. A contentless table cannot be rebuilt, and the report says so.
    void searchTablesAfterLostPages_data() {
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QString>("damaged");  // the table one of whose leaves is destroyed
        QTest::addColumn<QString>("text");     // its surviving text: rowid, text ("": none)
        QTest::addColumn<QString>("table");    // the search table
        QTest::addColumn<QString>("search");   // rowids a search finds
        QTest::addColumn<QString>("outcome");  // as the report says it
        const QString rows = kRows, text = kText;
        const QString fts5 = "SELECT rowid FROM ft WHERE ft MATCH 'w3 AND x5' ORDER BY rowid";
        const QString fts4 = "SELECT rowid FROM f4 WHERE f4 MATCH 'w3 x5' ORDER BY rowid";
        QTest::newRow("FTS5, text lost") << "CREATE VIRTUAL TABLE ft USING fts5(body);" + rows +
                                                "INSERT INTO ft SELECT " + text + " FROM n;"
                                         << "ft_content"
                                         << "SELECT id, c0 FROM ft_content ORDER BY id"
                                         << "ft" << fts5 << "rebuilt; its check passes";
        QTest::newRow("FTS5, index pages lost")
            << "CREATE VIRTUAL TABLE ft USING fts5(body);" + rows + "INSERT INTO ft SELECT " +
                   text + " FROM n;"
            << "ft_data"
            << "SELECT id, c0 FROM ft_content ORDER BY id"
            << "ft" << fts5 << "rebuilt; its check passes";
        QTest::newRow("FTS4, text lost") << "CREATE VIRTUAL TABLE f4 USING fts4(body);" + rows +
                                                "INSERT INTO f4 SELECT " + text + " FROM n;"
                                         << "f4_content"
                                         << "SELECT docid, c0body FROM f4_content ORDER BY docid"
                                         << "f4" << fts4 << "rebuilt; its check passes";
        QTest::newRow("FTS4, index pages lost")
            << "CREATE VIRTUAL TABLE f4 USING fts4(body);" + rows + "INSERT INTO f4 SELECT " +
                   text + " FROM n;"
            << "f4_segments"
            << "SELECT docid, c0body FROM f4_content ORDER BY docid"
            << "f4" << fts4 << "rebuilt; its check passes";
        QTest::newRow("FTS5, external content lost")
            << "CREATE TABLE docs(body);" + rows + "INSERT INTO docs SELECT " + text +
                   " FROM n; CREATE VIRTUAL TABLE ft USING fts5(body, content='docs');"
                   "INSERT INTO ft(ft) VALUES('rebuild');"
            << "docs"
            << "SELECT rowid, body FROM docs ORDER BY rowid"
            << "ft" << fts5 << "rebuilt; its check passes";
        QTest::newRow("FTS5, contentless, index pages lost")
            << "CREATE VIRTUAL TABLE ft USING fts5(body, content='');" + rows +
                   "INSERT INTO ft(rowid, body) SELECT i, " + text + " FROM n;"
            << "ft_data"
            << ""
            << "ft" << fts5
            << "cannot be rebuilt (contentless); its check failed: database disk image is "
               "malformed";
        QTest::newRow("FTS5 named with quotes and blanks, text lost")
            << "CREATE VIRTUAL TABLE \"my \"\"ft\"\" table\" USING fts5(body);" + rows +
                   "INSERT INTO \"my \"\"ft\"\" table\" SELECT " + text + " FROM n;"
            << "my \"ft\" table_content"
            << "SELECT id, c0 FROM \"my \"\"ft\"\" table_content\" ORDER BY id"
            << "my \"ft\" table"
            << "SELECT rowid FROM \"my \"\"ft\"\" table\" WHERE \"my \"\"ft\"\" table\" "
               "MATCH 'w3 AND x5' ORDER BY rowid"
            << "rebuilt; its check passes";
    }
    void searchTablesAfterLostPages() {
        QFETCH(QString, schema);
        QFETCH(QString, damaged);
        QFETCH(QString, text);
        QFETCH(QString, table);
        QFETCH(QString, search);
        QFETCH(QString, outcome);
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        Exec(in, "PRAGMA page_size=1024;" + schema.toStdString());
        const Strings found = Query(in, search.toStdString());
        const Strings original = text.isEmpty() ? Strings() : Query(in, text.toStdString());
        const std::vector<Leaf> leaves = LeafPages(in, damaged.toStdString());
        QVERIFY(leaves.size() >= 3);
        WriteBytes(in, (leaves[leaves.size() / 2].page - 1) * 1024, Garbage(1024, 11));
        const auto before = DigestsWithSidecars(QString::fromStdString(in));

        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        QVERIFY(RunJob(s, v).ran);
        QVERIFY(!s.stopped);
        QCOMPARE(DigestsWithSidecars(QString::fromStdString(in)), before);
        const std::string name = table.toStdString();
        const QString module = search.contains("f4 MATCH") ? "fts4" : "fts5";
        const bool broken = outcome.contains("check failed");

        // The log's line, the loss report's, and the JSON say the same.
        const std::string said =
            "Search index " + name + " (" + module.toStdString() + "): " + outcome.toStdString();
        QVERIFY2(v.log.find("\n" + std::string(broken ? "ERROR: " : "") + said + ".\n") !=
                     std::string::npos,
                 v.log.c_str());
        QVERIFY2(v.log.find("\n  search index " + name + " (" + module.toStdString() +
                            "): " + outcome.toStdString() + "\n") != std::string::npos,
                 v.log.c_str());
        const QJsonObject json = IndexJson(
            QJsonDocument::fromJson(QByteArray::fromStdString(LossReportJson(s))).object(),
            QString::fromStdString(name));
        QCOMPARE(json["module"].toString(), module);
        QCOMPARE(json["outcome"].toString(), outcome);
        QCOMPARE(json["rebuilt"].toBool(), outcome.startsWith("rebuilt"));
        QCOMPARE(json["check_passed"].toBool(), !broken);
        QCOMPARE(QueryOne(out, "PRAGMA integrity_check;"), std::string("ok"));
        if (broken) {
            QCOMPARE(json["content"].toString(), QString("contentless"));
            return;
        }

        // The text that survived is the input's, row for row; the damage cost some of it
        // when it hit the text.
        const Strings survived = Query(out, text.toStdString());
        const std::set<std::string> originalRows(original.begin(), original.end());
        std::set<std::string> ids;
        for (const std::string& row : survived) {
            QVERIFY(originalRows.count(row));
            ids.insert(row.substr(0, row.find('|')));
        }
        if (damaged.endsWith("_content") || damaged == "docs")
            QVERIFY(survived.size() < original.size());
        else
            QCOMPARE(survived.size(), original.size());
        // Searches work, and find the input's rows among those whose text survived.
        Strings expected;
        for (const std::string& id : found)
            if (ids.count(id))
                expected.push_back(id);
        QVERIFY(!expected.empty());
        std::string error;
        QCOMPARE(TryQuery(out, search.toStdString(), error), expected);
        QCOMPARE(error, std::string());
        const std::string quoted = "\"" + table.replace("\"", "\"\"").toStdString() + "\"";
        QCOMPARE(
            TryExec(out, "INSERT INTO " + quoted + "(" + quoted + ") VALUES('integrity-check')"),
            std::string());
    }

    // Healthy files: what cannot be rebuilt is said plainly and is no error; an external
    // content table that is missing (in the input already) leaves an index whose check
    // fails, and the report says why.
    void searchTablesThatCannotBeRebuilt_data() {
        QTest::addColumn<QString>("schema");
        QTest::addColumn<QString>("outcome");
        QTest::addColumn<int>("errors");
        const QString rows = kRows, text = kText;
        QTest::newRow("FTS5, contentless")
            << "CREATE VIRTUAL TABLE ft USING fts5(body, content='');" + rows +
                   "INSERT INTO ft(rowid, body) SELECT i, " + text + " FROM n;"
            << "search index ft (fts5): cannot be rebuilt (contentless); its check passes" << 0;
        QTest::newRow("FTS4, contentless")
            << "CREATE VIRTUAL TABLE ft USING fts4(body, content='');" + rows +
                   "INSERT INTO ft(docid, body) SELECT i, " + text + " FROM n;"
            << "search index ft (fts4): cannot be rebuilt (contentless); it cannot be checked "
               "(FTS3 and FTS4 check an index against its text)"
            << 0;
        QTest::newRow("FTS5, external content missing")
            << "CREATE TABLE docs(body);" + rows + "INSERT INTO docs SELECT " + text +
                   " FROM n; CREATE VIRTUAL TABLE ft USING fts5(body, content='docs');"
                   "INSERT INTO ft(ft) VALUES('rebuild'); DROP TABLE docs;"
            << "search index ft (fts5): cannot be rebuilt (its content table docs is not in the "
               "output); its check failed: SQL logic error"
            << 1;
    }
    void searchTablesThatCannotBeRebuilt() {
        QFETCH(QString, schema);
        QFETCH(QString, outcome);
        QFETCH(int, errors);
        const auto in = Tagged(".db"), out = Tagged("-out.db");
        Exec(in, "PRAGMA page_size=1024;" + schema.toStdString());
        const std::string search = "SELECT rowid FROM ft WHERE ft MATCH 'w3 x5' ORDER BY rowid";
        const Strings found = Query(in, search);
        RecoverySession s;
        RecordingView v;
        s.f1 = in;
        s.f2 = out;
        QVERIFY(RunJob(s, v).ran);
        QVERIFY2(v.log.find("\n  " + outcome.toStdString() + "\n") != std::string::npos,
                 v.log.c_str());
        QCOMPARE(s.errorCount, static_cast<int64_t>(errors));
        QCOMPARE(s.searchIndexes.size(), size_t(1));
        QCOMPARE(s.searchIndexes[0].rebuilt, false);
        QCOMPARE(QueryOne(out, "PRAGMA integrity_check;"), std::string("ok"));
        // The index is the input's, as copied: the same searches give the same rows.
        QVERIFY(!found.empty());
        QCOMPARE(Query(out, search), found);
    }

    // A stop asked for during the rebuilds ends the run between two tables: the next one
    // is not touched.
    void stopRequestEndsTheRebuildsBetweenTables() {
        const auto in = Path("stop.db"), out = Path("stop-out.db");
        Exec(in, std::string("PRAGMA page_size=1024;"
                             "CREATE VIRTUAL TABLE a USING fts5(body);"
                             "CREATE VIRTUAL TABLE b USING fts4(body);") +
                     kRows + "INSERT INTO a SELECT " + kText + " FROM n;" + kRows +
                     "INSERT INTO b SELECT " + kText + " FROM n;");
        RecoverySession s;
        StopOnLogView v(s, "Search index a (fts5): rebuilt");
        s.f1 = in;
        s.f2 = out;
        QVERIFY(RunJob(s, v).ran);
        QVERIFY(s.stopped);
        QCOMPARE(v.finishScheduled, 0);
        QVERIFY(v.log.find("Search index b") == std::string::npos);
        QCOMPARE(s.searchIndexes.size(), size_t(1));
        // A stopped run saves no output.
        QVERIFY(!QFile::exists(QString::fromStdString(out)));
    }
};

QTEST_GUILESS_MAIN(TestSearchIndexes)
#include "test_searchindexes.moc"
