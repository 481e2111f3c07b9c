#include "TablesListbox.h"

#include <QHeaderView>
#include <QLineEdit>
#include <QPainter>
#include <algorithm>

#include "Fonts.h"

TablesListbox::TablesListbox(QWidget* parent) : QTableWidget(0, 3, parent) {
    setFont(Fonts::SmallSystem());
    horizontalHeader()->hide();
    verticalHeader()->hide();
    verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    verticalHeader()->setDefaultSectionSize(kRowHeight);
    horizontalHeader()->setSectionResizeMode(0, QHeaderView::Stretch);
    horizontalHeader()->setSectionResizeMode(1, QHeaderView::Fixed);
    horizontalHeader()->setSectionResizeMode(2, QHeaderView::Fixed);
    horizontalHeader()->setStretchLastSection(false);
    setColumnWidth(1, 100);
    setColumnWidth(2, 0);
    setColumnHidden(2, true);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    setShowGrid(false);
    setWordWrap(false);
    setSortingEnabled(false);
    setDragEnabled(false);
    setEditTriggers(QAbstractItemView::CurrentChanged | QAbstractItemView::SelectedClicked |
                    QAbstractItemView::DoubleClicked | QAbstractItemView::EditKeyPressed |
                    QAbstractItemView::AnyKeyPressed);
    setFrameShape(QFrame::Box);
    viewport()->setAutoFillBackground(true);
}

void TablesListbox::AddRow(const std::string& name, const std::string& maxRowId,
                           const std::string& statement) {
    const int row = rowCount();
    insertRow(row);
    const char* texts[] = {name.c_str(), maxRowId.c_str(), statement.c_str()};
    for (int c = 0; c < 3; ++c) {
        auto* item = new QTableWidgetItem(QString::fromUtf8(texts[c]));
        Qt::ItemFlags flags = Qt::ItemIsSelectable | Qt::ItemIsEnabled;
        if (c == 1)
            flags |= Qt::ItemIsEditable;
        item->setFlags(flags);
        setItem(row, c, item);
    }
}

std::string TablesListbox::Cell(int row, int column) const {
    const QTableWidgetItem* it = item(row, column);
    return it ? it->text().toStdString() : std::string();
}

void TablesListbox::SetCell(int row, int column, const std::string& text) {
    if (QTableWidgetItem* it = item(row, column))
        it->setText(QString::fromStdString(text));
}

void TablesListbox::FinishEditing() {
    // Editors already closed linger (hidden) until they are deleted: only the open one.
    for (QLineEdit* editor : viewport()->findChildren<QLineEdit*>()) {
        if (editor->isHidden())
            continue;
        commitData(editor);
        closeEditor(editor, QAbstractItemDelegate::NoHint);
    }
}

void TablesListbox::paintEvent(QPaintEvent* event) {
    // Even rows are striped across the whole viewport, below the last entry too; the
    // items then draw over it as usual.
    QPainter p(viewport());
    const int height = std::max(1, verticalHeader()->defaultSectionSize());
    const int offset = verticalOffset();
    const int first = offset / height;
    for (int row = first; (row * height) - offset < viewport()->height(); ++row)
        if (row % 2 == 0)
            p.fillRect(0, row * height - offset, viewport()->width(), height, kStripe);
    p.end();
    QTableWidget::paintEvent(event);
}

QModelIndex TablesListbox::moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) {
    // A list of tables, one per row: Home and End go down the rows, in the name's
    // column, where moving does not open an editor (the Max RowID column would).
    if ((action == MoveHome || action == MoveEnd) && rowCount() > 0)
        return model()->index(action == MoveHome ? 0 : rowCount() - 1, 0);
    return QTableWidget::moveCursor(action, modifiers);
}
