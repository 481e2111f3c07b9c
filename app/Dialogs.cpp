#include "Dialogs.h"

#include <QFileDialog>
#include <QLabel>
#include <QMessageBox>
#include <QRegularExpression>

namespace Dialogs {
namespace {
const TestAnswers* gAnswers = nullptr;

// The text as rich text: line ends kept, web addresses as links that do not break.
QString RichText(const QString& text) {
    static const QRegularExpression address(QStringLiteral(R"(https?://[^\s<>"]+[^\s<>".,;:!?)])"));
    QString html;
    qsizetype from = 0;
    for (auto it = address.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        html += text.mid(from, m.capturedStart() - from).toHtmlEscaped();
        const QString url = m.captured();
        // A word joiner after every break opportunity keeps the address on one line.
        QString shown = url.toHtmlEscaped();
        shown.replace('/', QStringLiteral("/\u2060"));
        shown.replace('.', QStringLiteral(".\u2060"));
        html += QStringLiteral("<a href=\"%1\">%2</a>").arg(url.toHtmlEscaped(), shown);
        from = m.capturedEnd();
    }
    html += text.mid(from).toHtmlEscaped();
    html.replace('\n', QStringLiteral("<br>"));
    return html;
}

}  // namespace

void SetTestAnswers(const TestAnswers* answers) {
    gAnswers = answers;
}

std::unique_ptr<QMessageBox> MessageBox(QWidget* parent, const QString& text, Kind kind) {
    auto box = std::make_unique<QMessageBox>(parent);
    box->setWindowTitle(QStringLiteral("Rowmender"));
    box->setIcon(kind == Kind::Warning ? QMessageBox::Warning : QMessageBox::Information);
    box->setTextFormat(Qt::RichText);
    box->setText(RichText(text));
    box->setTextInteractionFlags(Qt::TextBrowserInteraction);
    if (auto* label = box->findChild<QLabel*>(QStringLiteral("qt_msgbox_label")))
        label->setOpenExternalLinks(true);
    box->setStandardButtons(QMessageBox::Ok);
    return box;
}

void ShowMessage(QWidget* parent, const QString& text, Kind kind) {
    if (gAnswers) {
        if (gAnswers->onMessage)
            gAnswers->onMessage(text);
        if (gAnswers->onMessageKind)
            gAnswers->onMessageKind(text, kind);
        return;
    }
    MessageBox(parent, text, kind)->exec();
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
    if (gAnswers && gAnswers->onSaveSuggestion)
        gAnswers->onSaveSuggestion(suggestedName);
    if (gAnswers)
        return gAnswers->onFile ? gAnswers->onFile(title) : QString();
    return QFileDialog::getSaveFileName(parent, title, suggestedName);
}

}  // namespace Dialogs
