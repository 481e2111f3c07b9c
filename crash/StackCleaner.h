// Turns the frames of a call stack into readable declarations for crash reports.
//
// Frames in the "%"-format (name "%" return codes "%" parameter codes) are rendered in
// the program's declaration syntax: "DBModule.$GetMaxRowID%i8%o<SQLiteDatabase>s" gives
// "Function DBModule.GetMaxRowID( extends SQLiteDatabase, string ) as int64". Frames as
// this platform captures them ("module(mangled+offset) [address]") are rendered through
// the C++ runtime's demangler. Start-up frames and frames that cannot be read are
// dropped. Comparisons ignore letter case.
//
// Thread ownership: none; pure functions.
#pragma once

#include <QString>
#include <QStringList>

namespace StackCleaner {

QStringList ParseParams(const QString& codes);
// The readable line of one frame; empty for a frame that is dropped.
QString CleanMangledFunction(const QString& frame);
// One line per kept frame, in order.
QStringList CleanStack(const QStringList& stack);

}  // namespace StackCleaner
