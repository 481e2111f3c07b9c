// The output's full-text search tables rebuilt from their text once the rows are in.
// Contract in SearchIndexes.h.
#include "run/SearchIndexes.h"

#include <sqlite3.h>

#include <functional>
#include <memory>
#include <string_view>
#include <utility>

#include "run/GuardedCreate.h"
#include "salvage/TableShape.h"
#include "session/Text.h"

namespace rowmender {
namespace {

struct CloseDatabase {
    void operator()(sqlite3* db) const { sqlite3_close(db); }
};
using DatabasePtr = std::unique_ptr<sqlite3, CloseDatabase>;
struct Finalizer {
    void operator()(sqlite3_stmt* s) const { sqlite3_finalize(s); }
};
using Stmt = std::unique_ptr<sqlite3_stmt, Finalizer>;

// ---- The arguments SQLite hands a module ----

// What one of the recording modules was given.
struct Arguments {
    const char* module = nullptr;  // the module SQLite chose, or null: none was asked
    std::vector<std::string> list;
};

struct Recorder {
    const char* module;
    Arguments* into;
};

// Stands in for xCreate: notes the arguments and refuses the table, so nothing is made.
int Record(sqlite3*, void* aux, int argc, const char* const* argv, sqlite3_vtab**, char** error) {
    const auto* recorder = static_cast<const Recorder*>(aux);
    recorder->into->module = recorder->module;
    for (int i = 3; i < argc; ++i)  // 0: module, 1: database, 2: table
        recorder->into->list.emplace_back(argv[i] ? argv[i] : "");
    *error = sqlite3_mprintf("%s", "arguments recorded");
    return SQLITE_ERROR;
}

// Never called (no table is ever made), but SQLite takes a module without them for none.
int Release(sqlite3_vtab*) {
    return SQLITE_OK;
}

const sqlite3_module& RecordingModule() {
    static const sqlite3_module module = [] {
        sqlite3_module m{};
        m.xCreate = Record;
        m.xConnect = Record;
        m.xDisconnect = Release;
        m.xDestroy = Release;
        return m;
    }();
    return module;
}

// Notes the module a CREATE VIRTUAL TABLE names, and refuses it.
int NoteModule(void* user, int action, const char*, const char* module, const char*, const char*) {
    if (action != SQLITE_CREATE_VTABLE)
        return SQLITE_OK;  // only prepared, never run
    *static_cast<std::string*>(user) = module ? module : "";
    return SQLITE_DENY;
}

// The module `sql` names, as SQLite's parser reads it; empty when it names none. The
// statement is only prepared: no module runs.
std::string ModuleOf(sqlite3* db, const std::string& sql) {
    std::string module;
    sqlite3_set_authorizer(db, NoteModule, &module);
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    sqlite3_finalize(raw);
    sqlite3_set_authorizer(db, nullptr, nullptr);
    return module;
}

// The module arguments of table `name` as SQLite splits `sql`: the statement runs, under
// the guard of the one parser of table statements, in a private in-memory database whose
// fts3, fts4 and fts5 only record what they are given. It runs only when it names one
// of those: no other module ever runs there. (Registering the recorders replaces the
// built-in modules of that connection alone.)
bool ReadArguments(const std::string& sql, const std::string& name, Arguments& args,
                   std::string& error) {
    sqlite3* raw = nullptr;
    const int opened =
        sqlite3_open_v2(":memory:", &raw, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, nullptr);
    const DatabasePtr db(raw);
    if (opened != SQLITE_OK) {
        error = raw ? sqlite3_errmsg(raw) : "cannot open a private in-memory database";
        return false;
    }
    sqlite3_db_config(raw, SQLITE_DBCONFIG_TRUSTED_SCHEMA, 0, nullptr);
    Recorder recorders[] = {{"fts3", &args}, {"fts4", &args}, {"fts5", &args}};
    const std::string module = ModuleOf(raw, sql);
    bool known = false;
    for (const Recorder& r : recorders)
        known = known || sqlite3_stricmp(module.c_str(), r.module) == 0;
    if (!known) {
        error =
            module.empty() ? "not a virtual table" : "module " + module + " is not a search module";
        return false;
    }
    for (Recorder& r : recorders)
        if (sqlite3_create_module_v2(raw, r.module, &RecordingModule(), &r, nullptr) != SQLITE_OK) {
            error = sqlite3_errmsg(raw);
            return false;
        }
    pages::CreateTableOn(raw, sql, name, error);
    return args.module != nullptr;
}

// ---- Each module's reading of its arguments ----

bool IsSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}
bool IsQuote(char c) {
    return c == '\'' || c == '"' || c == '`' || c == '[';
}
// Letters, digits, '_' and every byte of a multi-byte character.
bool IsWordChar(char c) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'A' && u <= 'Z') ||
           (u >= 'a' && u <= 'z') || u == '_';
}

// The quoted text that starts at text[at] (a quote; `[` closes with `]`), a doubled
// closing quote read as one; `at` moves past the closing quote, or to the end.
std::string Dequote(std::string_view text, size_t& at) {
    const char close = text[at] == '[' ? ']' : text[at];
    std::string word;
    for (++at; at < text.size();) {
        if (text[at] == close) {
            if (at + 1 < text.size() && text[at + 1] == close) {
                word += close;
                at += 2;
                continue;
            }
            ++at;
            break;
        }
        word += text[at++];
    }
    return word;
}

// FTS5: a word is a quoted text or a run of word characters. False when there is none.
bool Fts5Word(std::string_view text, size_t& at, std::string& word, bool& quoted) {
    quoted = at < text.size() && IsQuote(text[at]);
    if (quoted) {
        word = Dequote(text, at);
        return true;
    }
    const size_t start = at;
    while (at < text.size() && IsWordChar(text[at]))
        ++at;
    word.assign(text.substr(start, at - start));
    return at > start;
}

// FTS5: `word = [word]` is an option (its key unquoted), anything else a column.
bool Fts5Option(std::string_view arg, std::string& key, std::string& value) {
    size_t at = 0;
    bool quoted = false;
    if (!Fts5Word(arg, at, key, quoted) || quoted)
        return false;
    while (at < arg.size() && IsSpace(arg[at]))
        ++at;
    if (at >= arg.size() || arg[at] != '=')
        return false;
    ++at;
    while (at < arg.size() && IsSpace(arg[at]))
        ++at;
    value.clear();
    return at >= arg.size() || Fts5Word(arg, at, value, quoted);
}

// FTS4: `tokenize` and a character that cannot continue a name begins the tokenizer;
// otherwise the text up to the first '=' is an option's key (blanks and all), the rest
// its value, unquoted when it begins with a quote.
bool Fts4Option(std::string_view arg, std::string& key, std::string& value) {
    if (arg.size() > 8 && sqlite3_strnicmp(arg.data(), "tokenize", 8) == 0 && !IsWordChar(arg[8]))
        return false;
    const size_t equals = arg.find('=');
    if (equals == std::string_view::npos)
        return false;
    key.assign(arg.substr(0, equals));
    size_t at = equals + 1;
    value = at < arg.size() && IsQuote(arg[at]) ? Dequote(arg, at) : std::string(arg.substr(at));
    return true;
}

// FTS5 takes any beginning of an option's name for it, trying `prefix` and
// `tokenize` before `content`; FTS4 only the whole name. Letter case is ignored.
bool NamesContent(const std::string& module, const std::string& key) {
    static constexpr std::string_view kContent = "content";
    if (module == "fts5")
        return !key.empty() && key.size() <= kContent.size() &&
               sqlite3_strnicmp(key.c_str(), kContent.data(), static_cast<int>(key.size())) == 0;
    return key.size() == kContent.size() &&
           sqlite3_strnicmp(key.c_str(), kContent.data(), static_cast<int>(key.size())) == 0;
}

// ---- The output ----

struct CommandOutcome {
    bool ok = false;
    bool stopped = false;
    std::string reason;
};

// The table's own command ('rebuild', 'integrity-check') under the bound on its work;
// `argument` is the command's number (given as the rank column), when it takes one.
CommandOutcome RunCommand(sqlite3* db, const std::string& name, const char* command,
                          const std::function<bool()>& stopRequested,
                          const char* argument = nullptr) {
    const std::string table = QuoteIdentifier(name);
    const std::string sql = "INSERT INTO " + table + "(" + table + (argument ? ", rank" : "") +
                            ") VALUES('" + command + "'" +
                            (argument ? std::string(", ") + argument : std::string()) + ");";
    const WorkBound bound(db, stopRequested);
    sqlite3_stmt* raw = nullptr;
    int rc = sqlite3_prepare_v2(db, sql.c_str(), -1, &raw, nullptr);
    const Stmt statement(raw);
    if (rc == SQLITE_OK)
        while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        }
    CommandOutcome outcome;
    outcome.ok = rc == SQLITE_OK || rc == SQLITE_DONE;
    outcome.stopped = bound.Stopped();
    if (!outcome.ok)
        outcome.reason = bound.Exhausted() ? "ended after more work than this output can take"
                                           : std::string(sqlite3_errmsg(db));
    return outcome;
}

// The 'rebuild' in a transaction of its own: committed, or rolled back with the copied
// index left as it was.
CommandOutcome Rebuild(SQLiteDatabase& out, const std::string& name,
                       const std::function<bool()>& stopRequested) {
    out.SQLExecute("BEGIN EXCLUSIVE;");
    if (out.Error())
        return {false, false, out.ErrorMessage()};
    CommandOutcome outcome = RunCommand(out.Handle(), name, "rebuild", stopRequested);
    if (outcome.ok) {
        out.SQLExecute("COMMIT;");
        if (out.Error()) {
            outcome = {false, false, out.ErrorMessage()};
            out.SQLExecute("ROLLBACK;");
        }
    } else {
        out.SQLExecute("ROLLBACK;");
    }
    out.SetResult(0, {});
    return outcome;
}

// A table or view of that name is in the output (names compared as SQLite does).
bool InOutput(sqlite3* db, const std::string& name) {
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT 1 FROM sqlite_master WHERE type IN ('table', 'view') AND "
                       "name = ?1 COLLATE NOCASE;",
                       -1, &raw, nullptr);
    const Stmt statement(raw);
    if (!raw)
        return false;
    sqlite3_bind_text(raw, 1, name.data(), static_cast<int>(name.size()), SQLITE_TRANSIENT);
    return sqlite3_step(raw) == SQLITE_ROW;
}

// The output's virtual tables: name and stored statement.
std::vector<std::pair<std::string, std::string>> VirtualTables(sqlite3* db) {
    std::vector<std::pair<std::string, std::string>> tables;
    sqlite3_stmt* raw = nullptr;
    sqlite3_prepare_v2(db,
                       "SELECT name, sql FROM sqlite_master WHERE type = 'table' AND "
                       "sql LIKE 'CREATE VIRTUAL TABLE %' ORDER BY rowid;",
                       -1, &raw, nullptr);
    const Stmt statement(raw);
    auto text = [raw](int i) {
        const auto* t = sqlite3_column_text(raw, i);
        return t ? std::string(reinterpret_cast<const char*>(t),
                               static_cast<size_t>(sqlite3_column_bytes(raw, i)))
                 : std::string();
    };
    while (raw && sqlite3_step(raw) == SQLITE_ROW)
        tables.emplace_back(text(0), text(1));
    return tables;
}

const char* ContentWord(SearchContent content) {
    switch (content) {
        case SearchContent::kExternal:
            return "external";
        case SearchContent::kContentless:
            return "contentless";
        case SearchContent::kStored:
            break;
    }
    return "stored";
}

// One table rebuilt where it can be, then checked. False: a stop request ended it.
bool RebuildOne(SQLiteDatabase& out, const std::string& name, const SearchOptions& options,
                const std::function<bool()>& stopRequested, SearchIndexReport& r) {
    r.name = name;
    r.module = options.module;
    r.content = ContentWord(options.content);
    r.contentTable = options.contentTable;
    if (options.content == SearchContent::kContentless) {
        r.outcome = "cannot be rebuilt (contentless)";
    } else if (options.content == SearchContent::kExternal &&
               !InOutput(out.Handle(), options.contentTable)) {
        r.outcome = "cannot be rebuilt (its content table " + options.contentTable +
                    " is not in the output)";
    } else {
        const CommandOutcome rebuilt = Rebuild(out, name, stopRequested);
        if (rebuilt.stopped)
            return false;
        r.rebuilt = rebuilt.ok;
        r.outcome = rebuilt.ok ? "rebuilt" : "rebuild failed: " + rebuilt.reason;
    }
    if (options.content == SearchContent::kContentless && options.module != "fts5") {
        r.outcome += "; it cannot be checked (FTS3 and FTS4 check an index against its text)";
        return true;
    }
    // FTS5 compares an index with an external content table only when asked to (1).
    const bool external = options.module == "fts5" && options.content == SearchContent::kExternal;
    const CommandOutcome check =
        RunCommand(out.Handle(), name, "integrity-check", stopRequested, external ? "1" : nullptr);
    if (check.stopped)
        return false;
    r.checked = true;
    r.checkPassed = check.ok;
    r.outcome += check.ok ? "; its check passes" : "; its check failed: " + check.reason;
    return true;
}

}  // namespace

bool ReadSearchOptions(const std::string& sql, const std::string& name, SearchOptions& options,
                       std::string& error) {
    Arguments args;
    if (!ReadArguments(sql, name, args, error))
        return false;
    options = SearchOptions{};
    options.module = args.module;
    if (options.module == "fts3")
        return true;  // FTS3 has no content option: its text is its own
    for (const std::string& arg : args.list) {
        std::string key, value;
        const bool option =
            options.module == "fts5" ? Fts5Option(arg, key, value) : Fts4Option(arg, key, value);
        if (!option || !NamesContent(options.module, key))
            continue;
        options.content = value.empty() ? SearchContent::kContentless : SearchContent::kExternal;
        options.contentTable = value;
    }
    return true;
}

bool RebuildSearchIndexes(SQLiteDatabase& output, const SchemaReport& report,
                          std::vector<SearchIndexReport>& results) {
    sqlite3* db = output.Handle();
    std::vector<std::pair<std::string, SearchOptions>> tables;
    for (const auto& [name, sql] : VirtualTables(db)) {
        SearchOptions options;
        std::string why;
        if (ReadSearchOptions(sql, name, options, why))
            tables.emplace_back(name, std::move(options));
    }
    if (tables.empty())
        return true;
    // The shadow tables were filled under their modules' feet, on this connection: it
    // forgets the schema and, with it, what each module kept of its tables' state, so
    // that every module reads its shadow tables as they now are.
    sqlite3_exec(db, "PRAGMA writable_schema=RESET;", nullptr, nullptr, nullptr);
    report.line("Rebuilding search indexes...");
    for (const auto& [name, options] : tables) {
        if (report.stopRequested())
            return false;
        SearchIndexReport r;
        if (!RebuildOne(output, name, options, report.stopRequested, r))
            return false;
        const bool failed = r.checked && !r.checkPassed;
        const bool warned = !failed && !r.rebuilt && options.content != SearchContent::kContentless;
        report.line(std::string(failed   ? "ERROR: "
                                : warned ? "WARNING: "
                                         : "") +
                    "Search index " + name + " (" + r.module + "): " + r.outcome + ".");
        if (failed)
            report.error();
        results.push_back(std::move(r));
    }
    output.SetResult(0, {});
    return true;
}

}  // namespace rowmender
