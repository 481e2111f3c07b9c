// The oracle's half after the run: the recovered file and the JSON report against the
// fixture's truth (Oracle.h).
#include "Oracle.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "OracleSql.h"

namespace rowmender::fuzz {
namespace {

// What the report says of one table.
struct TableClaim {
    bool listed = false;
    bool recovered = true;
    bool knownLost = false;
    int64_t damagedRows = 0;
    std::string lost;  // its lost ranges, as JSON
    int64_t lostLines = 0;
};

struct Report {
    bool read = false;
    std::map<std::string, TableClaim> tables;
};

Report ReadReport(const std::string& path) {
    Report report;
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return report;
    std::stringstream text;
    text << in.rdbuf();
    Db db(":memory:", SQLITE_OPEN_READWRITE | SQLITE_OPEN_MEMORY);
    Stmt tables(db,
                "SELECT json_extract(value, '$.name'), json_extract(value, '$.recovered'),"
                " json_extract(value, '$.rows_known_lost'),"
                " json_extract(value, '$.damaged_rows'), json_extract(value, '$.lost'),"
                " json_array_length(value, '$.lost') FROM json_each(?1, '$.tables')");
    tables.Bind(1, text.str());
    while (tables.Step()) {
        TableClaim& claim = report.tables[tables.Text(0)];
        claim.listed = true;
        claim.recovered = tables.Int(1) != 0;
        claim.knownLost = tables.Int(2) != 0;
        claim.damagedRows = tables.Int(3);
        claim.lost = tables.Text(4);
        claim.lostLines = tables.Int(5);
        report.read = true;
    }
    return report;
}

// The report admits that rows of the table may be missing.
bool AdmitsLoss(const Report& report, const std::string& table) {
    if (!report.read)
        return true;  // no report: the run was refused or broke off, and said so
    const auto it = report.tables.find(table);
    if (it == report.tables.end())
        return false;
    const TableClaim& c = it->second;
    return !c.recovered || c.knownLost || c.damagedRows > 0;
}

// The values of a row without their order and NULLs, for finding it in a side table.
std::string Loose(std::vector<std::string> values) {
    values.erase(std::remove(values.begin(), values.end(), "n"), values.end());
    std::sort(values.begin(), values.end());
    std::string out;
    for (const std::string& v : values)
        out += v + "\x1e";
    return out;
}

// The values without one occurrence of each part of the key (a rowid alias, the primary
// key's columns), as Loose() does it.
std::string LooseWithoutKey(std::vector<std::string> values, const std::string& key) {
    std::istringstream parts(key);
    for (std::string part; std::getline(parts, part, '\x1f');)
        if (const auto it = std::find(values.begin(), values.end(), part); it != values.end())
            values.erase(it);
    return Loose(std::move(values));
}

std::vector<std::string> Split(const std::string& joined) {
    std::vector<std::string> values;
    std::istringstream parts(joined);
    for (std::string part; std::getline(parts, part, '\x1e');)
        values.push_back(part);
    return values;
}

std::string Joined(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& v : values)
        out += v + "\x1e";
    return out;
}

// The values in order without their trailing NULLs: a row of a narrower table read
// through a wider one.
std::string Trimmed(std::vector<std::string> values) {
    while (!values.empty() && values.back() == "n")
        values.pop_back();
    return Joined(values);
}

// Every row of the side tables (lost_and_found, recovered_*) as Loose() strings, also
// without its rowid's value.
std::unordered_set<std::string> SideRows(const Db& out) {
    std::unordered_set<std::string> rows;
    Stmt names(out,
               "SELECT name FROM sqlite_schema WHERE type = 'table' AND"
               " (name LIKE 'lost\\_and\\_found%' ESCAPE '\\'"
               " OR name LIKE 'recovered\\_%' ESCAPE '\\')");
    while (names.Step()) {
        Stmt read(out, "SELECT * FROM " + Quoted(names.Text(0)));
        std::vector<int> values;
        int rowid = -1;
        for (int c = 0; c < read.Columns(); ++c) {
            const std::string name = sqlite3_column_name(read.Get(), c);
            if (name == "row_id")
                rowid = c;
            else if (name.size() > 1 && name[0] == 'c' &&
                     name.find_first_not_of("0123456789", 1) == std::string::npos)
                values.push_back(c);
        }
        while (read.Step()) {
            std::vector<std::string> row;
            for (const int c : values)
                row.push_back(ValueText(read.Get(), c));
            rows.insert(Loose(row));
            if (rowid >= 0) {
                const auto it = std::find(row.begin(), row.end(), ValueText(read.Get(), rowid));
                if (it != row.end()) {
                    row.erase(it);
                    rows.insert(Loose(row));
                }
            }
        }
    }
    return rows;
}

// A table of the output: key -> its values joined.
std::unordered_map<std::string, std::string> OutputRows(const Db& out, const TruthTable& table,
                                                        bool& exists) {
    std::unordered_map<std::string, std::string> rows;
    Stmt there(out, "SELECT 1 FROM sqlite_schema WHERE type = 'table' AND name = ?1");
    there.Bind(1, table.name);
    exists = there.Step();
    if (!exists)
        return rows;
    std::vector<int> keyColumns;
    if (table.withoutRowid) {
        Stmt info(out, "SELECT cid FROM pragma_table_info(?1) WHERE pk > 0 ORDER BY pk");
        info.Bind(1, table.name);
        while (info.Step())
            keyColumns.push_back(static_cast<int>(info.Int(0)));
    }
    Stmt read(out, (table.withoutRowid ? "SELECT * FROM " : "SELECT rowid, * FROM ") +
                       Quoted(table.name));
    const int first = table.withoutRowid ? 0 : 1;
    while (read.Step()) {
        std::vector<std::string> values;
        for (int c = first; c < read.Columns(); ++c)
            values.push_back(ValueText(read.Get(), c));
        std::string key;
        if (!table.withoutRowid)
            key = ValueText(read.Get(), 0);
        for (const int c : keyColumns)
            key += (key.empty() ? "" : "\x1f") + values[static_cast<size_t>(c)];
        rows.emplace(std::move(key), Joined(values));
    }
    return rows;
}

bool Intact(const TruthRow& row, const Touched& touched) {
    if (row.pages.empty())
        return false;
    return std::none_of(row.pages.begin(), row.pages.end(),
                        [&](uint32_t page) { return touched.pages.count(page) > 0; });
}

// Findings of one kind: per table, rows and one example.
struct Tallies {
    std::map<std::string, std::pair<uint64_t, std::string>> byTable;
    void Add(const std::string& table, const std::string& example) {
        auto& entry = byTable[table];
        if (entry.first++ == 0)
            entry.second = example;
    }
};

std::string Printable(std::string key) {
    std::replace(key.begin(), key.end(), '\x1f', ',');
    return key.size() > 60 ? key.substr(0, 60) + "..." : key;
}

std::string PagesText(const TruthRow& row) {
    std::string out;
    for (const uint32_t page : row.pages)
        out += (out.empty() ? "page " : ", ") + std::to_string(page);
    return out;
}

// Whether a page of the table's tree (a row's or an interior page) was touched: a page
// copied over it brings another table's rows.
bool TreeTouched(const TruthTable& table, const Touched& touched) {
    for (const uint32_t page : table.interior)
        if (touched.pages.count(page))
            return true;
    return std::any_of(table.rows.begin(), table.rows.end(),
                       [&](const TruthRow& row) { return !Intact(row, touched); });
}

// Whether a row has a value (not NULL) that a row on touched pages had in the same
// column: a damaged copy of that row, whose key the damage changed too.
bool SharesValue(const std::vector<std::string>& values,
                 const std::set<std::pair<size_t, std::string>>& touched) {
    for (size_t c = 0; c < values.size(); ++c)
        if (values[c] != "n" && touched.count({c, values[c]}))
            return true;
    return false;
}

// The table other than `table` that had a row of these values: one whose row lay on a
// touched page first, else the first; empty when none.
std::string OtherTable(const std::unordered_map<std::string, std::vector<std::string>>& tables,
                       const std::string& values, const std::string& table) {
    const auto it = tables.find(values);
    if (it == tables.end())
        return {};
    std::string found;
    for (const std::string& other : it->second) {
        if (other.substr(0, other.find(" (its page")) == table)
            continue;
        if (found.empty() || other.find(" (its page") != std::string::npos)
            found = other;
        if (other.find(" (its page") != std::string::npos)
            break;
    }
    return found;
}

// What a case's run is judged against: the report, the side tables' rows, and every
// original row's values with the tables that had them.
struct Evidence {
    const Touched& touched;
    Report report;
    std::unordered_set<std::string> side;
    // The tables that had a row of these values, each marked when that row lay on a
    // touched page (its page may have been moved by the damage).
    std::unordered_map<std::string, std::vector<std::string>> tablesOfRow;
};

// What the damage did to a table's rows: their values, for rows the damage re-keyed.
struct DamagedRows {
    std::unordered_set<std::string> loose;              // LooseWithoutKey of each
    std::set<std::pair<size_t, std::string>> byColumn;  // column, value
};

// The table's original rows against the output: silent loss and false loss. Returns the
// joined values of every original row.
std::unordered_set<std::string> CheckRows(const TruthTable& t,
                                          const std::unordered_map<std::string, std::string>& rows,
                                          const Evidence& e, DamagedRows& damaged, Verdict& v,
                                          std::map<std::string, Tallies>& kinds) {
    std::unordered_set<std::string> own;
    bool allBack = true;
    for (const TruthRow& row : t.rows) {
        const std::string joined = Joined(row.values);
        own.insert(joined);
        const auto it = rows.find(row.key);
        const bool back = it != rows.end() && it->second == joined;
        allBack = allBack && back;
        if (!Intact(row, e.touched)) {
            damaged.loose.insert(LooseWithoutKey(row.values, row.key));
            for (size_t c = 0; c < row.values.size(); ++c)
                if (row.values[c] != "n" && row.values[c] != row.key)
                    damaged.byColumn.emplace(c, row.values[c]);
            continue;
        }
        v.intactRows++;
        if (back || e.side.count(Loose(row.values)) ||
            e.side.count(LooseWithoutKey(row.values, row.key)))
            continue;
        v.missingIntact++;
        const bool changed = it != rows.end();
        v.changedIntact += changed ? 1 : 0;
        if (!AdmitsLoss(e.report, t.name))
            kinds["silent-loss"].Add(t.name, "key " + Printable(row.key) + " on " + PagesText(row) +
                                                 (changed ? " (back changed)" : ""));
    }
    const auto claim = e.report.tables.find(t.name);
    if (claim != e.report.tables.end() && claim->second.knownLost && allBack)
        kinds["false-loss"].Add(t.name, "lost: " + claim->second.lost.substr(0, 200));
    return own;
}

// The output's rows of a table that are none of its original rows: rows of another
// table, or invented.
void CheckExtraRows(const TruthTable& t, const std::unordered_map<std::string, std::string>& rows,
                    const std::unordered_set<std::string>& own, const DamagedRows& damaged,
                    const Evidence& e, std::map<std::string, Tallies>& kinds) {
    for (const auto& [key, joined] : rows) {
        if (own.count(joined))
            continue;
        const std::string other = OtherTable(e.tablesOfRow, Trimmed(Split(joined)), t.name);
        if (!other.empty()) {
            kinds["wrong-table"].Add(
                t.name + (TreeTouched(t, e.touched) ? " (its pages touched)" : "") + " <- " + other,
                "key " + Printable(key) + " is a row of " + other);
        } else if (!t.knownKeys.count(key) &&
                   !damaged.loose.count(LooseWithoutKey(Split(joined), key)) &&
                   !SharesValue(Split(joined), damaged.byColumn)) {
            kinds["invented"].Add(t.name, "key " + Printable(key));
        }
    }
}

}  // namespace

Verdict Judge(const Truth& truth, const Touched& touched, const std::string& output,
              const std::string& reportPath) {
    Verdict v;
    Db out("file:" + output + "?immutable=1", SQLITE_OPEN_READONLY | SQLITE_OPEN_URI);
    Evidence e{touched, ReadReport(reportPath), SideRows(out), {}};
    for (const TruthTable& t : truth.tables)
        for (const TruthRow& row : t.rows)
            e.tablesOfRow[Trimmed(row.values)].push_back(
                t.name + (Intact(row, touched) ? "" : " (its page touched)"));
    std::map<std::string, Tallies> kinds;
    for (const TruthTable& t : truth.tables) {
        bool exists = false;
        const auto rows = OutputRows(out, t, exists);
        DamagedRows damaged;
        const auto own = CheckRows(t, rows, e, damaged, v, kinds);
        CheckExtraRows(t, rows, own, damaged, e, kinds);
    }
    for (const auto& [kind, tallies] : kinds) {
        v.findings.push_back(kind);
        std::string tables;
        for (const auto& [table, entry] : tallies.byTable) {
            tables += (tables.empty() ? "" : ", ") + table;
            v.detail += "\n    " + kind + ": " + table + ": " + std::to_string(entry.first) +
                        " rows (e.g. " + entry.second + ")";
            const auto claim = e.report.tables.find(table);
            if (kind == "silent-loss")
                v.detail += claim == e.report.tables.end()
                                ? std::string("; not in the report")
                                : "; report: rows_known_lost false, lost " + claim->second.lost;
        }
        v.signatures[kind] = tables.substr(0, 120);
    }
    return v;
}

}  // namespace rowmender::fuzz
