#include "run/OutputDurability.h"

#include <string>

namespace rowmender {

namespace {
// SQLite's own default page cache, in KiB.
constexpr int64_t kDefaultCacheKiB = 2000;
}  // namespace

void WriteWithoutSyncs(RecoverySession& session) {
    // The schema table's rows: the statement, the name twice and a few numbers; its pages
    // take about a third more than that.
    int64_t schemaBytes = 0;
    for (size_t i = 0; i < session.svalues.size() && i < session.names.size(); ++i)
        schemaBytes +=
            static_cast<int64_t>(session.svalues[i].size() + 2 * session.names[i].size() + 32);
    const int64_t cacheKiB = kDefaultCacheKiB + schemaBytes * 3 / 2 / 1024;
    // Exclusive locking: the run is the file's only user, so no lock is taken and given
    // back, and the journal file is not made and removed, at every table; a commit
    // zeroes the journal's header instead. The journal mode stays what it is (a file,
    // or memory for a keyed output). The main database's only: a database attached later
    // (the input, FastCopy.h) locks as a reader does, per transaction.
    session.db2->ExecuteScript(
        "PRAGMA main.locking_mode=EXCLUSIVE; PRAGMA synchronous=OFF; "
        "PRAGMA cache_size=-" +
        std::to_string(cacheKiB) + ";");
}

bool SyncOutput(SQLiteDatabase& output) {
    return output.SyncToDisk();
}

}  // namespace rowmender
