// A donor's table definitions matched against the file's pages: taken only when the
// pages confirm them, never over the file's own records. Contract in Donor.h. Thread
// ownership: the Scan's.
#include "salvage/Donor.h"

#include <algorithm>
#include <cctype>
#include <map>
#include <set>
#include <unordered_set>

#include "format/Format.h"
#include "session/Text.h"

namespace rowmender::pages {
namespace {

// Past this many findings, AdoptDonor adds one line with the count of the rest. For example, 45
// findings give 30 described lines plus "15 more finding(s) not described".
constexpr size_t kDetailLines = 30;  // findings named one by one; the rest counted

// Only kMatch and kContradicted are counted towards fitting. Adopt refuses only kOwn and
// kContradicted, so kEmpty, kLoose and kRootLost objects are still taken. Views, triggers and
// virtual tables keep the default kEmpty because Judge returns before setting a verdict for them.
enum class Verdict : uint8_t { kMatch, kEmpty, kLoose, kRootLost, kContradicted, kOwn };

struct Candidate {
    RecoveredObject object;
    Verdict verdict = Verdict::kEmpty;
    // If this stays empty, the candidate gets no line in the report. That is the case for views,
    // triggers and virtual tables that the file does not hold.
    std::string evidence;  // what the file's pages say of it
};

// Uppercases byte by byte so names compare without regard to case. Each char is passed as unsigned
// char, which keeps toupper's argument in its defined range.
std::string Folded(const std::string& name) {
    std::string k = name;
    for (char& c : k)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return k;
}

// Before each word it skips whitespace, then compares the word case-insensitively. So "
// create\tvirtual table t" counts, while "CREATE TABLE" stops at the second word. At this point
// `at` never exceeds sql.size(), so the length subtraction cannot wrap.
bool IsVirtualSql(const std::string& sql) {
    size_t at = 0;
    auto word = [&](const char* w) {
        while (at < sql.size() && std::isspace(static_cast<unsigned char>(sql[at])))
            ++at;
        const size_t n = std::char_traits<char>::length(w);
        if (sql.size() - at < n)
            return false;
        for (size_t i = 0; i < n; ++i)
            if (std::toupper(static_cast<unsigned char>(sql[at + i])) != w[i])
                return false;
        at += n;
        return true;
    };
    return word("CREATE") && word("VIRTUAL");
}

// Whether every field holds what its column's affinity makes of the values an
// application writes: numbers in INTEGER and REAL columns, no blob in NUMERIC ones
// (dates are text there), text in TEXT ones, anything in a column without a type.
// Looser rows fit (Fits()) without confirming the table.
bool TypedAsDeclared(const TableShape& shape, const std::vector<uint8_t>& fields) {
    // fields[i] is the OR of the storage-class bits seen at position i across all intact rows. For
    // example, a column of INTEGER affinity that held one text value has kClassText set and fails
    // here.
    for (size_t i = 0; i < fields.size() && i < shape.stored.size(); ++i) {
        // Blob affinity (a column without a type) leaves every class allowed, which is why its
        // case below only breaks.
        uint8_t allowed = kClassNull | kClassInteger | kClassReal | kClassText | kClassBlob;
        switch (shape.Field(i).affinity) {
            case Affinity::kInteger:
            case Affinity::kReal:
                allowed = kClassNull | kClassInteger | kClassReal;
                break;
            case Affinity::kNumeric:
                allowed = kClassNull | kClassInteger | kClassReal | kClassText;
                break;
            case Affinity::kText:
                allowed = kClassNull | kClassText;
                break;
            case Affinity::kBlob:
                break;
        }
        if ((fields[i] & ~allowed) != 0)
            return false;
    }
    return true;
}

// For names shorter than seven characters, substr returns the whole name, so "sqlite" alone never
// matches. The comparison ignores case, so "sqlite_stat1" matches.
bool StartsWithSqlite(const std::string& name) {
    return Folded(name.substr(0, 7)) == "SQLITE_";
}

std::string What(const RecoveredObject& o) {
    return o.type + " " + QuoteIdentifier(o.name);
}

// The donor's records as objects of the schema; malformed ones and repeated names are
// left out.
std::vector<Candidate> Candidates(const std::vector<SchemaEntry>& donor) {
    std::vector<Candidate> out;
    std::unordered_set<std::string> names;
    for (const SchemaEntry& e : donor) {
        // The name is inserted last in the condition, so a record rejected for its type, root page
        // or missing SQL does not reserve its name. The first well-formed record under a folded
        // name wins, even over one of another type. Only indexes may lack SQL, since automatic
        // indexes have none.
        if ((e.type != "table" && e.type != "index" && e.type != "view" && e.type != "trigger") ||
            e.name.empty() || e.rootPage < 0 || e.rootPage > kMaxPageNumber ||
            (e.type != "index" && !e.hasSql) || !names.insert(Folded(e.name)).second)
            continue;
        Candidate c;
        RecoveredObject& o = c.object;
        o.type = e.type;
        o.name = e.name;
        o.tableName = e.tableName;
        o.sql = e.sql;
        o.hasSql = e.hasSql;
        // The range check above keeps rootPage within uint32_t, so this cast is exact.
        o.rootPage = static_cast<uint32_t>(e.rootPage);
        o.isVirtual = o.type == "table" && IsVirtualSql(o.sql);
        o.source = SchemaSource::kDonor;
        out.push_back(std::move(c));
    }
    return out;
}

// Matches the donor's objects against the file: its own records first, then the trees
// at the donor's root pages.
class DonorMatcher {
  public:
    // ownRoots_ points into schema.objects. Those pointers are read only in Judge, which
    // AdoptDonor runs before Adopt appends to that vector.
    DonorMatcher(PageSource& source, const Scan& scan, const RecoveredSchema& schema)
        : scan_(scan), schema_(schema), walk_(source) {
        for (const RecoveredObject& o : schema.objects)
            if (o.rootPage > 0)
                ownRoots_.emplace(o.rootPage, &o);
        // This must precede every Judge call: the file's own trees claim their pages in walk_
        // first. A donor tree whose root is one of those pages then shows up as used twice.
        ClaimOwnTrees();
    }

    void Judge(Candidate& c) {
        RecoveredObject& o = c.object;
        if (const RecoveredObject* own = schema_.Find(o.name)) {
            c.verdict = Verdict::kOwn;
            // Agreement needs the same type and statement text equal byte for byte. Any difference
            // keeps the file's record and only reports the donor's.
            if (own->type == o.type && own->hasSql && own->sql == o.sql) {
                c.evidence = "the file's own record is the donor's";
                // Agreeing tables are added to report.matched later, except SQLite's own, which
                // every file has.
                if (o.type == "table" && !StartsWithSqlite(o.name))
                    ++ownAgreeing_;
            } else {
                c.evidence = "the file's own record is kept; the donor's differs";
            }
            return;
        }
        const bool tree = (o.type == "table" && !o.isVirtual) || o.type == "index";
        if (!tree)
            return;  // views, triggers, virtual tables: no pages to tell anything
        if (o.type == "table") {
            // ParseTable sets o.parsed. A donor statement that cannot be parsed contradicts the
            // donor without any page being read.
            ParseTable(o, nullptr);
            if (!o.parsed) {
                c.verdict = Verdict::kContradicted;
                c.evidence = "its statement cannot be parsed: " + o.ParseError();
                return;
            }
        }
        const std::string root = "its root page " + std::to_string(o.rootPage);
        // Root 0 names no page, and page 1 is the schema's own root, so neither can hold a donor
        // table.
        if (o.rootPage < 2) {
            c.verdict = Verdict::kContradicted;
            c.evidence = root + " is no table's";
        } else if (const auto it = ownRoots_.find(o.rootPage); it != ownRoots_.end()) {
            c.verdict = Verdict::kContradicted;
            c.evidence = root + " is that of the file's own " + What(*it->second);
        } else if (scan_.IsFree(o.rootPage)) {
            c.verdict = Verdict::kContradicted;
            c.evidence = root + " is free in the file";
        } else if (scan_.RoleOf(o.rootPage) != PageKind::kUnknown ||
                   std::find(schema_.recordPages.begin(), schema_.recordPages.end(), o.rootPage) !=
                       schema_.recordPages.end()) {
            c.verdict = Verdict::kContradicted;
            c.evidence = root + " holds the file's schema";
        } else {
            JudgeTree(c, root);
        }
    }

    size_t OwnAgreeing() const { return ownAgreeing_; }

  private:
    // The file's own tables' trees, claimed in the scan of the donor's walks first.
    void ClaimOwnTrees() {
        const RowVisitor none = [](const Row&) { return true; };
        for (const RecoveredObject& o : schema_.objects) {
            if (o.rootPage < 2 || o.isVirtual || (o.type != "table" && o.type != "index"))
                continue;
            const bool index = o.type == "index" || IsIndexPage(walk_.Classify(o.rootPage));
            if (index)
                walk_.WalkIndex(o.rootPage, none);
            else
                walk_.WalkTable(o.rootPage, none);
        }
    }

    // The tree at the donor's root page: its rows against the donor's shape.
    void JudgeTree(Candidate& c, const std::string& root) {
        RecoveredObject& o = c.object;
        // WITHOUT ROWID tables are stored as index b-trees, so they are judged and walked as
        // indexes.
        const bool index = o.type == "index" || o.Shape().withoutRowid;
        const PageKind kind = walk_.Classify(o.rootPage);
        // A page of neither family passes this check. A table then finds no rows, and an index
        // gets kRootLost below.
        if ((IsIndexPage(kind) && !index) || (IsTablePage(kind) && index)) {
            c.verdict = Verdict::kContradicted;
            c.evidence = root + " is a page of " + (index ? "a table" : "an index");
            return;
        }
        if (o.type == "index") {
            // An index's entries are keys: its page family is all they tell.
            c.verdict = IsIndexPage(kind) ? Verdict::kEmpty : Verdict::kRootLost;
            c.evidence = IsIndexPage(kind) ? root + " is an index page"
                                           : root + " cannot be read as an index page";
            return;
        }
        std::vector<uint8_t> fields;
        uint64_t rows = 0;
        size_t longest = 0;
        // Damaged rows are skipped entirely. For example, intact rows (1, 'a') and (2.5) give
        // fields = [integer|real, text] and longest = 2.
        const RowVisitor visit = [&](const Row& row) {
            if (!row.intact)
                return true;
            ++rows;
            longest = std::max(longest, row.values.size());
            if (row.values.size() > fields.size())
                fields.resize(row.values.size(), 0);
            for (size_t i = 0; i < row.values.size(); ++i)
                fields[i] |= ClassOfValue(row.values[i].type);
            return true;
        };
        const TreeReport report =
            index ? walk_.WalkIndex(o.rootPage, visit) : walk_.WalkTable(o.rootPage, visit);
        // A hole at the root page with no parent means the walk could not begin.
        const auto rootHole =
            std::find_if(report.holes.begin(), report.holes.end(),
                         [&](const Hole& h) { return h.page == o.rootPage && h.parentPage == 0; });
        std::string why;
        if (rows == 0 && rootHole != report.holes.end()) {
            // kUsedTwice means another walk in walk_ already claimed that page, which is evidence
            // against the donor. Any other cause only says the root is unreadable.
            c.verdict = rootHole->cause == HoleCause::kUsedTwice ? Verdict::kContradicted
                                                                 : Verdict::kRootLost;
            c.evidence = root + " is lost (" + rootHole->reason + ")";
        } else if (rows == 0) {
            c.verdict = Verdict::kEmpty;
            c.evidence = root + " holds no rows";
        } else if (!Fits(o.Shape(), fields, &why)) {
            c.verdict = Verdict::kContradicted;
            c.evidence = root + " holds rows of another shape (" + why + ")";
        } else if (longest != o.Shape().stored.size() || !TypedAsDeclared(o.Shape(), fields)) {
            // Rows it could hold, but not as its own application writes them.
            c.verdict = Verdict::kLoose;
            c.evidence = root + " holds " + std::to_string(rows) + " rows that fit it, " +
                         (longest != o.Shape().stored.size()
                              ? "with fewer fields than it stores"
                              : "with values of other types than it declares");
        } else {
            c.verdict = Verdict::kMatch;
            c.evidence = root + " holds " + std::to_string(rows) + " rows of its shape";
        }
    }

    const Scan& scan_;
    const RecoveredSchema& schema_;
    // Claims accumulate across Judge calls in candidate order, after ClaimOwnTrees, so each donor
    // walk sees the pages of every earlier walk as taken.
    Scan walk_;  // the donor's walks, after the file's own trees
    std::map<uint32_t, const RecoveredObject*> ownRoots_;
    size_t ownAgreeing_ = 0;
};

// The donor's objects the schema takes: tables first, then what belongs to a table the
// schema holds.
void Adopt(std::vector<Candidate>& candidates, RecoveredSchema& schema, DonorReport& report) {
    // These start with the schema's own tables and roots. Tables taken below join them, so indexes
    // and triggers can name a donor table too.
    std::set<std::string> tables;
    std::set<uint32_t> roots;
    for (const RecoveredObject& o : schema.objects) {
        if (o.type == "table")
            tables.insert(Folded(o.name));
        if (o.rootPage > 0)
            roots.insert(o.rootPage);
    }
    auto takes = [&](const Candidate& c) {
        if (c.verdict == Verdict::kOwn || c.verdict == Verdict::kContradicted)
            return false;
        const RecoveredObject& o = c.object;
        // The first candidate in order wins a shared root. Objects without a root (views,
        // triggers) claim nothing.
        if (o.rootPage > 0 && !roots.insert(o.rootPage).second)
            return false;  // two of the donor's objects claim one root
        return true;
    };
    // Tables go first so that the table check for indexes and triggers sees every table taken.
    for (Candidate& c : candidates)
        if (c.object.type == "table" && takes(c)) {
            tables.insert(Folded(c.object.name));
            schema.objects.push_back(c.object);
            ++report.tablesTaken;
        }
    for (const char* type : {"index", "view", "trigger"})
        for (Candidate& c : candidates) {
            if (c.object.type != type ||
                (c.object.type != "view" && !tables.count(Folded(c.object.tableName))) || !takes(c))
                continue;
            schema.objects.push_back(c.object);
            ++report.othersTaken;
        }
}

}  // namespace

// Without a whole schema tree, the order is: build candidates, judge each, count, describe, and
// adopt only if the donor fits.
DonorReport AdoptDonor(PageSource& source, const Scan& scan, RecoveredSchema& schema,
                       const std::vector<SchemaEntry>& donor) {
    DonorReport report;
    // The report stays needed = false and the schema is left untouched.
    if (schema.treeWhole) {
        report.lines.push_back("the file's own schema reads whole: the donor is not needed");
        return report;
    }
    report.needed = true;
    std::vector<Candidate> candidates = Candidates(donor);
    DonorMatcher matcher(source, scan, schema);
    for (Candidate& c : candidates)
        matcher.Judge(c);
    // Tables whose own records equal the donor's start the match count.
    report.matched = matcher.OwnAgreeing();
    for (const Candidate& c : candidates) {
        // SQLite's own tables (sqlite_sequence, sqlite_stat1) have one shape in every
        // file: they tell nothing of the application.
        if (c.object.type != "table" || StartsWithSqlite(c.object.name))
            continue;
        report.matched += c.verdict == Verdict::kMatch ? 1 : 0;
        report.contradicted += c.verdict == Verdict::kContradicted ? 1 : 0;
    }
    // For example, 3 matches against 2 contradictions fit, and 2 against 2 do not. Zero matches
    // never fit, even with no contradictions.
    report.fits = report.matched > 0 && report.matched > report.contradicted;

    size_t described = 0;
    for (const Candidate& c : candidates) {
        if (c.evidence.empty())
            continue;
        // described counts every finding, including those past the limit, so the count line below
        // is exact.
        if (described++ < kDetailLines)
            report.lines.push_back(What(c.object) + ": " + c.evidence);
    }
    if (described > kDetailLines)
        report.lines.push_back(std::to_string(described - kDetailLines) +
                               " more finding(s) not described");
    // Returning here leaves the schema as RecoverSchema gave it.
    if (!report.fits) {
        report.lines.push_back(
            "the donor does not fit this file: " + std::to_string(report.matched) +
            " of its tables found with rows of their shape at their root pages, " +
            std::to_string(report.contradicted) +
            " found with something else there; nothing of it is used");
        return report;
    }
    Adopt(candidates, schema, report);
    report.lines.push_back("taken from the donor: " + std::to_string(report.tablesTaken) +
                           " table(s), " + std::to_string(report.othersTaken) +
                           " index(es), view(s) and trigger(s)");
    return report;
}

}  // namespace rowmender::pages
