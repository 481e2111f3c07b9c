// The output's full-text search tables (FTS3, FTS4, FTS5) made whole once every row is
// in. Their shadow tables arrive raw, table by table; a page lost from one of them
// leaves an index that its own check rejects and whose searches fail ("database disk
// image is malformed"). A table whose text is still there is rebuilt from it.
//
// Contract:
// - Only the output is used; the input is not touched.
// - Which tables are search tables, and where their text lives, comes from each table's
//   own options: its statement as the output stores it is split into module arguments
//   by SQLite itself (in a private in-memory database, under the guard of the one
//   parser of table statements, where the modules fts3, fts4 and fts5 only record the
//   arguments they are given; a statement naming another module is only prepared
//   there, never run), and the arguments are read as that module reads them.
//   The text lives in the table's own %_content (stored), in another table of the
//   output (external content, FTS4 and FTS5 `content=<table>`), or nowhere
//   (contentless, `content=''`).
// - A table with its text at hand (stored, or external with its content table or view
//   in the output) is rebuilt by its own 'rebuild' command in a transaction of its own
//   (BEGIN EXCLUSIVE ... COMMIT); a rebuild that fails is rolled back and leaves the
//   copied index. Then the table's own 'integrity-check' runs (FTS3 and FTS4 have none
//   for a contentless table: their check compares the index with the text). Names enter
//   statements only through QuoteIdentifier.
// - Each search table is one log line (`report.line`) and one entry of `results`. A
//   table whose check fails at the end is an "ERROR:" line and one `report.error`; one
//   whose rebuild failed (or whose content table is missing) but whose index passes its
//   check is a "WARNING:" line. Nothing here fails the run.
// - Every statement runs under a WorkBound (GuardedCreate.h). A stop request is
//   honoured between tables and ends the statement in progress (its work rolled back);
//   RebuildSearchIndexes then returns false and what was done stays.
// - Nothing here throws.
//
// Thread ownership: none of its own; it runs on the thread that owns the output session.
#pragma once

#include <string>
#include <vector>

#include "run/RecoverySession.h"
#include "run/SchemaObjects.h"
#include "session/SQLiteDatabase.h"

namespace rowmender {

enum class SearchContent { kStored, kExternal, kContentless };

// A search table's options, as far as the rebuild needs them.
struct SearchOptions {
    std::string module;  // "fts3", "fts4" or "fts5"
    SearchContent content = SearchContent::kStored;
    std::string contentTable;  // kExternal: the table (or view) holding the text
};

// The options of table `name` as `sql` (a CREATE VIRTUAL TABLE statement) gives them.
// False when `sql` does not create that table with one of the three modules: another
// module, or a text SQLite does not accept (`error` says why).
bool ReadSearchOptions(const std::string& sql, const std::string& name, SearchOptions& options,
                       std::string& error);

// After the schema objects: every search table of the output rebuilt where it can be,
// and checked. False when a stop request ended it.
bool RebuildSearchIndexes(SQLiteDatabase& output, const SchemaReport& report,
                          std::vector<SearchIndexReport>& results);

}  // namespace rowmender
