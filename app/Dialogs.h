// Every message box and file dialog of the program goes through here, so that tests
// can answer them instead of a person.
//
// Thread ownership: main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>
#include <memory>

class QDialog;
class QMessageBox;
class QWidget;

namespace Dialogs {

// What a message box reports: the icon it shows.
enum class Kind { Information, Warning };

// A modal box with one OK button, titled with the program's name. Web addresses in
// the text are links.
void ShowMessage(QWidget* parent, const QString& text, Kind kind);
// The box ShowMessage shows, not yet shown.
std::unique_ptr<QMessageBox> MessageBox(QWidget* parent, const QString& text, Kind kind);

// The path chosen, or an empty text when the user cancelled.
QString ChooseOpenFile(QWidget* parent, const QString& title);
QString ChooseSaveFile(QWidget* parent, const QString& title, const QString& suggestedName);

// Tests: while set, message texts go to `onMessage` instead of a box, file dialogs
// return what `onFile` answers (given the dialog's title) without showing, and modal
// windows go to `onModal`.
struct TestAnswers {
    std::function<void(const QString& text)> onMessage;
    std::function<QString(const QString& title)> onFile;
    // A modal window about to be shown: the test acts on it instead of a person.
    std::function<void(QDialog* window)> onModal;
    // Also told the kind of each message, when set.
    std::function<void(const QString& text, Kind kind)> onMessageKind = {};
    // Also told the name (or path) a save dialog would open on, when set.
    std::function<void(const QString& suggestedName)> onSaveSuggestion = {};
};

// Shows `window` modally; returns when it has closed.
void ShowModal(QDialog* window);
void SetTestAnswers(const TestAnswers* answers);

}  // namespace Dialogs
