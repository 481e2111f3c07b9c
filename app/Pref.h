// The preferences store: "Rowmender.pref" in the folder "Rowmender" of the user's
// application-data folder, an SQLite file with a key/value table and a table of
// database paths.
//
// Keys and values are quoted as SQL text (single quotes doubled), so any value,
// quotes included, round-trips.
//
// Thread ownership: main thread only (start-up and quit).
#pragma once

#include <QString>

namespace rowmender {
class SQLiteDatabase;
}

namespace Pref {

// Opens or creates the file; on failure shows a message and lets start-up go on.
void Init();
// Where the file lives (its folder is created if missing); empty when there is none.
QString GetPreferenceFile();
// Writes the tables and first rows into a new file.
void CreatePreferences();
// The key's value; empty when there is no session, no row or no value.
QString Read(const QString& key);
QString GetStringValue(const QString& key);
// Inserts the pair or replaces the key's value.
void Write(const QString& key, const QString& value);
void Close();

// The session (null before Init), for the application and tests.
rowmender::SQLiteDatabase* Session();
// Drops the session entirely, as before Init (tests).
void Reset();

}  // namespace Pref
