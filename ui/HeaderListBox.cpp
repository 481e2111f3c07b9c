#include "HeaderListBox.h"

#include <QFontInfo>
#include <QFontMetrics>
#include <QHeaderView>
#include <QPainter>
#include <algorithm>

#include "Fonts.h"
#include "Pictures.h"

HeaderListBox::HeaderListBox(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::NoFocus);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

void HeaderListBox::SetHeader(const QString& titles, QTableView* list) {
    Reset(false);
    mNames = titles.split(',');
    mList = list;
    // Column widths change with the list (a vertical scroll bar narrows the column
    // that takes the remaining width): redraw then.
    if (list)
        connect(list->horizontalHeader(), &QHeaderView::sectionResized, this,
                qOverload<>(&QWidget::update), Qt::UniqueConnection);
    update();
}

void HeaderListBox::Reset(bool redraw) {
    if (mList)
        disconnect(mList->horizontalHeader(), nullptr, this, nullptr);
    mList = nullptr;
    mNames.clear();
    if (redraw)
        update();
}

void HeaderListBox::paintEvent(QPaintEvent*) {
    QPainter g(this);
    const int W = width();
    const int H = height();

    const QPixmap& tile = Pictures::Get(H > 20 ? "HeaderBarBackgroundBig" : "HeaderBarBackground");
    if (!tile.isNull())
        for (int x = 0; x < W; x += qMax(1, qRound(tile.deviceIndependentSize().width())))
            g.drawPixmap(x, 1, tile);

    // The titles stand on the baseline 15 points down (less in a bar scaled down with
    // its window): a large desktop font is made small enough to keep their tops inside.
    const int baseline = std::min(15, H - 7);
    QFont font = Fonts::SmallSystem();
    while (QFontMetrics(font).ascent() > baseline - 1 && QFontInfo(font).pixelSize() > 6)
        font.setPixelSize(QFontInfo(font).pixelSize() - 1);
    g.setFont(font);
    int x = 6;
    for (int i = 0; i < mNames.size(); ++i) {
        g.setPen(QColor(255, 255, 255));
        g.drawText(QPoint(x, baseline + 1), mNames[i]);
        g.setPen(QColor(60, 60, 60));
        g.drawText(QPoint(x, baseline), mNames[i]);
        if (mList) {
            const int w = mList->columnWidth(i);
            if (i != mNames.size() - 1) {
                g.setPen(QColor(165, 164, 165));
                g.drawLine(x + w - 4, H - 22, x + w - 4, H);
                g.setPen(QColor(242, 243, 242));
                g.drawLine(x + w - 3, H - 21, x + w - 3, H - 1);
            }
            x = x + w - 4;
        }
        x = x + 4;
    }
    g.setPen(QColor(160, 165, 170));
    g.setBrush(Qt::NoBrush);
    g.drawRect(0, 0, W - 1, H - 1);
}
