// The tables list of step 2: three columns (table name; the largest row identifier,
// editable in place; the stored statement, never shown), no header row, 24-point
// rows, even rows striped, also below the last entry. It is the engine's tables list.
// Home and End (with Ctrl or without) go to the first and the last table without
// opening the editor of its Max RowID.
//
// Thread ownership: main thread only.
#pragma once

#include <QTableWidget>

#include "run/TablesList.h"

class TablesListbox : public QTableWidget, public rowmender::TablesList {
    Q_OBJECT
  public:
    static constexpr int kRowHeight = 24;
    static inline const QColor kStripe{237, 243, 254};

    explicit TablesListbox(QWidget* parent = nullptr);

    // Commits and closes an open cell editor, so that what was typed counts.
    void FinishEditing();
    // Whether a cell editor is open.
    bool IsEditing() const { return state() == QAbstractItemView::EditingState; }

    // rowmender::TablesList
    int RowCount() const override { return rowCount(); }
    void DeleteAllRows() override { setRowCount(0); }
    void AddRow(const std::string& name, const std::string& maxRowId,
                const std::string& statement) override;
    std::string Cell(int row, int column) const override;
    void SetCell(int row, int column, const std::string& text) override;

  protected:
    void paintEvent(QPaintEvent* event) override;
    QModelIndex moveCursor(CursorAction action, Qt::KeyboardModifiers modifiers) override;
};
