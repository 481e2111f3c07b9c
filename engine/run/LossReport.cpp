// The loss report of a run as JSON, and the closing message in plain words.
#include "run/RecoveryRun.h"
#include "session/Text.h"

namespace rowmender {

namespace {

void AppendJsonString(std::string& out, const std::string& text) {
    static const char* hex = "0123456789abcdef";
    out += '"';
    for (size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '"' || c == '\\') {
            out += '\\';
            out += text[i];
        } else if (c < 0x20) {
            out += "\\u00";
            out += hex[c >> 4];
            out += hex[c & 15];
        } else if (const size_t n = Utf8Length(
                       reinterpret_cast<const unsigned char*>(text.data()) + i, text.size() - i);
                   n > 0) {
            // i has already moved past the whole sequence here, so the continue skips the
            // single-byte ++i at the end of the loop.
            out.append(text, i, n);  // UTF-8 passes as it is
            i += n;
            continue;
        } else {
            out += "\\ufffd";  // names come from the file: their bytes may be any
        }
        ++i;
    }
    out += '"';
}

// One table's entry of the report's "tables", after its opening brace.
void AppendTableJson(std::string& out, const TableReport& t) {
    // Writes the fields and the closing "]}"; the caller writes the opening brace. The keys and
    // their order are fixed, so readers of the report can rely on them.
    out += "\"name\": ";
    AppendJsonString(out, t.name);
    out += ", \"recovered\": ";
    out += t.failed ? "false" : "true";
    out += ", \"rows_written\": " + std::to_string(t.written);
    // Rows from pages no tree reached count as deep-scan rows here, as in the totals of
    // LossReportJson and in the text line of ForEachLossReportLine.
    out += ", \"rows_from_deep_scan\": " + std::to_string(t.fromDeepScan + t.fromOrphans);
    out += ", \"rows_from_damaged_pages\": " + std::to_string(t.fromDamagedPages);
    out += ", \"damaged_page_rows_kept_aside\": " + std::to_string(t.unvouched);
    out += ", \"damaged_rows\": " + std::to_string(t.damagedRows);
    out += ", \"damaged_rows_kept_aside\": " + std::to_string(t.keptAside);
    out += ", \"rows_kept_aside\": " + std::to_string(t.rowsAside);
    // byConfidence[0..2] are certain, high and medium, the same order as the names used in the
    // text report.
    out += ", \"rows_from_orphan_pages\": {\"certain\": " + std::to_string(t.byConfidence[0]) +
           ", \"high\": " + std::to_string(t.byConfidence[1]) +
           ", \"medium\": " + std::to_string(t.byConfidence[2]) + "}";
    out += ", \"deep_scanned\": ";
    out += t.deepScanned ? "true" : "false";
    out += ", \"rows_known_lost\": ";
    out += t.rowsKnownLost ? "true" : "false";
    // Each lost entry is a full sentence and goes out as one JSON string; an empty list gives [].
    out += ", \"lost\": [";
    for (size_t k = 0; k < t.lost.size(); ++k) {
        if (k)
            out += ", ";
        AppendJsonString(out, t.lost[k]);
    }
    out += "]}";
}

// The report's "search_indexes": what became of each search table.
void AppendSearchIndexesJson(std::string& out, const RecoverySession& session) {
    // Starts with ",\n" because it always follows "side_table". An empty list closes as "[]";
    // otherwise each entry gets its own line, and the list closes with "\n  ]".
    out += ",\n  \"search_indexes\": [";
    for (size_t i = 0; i < session.searchIndexes.size(); ++i) {
        const SearchIndexReport& index = session.searchIndexes[i];
        out += i ? ",\n    {\"name\": " : "\n    {\"name\": ";
        AppendJsonString(out, index.name);
        out += ", \"module\": ";
        AppendJsonString(out, index.module);
        out += ", \"content\": ";
        AppendJsonString(out, index.content);
        out += ", \"content_table\": ";
        // A content table is named only for external content; any other content kind gives null.
        if (index.content == "external")
            AppendJsonString(out, index.contentTable);
        else
            out += "null";
        out += ", \"rebuilt\": ";
        out += index.rebuilt ? "true" : "false";
        out += ", \"check_passed\": ";
        // Three states: null when no check ran, otherwise whether the check passed.
        out += !index.checked ? "null" : index.checkPassed ? "true" : "false";
        out += ", \"outcome\": ";
        AppendJsonString(out, index.outcome);
        out += "}";
    }
    out += session.searchIndexes.empty() ? "]" : "\n  ]";
}

}  // namespace

// Collects the same lines ForEachLossReportLine emits, so the stored report and the streamed one
// match.
std::vector<std::string> LossReportLines(const RecoverySession& session) {
    std::vector<std::string> lines;
    ForEachLossReportLine(session,
                          [&lines](std::string line) { lines.push_back(std::move(line)); });
    return lines;
}

// Emits a header, then one line per table report. After those come the tables without a
// definition, the side table, a deleted-rows summary when that search ran, and one line per search
// index.
void ForEachLossReportLine(const RecoverySession& session,
                           const std::function<void(std::string)>& emit) {
    emit("Loss report:");
    const auto deleted = session.DeletedByTable();
    // Linear lookup in DeletedByTable(); a table with no entry gives 0. The entry with an empty
    // name holds deleted rows whose table cannot be told.
    const auto deletedOf = [&](const std::string& table) {
        for (const auto& [name, rows] : deleted)
            if (name == table)
                return rows;
        return int64_t{0};
    };
    for (const TableReport& t : session.report) {
        std::string line = "  " + t.name + ": ";
        if (t.failed) {
            line += "not recovered";
            // Even a failed table says how many of its rows went to the side table, when there are
            // any.
            if (t.rowsAside > 0)
                line += "; " + std::to_string(t.rowsAside) + " rows kept in " + session.sideTable;
        } else {
            line += std::to_string(t.written) + " rows written";
            if (t.fromDeepScan > 0 || t.fromOrphans > 0)
                line +=
                    " (" + std::to_string(t.fromDeepScan + t.fromOrphans) + " by the deep scan)";
            // Only confidence levels with rows are listed. Worked example: byConfidence {0, 3, 2}
            // gives "; from pages no tree reached: 3 high, 2 medium confidence".
            if (t.fromOrphans > 0) {
                line += "; from pages no tree reached:";
                const char* names[] = {"certain", "high", "medium"};
                bool first = true;
                for (int c = 0; c < 3; ++c)
                    if (t.byConfidence[c] > 0) {
                        line += std::string(first ? " " : ", ") +
                                std::to_string(t.byConfidence[c]) + " " + names[c];
                        first = false;
                    }
                line += " confidence";
            }
            if (t.fromDamagedPages > 0)
                line += "; " + std::to_string(t.fromDamagedPages) +
                        " of them from damaged pages, each checked on its own";
            if (t.damagedRows > 0)
                line += "; " + std::to_string(t.damagedRows) + " damaged rows not written";
        }
        // A table whose rows could not be saved has only them to tell.
        for (size_t i = 0; (!t.failed || t.rowsAside > 0) && i < t.lost.size(); ++i)
            line += "; " + t.lost[i];
        // Deleted rows are added whether the table was recovered or not; the check on rows > 0
        // keeps tables without deleted rows quiet.
        if (const int64_t rows = deletedOf(t.name); rows > 0)
            line += "; " + std::to_string(rows) + " deleted rows found, kept in " +
                    session.deletedTable;
        emit(std::move(line));
    }
    for (const auto& [table, rows] : session.ownTables)
        emit("  " + table + ": " + std::to_string(rows) +
             " rows of a table whose definition is gone (generic columns c0, c1, ...)");
    // A side table name exists only when rows were put aside. Its reasons are listed in the order
    // asideByReason holds them, joined with "; ".
    if (!session.sideTable.empty()) {
        std::string line = "  " + session.sideTable + ": ";
        line += std::to_string(session.RowsAside()) + " rows that could not be placed (";
        bool first = true;
        for (const auto& [reason, rows] : session.asideByReason) {
            line += (first ? "" : "; ") + reason + ": " + std::to_string(rows);
            first = false;
        }
        emit(line + ")");
    }
    if (session.deletedSearched) {
        int64_t all = 0;
        for (const auto& [name, rows] : deleted)
            all += rows;
        std::string line = "  deleted rows: ";
        if (all == 0)
            line += "none found";
        else
            line += std::to_string(all) + " found, kept in " + session.deletedTable;
        if (const int64_t unnamed = deletedOf(""); unnamed > 0)
            line += " (" + std::to_string(unnamed) + " whose table cannot be told)";
        emit(std::move(line));
    }
    // Each search index line carries the outcome text as it is stored.
    for (const SearchIndexReport& index : session.searchIndexes)
        emit("  search index " + index.name + " (" + index.module + "): " + index.outcome);
}

namespace {

// "deleted_rows": null when not asked; else the table they went to, and the rows per
// table (null: not named) and by source.
void AppendDeletedJson(std::string& out, const RecoverySession& session) {
    // null means the deleted-row search was not asked for. Otherwise the object names the table
    // the rows went to and lists each table with its total and per-source counts.
    out += ",\n  \"deleted_rows\": ";
    if (!session.deletedSearched) {
        out += "null";
        return;
    }
    out += "{\"table\": ";
    if (session.deletedTable.empty())
        out += "null";
    else
        AppendJsonString(out, session.deletedTable);
    out += ", \"tables\": [";
    const auto byTable = session.DeletedByTable();
    for (size_t i = 0; i < byTable.size(); ++i) {
        out += i ? ", {\"name\": " : "{\"name\": ";
        if (byTable[i].first.empty())
            out += "null";
        else
            AppendJsonString(out, byTable[i].first);
        out += ", \"rows\": " + std::to_string(byTable[i].second) + ", \"by_source\": {";
        bool first = true;
        // Sources are matched to the group by the exact table string, so the unnamed group gathers
        // the entries whose table is empty.
        for (const RecoverySession::DeletedCount& c : session.deletedRows) {
            if (c.table != byTable[i].first)
                continue;
            out += first ? "" : ", ";
            first = false;
            AppendJsonString(out, c.source);
            out += ": " + std::to_string(c.rows);
        }
        out += "}}";
    }
    out += "]}";
}

}  // namespace

// The totals are summed first, so the top-level rows_written and rows_from_deep_scan always equal
// the sums of the per-table fields. Each helper appended later opens with ",\n", which keeps the
// commas right.
std::string LossReportJson(const RecoverySession& session) {
    int64_t rows = 0, fromDeepScan = 0;
    for (const TableReport& t : session.report) {
        rows += t.written;
        fromDeepScan += t.fromDeepScan + t.fromOrphans;
    }
    std::string out = "{\n  \"input\": ";
    // session.f1 is written under "input" and f2 under "output".
    AppendJsonString(out, session.f1);
    out += ",\n  \"output\": ";
    AppendJsonString(out, session.f2);
    out += ",\n  \"nothing_salvaged\": ";
    out += session.DBIsUnrecoverable ? "true" : "false";
    out += ",\n  \"errors\": " + std::to_string(session.errorCount);
    out += ",\n  \"rows_written\": " + std::to_string(rows);
    out += ",\n  \"rows_from_deep_scan\": " + std::to_string(fromDeepScan);
    out += ",\n  \"tables\": [";
    for (size_t i = 0; i < session.report.size(); ++i) {
        out += i ? ",\n    {" : "\n    {";
        AppendTableJson(out, session.report[i]);
    }
    out += session.report.empty() ? "]" : "\n  ]";
    out += ",\n  \"tables_without_definition\": [";
    for (size_t i = 0; i < session.ownTables.size(); ++i) {
        // Each table without a definition is written with the generic-column rows it received.
        out += i ? ", {\"name\": " : "{\"name\": ";
        AppendJsonString(out, session.ownTables[i].first);
        out += ", \"rows_written\": " + std::to_string(session.ownTables[i].second) + "}";
    }
    // null when no row was put aside; otherwise the side table's name and its row counts keyed by
    // reason.
    out += "],\n  \"side_table\": ";
    if (session.sideTable.empty()) {
        out += "null";
    } else {
        out += "{\"name\": ";
        AppendJsonString(out, session.sideTable);
        out += ", \"rows_by_reason\": {";
        for (size_t i = 0; i < session.asideByReason.size(); ++i) {
            if (i)
                out += ", ";
            AppendJsonString(out, session.asideByReason[i].first);
            out += ": " + std::to_string(session.asideByReason[i].second);
        }
        out += "}}";
    }
    AppendSearchIndexesJson(out, session);
    AppendDeletedJson(out, session);
    out += "\n}\n";
    return out;
}

namespace {

// The output's name, and whether and how it is encrypted.
std::string OutputSentences(const RecoverySession& session) {
    std::string text = "The recovered database is " + session.f2 + ".";
    // Three cases: a cipher name means the output is encrypted like the input. A keyed input with
    // no output cipher means the output was written plain. Any other case gets only the name
    // sentence.
    if (!session.outputCipher.empty())
        text += " It is encrypted (" + session.outputCipher +
                ") with the same key and settings as the input: open it with that key.";
    else if (session.inputKeyed)
        text +=
            " It is not encrypted, as asked: it is a plain SQLite file that anyone who can "
            "read it can open.";
    return text;
}

}  // namespace

// Builds one of three openings: unrecoverable, completed without errors (with the duration), or
// completed with errors plus totals. Unless the database is unrecoverable, the deleted-row and
// output sentences follow. Paragraphs are separated by two EOLs.
std::string ClosingMessage(const RecoverySession& session) {
    std::string text;
    if (session.DBIsUnrecoverable) {
        text = "Database is severely corrupted and cannot be recovered.";
        text += EOL;
        text += EOL;
        text += "The recovery process has been interrupted.";
        text += EOL;
        text += EOL;
        text += "Try to use the .recover option in the official SQLite cli. More at ";
        text += kSqliteShellPage;
    } else if (session.errorCount == 0) {
        text = "Database recovering completed in " + FormatDuration(session.recoveringTime) +
               " seconds.";
    } else {
        text =
            "Database recovering completed with " + std::to_string(session.errorCount) + " errors.";
        // The totals in plain words, when rows are known lost or damaged, or parts of tables
        // could not be read.
        int64_t rows = 0, fromDeepScan = 0, tables = 0, unsure = 0;
        for (const TableReport& t : session.report) {
            rows += t.written;
            fromDeepScan += t.fromDeepScan + t.fromOrphans;
            // A table counts as lost or damaged when it failed, has rows known lost, or has
            // damaged rows. It counts as unsure only when none of these holds but it still has
            // lost entries, so no table is in both counts.
            tables += (t.failed || t.rowsKnownLost || t.damagedRows > 0) ? 1 : 0;
            unsure +=
                (!t.failed && !t.rowsKnownLost && t.damagedRows == 0 && !t.lost.empty()) ? 1 : 0;
        }
        // The unsure paragraph appears only when no table has loss. Worked example: tables 0 and
        // unsure 1 give "Parts of 1 table could not be read...".
        if (tables == 0 && unsure > 0) {
            text += EOL;
            text += EOL;
            text += std::to_string(rows) + " rows were recovered";
            if (fromDeepScan > 0)
                text += ", " + std::to_string(fromDeepScan) + " of them by the deep scan";
            text += ". Parts of " + std::to_string(unsure) + (unsure == 1 ? " table" : " tables") +
                    " could not be read, but no row is known to be lost: the loss report at "
                    "the end of the log says where.";
        }
        if (tables > 0) {
            text += EOL;
            text += EOL;
            text += std::to_string(rows) + " rows were recovered";
            if (fromDeepScan > 0)
                text += ", " + std::to_string(fromDeepScan) + " of them by the deep scan";
            text += ". Rows of " + std::to_string(tables) +
                    (tables == 1 ? " table are" : " tables are") +
                    " lost or damaged: the loss report at the end of the log says which.";
        }
        // These two paragraphs are independent of the loss counts and of each other; each appears
        // only when its count is positive.
        const int64_t ownRows = session.RowsInOwnTables(), aside = session.RowsAside();
        if (ownRows > 0) {
            text += EOL;
            text += EOL;
            text += std::to_string(ownRows) +
                    " rows belong to tables whose definition is gone; "
                    "they are in " +
                    std::to_string(session.ownTables.size()) +
                    (session.ownTables.size() == 1 ? " table" : " tables") +
                    " named recovered_ with generic columns.";
        }
        if (aside > 0) {
            text += EOL;
            text += EOL;
            text += std::to_string(aside) +
                    " rows could not be placed in their own table with confidence; they are "
                    "kept in the table " +
                    session.sideTable + " with where they were found and why.";
        }
    }
    // All deleted-row sentences go into one paragraph, separated by single spaces. An empty
    // grouping gives the single "none" sentence.
    if (!session.DBIsUnrecoverable && session.deletedSearched) {
        text += EOL;
        text += EOL;
        const auto byTable = session.DeletedByTable();
        if (byTable.empty())
            text += "No deleted rows were found.";
        for (size_t i = 0; i < byTable.size(); ++i) {
            const std::string n = std::to_string(byTable[i].second);
            text += i ? " " : "";
            text += byTable[i].first.empty()
                        ? n + " deleted rows whose table cannot be told found, kept in " +
                              session.deletedTable + "."
                        : n + " deleted rows of table " + byTable[i].first + " found, kept in " +
                              session.deletedTable + ".";
        }
    }
    // The output sentences come last; an unrecoverable run ends with the pointer to the SQLite
    // shell instead.
    if (!session.DBIsUnrecoverable) {
        text += EOL;
        text += EOL;
        text += OutputSentences(session);
    }
    return text;
}

}  // namespace rowmender
