#include "Fonts.h"

#include <QFontDatabase>
#include <QFontInfo>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>

namespace Fonts {
namespace {

constexpr int kDesignSize = 13;

qreal PixelSize(const QFont& f) {
    return QFontInfo(f).pixelSize();
}

QFont Scaled(QFont f, qreal ratio) {
    if (f.pointSizeF() > 0)
        f.setPointSizeF(f.pointSizeF() * ratio);
    else
        f.setPixelSize(qRound(f.pixelSize() * ratio));
    return f;
}

// The room a control has for its text.
QSize Room(const QWidget* control) {
    if (const auto* button = qobject_cast<const QPushButton*>(control)) {
        QStyleOptionButton option;
        option.initFrom(button);
        const int margin = button->style()->pixelMetric(QStyle::PM_ButtonMargin, &option, button);
        const int frame =
            button->style()->pixelMetric(QStyle::PM_DefaultFrameWidth, &option, button);
        return button->size() - QSize(margin + 2 * frame, 2 * frame);
    }
    return control->contentsRect().size();
}

// The text as shown: a mnemonic's "&" is not ("&&" shows one "&").
QString WithoutMnemonic(const QString& text) {
    QString shown;
    shown.reserve(text.size());
    for (qsizetype i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size())
            ++i;
        shown += text[i];
    }
    return shown;
}

QString Text(const QWidget* control) {
    if (const auto* label = qobject_cast<const QLabel*>(control))
        return label->buddy() ? WithoutMnemonic(label->text()) : label->text();
    if (const auto* button = qobject_cast<const QAbstractButton*>(control))
        return WithoutMnemonic(button->text());
    return {};
}

}  // namespace

QFont System(int designSize, bool bold) {
    QFont f = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    if (designSize != kDesignSize)
        f = Scaled(f, qreal(designSize) / kDesignSize);
    f.setBold(bold);
    return f;
}

QFont SmallSystem(bool bold) {
    const QFont general = QFontDatabase::systemFont(QFontDatabase::GeneralFont);
    QFont f = QFontDatabase::systemFont(QFontDatabase::SmallestReadableFont);
    if (PixelSize(f) <= 0 || PixelSize(f) >= PixelSize(general))
        f = general;
    f.setBold(bold);
    return f;
}

bool Fits(const QWidget* control) {
    const auto* label = qobject_cast<const QLabel*>(control);
    const QSize room = Room(control);
    const QFontMetrics fm(control->font());
    if (label && label->wordWrap())
        return label->heightForWidth(room.width()) <= room.height() || room.height() <= 0;
    int width = 0;
    const QStringList lines = Text(control).split('\n');
    for (const QString& line : lines)
        width = std::max(width, fm.horizontalAdvance(line));
    return width <= room.width() && fm.height() * int(lines.size()) <= room.height() + 1;
}

void Fit(QWidget* control, const QFont& font) {
    control->setFont(font);
    for (QFont f = font; !Fits(control) && PixelSize(f) > 6;) {
        f.setPixelSize(int(PixelSize(f)) - 1);
        control->setFont(f);
    }
}

}  // namespace Fonts
