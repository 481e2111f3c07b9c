#include "Pref.h"

#include <QDir>
#include <QFileInfo>
#include <QStandardPaths>

#include <memory>

#include "Dialogs.h"
#include "run/DBModule.h"
#include "session/SQLiteDatabase.h"

using rowmender::SQLiteDatabase;
using rowmender::SQLiteEscape;

namespace Pref {
namespace {

std::unique_ptr<SQLiteDatabase> mPrefDB;

std::string Quoted(const QString& text) {
    return SQLiteEscape(text.toStdString());
}

bool OpenExisting(SQLiteDatabase& db) {
    if (!db.Connect())
        return false;
    // Opening does not read the file; a file that is not SQLite shows on the first query.
    db.SQLSelect("SELECT count(*) FROM sqlite_master;");
    if (db.Error()) {
        db.Close();
        return false;
    }
    return true;
}

}  // namespace

rowmender::SQLiteDatabase* Session() {
    return mPrefDB.get();
}

void Reset() {
    mPrefDB.reset();
}

QString GetPreferenceFile() {
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation);
    if (base.isEmpty())
        return {};
    QDir folder(base + "/Rowmender");
    if (!folder.exists())
        QDir().mkpath(folder.path());
    if (!folder.exists())
        return {};
    return folder.filePath("Rowmender.pref");
}

void CreatePreferences() {
    if (!mPrefDB)
        return;
    SQLiteDatabase& db = *mPrefDB;
    db.SQLExecute("BEGIN;");
    db.SQLExecute("CREATE TABLE Preferences (Key TEXT UNIQUE, Value TEXT);");
    db.SQLExecute("CREATE TABLE Favorites (DatabasePath TEXT UNIQUE);");
    db.SQLExecute("INSERT INTO Preferences (Key, Value) VALUES ('KEY_PREFVERSION', '1');");
    db.SQLExecute("INSERT INTO Preferences (Key, Value) VALUES ('CHECKUPDATES_ATSTARTUP', '1');");
    db.Commit();
}

void Init() {
    mPrefDB = std::make_unique<SQLiteDatabase>();
    bool ok = false;
    const QString file = GetPreferenceFile();
    if (!file.isEmpty()) {
        mPrefDB->SetDatabaseFile(file.toStdString());
        if (QFileInfo::exists(file)) {
            ok = OpenExisting(*mPrefDB);
        } else {
            ok = mPrefDB->CreateDatabaseFile();
            if (ok)
                CreatePreferences();
        }
    }
    if (!ok)
        Dialogs::ShowMessage(nullptr,
                             "There was an error creating or opening the preferences file for "
                             "Rowmender.\n\nYour preferences won't be saved.",
                             Dialogs::Kind::Warning);
}

QString Read(const QString& key) {
    if (!mPrefDB || !mPrefDB->IsConnected())
        return {};
    auto rs = mPrefDB->SQLSelect("select Value from Preferences where Key=" + Quoted(key));
    if (!rs || rs->Eof())
        return {};
    return QString::fromStdString(rs->Field("Value").StringValue());
}

QString GetStringValue(const QString& key) {
    return Read(key);
}

void Write(const QString& key, const QString& value) {
    if (!mPrefDB || !mPrefDB->IsConnected())
        return;
    mPrefDB->SQLExecute("REPLACE INTO Preferences (Key, Value) VALUES (" + Quoted(key) + "," +
                        Quoted(value) + ")");
    mPrefDB->Commit();
}

void Close() {
    if (mPrefDB)
        mPrefDB->Close();
}

}  // namespace Pref
