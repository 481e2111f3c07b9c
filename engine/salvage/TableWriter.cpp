#include "salvage/TableWriter.h"

#include <strings.h>

#include <cstring>

#include "salvage/TableShape.h"

namespace rowmender::pages {

std::string Quote(const std::string& name) {
    std::string out = "\"";
    for (char c : name) {
        out += c;
        if (c == '"')
            out += '"';
    }
    return out + "\"";
}

namespace {

// The first of rowid, oid and _rowid_ that no column has taken.
template <typename Columns>
void RowidName(const Columns& columns, Shape& shape) {
    for (const char* candidate : {"rowid", "oid", "_rowid_"}) {
        bool taken = false;
        for (const auto& c : columns)
            taken = taken || strcasecmp(c.name.c_str(), candidate) == 0;
        if (!taken) {
            shape.rowidName = candidate;
            return;
        }
    }
}

}  // namespace

// A table's shape, from its CREATE statement as the one guarded parser reads it.
bool ParseShape(const std::string& sql, const std::string& name, Shape& shape, std::string& why) {
    TableShape parsed;
    std::string error;
    if (!ParseCreateTable(sql, name, parsed, error)) {
        shape = Shape();
        why = "its stored statement is refused: " + error;
        return false;
    }
    return ShapeOfTable(parsed, shape, why);
}

bool ShapeOfTable(const TableShape& parsed, Shape& shape, std::string& why) {
    shape = Shape();
    shape.withoutRowid = parsed.withoutRowid;
    shape.hasAlias = parsed.rowidColumn >= 0;
    RowidName(parsed.columns, shape);
    for (const int index : parsed.stored) {
        const ColumnShape& c = parsed.columns[static_cast<size_t>(index)];
        shape.fields.push_back(
            {c.name, c.generated == Generated::kStored, index == parsed.rowidColumn});
    }
    if (shape.withoutRowid)
        for (const ColumnShape& c : parsed.columns)
            shape.keyFields += c.primaryKey ? 1 : 0;
    if (shape.fields.empty() || (shape.withoutRowid && shape.keyFields == 0)) {
        why = "its columns cannot be told";
        return false;
    }
    return true;
}

bool ShapeOfRowidTable(const std::vector<TableColumn>& columns, Shape& shape, std::string& why) {
    shape.withoutRowid = false;
    RowidName(columns, shape);
    int keys = 0;
    for (const TableColumn& c : columns)
        keys += c.pk > 0;
    for (const TableColumn& c : columns) {
        if (c.hidden == 2)  // virtual generated: not stored
            continue;
        const bool alias = keys == 1 && c.pk == 1 && strcasecmp(c.type.c_str(), "INTEGER") == 0;
        shape.hasAlias = shape.hasAlias || alias;
        shape.fields.push_back({c.name, c.hidden == 3, alias});
    }
    if (shape.fields.empty()) {
        why = "its columns cannot be told";
        return false;
    }
    return true;
}

bool SameValue(const Value& a, sqlite3_stmt* s, int i) {
    const int type = sqlite3_column_type(s, i);
    switch (a.type) {
        case ValueType::kNull:
            return type == SQLITE_NULL;
        case ValueType::kInteger:
            if (type == SQLITE_FLOAT)  // a REAL column holds integers as integers on disk
                return sqlite3_column_double(s, i) == static_cast<double>(a.integer);
            return type == SQLITE_INTEGER && sqlite3_column_int64(s, i) == a.integer;
        case ValueType::kReal: {
            if (type != SQLITE_FLOAT)
                return false;
            const double d = sqlite3_column_double(s, i);
            return std::memcmp(&d, &a.real, sizeof d) == 0;
        }
        case ValueType::kText: {
            if (type != SQLITE_TEXT)
                return false;
            const std::string& t = a.Text();
            return static_cast<size_t>(sqlite3_column_bytes(s, i)) == t.size() &&
                   std::memcmp(sqlite3_column_text(s, i), t.data(), t.size()) == 0;
        }
        case ValueType::kBlob:
            return type == SQLITE_BLOB &&
                   static_cast<size_t>(sqlite3_column_bytes(s, i)) == a.bytes.size() &&
                   (a.bytes.empty() ||
                    std::memcmp(sqlite3_column_blob(s, i), a.bytes.data(), a.bytes.size()) == 0);
    }
    return false;
}

void Bind(sqlite3_stmt* s, int param, const Value& v) {
    switch (v.type) {
        case ValueType::kNull:
            sqlite3_bind_null(s, param);
            break;
        case ValueType::kInteger:
            sqlite3_bind_int64(s, param, v.integer);
            break;
        case ValueType::kReal:
            sqlite3_bind_double(s, param, v.real);
            break;
        case ValueType::kText:
            sqlite3_bind_text64(s, param, v.Text().data(), v.Text().size(), SQLITE_TRANSIENT,
                                SQLITE_UTF8);
            break;
        case ValueType::kBlob:
            sqlite3_bind_blob64(s, param, v.bytes.data(), v.bytes.size(), SQLITE_TRANSIENT);
            break;
    }
}

StmtPtr PrepareOn(sqlite3* db, const std::string& sql) {
    sqlite3_stmt* s = nullptr;
    if (sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &s, nullptr) !=
        SQLITE_OK) {
        sqlite3_finalize(s);
        return nullptr;
    }
    return StmtPtr(s);
}

// Looks rows up in the output and writes the ones it lacks, for one table.
}  // namespace rowmender::pages
