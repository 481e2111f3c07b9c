#include "Fixtures.h"

#include <sqlite3.h>

#include <cstdio>
#include <filesystem>

namespace rowmender::fuzz {
namespace {

// Which log a recipe leaves beside the main file: none, -wal frames committed after the setup, or
// the -journal of a transaction that is never committed.
enum class Log { None, Wal, HotJournal };

struct Recipe {
    const char* name;
    const char* what;
    uint32_t pageSize;
    Log log = Log::None;
    int reserve = 0;        // bytes reserved at the end of each page
    std::string pragmas;    // run first, on the new file
    std::string setup;      // the database's content
    std::string tail = {};  // Wal: committed to the log only; HotJournal: left uncommitted
};

// Rows 1..n as a recursive CTE: "WITH RECURSIVE n(i) AS (...) ".
std::string Count(int n) {
    // The prefix binds only to the one statement that follows it, which is why every INSERT below
    // gets its own Count; Count(3) yields i = 1, 2, 3.
    return "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < " +
           std::to_string(n) + ") ";
}

// The trigger fires for each of the 600 people rows, so events ends with 600 'insert' rows plus
// its own 300. Rows with i % 60 = 0 get a bio of hex(3000 + i bytes), e.g. 6120 characters for i =
// 60, which overflows a 4 KB page. Filling and then dropping scratch puts its pages on the
// freelist.
std::string Shapes() {
    return "CREATE TABLE people(id INTEGER PRIMARY KEY, name TEXT NOT NULL, born REAL,"
           " photo BLOB, bio TEXT);"
           "CREATE INDEX people_name ON people(name);"
           "CREATE TABLE events(kind TEXT, at INTEGER, payload);"
           "CREATE INDEX events_at ON events(at, kind);"
           "CREATE TABLE pairs(k TEXT, n INTEGER, v BLOB, PRIMARY KEY(k, n)) WITHOUT ROWID;"
           "CREATE TABLE counters(id INTEGER PRIMARY KEY AUTOINCREMENT, label TEXT UNIQUE);"
           "CREATE TABLE scratch(a, b);"
           "CREATE VIEW older AS SELECT id, name FROM people WHERE born < 1950;"
           "CREATE TRIGGER people_log AFTER INSERT ON people BEGIN"
           " INSERT INTO events VALUES('insert', NEW.id, NEW.name); END;" +
           Count(600) +
           "INSERT INTO people SELECT i, 'person ' || i, 1900 + i * 0.125,"
           " CASE WHEN i % 3 = 0 THEN zeroblob(i % 40) ELSE randomblob(i % 24) END,"
           " CASE WHEN i % 60 = 0 THEN hex(randomblob(3000 + i)) END FROM n;" +
           Count(300) +
           "INSERT INTO events SELECT substr('abbccc', 1 + i % 4, 1 + i % 3), i * 1000,"
           " CASE i % 5 WHEN 0 THEN NULL WHEN 1 THEN i WHEN 2 THEN i * 1.5"
           " WHEN 3 THEN 'text ' || i ELSE randomblob(8) END FROM n;" +
           Count(500) +
           "INSERT INTO pairs SELECT 'key' || (i % 37), i,"
           " CASE WHEN i % 100 = 0 THEN randomblob(5000) ELSE randomblob(i % 50) END FROM n;" +
           Count(50) + "INSERT INTO counters(label) SELECT 'label ' || i FROM n;" +
           "DELETE FROM counters WHERE id % 5 = 0;" + Count(2000) +
           "INSERT INTO scratch SELECT i, randomblob(100) FROM n;"
           "DROP TABLE scratch;"
           "DELETE FROM people WHERE id % 7 = 0;";
}

// Bodies reach hex(1499 bytes) = 2998 characters, several 512 B pages each. Every ninth tag
// carries a 1200 byte blob, so the WITHOUT ROWID table overflows too.
std::string Small512() {
    return "CREATE TABLE notes(id INTEGER PRIMARY KEY, title TEXT, body TEXT);"
           "CREATE INDEX notes_title ON notes(title);"
           "CREATE TABLE tags(tag TEXT PRIMARY KEY, weight REAL, extra BLOB) WITHOUT ROWID;" +
           Count(200) +
           "INSERT INTO notes SELECT i, 'note ' || i, hex(randomblob(i * 7 % 1500)) FROM n;" +
           Count(150) +
           "INSERT INTO tags SELECT 'tag ' || i, i / 3.0,"
           " randomblob(CASE WHEN i % 9 = 0 THEN 1200 ELSE 10 END) FROM n;"
           "DELETE FROM notes WHERE id BETWEEN 50 AND 80;";
}

// Dropping b frees its pages; incremental_vacuum(4) gives back at most four of them, and the rest
// stay on the freelist. Every fourth row of c holds 3000 bytes, so it overflows 1 KB pages.
std::string AutoVacuum() {
    return "CREATE TABLE a(id INTEGER PRIMARY KEY, v TEXT);"
           "CREATE TABLE b(x, y, z);"
           "CREATE TABLE c(k INTEGER PRIMARY KEY, data BLOB);"
           "CREATE INDEX a_v ON a(v);" +
           Count(400) + "INSERT INTO a SELECT i, 'value ' || (i * 31 % 997) FROM n;" + Count(300) +
           "INSERT INTO b SELECT i, i * 2.5, randomblob(60) FROM n;" + Count(40) +
           "INSERT INTO c SELECT i * 10, randomblob(CASE WHEN i % 4 = 0 THEN 3000 ELSE 50 END)"
           " FROM n;"
           "DROP TABLE b;"
           "PRAGMA incremental_vacuum(4);"
           "DELETE FROM a WHERE id % 3 = 0;";
}

std::string WalSetup() {
    return "CREATE TABLE orders(id INTEGER PRIMARY KEY, customer TEXT, total REAL, lines BLOB);"
           "CREATE INDEX orders_customer ON orders(customer);"
           "CREATE TABLE kv(k TEXT PRIMARY KEY, v) WITHOUT ROWID;" +
           Count(300) +
           "INSERT INTO orders SELECT i, 'customer ' || (i % 41), i * 3.25, randomblob(i % 90)"
           " FROM n;" +
           Count(100) + "INSERT INTO kv SELECT 'k' || i, i * i FROM n;";
}

// Run after the switch to WAL with checkpoints off, so these changes exist only as -wal frames.
// Rows with i = 50, 100, 150 and 200 hold 9000 bytes each and overflow. The length(k) = 3 delete
// removes k10 to k99, 90 rows.
std::string WalTail() {
    return Count(200) +
           "INSERT INTO orders SELECT 300 + i, 'late ' || i, i,"
           " randomblob(CASE WHEN i % 50 = 0 THEN 9000 ELSE 20 END) FROM n;"
           "UPDATE orders SET total = total * 2 WHERE id % 10 = 0;"
           "DELETE FROM kv WHERE length(k) = 3;"
           "CREATE TABLE later(a INTEGER PRIMARY KEY, b TEXT);" +
           Count(80) + "INSERT INTO later SELECT i, 'only in the log ' || i FROM n;";
}

// Rows 15 and 30 hold 100000 bytes each, more than one 64 KB page.
std::string Page64k() {
    return "CREATE TABLE big(id INTEGER PRIMARY KEY, data BLOB, name TEXT);"
           "CREATE TABLE small(a, b);"
           "CREATE INDEX small_b ON small(b);"
           "CREATE TABLE wr(k INTEGER PRIMARY KEY, j TEXT) WITHOUT ROWID;" +
           Count(30) +
           "INSERT INTO big SELECT i, randomblob(CASE WHEN i % 15 = 0 THEN 100000 ELSE 300 END),"
           " 'big ' || i FROM n;" +
           Count(2000) + "INSERT INTO small SELECT i, 'small ' || (i % 123) FROM n;" + Count(500) +
           "INSERT INTO wr SELECT i * 3, hex(randomblob(i % 30)) FROM n;";
}

// Table t gets 1 + t % 5 extra columns. For t = 7 that is c0, c1 and c2 with values i, 'v' || (i +
// 0), i * 0.5 and 'v' || (i + 2). Every tenth table is WITHOUT ROWID, which works because id is
// its primary key. Tables with t % 25 = 0 get an index on c0, twelve in all; c0 always exists
// because the inner loop runs at least once.
std::string Many300() {
    std::string sql;
    for (int t = 0; t < 300; ++t) {
        char name[8];
        // "t%03d" for t below 300 is four characters plus the terminator, within the 8 byte
        // buffer.
        std::snprintf(name, sizeof name, "t%03d", t);
        const std::string table = name;
        std::string columns = "id INTEGER PRIMARY KEY";
        std::string values = "i";
        for (int c = 0; c <= t % 5; ++c) {
            columns += ", c" + std::to_string(c);
            values += c % 2 == 0 ? ", 'v' || (i + " + std::to_string(c) + ")" : ", i * 0.5";
        }
        sql +=
            "CREATE TABLE " + table + "(" + columns + ")" + (t % 10 == 9 ? " WITHOUT ROWID;" : ";");
        sql += Count(1 + t % 3) + "INSERT INTO " + table + " SELECT " + values + " FROM n;";
        if (t % 25 == 0)
            sql += "CREATE INDEX " + table + "_c0 ON " + table + "(c0);";
    }
    return sql;
}

std::string Utf16() {
    return "CREATE TABLE words(id INTEGER PRIMARY KEY, word TEXT, lang TEXT);"
           "CREATE INDEX words_word ON words(word);"
           "CREATE TABLE \"ü_table\"(\"spalte ä\" TEXT PRIMARY KEY, n) WITHOUT ROWID;" +
           Count(300) +
           "INSERT INTO words SELECT i, CASE i % 5 WHEN 0 THEN 'Straße' WHEN 1 THEN 'čeština'"
           " WHEN 2 THEN '日本語' WHEN 3 THEN 'emoji 😀' ELSE 'plain' END || ' ' || i,"
           " CASE WHEN i % 100 = 0 THEN hex(randomblob(2500)) ELSE 'xx' END FROM n;" +
           Count(120) + "INSERT INTO \"ü_table\" SELECT 'schlüssel ' || i, i FROM n;";
}

std::string JournalSetup() {
    return "CREATE TABLE items(id INTEGER PRIMARY KEY, v BLOB, w TEXT);"
           "CREATE TABLE other(a INTEGER PRIMARY KEY, b) ;" +
           Count(500) + "INSERT INTO items SELECT i, randomblob(80), 'item ' || i FROM n;" +
           Count(50) + "INSERT INTO other SELECT i, i * 7 FROM n;";
}

// Run after BEGIN with no COMMIT: about half of items is rewritten and 100 rows are added, so the
// journal holds the original pages.
std::string JournalTail() {
    return "UPDATE items SET v = randomblob(200), w = NULL WHERE id % 2 = 0;" + Count(100) +
           "INSERT INTO other SELECT 100 + i, randomblob(300) FROM n;";
}

// Order is the order of the returned fixtures. Only utf16be2k reserves bytes, 16 at the end of
// each 2 KB page.
std::vector<Recipe> Recipes() {
    return {
        {"shapes4k",
         "4 KB pages: rowid, implicit-rowid, WITHOUT ROWID and AUTOINCREMENT tables, indexes, a "
         "view, a trigger, overflow rows, a freelist, deleted rows",
         4096, Log::None, 0, "PRAGMA page_size=4096;", Shapes()},
        {"small512", "512 B pages: long overflow chains, a WITHOUT ROWID table with overflow", 512,
         Log::None, 0, "PRAGMA page_size=512;", Small512()},
        {"autovac1k", "1 KB pages, incremental auto-vacuum: pointer maps and a freelist", 1024,
         Log::None, 0, "PRAGMA page_size=1024; PRAGMA auto_vacuum=INCREMENTAL;", AutoVacuum()},
        {"wal4k", "WAL mode, 4 KB pages: commits (a new table, overflow rows) only in the -wal",
         4096, Log::Wal, 0, "PRAGMA page_size=4096;", WalSetup(), WalTail()},
        {"page64k", "64 KB pages: 100 KB overflow rows, an index, a WITHOUT ROWID table", 65536,
         Log::None, 0, "PRAGMA page_size=65536;", Page64k()},
        {"many300", "1 KB pages: 300 small tables of 1 to 5 columns, some WITHOUT ROWID", 1024,
         Log::None, 0, "PRAGMA page_size=1024;", Many300()},
        {"utf16le", "UTF-16le text, 4 KB pages, non-ASCII names, an overflow row", 4096, Log::None,
         0, "PRAGMA page_size=4096; PRAGMA encoding='UTF-16le';", Utf16()},
        {"utf16be2k", "UTF-16be text, 2 KB pages with 16 reserved bytes", 2048, Log::None, 16,
         "PRAGMA page_size=2048; PRAGMA encoding='UTF-16be';", Utf16()},
        {"journal1k", "1 KB pages with a hot -journal (an uncommitted transaction spilled)", 1024,
         Log::HotJournal, 0, "PRAGMA page_size=1024;", JournalSetup(), JournalTail()},
    };
}

// Errors are ignored, so missing files count as removed.
void RemoveWithSidecars(const std::string& path) {
    std::error_code ignored;
    for (const char* suffix : {"", "-wal", "-journal", "-shm"})
        std::filesystem::remove(path + suffix, ignored);
}

// A connection for making one fixture, closed on every path.
class Connection {
  public:
    // On failure the message is stored and every later Exec or Reserve returns false. The handle
    // may be non-null even then, so the message is read from it.
    explicit Connection(const std::string& path) {
        if (sqlite3_open_v2(path.c_str(), &mDb, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                            nullptr) != SQLITE_OK)
            mError = mDb ? sqlite3_errmsg(mDb) : "out of memory";
    }
    // Runs for a handle that failed to open as well as for a null one.
    ~Connection() { sqlite3_close(mDb); }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    // The first failure is sticky: later calls return false and Error keeps the first message.
    bool Exec(const std::string& sql) {
        if (!mError.empty())
            return false;
        char* message = nullptr;
        if (sqlite3_exec(mDb, sql.c_str(), nullptr, nullptr, &message) != SQLITE_OK) {
            mError = message ? message : sqlite3_errmsg(mDb);
            sqlite3_free(message);
            return false;
        }
        return true;
    }
    bool Reserve(int bytes) {
        if (!mError.empty())
            return false;
        if (sqlite3_file_control(mDb, "main", SQLITE_FCNTL_RESERVE_BYTES, &bytes) != SQLITE_OK)
            mError = "cannot reserve bytes per page";
        return mError.empty();
    }
    const std::string& Error() const { return mError; }

  private:
    sqlite3* mDb = nullptr;
    std::string mError;
};

// Any earlier file and its sidecars are removed first, so the recipe always builds a new database.
bool Make(const std::string& folder, const Recipe& recipe, Fixture& out, std::string& error) {
    const std::string path = folder + "/" + recipe.name + ".db";
    RemoveWithSidecars(path);
    // Each kind starts from the same random numbers, whatever was made before it.
    sqlite3_test_control(SQLITE_TESTCTRL_PRNG_SEED, 0x5EED, nullptr);
    out.name = recipe.name;
    out.what = recipe.what;
    out.files = {};
    out.files.pageSize = recipe.pageSize;
    {
        Connection db(path);
        // No waiting for the disk while the content is made; the hot journal alone is
        // written as a normal commit writes it (its header counts its records).
        bool ok = db.Exec("PRAGMA synchronous=OFF;" + recipe.pragmas) &&
                  (recipe.reserve == 0 || db.Reserve(recipe.reserve)) && db.Exec(recipe.setup);
        // wal_autocheckpoint=0 keeps the tail's commits in the -wal instead of copying them into
        // the main file.
        if (ok && recipe.log == Log::Wal) {
            ok = db.Exec("PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;" + recipe.tail);
            // The read result is not checked; a missing -wal leaves the bytes empty, which the
            // size check below reports.
            ReadFile(path + "-wal", out.files.wal);
        } else if (ok && recipe.log == Log::HotJournal) {
            // cache_size=1 makes the pager spill changed pages into the main file during the open
            // transaction, which writes their originals to the -journal.
            ok = db.Exec("PRAGMA synchronous=FULL; PRAGMA cache_size=1; BEGIN;" + recipe.tail);
            ReadFile(path + "-journal", out.files.journal);
        }
        // Read while the connection still holds the log or the open transaction.
        ReadFile(path, out.files.main);
        if (!ok)
            error = std::string(recipe.name) + ": " + db.Error();
        else if (recipe.log == Log::Wal && out.files.wal.size() <= 32)
            error = std::string(recipe.name) + ": nothing was committed to the -wal";
        else if (recipe.log == Log::HotJournal && out.files.journal.size() <= 512)
            error = std::string(recipe.name) + ": the transaction left no hot journal";
        // Runs whether or not the recipe failed, so the connection closes without committing the
        // tail.
        if (recipe.log == Log::HotJournal)
            db.Exec("ROLLBACK;");
    }
    RemoveWithSidecars(path);
    // A main file shorter than one page has no usable content.
    if (error.empty() && out.files.main.size() < recipe.pageSize)
        error = std::string(recipe.name) + ": the database file is empty";
    return error.empty();
}

}  // namespace

// The bytes are cleared first, so a file that cannot be opened yields empty bytes and false. A
// read error returns false and keeps what was already read.
bool ReadFile(const std::string& path, Bytes& bytes) {
    bytes.clear();
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f)
        return false;
    uint8_t chunk[65536];
    size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, f)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool ok = std::ferror(f) == 0;
    std::fclose(f);
    return ok;
}

// "wb" truncates an existing file. The fclose result counts because buffered bytes are flushed
// there.
bool WriteFile(const std::string& path, const Bytes& bytes) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (!f)
        return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), f) == bytes.size();
    return std::fclose(f) == 0 && written;
}

// Fails at the first recipe Make rejects; `fixtures` then holds only the fixtures made before it.
bool MakeFixtures(const std::string& folder, std::vector<Fixture>& fixtures, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) {
        error = "cannot create " + folder + ": " + ec.message();
        return false;
    }
    fixtures.clear();
    for (const Recipe& recipe : Recipes()) {
        Fixture fixture;
        if (!Make(folder, recipe, fixture, error))
            return false;
        fixtures.push_back(std::move(fixture));
    }
    return true;
}

}  // namespace rowmender::fuzz
