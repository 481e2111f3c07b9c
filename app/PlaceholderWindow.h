// The default window until the recovery wizard lands: the shared menu bar and a
// pointer to rowmender-cli. Closing it quits the program.
#pragma once

#include <QMainWindow>

class PlaceholderWindow : public QMainWindow {
    Q_OBJECT
  public:
    PlaceholderWindow();

  protected:
    void closeEvent(QCloseEvent* event) override;
};
