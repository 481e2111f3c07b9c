// The donor of table definitions: read once in step 1, matched by the page-level reader.
// Contract in DonorSchema.h: the donor is only read, and only its schema table.
#include "run/DonorSchema.h"

#include "session/DatabaseFiles.h"
#include "session/Text.h"

namespace rowmender {

// Each call starts from a cleared state, so a donor that fails this time keeps no records from an
// earlier read. The donor is refused before it is opened when it names the damaged input (f1) or
// the output (f2).
void ReadDonorSchema(RecoverySession& session, const std::string& keyText, bool hexadecimal) {
    DonorSchema& donor = session.donor;
    donor.read = false;
    donor.problem.clear();
    donor.records.clear();
    if (donor.file.empty())
        return;
    if (IsFileOfDatabase(donor.file, session.f1)) {
        donor.problem = "it is the damaged file itself";
        return;
    }
    if (!session.f2.empty() && IsFileOfDatabase(donor.file, session.f2)) {
        donor.problem = "it is the output file, which the run replaces";
        return;
    }
    // Makes one attempt to open and read the donor. Every failure path records its reason in
    // donor.problem and returns false.
    auto readWith = [&](const std::string& key, bool hex) {
        SQLiteDatabase db(donor.file, OpenMode::ReadOnlySnapshot);
        if (!db.Connect()) {
            donor.problem = db.ErrorMessage();
            return false;
        }
        db.StandInForUnknownCollations();
        if (!key.empty() && !db.ApplyKey(key, hex)) {
            donor.problem = "it takes no key";
            return false;
        }
        // ORDER BY rowid keeps the records in the order of the donor's own schema table.
        auto rs = db.SQLSelect(
            "SELECT type, name, tbl_name, rootpage, sql FROM sqlite_master ORDER BY rowid;");
        if (!rs || db.Error()) {
            donor.problem =
                db.ErrorMessage().empty() ? "its schema cannot be read" : db.ErrorMessage();
            return false;
        }
        std::vector<DonorSchema::Record> records;
        for (; !rs->Eof(); rs->MoveNext()) {
            DonorSchema::Record r;
            r.type = rs->IdxField(1).StringValue();
            r.name = rs->IdxField(2).StringValue();
            r.tableName = rs->IdxField(3).StringValue();
            r.rootPage = rs->IdxField(4).IntegerValue();
            // Records whether sql was NULL separately from its text, since the text alone would
            // not show a NULL.
            r.hasSql = rs->IdxField(5).Type() != kTypeNull;
            r.sql = rs->IdxField(5).StringValue();
            records.push_back(std::move(r));
        }
        // Catches a read error raised while rows were being stepped. The records gathered so far
        // are dropped.
        if (db.Error()) {
            donor.problem = db.ErrorMessage();
            return false;
        }
        // Records are replaced only after the whole table was read, and problem is cleared again
        // after any earlier failed attempt.
        donor.records = std::move(records);
        donor.read = true;
        donor.problem.clear();
        return true;
    };
    // Tries the input's key first. Example: with a key and a plain donor, the keyed read fails
    // with "it takes no key", and the plain retry then succeeds and clears the problem.
    if (readWith(keyText, hexadecimal) || keyText.empty())
        return;
    const std::string withKey = donor.problem;
    if (!readWith({}, false))
        donor.problem = withKey;  // the key's answer says more than the plain one
}

// Copies each record field by field into the page reader's entries. Nothing is passed when the
// donor was not read.
void UseDonor(const RecoverySession& session, pages::DeepScan& scan) {
    if (!session.donor.read)
        return;
    std::vector<pages::SchemaEntry> entries;
    entries.reserve(session.donor.records.size());
    for (const DonorSchema::Record& r : session.donor.records) {
        pages::SchemaEntry e;
        e.type = r.type;
        e.name = r.name;
        e.tableName = r.tableName;
        e.sql = r.sql;
        e.rootPage = r.rootPage;
        e.hasSql = r.hasSql;
        entries.push_back(std::move(e));
    }
    scan.UseDonor(std::move(entries));
}

std::vector<std::string> DonorLogLines(const RecoverySession& session, pages::DeepScan* scan) {
    std::vector<std::string> lines;
    const DonorSchema& donor = session.donor;
    if (donor.file.empty())
        return lines;
    const std::string name = "Table definitions from " + LogSafe(BareName(donor.file));
    if (!donor.read) {
        lines.push_back("WARNING: " + name + ": the file cannot be read (" +
                        LogSafe(donor.problem) + "); it is not used.");
        return lines;
    }
    // A read donor is reported unused when SQLite read the damaged file's schema or there is no
    // page reader.
    if (!session.schemaFromPages || !scan) {
        lines.push_back(name + ": not used; SQLite reads the damaged file's own schema.");
        return lines;
    }
    const pages::DonorReport& report = scan->Donor();
    // WARNING is added only when the report says the donor was needed but does not fit.
    lines.push_back((report.needed && !report.fits ? "WARNING: " : "") + name + ":");
    for (const std::string& line : report.lines)
        lines.push_back("  " + LogSafe(line));
    return lines;
}

}  // namespace rowmender
