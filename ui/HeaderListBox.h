// Column titles drawn above a list on a picture background, following the list's
// actual column widths. It only draws: no mouse handling, no keyboard focus.
//
// Thread ownership: main thread only.
#pragma once

#include <QPointer>
#include <QStringList>
#include <QTableView>
#include <QWidget>

class HeaderListBox : public QWidget {
    Q_OBJECT
  public:
    explicit HeaderListBox(QWidget* parent = nullptr);

    // Splits `titles` at every comma (fields are not trimmed) and follows `list`.
    void SetHeader(const QString& titles, QTableView* list);
    // Forgets the titles and the list; redraws when asked.
    void Reset(bool redraw);

    const QStringList& Names() const { return mNames; }

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QStringList mNames;
    QPointer<QTableView> mList;  // not owned
};
