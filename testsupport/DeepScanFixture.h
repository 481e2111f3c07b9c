// A deep scan of a file as the run does it (probe, schema, walks, orphans), its rows
// rendered as text for comparing; and databases made in a given page format.
#pragma once

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "format/ByteReader.h"
#include "format/HeaderProbe.h"
#include "format/PageSource.h"
#include "format/Record.h"
#include "format/Scan.h"
#include "salvage/Orphans.h"
#include "salvage/SchemaRecovery.h"
#include "salvage/TableShape.h"

namespace rowmender::testing {

// The layout of a database file, as a test varies it.
struct PageFormat {
    int pageSize = 4096;
    bool autoVacuum = false;
    std::string encoding = "UTF-8";  // UTF-8, UTF-16le or UTF-16be
    int reserve = 0;                 // bytes reserved at the end of every page
};
// Creates the database at `path` in `format` and runs `sql` on it (through SQLite's C
// API). Fails the test (qFatal) when SQLite reports an error.
void MakeDatabase(const std::string& path, const PageFormat& format, const std::string& sql);

// A value as "NULL", 12, 0.5r, 'text' or X'00ff'; a row as "rowid|value|...".
std::string Show(const pages::Value& v);
std::string Render(const pages::Row& r);

// A table's shape in one line: "name:affinity[!][~v|~s] ... rowid=N stored=i,j [strict]
// [wr key=N] [rowid as NAME] [internal]".
std::string Describe(const pages::TableShape& s);

using TableRows = std::map<std::string, std::map<int64_t, std::string>>;

struct SideRow {
    std::string table;  // the group's suggested table, or empty
    std::string row;
    pages::SideReason reason;
    std::set<std::string> candidates;
};

// One deep scan of a file as the run would do it: probe, schema, walks, orphans.
struct Recovery {
    pages::HeaderProbe probe;
    std::unique_ptr<pages::PageSource> source;
    std::unique_ptr<pages::Scan> scan;
    pages::RecoveredSchema schema;
    std::vector<pages::KnownTable> tables;
    TableRows tree;  // rows the walks reached, per rowid table
    pages::OrphanPlan plan;
    TableRows placed;  // orphan rows placed in a table
    std::map<std::string, std::set<pages::Confidence>> confidences;
    std::vector<SideRow> side;
};

// The file through the program's file layer (with `key`, when given).
std::unique_ptr<pages::ByteReader> Reader(const std::string& path, const std::string& key = {});
std::unique_ptr<Recovery> Recover(const std::string& path);

}  // namespace rowmender::testing
