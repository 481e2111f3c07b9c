/*
 * Builds test databases through SQLite's C API in a chosen page format, and runs one deep scan of
 * a file with its findings turned into comparable text. Recover goes probe, page source, scan,
 * schema, tree walks, orphan planning, orphan reading. Each stage takes the objects of the stages
 * before it, and the returned Recovery owns them all so they outlive the scan. Rows reached by the
 * walks go to tree, orphans placed in a table go to placed, and the rest become side rows. Show
 * and Render give every value and row a fixed text form, so tests compare maps of strings.
 */
#include "DeepScanFixture.h"

#include <sqlite3.h>

#include <QByteArray>
#include <QString>
#include <QtGlobal>

#include "session/FileLayer.h"

namespace rowmender::testing {

using namespace rowmender::pages;

void MakeDatabase(const std::string& path, const PageFormat& format, const std::string& sql) {
    sqlite3* db = nullptr;
    // The "unix" VFS is named explicitly, so creating the file does not go through whatever VFS is
    // registered as the default.
    if (sqlite3_open_v2(path.c_str(), &db, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, "unix") !=
        SQLITE_OK)
        qFatal("cannot create %s", path.c_str());
    const std::string setup = "PRAGMA page_size=" + std::to_string(format.pageSize) +
                              "; PRAGMA auto_vacuum=" + (format.autoVacuum ? "FULL" : "NONE") +
                              "; PRAGMA encoding='" + format.encoding + "';";
    // The reserve is asked for before any pragma: SQLite drops it once the page size is set.
    int reserve = format.reserve;
    if ((reserve &&
         sqlite3_file_control(db, "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve) != SQLITE_OK) ||
        sqlite3_exec(db, setup.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        qFatal("%s: %s", path.c_str(), sqlite3_errmsg(db));
    sqlite3_close(db);
}

// Reals use 17 significant digits, so values that differ only in the last bit still render
// differently. The trailing r keeps them apart from integers: 0.5 shows as 0.5r and 1e20 as
// 1e+20r. Blobs are lowercase hex.
std::string Show(const Value& v) {
    switch (v.type) {
        case ValueType::kNull:
            return "NULL";
        case ValueType::kInteger:
            return std::to_string(v.integer);
        case ValueType::kReal:
            return QString::number(v.real, 'g', 17).toStdString() + "r";
        case ValueType::kText:
            return "'" + v.Text() + "'";
        case ValueType::kBlob:
            return "X'" + QByteArray::fromStdString(v.bytes).toHex().toStdString() + "'";
    }
    // Reached only for a type value outside the five cases.
    return "?";
}

// Example: rowid 7 with values NULL, 3 and 'a' renders as 7|NULL|3|'a'.
std::string Render(const Row& r) {
    std::string out = std::to_string(r.rowid);
    for (const Value& v : r.values)
        out += "|" + Show(v);
    return out;
}

std::string Describe(const TableShape& s) {
    // Indexed by the affinity enum's integer value, so the letters follow that enum's order.
    static const char kAffinity[] = {'B', 'T', 'N', 'I', 'R'};
    std::string out;
    for (const ColumnShape& c : s.columns) {
        // Each column gives name:letter, then ! when NOT NULL, then ~v or ~s for a virtual or
        // stored generated column. Example: a NOT NULL column a whose affinity has index 3 gives
        // a:I!.
        out += (out.empty() ? "" : " ") + c.name + ":" + kAffinity[static_cast<int>(c.affinity)];
        out += c.notNull ? "!" : "";
        out += c.generated == Generated::kVirtual  ? "~v"
               : c.generated == Generated::kStored ? "~s"
                                                   : "";
    }
    // Indices are joined by commas with no leading comma, so {0,2} gives stored=0,2. An empty list
    // leaves "stored=" with nothing after it.
    out += " rowid=" + std::to_string(s.rowidColumn) + " stored=";
    for (size_t i = 0; i < s.stored.size(); ++i)
        out += (i ? "," : "") + std::to_string(s.stored[i]);
    out += s.strict ? " strict" : "";
    out += s.withoutRowid ? " wr key=" + std::to_string(s.keyFields) : "";
    // The alias appears only when it differs from the literal name rowid.
    out += s.rowidName != "rowid" ? " rowid as " + s.rowidName : "";
    out += s.internal ? " internal" : "";
    return out;
}

std::unique_ptr<ByteReader> Reader(const std::string& path, const std::string& key) {
    auto r = VfsFileReader::Open(path, EnsureFileLayer(), VfsFileReader::FileKind::kMainDatabase);
    if (!r)
        qFatal("cannot open %s", path.c_str());
    if (!key.empty() && !r->SendPragma("key", key))
        qFatal("the file layer takes no key");
    return r;
}

std::unique_ptr<Recovery> Recover(const std::string& path) {
    auto r = std::make_unique<Recovery>();
    // The header is probed through Reader first. When the probe is unusable, the Recovery returned
    // holds only the probe and all its other members stay empty, so a test can still inspect the
    // probe.
    r->probe = ProbeHeader(*Reader(path));
    if (!r->probe.Usable())
        return r;
    std::string error;
    // The page source is opened with the options the probe produced.
    r->source = PageSource::OpenPath(path, EnsureFileLayer(), r->probe.Options(), &error);
    if (!r->source)
        qFatal("cannot open %s: %s", path.c_str(), error.c_str());
    r->scan = std::make_unique<Scan>(*r->source);
    r->schema = RecoverSchema(*r->scan, *r->source);
    // Only intact rows of tables go into tree. Tables whose parsed shape says without-rowid are
    // skipped, because tree is keyed by rowid. A later row with the same rowid overwrites the
    // earlier one, and returning true keeps the walk going.
    r->tables = WalkSchemaTrees(*r->scan, r->schema, [&](const RecoveredObject& o, const Row& row) {
        if (o.type == "table" && !(o.parsed && o.Shape().withoutRowid) && row.intact)
            r->tree[o.name][row.rowid] = Render(row);
        return true;
    });
    // Answers whether table t already holds this rowid, either from the walks or from an orphan
    // placed earlier. placed fills while ReadOrphanRows runs, so later orphans see earlier
    // placements. The same lambda is handed to both the planner and the reader.
    auto taken = [&](int t, int64_t rowid) {
        const std::string& name = r->tables[static_cast<size_t>(t)].name;
        for (const TableRows* rows : {&r->tree, &r->placed})
            if (const auto it = rows->find(name); it != rows->end() && it->second.count(rowid))
                return true;
        return false;
    };
    r->plan = PlanOrphans(*r->scan, *r->source, r->tables, r->schema.recordPages, taken);
    ReadOrphanRows(
        *r->scan, r->plan, r->tables,
        [&](const PlacedRow& p) {
            // A non-negative target indexes tables. The row is stored under that table's name and
            // its confidence is added to that table's set.
            if (p.target >= 0) {
                const std::string& name = r->tables[static_cast<size_t>(p.target)].name;
                r->placed[name][p.row.rowid] = Render(p.row);
                r->confidences[name].insert(p.confidence);
                return true;
            }
            // Rows without a target become side rows. The suggested table is kept only for
            // kNoFittingTable and left empty for every other reason, and candidate indices are
            // turned into table names.
            SideRow s{p.reason == SideReason::kNoFittingTable ? p.group.suggestedTable : "",
                      Render(p.row),
                      p.reason,
                      {}};
            for (int c : p.group.candidates)
                s.candidates.insert(r->tables[static_cast<size_t>(c)].name);
            r->side.push_back(std::move(s));
            return true;
        },
        taken);
    return r;
}

}  // namespace rowmender::testing
