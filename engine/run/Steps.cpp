#include "run/Steps.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <unordered_map>

#include <sqlite3.h>

#include "run/DBModule.h"
#include "run/DonorSchema.h"
#include "run/RecoveryRun.h"
#include "salvage/Merge.h"
#include "session/Cipher.h"
#include "session/DatabaseFiles.h"
#include "session/FileLayer.h"
#include "session/InputSnapshot.h"
#include "session/OutputClaim.h"
#include "session/Text.h"

namespace fs = std::filesystem;

namespace rowmender {
namespace {

constexpr const char* kProvideKey = "Please provide a valid encryption key.";
constexpr const char* kOtherSettings =
    "If the key is right, the database may have been written with other cipher settings "
    "(page size, key derivation, HMAC, plaintext header): give them with the key. See "
    "Encrypted databases in the Help.";

constexpr const char* kNotSqlite = "This does not look like an SQLite database: ";

// Why the folder of `file` cannot be used as `access` asks (X_OK to reach a file in it,
// W_OK | X_OK to create one), naming the folder and the system's reason; empty when it
// can.
std::string FolderProblem(const std::string& file, int mode, const char* doWhat) {
    std::error_code ec;
    fs::path folder = fs::absolute(fs::path(file), ec).parent_path();
    if (ec || folder.empty())
        return {};
    const std::string name = folder.string();
    int error = 0;
    struct stat st {};
    if (stat(name.c_str(), &st) != 0)
        error = errno;
    else if (!S_ISDIR(st.st_mode))
        error = ENOTDIR;
    else if (access(name.c_str(), mode) != 0)
        error = errno;
    if (error == 0)
        return {};
    return "The folder " + name + " cannot be " + doWhat + ": " + std::strerror(error) + ".";
}

// The input opens, with its schema read by SQLite, and names no table.
bool HoldsNoTable(SQLiteDatabase& db) {
    const auto rs = GetTables(db);
    return rs && rs->Eof();
}

// A keyed output keeps every byte on disk encrypted: pages leave the cipher's reserve
// free and use its page size, the rollback journal stays in memory (it would hold page
// images), so do temporary tables, and nothing is memory-mapped.
void PrepareKeyedOutput(SQLiteDatabase& db) {
    CodecInfo info;
    if (!GetCodecInfo(db.Handle(), info) || !info.usable)
        return;
    if (info.params.algorithm == CipherParams::Algorithm::Rc4)
        db.AddWarning(
            "The output is encrypted with RC4, as the input is. RC4 uses no IV: every page "
            "has the same keystream, and parts of the data can be read without the key. "
            "Re-encrypt the database with AES where its application allows.");
    int reserve = info.reserve;
    sqlite3_file_control(db.Handle(), "main", SQLITE_FCNTL_RESERVE_BYTES, &reserve);
    db.ExecuteScript("PRAGMA page_size=" + std::to_string(info.pageSize) +
                     "; PRAGMA journal_mode=MEMORY; PRAGMA temp_store=MEMORY; PRAGMA mmap_size=0;");
}

// The output's cipher in words, once keyed.
std::string CipherName(SQLiteDatabase& db) {
    CodecInfo info;
    if (!GetCodecInfo(db.Handle(), info) || !info.keyed)
        return {};
    switch (info.params.algorithm) {
        case CipherParams::Algorithm::Aes256Cbc:
            return "AES-256";
        case CipherParams::Algorithm::Aes128Cbc:
            return "AES-128";
        case CipherParams::Algorithm::Rc4:
            return "RC4";
    }
    return "a cipher";
}

// The key opens the file's other pages, but page 1 fails its HMAC: say so rather than
// call the key wrong.
void NotePage1Damage(SQLiteDatabase& db, StepView& view, const std::string& inName) {
    CodecInfo info;
    if (!GetCodecInfo(db.Handle(), info) || !info.page1Damaged)
        return;
    std::string text = "Page 1 of database file " + inName + " is damaged; the key is right.";
    text += EOL;
    text += EOL;
    text +=
        "Page 1 holds the database header and the start of the table list. It cannot be "
        "read; the other pages are read with this key.";
    view.ShowMessage(text);
}

// Claims session.f2 for this job: refused while another run (this program's or
// another's) holds it.
bool ClaimOutput(RecoverySession& session, StepView& view, const std::string& cannotCreate) {
    OutputClaim::Status status = OutputClaim::Status::Failed;
    std::string why;
    session.outputClaim = OutputClaim::Take(session.f2, status, why);
    if (session.outputClaim)
        return true;
    const std::string name = BareName(session.f2);
    if (status == OutputClaim::Status::Busy)
        return view.ShowError(cannotCreate, "Another recovery is writing to " + name +
                                                ". Choose another output file, or wait until "
                                                "that recovery ends.");
    return view.ShowError(cannotCreate, why);
}

}  // namespace

std::string KeyStatement(const std::string& key, bool hexadecimal) {
    // Quoted, so a key holding a quote is just a key and never SQL of its own.
    return std::string(hexadecimal ? "PRAGMA hexkey=" : "PRAGMA key=") + SQLiteEscape(key) + ";";
}

bool IsValidDatabaseKey(SQLiteDatabase& db, const std::string& key, bool hexadecimal) {
    if (!key.empty())
        db.ApplyKey(key, hexadecimal);
    db.SQLSelect("SELECT * FROM sqlite_master LIMIT 1;");
    return db.ErrorCode() != kResultNotADatabase;
}

bool OpenInputStep1(RecoverySession& session, StepView& view, const std::string& key) {
    session.db1.reset();
    session.db2.reset();
    session.headerFromPages = false;
    WipeText(session.keyInUse);
    session.keyInUse.clear();
    const std::string inName = BareName(session.f1);
    auto cannotOpen = [&](const std::string& detail) {
        if (session.stopRequested.load())
            return false;  // interrupted: the front end ends without a message box
        return view.ShowError("Unable to open database file " + inName + ".", detail);
    };

    // One snapshot for every attempt: a private copy is made once, not once per key form.
    InputSnapshot::Failure failure;
    const auto snapshot = InputSnapshot::Take(session.f1, failure, &session.stopRequested);
    if (!snapshot) {
        const std::string folder = FolderProblem(session.f1, X_OK, "read");
        return cannotOpen(folder.empty() ? failure.message : folder);
    }
    std::string detail;
    auto connect = [&]() -> std::unique_ptr<SQLiteDatabase> {
        auto db = std::make_unique<SQLiteDatabase>(session.f1, OpenMode::ReadOnlySnapshot);
        db->ShareSnapshot(snapshot);
        if (db->Connect())
            return db;
        detail = db->ErrorMessage();
        return nullptr;
    };

    {
        // A file that is plainly something else (empty, text, an image, an archive) is no
        // database under any key: say what it is rather than ask for one.
        auto db = connect();
        if (!db)
            return cannotOpen(detail);
        const pages::FileKind kind = pages::DeepScan::ClassifyInput(*db);
        if (kind.PlainlyNotSqlite() && !pages::DeepScan::ProbeInput(*db).Usable())
            return cannotOpen(kNotSqlite + kind.Description() + ".");
    }
    auto noTables = [&] {
        return view.ShowError("Database file " + inName + " holds no tables to recover.",
                              "SQLite reads its table list, and the list is empty.");
    };
    if (key.empty()) {
        auto db = connect();
        if (!db)
            return cannotOpen(detail);
        if (!IsValidDatabaseKey(*db, "", false)) {
            // Only the header may be damaged: when the pages still hold valid b-tree pages,
            // the file is read with what they tell (the run's log says what). Ciphertext
            // and files of other kinds have no such pages.
            if (pages::DeepScan::ProbeInput(*db).verdict != pages::HeaderProbe::Verdict::kAssumed) {
                view.KeyNeeded();
                return view.ShowError("Database file " + inName + " seems encrypted.", kProvideKey);
            }
            session.headerFromPages = true;
        } else if (pages::DeepScan::ProbeInput(*db).verdict ==
                   pages::HeaderProbe::Verdict::kAssumed) {
            // SQLite opens the file, but its pages contradict the header's page size:
            // SQLite would read every page at the wrong offset, maybe another table's.
            session.headerFromPages = true;
        }
        if (!session.headerFromPages && HoldsNoTable(*db))
            return noTables();
        session.db1 = std::move(db);
        ReadDonorSchema(session, {}, false);
        return true;
    }
    static const struct {
        const char* prefix;
        bool hex;
    } kForms[] = {{"aes256:", false}, {"aes256:", true}, {"aes128:", false},
                  {"aes128:", true},  {"rc4:", false},   {"rc4:", true}};  // the usual first
    for (const auto& form : kForms) {
        auto db = connect();
        if (!db)
            return cannotOpen(detail);
        std::string candidate = form.prefix + key;
        const bool opens = IsValidDatabaseKey(*db, candidate, form.hex);
        if (opens && HoldsNoTable(*db)) {
            WipeText(candidate);
            return noTables();
        }
        if (opens) {
            // The output is keyed as the input is: same cipher, settings and page size.
            session.keyInUse = MatchingKeyText(db->Handle(), candidate);
            NotePage1Damage(*db, view, inName);
            session.db1 = std::move(db);
            // A donor of the same application is keyed as the input is.
            ReadDonorSchema(session, candidate, form.hex);
        }
        WipeText(candidate);
        if (opens)
            return true;
    }
    std::string why = kProvideKey;
    why += EOL;
    why += EOL;
    why += kOtherSettings;
    view.KeyNeeded();
    return view.ShowError("Password for database file " + inName + " is wrong.", why);
}

bool CreateOutputStep1(RecoverySession& session, StepView& view) {
    struct WipeOnExit {
        std::string& text;
        ~WipeOnExit() {
            WipeText(text);
            text.clear();
        }
    } wipeKey{session.keyInUse};
    session.db2.reset();
    session.outputClaim.reset();
    const std::string cannotCreate = "Unable to create database file " + BareName(session.f2) + ".";

    // A schema may name collations only its own application registers.
    session.db1->StandInForUnknownCollations();

    // Never replace the input (or one of its sidecars) with the new output.
    if (IsFileOfDatabase(session.f2, session.f1))
        return view.ShowError(cannotCreate, "The output file must not be the input file.");
    std::error_code ec;
    if (fs::is_directory(session.f2, ec))
        return view.ShowError(cannotCreate, "The output path is a folder, not a file.");
    if (const std::string folder = FolderProblem(session.f2, W_OK | X_OK, "written to");
        !folder.empty())
        return view.ShowError(cannotCreate, folder);

    // One run at a time writes an output: the file is written under a temporary name
    // beside it and takes its name only when the run ends (session/OutputClaim.h).
    if (!ClaimOutput(session, view, cannotCreate))
        return false;
    // Nobody may read the output whom the input's permissions keep out.
    const std::string& part = session.outputClaim->PartFile();
    CreateFileWithModeOf(part, session.f1);
    session.db2 = std::make_unique<SQLiteDatabase>(part);
    if (!session.db2->CreateDatabaseFile()) {
        const std::string why = session.db2->ErrorMessage();
        session.db2.reset();
        session.outputClaim.reset();  // another job may have the output then
        return view.ShowError(cannotCreate, why);
    }
    session.db2->StandInForUnknownCollations();
    session.inputKeyed = !session.keyInUse.empty();
    session.outputCipher.clear();
    if (session.inputKeyed && !session.plainOutput) {
        session.db2->ApplyKey(session.keyInUse, false);
        PrepareKeyedOutput(*session.db2);
        session.outputCipher = CipherName(*session.db2);
    }
    return true;
}

bool SanityCheckStep1(RecoverySession& session, StepView& view, const std::string& key) {
    if (!OpenInputStep1(session, view, key)) {
        WipeText(session.keyInUse);
        return false;
    }
    return CreateOutputStep1(session, view);
}

bool SanityCheckStep2(TablesList& list) {
    for (int i = 0; i < list.RowCount(); ++i)
        if (list.Cell(i, 1) == kNotAvailable)
            list.SetCell(i, 1, std::to_string(kDefaultMaxRowId));
    return true;
}

namespace {

// The user tables of the schema rows a page walk finds, by name, without estimates.
// `readable`: the pages hold rows (of a table found, or of tables whose definition is gone).
bool ListTablesFromPages(RecoverySession& session, TablesList& list, bool& readable) {
    auto scan = pages::DeepScan::Open(*session.db1);
    if (!scan)
        return false;
    UseDonor(session, *scan);
    // The header could not be used (unreadable or wrong): SQLite reads no table.
    if (!scan->HeaderAssumptions().empty())
        session.headerFromPages = true;
    std::vector<const pages::RecoveredObject*> tables;
    for (const pages::RecoveredObject& e : scan->Schema().objects)
        if (e.type == "table" && e.hasSql && !e.name.empty() && e.name.rfind("sqlite_", 0) != 0)
            tables.push_back(&e);
    std::sort(tables.begin(), tables.end(),
              [](const auto* a, const auto* b) { return a->name < b->name; });
    for (const pages::RecoveredObject* e : tables)
        list.AddRow(e->name, kNotAvailable, e->sql);
    // Without a table, rows are still worth a run when table pages hold some.
    readable = !tables.empty() || scan->OrphanCells() > 0;
    return !tables.empty();
}

}  // namespace

bool SetUpTablesListBox(RecoverySession& session, TablesList& list, StepView& view) {
    list.DeleteAllRows();
    SQLiteDatabase& db = *session.db1;
    auto rs = GetTables(db);
    session.schemaFromPages = false;
    bool pagesReadable = false;
    if (!rs && ListTablesFromPages(session, list, pagesReadable)) {
        // SQLite cannot read the schema (a schema page damaged, a root page past the
        // end of a cut-off file): its rows were found on the pages themselves.
        session.schemaFromPages = true;
    } else if (!rs && pagesReadable) {
        // No table definition is left, but the pages may still hold rows: the run
        // saves them into tables of their own.
        session.schemaFromPages = true;
        std::string text = "No table definition of database file " + BareName(session.f1) +
                           " could be read, but its pages can.";
        text += EOL;
        text += EOL;
        text +=
            "The rows found on them will be saved into tables named recovered_ with generic "
            "columns c0, c1, ... See \"Tables without a definition\" on the Help page \"The "
            "deep scan and the loss report\".";
        view.ShowMessage(text);
    } else if (!rs) {
        std::string text =
            "Database is severely corrupted and Rowmender is not able to retrieve tables.";
        text += EOL;
        text += EOL;
        text +=
            "This is probably due to a failed write operation that resulted in a database header "
            "corruption. There is no way to recover this problem and application must Quit.";
        view.ShowMessage(text);
        view.QuitApplication();
        return false;
    }
    // The stored statements and the estimates' catalog tables are read once, not once
    // per table.
    const SchemaCatalog catalog(db);
    bool missing = session.schemaFromPages && list.RowCount() > 0;
    while (rs && !rs->Eof()) {
        const std::string name = rs->IdxField(1).StringValue();
        if (!name.empty()) {
            const int64_t largest = catalog.GetMaxRowID(name);
            if (largest == -1)
                missing = true;
            list.AddRow(name, largest == -1 ? kNotAvailable : std::to_string(largest),
                        catalog.GetSQL(name));
            view.GiveOtherWorkATurn();
            if (session.stopRequested.load(std::memory_order_relaxed))
                return false;
        }
        rs->MoveNext();
    }
    session.estimates.clear();
    for (int i = 0; i < list.RowCount(); ++i)
        session.estimates.emplace_back(list.Cell(i, 0), list.Cell(i, 1));
    view.SetNextStepEnabled(list.RowCount() > 0 || session.schemaFromPages);
    if (missing) {
        std::string text = "Unable to retrieve MaxRowID columns for some tables.";
        text += EOL;
        text += EOL;
        text += "You can manually set that values inside the list or a default " +
                std::to_string(kDefaultMaxRowId) + " value will be used.";
        view.ShowMessage(text);
    }
    return true;
}

void SetUpPreRecover(RecoverySession& session, const TablesList& list) {
    std::vector<std::string> names, statements;
    std::vector<int64_t> values;
    const int rows = list.RowCount();
    names.reserve(static_cast<size_t>(std::max(rows, 0)));
    statements.reserve(names.capacity());
    values.reserve(names.capacity());
    for (int i = 0; i < rows; ++i) {
        names.push_back(list.Cell(i, 0));
        int64_t v = LeadingNumber(list.Cell(i, 1));
        if (v == 0)
            v = kDefaultMaxRowId;
        values.push_back(v);
        statements.push_back(list.Cell(i, 2));
    }
    // A value other than the analysis' estimate (or the default that stands in for a
    // missing one) was typed by the user: it bounds the deep scan too.
    std::unordered_map<std::string, const std::string*> estimateOf;  // the last one wins
    for (const auto& [table, estimate] : session.estimates)
        estimateOf[table] = &estimate;
    std::vector<char> typed;
    for (int i = 0; i < rows; ++i) {
        const std::string cell = list.Cell(i, 1);
        bool estimated = false;
        if (const auto it = estimateOf.find(names[static_cast<size_t>(i)]); it != estimateOf.end())
            estimated = cell == *it->second ||
                        (*it->second == kNotAvailable && cell == std::to_string(kDefaultMaxRowId));
        typed.push_back(estimated ? 0 : 1);
    }
    session.typed = std::move(typed);
    session.count = rows - 1;
    session.names = std::move(names);
    session.rvalues = std::move(values);
    session.svalues = std::move(statements);
}

}  // namespace rowmender
