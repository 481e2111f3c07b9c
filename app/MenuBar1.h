// The program's one menu bar: File, Edit and Help with fixed items, built once and
// shared by every window. Items are QActions named by their item names
// ("FileQuit", "EditCopy", "HelpAboutRowmender", ...); the application connects its
// handlers by those names. The Edit commands act on the focused text control.
//
// Thread ownership: main thread only. The App deletes the instance before it ends.
#pragma once

#include <QKeySequence>
#include <QList>
#include <QObject>
#include <QString>

class QAction;
class QMenu;
class QMenuBar;
class QWidget;

class MenuBar1 : public QObject {
    Q_OBJECT
  public:
    // The shared instance, built on first use.
    static MenuBar1& Instance();
    static void Destroy();

    // The item of that name anywhere in the bar, or null.
    QAction* Item(const QString& name) const;
    // File, Edit and Help, in that order.
    const QList<QMenu*>& Menus() const { return mMenus; }

    // A menu bar for `window` holding the shared menus (the window owns the bar).
    QMenuBar* CreateBarFor(QWidget* window) const;
    // Gives a window without a bar of its own the bar's shortcuts.
    void AddShortcutsTo(QWidget* window) const;
    // Escape and Ctrl+W close `window` (a window of its own, not the main window).
    static void AddCloseKeysTo(QWidget* window);

    // Enabling, run whenever a menu is about to show: the Edit items follow what the
    // focused control can do; the Help items and Quit are always enabled. The window
    // enables "Take Table Definitions From..." and "Write Unencrypted Output" itself (step 1
    // only); Show Results is left
    // as the wizard set it (enabled once a run has ended).
    void EnableMenuItems();

  private:
    MenuBar1();
    ~MenuBar1() override;
    QAction* AddItem(QMenu* menu, const QString& name, const QString& text,
                     const QKeySequence& shortcut);
    void EditCommand(const QString& name);

    QList<QMenu*> mMenus;
    QList<QAction*> mItems;
};
