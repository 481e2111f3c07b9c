// The run's results for a front end: per-table summaries and the output opened for reading.
#include "run/RunResults.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "run/RecoveryRun.h"
#include "run/Steps.h"
#include "session/Cipher.h"
#include "session/DatabaseFiles.h"
#include "session/UniqueFd.h"

namespace rowmender {

namespace {

// The loss report's line without the indentation it has in the log.
std::string Unindented(const std::string& line) {
    // An empty or all-space line gives an empty string.
    const size_t start = line.find_first_not_of(' ');
    return start == std::string::npos ? std::string() : line.substr(start);
}

}  // namespace

// Builds summaries in a fixed order: reported tables, tables without a definition, then the side
// table and the deleted-rows table when present. Each summary takes the next loss-report line as
// its detail, starting at lines[1]. Once the lines run out, details are empty.
std::vector<TableSummary> SummarizeRun(const RecoverySession& session) {
    // The log's lines, in the same order as the entries below (after "Loss report:").
    const std::vector<std::string> lines = LossReportLines(session);
    size_t line = 1;
    auto nextDetail = [&] {
        return line < lines.size() ? Unindented(lines[line++]) : std::string();
    };

    std::vector<TableSummary> out;
    for (const TableReport& t : session.report) {
        TableSummary s;
        s.name = t.name;
        s.recovered = !t.failed;
        // A table that failed reports 0 written and 0 from the deep scan.
        s.rowsWritten = t.failed ? 0 : t.written;
        s.fromDeepScan = t.failed ? 0 : t.fromDeepScan + t.fromOrphans;
        s.fromDamagedPages = t.fromDamagedPages;
        s.keptAside = t.keptAside + t.rowsAside;
        // A table that was not created keeps its damaged rows aside with the others.
        const int64_t damagedLost = t.failed ? 0 : t.damagedRows - t.keptAside;
        // Damaged rows not kept aside count as lost, floored at 0, plus the rows on unreadable
        // bytes. For example, 5 damaged, 2 aside and 3 unreadable give 3 + 3 = 6.
        s.lostRows = std::max<int64_t>(damagedLost, 0) + t.rowsOnUnreadableBytes;
        const auto entries = static_cast<int64_t>(t.lost.size());
        s.unsureRanges = t.unsureRanges;
        // Loss entries, less one for unreadable bytes when there are any, less the unsure and
        // aside ranges, floored at 0. For example, 4 entries, some unreadable bytes, 1 unsure
        // range and 0 aside give 2.
        s.lostRanges = std::max<int64_t>(
            entries - (t.rowsOnUnreadableBytes > 0 ? 1 : 0) - t.unsureRanges - t.asideRanges, 0);
        s.detail = nextDetail();
        out.push_back(std::move(s));
    }
    for (const auto& [table, rows] : session.ownTables) {
        TableSummary s;
        s.name = table;
        s.kind = TableSummary::Kind::WithoutDefinition;
        s.rowsWritten = rows;
        s.fromDeepScan = rows;
        s.detail = nextDetail();
        out.push_back(std::move(s));
    }
    if (!session.sideTable.empty()) {
        TableSummary s;
        s.name = session.sideTable;
        s.kind = TableSummary::Kind::SideTable;
        s.rowsWritten = session.RowsAside();
        s.fromDeepScan = s.rowsWritten;
        s.detail = nextDetail();
        out.push_back(std::move(s));
    }
    if (session.deletedSearched) {
        TableSummary s;
        s.name = session.deletedTable.empty() ? "deleted rows" : session.deletedTable;
        s.kind = TableSummary::Kind::DeletedRows;
        // Sums the deleted rows found across every table.
        for (const auto& [table, rows] : session.DeletedByTable())
            s.rowsWritten += rows;
        s.detail = nextDetail();
        out.push_back(std::move(s));
    }
    return out;
}

// The three special kinds get a fixed phrase. A table's parts are joined by ", "; for example, 3
// lost rows in one range give "3 lost, rows lost in 1 rowid range". A recovered table that is not
// complete has no leading word.
std::string SummaryText(const TableSummary& s) {
    if (s.kind == TableSummary::Kind::WithoutDefinition)
        return "definition gone: generic columns";
    if (s.kind == TableSummary::Kind::SideTable)
        return "rows that could not be placed";
    if (s.kind == TableSummary::Kind::DeletedRows)
        return "deleted rows, looked for on request";
    std::vector<std::string> parts;
    if (!s.recovered)
        parts.push_back("not recovered");
    else if (s.Complete())
        parts.push_back("complete");
    if (s.lostRows > 0)
        parts.push_back(std::to_string(s.lostRows) + " lost");
    if (s.lostRanges > 0)
        parts.push_back(s.lostRanges == 1
                            ? std::string("rows lost in 1 rowid range")
                            : "rows lost in " + std::to_string(s.lostRanges) + " rowid ranges");
    if (s.unsureRanges > 0)
        parts.push_back(s.unsureRanges == 1
                            ? std::string("1 rowid range may be incomplete")
                            : std::to_string(s.unsureRanges) + " rowid ranges may be incomplete");
    if (s.keptAside > 0)
        parts.push_back(std::to_string(s.keptAside) + " kept aside");
    if (s.fromDamagedPages > 0)
        parts.push_back(std::to_string(s.fromDamagedPages) + " from damaged pages");
    std::string text;
    for (const std::string& part : parts)
        text += (text.empty() ? "" : ", ") + part;
    return text;
}

// Opens the input with `key`, then creates the output. On success, outputKey holds the input's key
// unless the output is plain. On either failure, outputKey is wiped and emptied, and an input
// failure also wipes session.keyInUse.
bool SanityCheckStep1KeepingKey(RecoverySession& session, StepView& view, const std::string& key,
                                std::string& outputKey) {
    WipeText(outputKey);
    outputKey.clear();
    if (!OpenInputStep1(session, view, key)) {
        WipeText(session.keyInUse);
        return false;
    }
    if (!session.plainOutput)
        outputKey = session.keyInUse;  // CreateOutputStep1 wipes the session's own
    if (CreateOutputStep1(session, view))
        return true;
    WipeText(outputKey);
    outputKey.clear();
    return false;
}

// Returns null with `why` set when the open, the key or the first page read fails.
std::unique_ptr<SQLiteDatabase> OpenOutputForReading(const std::string& path,
                                                     const std::string& keyText, std::string& why) {
    auto db = std::make_unique<SQLiteDatabase>(path, OpenMode::ReadOnlySnapshot);
    if (!db->Connect()) {
        why = db->ErrorMessage();
        return nullptr;
    }
    if (!keyText.empty() && !db->ApplyKey(keyText, false)) {
        why = "The output does not take the input's key.";
        return nullptr;
    }
    // Page 1 read (and decrypted): the file and its key are checked without parsing the
    // schema, which a viewer of tens of thousands of tables would wait for at once.
    db->SQLSelect("PRAGMA schema_version;");
    if (db->Error()) {
        // A not-a-database error with a key given is reported as the key not opening the output.
        why = db->ErrorCode() == kResultNotADatabase && !keyText.empty()
                  ? "The input's key does not open the output."
                  : db->ErrorMessage();
        return nullptr;
    }
    return db;
}

// Creates the file with `mode` as ModeAfter left it. An existing regular file gets that mode set,
// is refused if group or other bits beyond `mode` remain, and is truncated. The text is then
// written in full and the close is checked.
bool WriteReportFile(const std::string& path, const std::string& input, const std::string& text,
                     std::string& why) {
    mode_t mode = 0600;
    ModeAfter(input, mode);
    UniqueFd created(CreateWithMode(path, mode));
    // EEXIST tells an existing file from other create failures; those fall through to the fd check
    // below.
    const bool exists = created.Get() < 0 && errno == EEXIST;
    UniqueFd existing(exists ? open(path.c_str(), O_WRONLY | O_CLOEXEC | O_NOCTTY) : -1);
    UniqueFd& fd = exists ? existing : created;
    struct stat st {};
    if (exists && fd.Get() >= 0 && fstat(fd.Get(), &st) == 0 && S_ISREG(st.st_mode)) {
        fchmod(fd.Get(), mode);
        // Group and other bits the file has but `mode` lacks: with mode 0600 and the file still
        // 0644, 044 remains and the file is refused.
        if (fstat(fd.Get(), &st) != 0 || (st.st_mode & 077 & ~mode) != 0) {
            why = "the file is open to more users than the input, and that cannot be changed";
            return false;
        }
        if (ftruncate(fd.Get(), 0) != 0) {
            why = std::strerror(errno);
            return false;
        }
    }
    if (fd.Get() < 0) {
        why = std::strerror(errno);
        return false;
    }
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = write(fd.Get(), text.data() + done, text.size() - done);
        // An interrupted write is retried; a short write continues from `done`.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that returns 0 is reported as ENOSPC.
            why = std::strerror(n < 0 ? errno : ENOSPC);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    // Release hands the descriptor to close, so UniqueFd does not close it again and a failing
    // close is reported.
    if (close(fd.Release()) != 0) {
        why = std::strerror(errno);
        return false;
    }
    return true;
}

}  // namespace rowmender
