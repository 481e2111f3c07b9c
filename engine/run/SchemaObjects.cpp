// The schema around the tables: virtual and shadow tables, stand-in collations, and the
// indexes, views, triggers and counters recreated after the copy.
#include "run/SchemaObjects.h"

#include <sqlite3.h>

#include <array>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "run/DBModule.h"
#include "run/GuardedCreate.h"
#include "session/FileLayer.h"
#include "session/Text.h"

namespace rowmender {
namespace {

// The table's type as PRAGMA table_list reports it ("table", "virtual", "shadow",
// "view"), or the empty text. Leaves the session without an error.
std::string TableType(SQLiteDatabase& db, const std::string& name) {
    if (const MainTableList* tables = db.MainTables()) {
        const MainTable* entry = tables->Find(name);
        db.SetResult(0, {});
        return entry ? std::string(entry->type) : std::string();
    }
    if (db.MainSchemaUnreadable())
        return std::string();
    auto rs = db.SQLSelect("SELECT type FROM pragma_table_list(" + SQLiteEscape(name) +
                           ") WHERE schema='main';");
    std::string type = rs && !rs->Eof() ? rs->IdxField(1).StringValue() : std::string();
    db.SetResult(0, {});
    return type;
}

bool HasTable(SQLiteDatabase& db, const std::string& name) {
    auto rs = db.SQLSelect(
        "SELECT 1 FROM sqlite_master WHERE type='table' AND name=" + SQLiteEscape(name) + ";");
    const bool found = rs && !rs->Eof();
    db.SetResult(0, {});
    return found;
}

// Calls `row` with each row of `sql` (two columns: a name, a number) whose name is text,
// as names compared with a quoted text are. False when the query fails; the session's
// result is left clear.
bool ReadTexts(SQLiteDatabase& db, const std::string& sql,
               const std::function<void(const std::string&, int64_t)>& row) {
    auto rs = db.SQLSelect(sql);
    while (rs && !rs->Eof()) {
        if (rs->IdxField(1).Type() == kTypeText)
            row(rs->IdxField(1).StringValue(), rs->IdxField(2).IntegerValue());
        rs->MoveNext();
    }
    const bool read = rs != nullptr && !db.Error();
    db.SetResult(0, {});
    return read;
}

// True when the view can be used: its query resolves against the database's tables.
// Only prepared, never run. On false the session holds SQLite's reason.
bool ViewResolves(SQLiteDatabase& db, const std::string& name) {
    db.Prepare("SELECT * FROM " + QuoteIdentifier(name) + ";");
    return !db.Error();
}

}  // namespace

SchemaWork::SchemaWork(SQLiteDatabase& input, SQLiteDatabase& output, SchemaReport report)
    : mIn(input), mOut(output), mReport(std::move(report)) {}

void SchemaWork::CopyFileSettings() {
    auto read = [&](const char* pragma) -> std::string {
        auto rs = mIn.SQLSelect(std::string("PRAGMA ") + pragma + ";");
        const std::string value = rs && !rs->Eof() ? rs->IdxField(1).StringValue() : "";
        mIn.SetResult(0, {});
        return value;
    };
    CodecInfo codec;
    const bool keyed = GetCodecInfo(mOut.Handle(), codec) && codec.keyed;
    std::string settings;
    const std::string pageSize = read("page_size");
    int64_t size = 0;
    if (!keyed && ParseInt64(pageSize, size) && size >= 512 && size <= 65536 &&
        (size & (size - 1)) == 0)
        settings += "PRAGMA page_size=" + std::to_string(size) + ";";
    const std::string encoding = read("encoding");
    for (const char* known : {"UTF-8", "UTF-16le", "UTF-16be"})
        if (encoding == known)
            settings += std::string("PRAGMA encoding='") + known + "';";
    const std::string vacuum = read("auto_vacuum");
    if (vacuum == "1" || vacuum == "2")
        settings += "PRAGMA auto_vacuum=" + vacuum + ";";
    if (!settings.empty())
        mOut.ExecuteScript(settings);  // the program's own text: numbers and known names
    mOut.SetResult(0, {});
}

void SchemaWork::NoteStandIns() {
    for (const SQLiteDatabase* db : {&mIn, &mOut}) {
        for (const std::string& name : db->StandInCollations()) {
            bool noted = false;
            for (const std::string& seen : mNoted)
                noted = noted || sqlite3_stricmp(seen.c_str(), name.c_str()) == 0;
            if (noted)
                continue;
            mNoted.push_back(name);
            mReport.line("WARNING: Collation " + name +
                         " is unknown here; binary order stands in for it.");
        }
        const std::vector<std::string>& warnings = db->Warnings();
        for (size_t i = db == &mIn ? mInWarnings : mOutWarnings; i < warnings.size(); ++i)
            mReport.line("WARNING: " + warnings[i]);
        (db == &mIn ? mInWarnings : mOutWarnings) = warnings.size();
    }
}

OutputTable SchemaWork::PrepareTable(const std::string& name, const std::string& sql) {
    OutputTable table;
    table.scan = TableType(mIn, name) == "shadow" || IsWithoutRowidTable(mIn, name);
    CatchUpWithOutput();
    if (OutputType(name) == "shadow") {
        // Made here by the module of its virtual table, holding the rows of a new,
        // empty index: the input's rows take their place.
        table.scan = true;
        mOut.SQLExecute("DELETE FROM " + QuoteIdentifier(name) + ";");
    } else {
        // Stored text from the input: exactly the table its record names, or nothing.
        const CreateOutcome created =
            CreateStored(mOut.Handle(), {"table", name, sql, name}, mReport.stopRequested);
        mOut.SetResult(created.code, created.reason);
        NoteNewOutputObjects();
        if (!mOut.Error())
            table.copyRows = OutputType(name) != "virtual";
    }
    NoteStandIns();
    return table;
}

bool SchemaWork::LoadOutputTables() {
    mOutKnown = false;
    if (!mOut.ReadMainTables(mOutTables))
        return false;
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(mOut.Handle(), "SELECT max(rowid) FROM sqlite_master;", -1, &raw,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        return false;
    }
    StmtPtr stmt(raw);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        return false;
    mOutSeen = sqlite3_column_int64(stmt.get(), 0);
    mOutKnown = true;
    return true;
}

void SchemaWork::CatchUpWithOutput() {
    if (!mOutTried) {
        mOutTried = true;
        LoadOutputTables();
        return;
    }
    if (!mOutKnown)
        return;
    // A rolled-back table takes its schema rows with it, and the next ones reuse their
    // rowids: the list starts over.
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(mOut.Handle(), "SELECT max(rowid) FROM sqlite_master;", -1, &raw,
                           nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        mOutKnown = false;
        return;
    }
    StmtPtr stmt(raw);
    if (sqlite3_step(stmt.get()) != SQLITE_ROW)
        mOutKnown = false;
    else if (sqlite3_column_int64(stmt.get(), 0) < mOutSeen)
        LoadOutputTables();
}

std::string SchemaWork::OutputType(const std::string& name) {
    if (!mOutKnown)
        return TableType(mOut, name);
    const MainTable* entry = mOutTables.Find(name);
    mOut.SetResult(0, {});
    return entry ? std::string(entry->type) : std::string();
}

void SchemaWork::NoteNewOutputObjects() {
    if (!mOutKnown)
        return;
    // What SQLite writes itself: new rows come last, a virtual table's statement always
    // begins so.
    static constexpr std::string_view kVirtual = "CREATE VIRTUAL TABLE ";
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(mOut.Handle(),
                           "SELECT rowid, type, name, sql FROM sqlite_master WHERE rowid > ?1 "
                           "ORDER BY rowid;",
                           -1, &raw, nullptr) != SQLITE_OK) {
        sqlite3_finalize(raw);
        mOutKnown = false;
        return;
    }
    StmtPtr stmt(raw);
    sqlite3_bind_int64(stmt.get(), 1, mOutSeen);
    bool reread = false;
    int rc;
    while ((rc = sqlite3_step(stmt.get())) == SQLITE_ROW) {
        mOutSeen = sqlite3_column_int64(stmt.get(), 0);
        auto text = [&](int i) {
            const auto* t = sqlite3_column_text(stmt.get(), i);
            return t ? std::string(reinterpret_cast<const char*>(t),
                                   static_cast<size_t>(sqlite3_column_bytes(stmt.get(), i)))
                     : std::string();
        };
        const std::string type = text(1);
        const std::string name = text(2);
        if (type == "view" || (type == "table" && text(3).starts_with(kVirtual))) {
            // SQLite's own list reads a view's columns, and a virtual table's module may
            // have made shadow tables (or made existing tables its shadow tables).
            reread = true;
        } else if (type == "table") {
            // A table whose name continues that of a virtual table may be its shadow table.
            const size_t cut = name.rfind('_');
            const MainTable* owner =
                cut == std::string::npos ? nullptr : mOutTables.Find(name.substr(0, cut));
            if (owner && owner->type == "virtual")
                reread = true;
            else
                mOutTables.Add(name, {"table", false});
        }
    }
    if (rc != SQLITE_DONE || (reread && !mOut.ReadMainTables(mOutTables)))
        mOutKnown = false;
}

void SchemaWork::Fail(const std::string& what, const std::string& reason) {
    mReport.line("ERROR: " + what + ": " + reason);
    mReport.error();
}

std::vector<SchemaWork::Object> SchemaWork::ReadObjects() {
    if (mFromPages)
        return mPageObjects;
    std::vector<Object> objects;
    auto rs = mIn.SQLSelect(
        "SELECT type, name, sql, tbl_name FROM sqlite_master WHERE type IN "
        "('index','view','trigger') AND sql IS NOT NULL ORDER BY rowid;");
    while (rs && !rs->Eof()) {
        objects.push_back({rs->IdxField(1).StringValue(), rs->IdxField(2).StringValue(),
                           rs->IdxField(3).StringValue(), rs->IdxField(4).StringValue()});
        rs->MoveNext();
    }
    if (mIn.Error())
        Fail("Unable to read the indexes, views and triggers", mIn.ErrorMessage());
    return objects;
}

bool SchemaWork::Build(const Object& object) {
    const std::string what = "Unable to create " + object.type + " " + object.name;
    // Stored text from the input: exactly the object its record names, or nothing runs.
    const CreateOutcome created = CreateStored(mOut.Handle(), object, mReport.stopRequested);
    NoteStandIns();
    if (created.stopped)
        return false;  // the caller ends the phase
    if (!created.Ok()) {
        Fail(what, created.reason);
        return false;
    }
    // A view is stored without checking what it reads; one whose tables did not
    // arrive is taken out again, unless it did not work in the input either.
    if (object.type == "view" && !ViewResolves(mOut, object.name)) {
        const std::string reason = mOut.ErrorMessage();
        if (ViewResolves(mIn, object.name)) {
            mOut.SQLExecute("DROP VIEW " + QuoteIdentifier(object.name) + ";");
            Fail(what, reason);
            return false;
        }
    }
    return true;
}

bool SchemaWork::RecreateObjects() {
    const std::vector<Object> objects = ReadObjects();
    if (!objects.empty())
        mReport.line("Recreating indexes, views and triggers...");
    // Indexes once the rows are in (built once, not row by row), views, and triggers
    // last, so that none fires on the copy.
    static constexpr std::array<std::pair<const char*, const char*>, 3> kKinds = {
        {{"index", "indexes"}, {"view", "views"}, {"trigger", "triggers"}}};
    std::string summary;
    for (const auto& [type, plural] : kKinds) {
        int64_t total = 0, built = 0;
        for (const Object& object : objects) {
            if (object.type != type)
                continue;
            if (mReport.stopRequested())
                return false;
            ++total;
            if (Build(object))
                ++built;
        }
        summary += (summary.empty() ? "Recreated " : ", ") + std::to_string(built) + "/" +
                   std::to_string(total) + " " + plural;
    }
    if (!objects.empty())
        mReport.line(summary + ".");
    if (mReport.stopRequested())
        return false;
    if (mFromPages) {
        mReport.line(
            "WARNING: Without the schema, sqlite_sequence, user_version and application_id "
            "cannot be read; the output keeps its own.");
        return true;
    }
    CopySequence();
    CopyHeaderValue("user_version");
    CopyHeaderValue("application_id");
    return true;
}

void SchemaWork::CopySequence() {
    if (!HasTable(mIn, "sqlite_sequence"))
        return;
    std::vector<std::pair<std::string, int64_t>> counters;
    auto rs = mIn.SQLSelect("SELECT name, seq FROM sqlite_sequence;");
    while (rs && !rs->Eof()) {
        if (rs->IdxField(2).Type() == kTypeInt64)  // anything else is not a counter
            counters.emplace_back(rs->IdxField(1).StringValue(), rs->IdxField(2).IntegerValue());
        rs->MoveNext();
    }
    if (mIn.Error())
        Fail("Unable to read sqlite_sequence", mIn.ErrorMessage());
    // The output's tables and counters, read once: a statement that looks for one name
    // reads them all, and there may be a counter for every table.
    std::unordered_set<std::string> arrived;
    bool listed = ReadTexts(mOut, "SELECT name, NULL FROM sqlite_master WHERE type='table';",
                            [&](const std::string& name, int64_t) { arrived.insert(name); });
    std::unordered_map<std::string, std::vector<int64_t>> rowsOf;  // output counters by table
    listed =
        listed &&
        (arrived.count("sqlite_sequence") == 0 ||
         ReadTexts(mOut, "SELECT name, rowid FROM sqlite_sequence;",
                   [&](const std::string& name, int64_t rowid) { rowsOf[name].push_back(rowid); }));
    for (const auto& [table, seq] : counters) {
        // The output has sqlite_sequence once it has an AUTOINCREMENT table; a counter
        // of a table that did not arrive has nothing to count.
        const std::string name = SQLiteEscape(table);
        const std::string value = std::to_string(seq);
        if (!listed) {
            if (!HasTable(mOut, table) || !HasTable(mOut, "sqlite_sequence"))
                continue;
            mOut.SQLExecute(
                "INSERT INTO sqlite_sequence(name, seq) SELECT " + name + ", " + value +
                " WHERE NOT EXISTS (SELECT 1 FROM sqlite_sequence WHERE name = " + name + ");");
            if (!mOut.Error())
                mOut.SQLExecute("UPDATE sqlite_sequence SET seq = " + value +
                                " WHERE name = " + name + " AND seq < " + value + ";");
        } else {
            if (!arrived.count(table) || !arrived.count("sqlite_sequence"))
                continue;
            // The same statements' outcome, reaching the rows by rowid.
            std::vector<int64_t>& rows = rowsOf[table];
            if (rows.empty()) {
                mOut.SQLExecute("INSERT INTO sqlite_sequence(name, seq) VALUES (" + name + ", " +
                                value + ");");
                if (!mOut.Error())
                    rows.push_back(sqlite3_last_insert_rowid(mOut.Handle()));
            } else {
                std::string list;
                for (const int64_t rowid : rows)
                    list += (list.empty() ? "" : ",") + std::to_string(rowid);
                mOut.SQLExecute("UPDATE sqlite_sequence SET seq = " + value + " WHERE rowid IN (" +
                                list + ") AND seq < " + value + ";");
            }
        }
        if (mOut.Error())
            Fail("Unable to write sqlite_sequence for table " + table, mOut.ErrorMessage());
    }
}

void SchemaWork::CopyHeaderValue(const char* pragma) {
    const std::string name = pragma;
    auto rs = mIn.SQLSelect("PRAGMA " + name + ";");
    if (!rs || rs->Eof()) {
        Fail("Unable to read " + name, mIn.ErrorMessage());
        return;
    }
    const int64_t value = rs->IdxField(1).IntegerValue();
    if (value == 0)  // what a new file has already
        return;
    mOut.SQLExecute("PRAGMA " + name + " = " + std::to_string(value) + ";");
    if (mOut.Error())
        Fail("Unable to write " + name, mOut.ErrorMessage());
}

}  // namespace rowmender
