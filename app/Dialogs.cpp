#include "Dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace Dialogs {
namespace {
const TestAnswers* gAnswers = nullptr;
}

void SetTestAnswers(const TestAnswers* answers) {
    gAnswers = answers;
}

void ShowMessage(QWidget* parent, const QString& text) {
    if (gAnswers) {
        if (gAnswers->onMessage)
            gAnswers->onMessage(text);
        return;
    }
    QMessageBox box(parent);
    box.setIcon(QMessageBox::NoIcon);
    box.setText(text);
    box.setStandardButtons(QMessageBox::Ok);
    box.exec();
}

void ShowModal(QDialog* window) {
    if (gAnswers && gAnswers->onModal) {
        gAnswers->onModal(window);
        return;
    }
    window->exec();
}

QString ChooseOpenFile(QWidget* parent, const QString& title) {
    if (gAnswers)
        return gAnswers->onFile ? gAnswers->onFile(title) : QString();
    return QFileDialog::getOpenFileName(parent, title);
}

QString ChooseSaveFile(QWidget* parent, const QString& title, const QString& suggestedName) {
    if (gAnswers)
        return gAnswers->onFile ? gAnswers->onFile(title) : QString();
    return QFileDialog::getSaveFileName(parent, title, suggestedName);
}

}  // namespace Dialogs
