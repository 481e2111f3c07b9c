// Schema probing: the list of user tables, stored statements, largest identifiers.
#include "run/DBModule.h"

#include <sqlite3.h>

namespace rowmender {

std::string SQLiteEscape(const std::string& text) {
    std::string out;
    out.reserve(text.size() + 2);
    out += '\'';
    for (char c : text) {
        if (c == '\'')
            out += '\'';
        out += c;
    }
    out += '\'';
    return out;
}

std::unique_ptr<RecordSet> GetTables(SQLiteDatabase& db) {
    // GLOB, unlike LIKE, takes "_" literally and minds letter case, so a user table
    // such as "sqlitex" is listed while "sqlite_sequence" and friends are not.
    return db.SQLSelect(
        "SELECT name FROM sqlite_master WHERE type='table' AND name NOT GLOB 'sqlite_*' "
        "ORDER BY name;");
}

std::string GetSQL(SQLiteDatabase& db, const std::string& table) {
    auto rs = db.SQLSelect("SELECT sql FROM sqlite_master WHERE name=" + SQLiteEscape(table) + ";");
    if (!rs || rs->Eof())
        return {};
    return rs->IdxField(1).StringValue();
}

namespace {

// The last three of GetMaxRowID's queries, which reach one table directly. `from`: the
// first step to try.
int64_t MaxRowIdOfTable(SQLiteDatabase& db, const std::string& table, int from) {
    const std::string name = SQLiteEscape(table);
    const char* queries[] = {
        "SELECT seq FROM sqlite_sequence WHERE name=",
        "SELECT stat FROM sqlite_stat1 WHERE tbl=",
        "SELECT max(rowid) FROM ",
        "SELECT rowid FROM ",
        "SELECT count(*) FROM ",
    };
    for (int step = from; step < 5; ++step) {
        auto rs = db.SQLSelect(queries[step] + name + ";");
        if (!rs || rs->Eof() || db.ErrorCode() != 0)
            continue;
        if (step == 3) {
            // The identifier of the last row of a full scan.
            rs->MoveLast();
            if (db.ErrorCode() != 0)
                continue;
        }
        return rs->IdxField(1).IntegerValue();
    }
    return -1;
}

// Names holding a NUL byte end the statement text early: such a name is asked the
// functions' own way.
bool HoldsNul(const std::string& name) {
    return name.find('\0') != std::string::npos;
}

}  // namespace

int64_t GetMaxRowID(SQLiteDatabase& db, const std::string& table) {
    return MaxRowIdOfTable(db, table, 0);
}

SchemaCatalog::SchemaCatalog(SQLiteDatabase& db)
    : mDb(db),
      mStatements(Read(db, "SELECT name, sql FROM sqlite_master;")),
      mCounters(Read(db, "SELECT name, seq FROM sqlite_sequence;")),
      mStats(Read(db, "SELECT tbl, stat FROM sqlite_stat1;")) {}

SchemaCatalog::FirstByName SchemaCatalog::Read(SQLiteDatabase& db, const std::string& sql) {
    // A query for one name scans the table in rowid order and stops at the first row
    // whose name, stored as text, is equal; a failed read on the way hides every name
    // after it. So: the first row of each text name up to the end or the failure.
    FirstByName first;
    auto rs = db.SQLSelect(sql);
    while (rs && !rs->Eof()) {
        if (rs->IdxField(1).Type() == kTypeText)
            first.values.emplace(rs->IdxField(1).StringValue(), rs->IdxField(2));
        rs->MoveNext();
    }
    db.SetResult(0, {});
    return first;
}

std::string SchemaCatalog::GetSQL(const std::string& table) const {
    if (HoldsNul(table))
        return rowmender::GetSQL(mDb, table);
    const auto it = mStatements.values.find(table);
    return it == mStatements.values.end() ? std::string() : it->second.StringValue();
}

int64_t SchemaCatalog::GetMaxRowID(const std::string& table) const {
    if (HoldsNul(table))
        return rowmender::GetMaxRowID(mDb, table);
    for (const FirstByName* source : {&mCounters, &mStats}) {
        const auto it = source->values.find(table);
        if (it != source->values.end())
            return it->second.IntegerValue();
    }
    return MaxRowIdOfTable(mDb, table, 2);
}

bool IsWithoutRowidTable(SQLiteDatabase& db, const std::string& table) {
    bool withoutRowid = false;
    if (const MainTableList* tables = db.MainTables()) {
        const MainTable* entry = tables->Find(table);
        withoutRowid = entry && entry->withoutRowid;
    } else if (!db.MainSchemaUnreadable()) {
        auto rs = db.SQLSelect("SELECT wr FROM pragma_table_list(" + SQLiteEscape(table) +
                               ") WHERE schema='main';");
        withoutRowid = rs && !rs->Eof() && rs->IdxField(1).IntegerValue() != 0;
    }
    db.SetResult(0, {});
    return withoutRowid;
}

const ListedTable* ListedWithColumns(SQLiteDatabase& db, const std::string& table) {
    return db.ListedColumns(table);
}

bool CanScanRowids(SQLiteDatabase& db, const std::string& table) {
    if (const ListedTable* listed = ListedWithColumns(db, table)) {
        bool taken = false;
        for (const TableColumn& column : listed->columns)
            taken = taken || sqlite3_stricmp(column.name.c_str(), "rowid") == 0;
        db.SetResult(0, {});
        return listed->type == "table" && !listed->withoutRowid && !taken;
    }
    const std::string name = SQLiteEscape(table);
    const std::string takenRowid = "(SELECT count(*) FROM pragma_table_xinfo(" + name +
                                   ") WHERE name = 'rowid' COLLATE NOCASE)";
    // Whether it is an ordinary rowid table: from the session's list where it keeps one
    // (asking PRAGMA table_list walks the whole schema), else from SQLite.
    std::string ordinary = "(SELECT type = 'table' AND NOT wr FROM pragma_table_list(" + name +
                           ") WHERE schema = 'main')";
    if (const MainTableList* tables = db.MainTables()) {
        const MainTable* entry = tables->Find(table);
        ordinary = !entry ? "NULL" : entry->type == "table" && !entry->withoutRowid ? "1" : "0";
    }
    auto rs = db.SQLSelect("SELECT " + ordinary + ", " + takenRowid + ";");
    const bool ok = rs && !rs->Eof() && rs->IdxField(1).Type() != kTypeNull &&
                    rs->IdxField(1).IntegerValue() == 1 && rs->IdxField(2).IntegerValue() == 0;
    db.SetResult(0, {});
    return ok;
}

int64_t DatabaseIntTypeToSQLite(int64_t typeCode) {
    switch (typeCode) {
        case 1:
        case 2:
        case 3:
        case 19:
            return kClassInteger;
        case 6:
        case 7:
        case 11:
        case 13:
            return kClassFloating;
        case 0:
            return kClassNull;
        case 14:
        case 15:
        case 16:
        case 17:
            return kClassBinary;
        default:
            return kClassText;
    }
}

}  // namespace rowmender
