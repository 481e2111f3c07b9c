// Every message box and file dialog of the program goes through here, so that tests
// can answer them instead of a person.
//
// Thread ownership: main thread only.
#pragma once

#include <QString>
#include <QStringList>
#include <functional>

class QDialog;
class QWidget;

namespace Dialogs {

// A modal box with one OK button.
void ShowMessage(QWidget* parent, const QString& text);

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
};

// Shows `window` modally; returns when it has closed.
void ShowModal(QDialog* window);
void SetTestAnswers(const TestAnswers* answers);

}  // namespace Dialogs
