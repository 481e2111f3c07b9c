#include "MenuBar1.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QShortcut>
#include <QTextEdit>

namespace {

MenuBar1* gInstance = nullptr;

// What a focused control can do for the Edit menu.
struct EditAbilities {
    bool undo = false, cut = false, copy = false, paste = false, clear = false, selectAll = false;
};

EditAbilities AbilitiesOf(QWidget* w) {
    EditAbilities a;
    const bool clipboardHasText = !QApplication::clipboard()->text().isEmpty();
    if (auto* line = qobject_cast<QLineEdit*>(w)) {
        const bool visibleText = line->echoMode() == QLineEdit::Normal;
        const bool editable = !line->isReadOnly();
        a.undo = editable && line->isUndoAvailable();
        a.cut = editable && visibleText && line->hasSelectedText();
        a.copy = visibleText && line->hasSelectedText();
        a.paste = editable && clipboardHasText;
        a.clear = editable && line->hasSelectedText();
        a.selectAll = !line->text().isEmpty();
    } else if (auto* text = qobject_cast<QTextEdit*>(w)) {
        const bool editable = !text->isReadOnly();
        const bool selection = text->textCursor().hasSelection();
        a.undo = editable && text->isUndoRedoEnabled() && text->document()->isUndoAvailable();
        a.cut = editable && selection;
        a.copy = selection;
        a.paste = editable && text->canPaste();
        a.clear = editable && selection;
        a.selectAll = !text->document()->isEmpty();
    } else if (auto* plain = qobject_cast<QPlainTextEdit*>(w)) {
        const bool editable = !plain->isReadOnly();
        const bool selection = plain->textCursor().hasSelection();
        a.undo = editable && plain->isUndoRedoEnabled() && plain->document()->isUndoAvailable();
        a.cut = editable && selection;
        a.copy = selection;
        a.paste = editable && plain->canPaste();
        a.clear = editable && selection;
        a.selectAll = !plain->document()->isEmpty();
    }
    return a;
}

}  // namespace

MenuBar1& MenuBar1::Instance() {
    if (!gInstance)
        gInstance = new MenuBar1();
    return *gInstance;
}

void MenuBar1::Destroy() {
    delete gInstance;
    gInstance = nullptr;
}

MenuBar1::MenuBar1() {
    auto* file = new QMenu("&File");
    file->setObjectName("FileMenu");
    auto* edit = new QMenu("&Edit");
    edit->setObjectName("EditMenu");
    auto* help = new QMenu("&Help");
    help->setObjectName("HelpMenu");
    mMenus = {file, edit, help};

    // Checked while a donor of table definitions is chosen (the wizard's window handles it).
    AddItem(file, "FileTakeTableDefinitionsFrom", "Take Table &Definitions From...", {})
        ->setCheckable(true);
    // Checked: an encrypted input's output is written without encryption (the wizard's
    // window handles it).
    AddItem(file, "FileWriteUnencryptedOutput", "Write &Unencrypted Output", {})
        ->setCheckable(true);
    // Checked: the run also looks for deleted rows and keeps them in deleted_rows (the
    // wizard's window handles it).
    AddItem(file, "FileAlsoLookForDeletedRows", "&Also Look for Deleted Rows", {})
        ->setCheckable(true);
    // The results of a run, in their own window: enabled by the window once a run ended.
    AddItem(file, "FileShowResults", "Show &Results...", {})->setEnabled(false);
    AddItem(file, "UntitledMenu2", "-", {});
    QAction* quit = AddItem(file, "FileQuit", "&Quit", QKeySequence("Ctrl+Q"));
    quit->setMenuRole(QAction::QuitRole);
    connect(quit, &QAction::triggered, qApp, &QApplication::quit, Qt::QueuedConnection);

    AddItem(edit, "EditUndo", "&Undo", QKeySequence("Ctrl+Z"));
    AddItem(edit, "UntitledMenu1", "-", {});
    AddItem(edit, "EditCut", "Cu&t", QKeySequence("Ctrl+X"));
    AddItem(edit, "EditCopy", "&Copy", QKeySequence("Ctrl+C"));
    AddItem(edit, "EditPaste", "&Paste", QKeySequence("Ctrl+V"));
    AddItem(edit, "EditClear", "&Delete", {});
    AddItem(edit, "UntitledMenu0", "-", {});
    AddItem(edit, "EditSelectAll", "Select &All", QKeySequence("Ctrl+A"));
    for (const char* name :
         {"EditUndo", "EditCut", "EditCopy", "EditPaste", "EditClear", "EditSelectAll"}) {
        const QString item = name;
        connect(Item(item), &QAction::triggered, this, [this, item] { EditCommand(item); });
    }

    AddItem(help, "HelpReportabugtoVantorel", "&Report a bug to Vantorel...", {});
    AddItem(help, "HelpRowmenderHelp", "Rowmender &Help", QKeySequence(Qt::Key_F1));
    AddItem(help, "UntitledSeparator", "-", {});
    AddItem(help, "HelpAboutRowmender", "&About Rowmender", {})->setMenuRole(QAction::AboutRole);

    for (QMenu* menu : mMenus)
        connect(menu, &QMenu::aboutToShow, this, &MenuBar1::EnableMenuItems);
}

MenuBar1::~MenuBar1() {
    qDeleteAll(mMenus);
}

QAction* MenuBar1::AddItem(QMenu* menu, const QString& name, const QString& text,
                           const QKeySequence& shortcut) {
    QAction* action = nullptr;
    if (text == "-") {
        action = menu->addSeparator();
    } else {
        action = menu->addAction(text);
        action->setMenuRole(QAction::NoRole);
        action->setShortcut(shortcut);
    }
    action->setObjectName(name);
    mItems.append(action);
    return action;
}

QAction* MenuBar1::Item(const QString& name) const {
    for (QAction* a : mItems)
        if (a->objectName() == name)
            return a;
    return nullptr;
}

QMenuBar* MenuBar1::CreateBarFor(QWidget* window) const {
    auto* bar = new QMenuBar(window);
    for (QMenu* menu : mMenus)
        bar->addMenu(menu);
    return bar;
}

void MenuBar1::AddShortcutsTo(QWidget* window) const {
    for (QAction* a : mItems)
        if (!a->isSeparator() && !a->shortcut().isEmpty())
            window->addAction(a);
}

void MenuBar1::AddCloseKeysTo(QWidget* window) {
    for (const QKeySequence& keys : {QKeySequence(Qt::Key_Escape), QKeySequence("Ctrl+W")}) {
        auto* shortcut = new QShortcut(keys, window);
        connect(shortcut, &QShortcut::activated, window, &QWidget::close);
    }
}

void MenuBar1::EnableMenuItems() {
    const EditAbilities a = AbilitiesOf(QApplication::focusWidget());
    Item("EditUndo")->setEnabled(a.undo);
    Item("EditCut")->setEnabled(a.cut);
    Item("EditCopy")->setEnabled(a.copy);
    Item("EditPaste")->setEnabled(a.paste);
    Item("EditClear")->setEnabled(a.clear);
    Item("EditSelectAll")->setEnabled(a.selectAll);
    for (const char* name :
         {"HelpAboutRowmender", "HelpReportabugtoVantorel", "HelpRowmenderHelp", "FileQuit"})
        Item(name)->setEnabled(true);
}

void MenuBar1::EditCommand(const QString& name) {
    QWidget* w = QApplication::focusWidget();
    const EditAbilities a = AbilitiesOf(w);
    auto run = [&](const char* method) { QMetaObject::invokeMethod(w, method); };
    if (name == "EditUndo" && a.undo)
        run("undo");
    if (name == "EditCut" && a.cut)
        run("cut");
    if (name == "EditCopy" && a.copy)
        run("copy");
    if (name == "EditPaste" && a.paste)
        run("paste");
    if (name == "EditSelectAll" && a.selectAll)
        run("selectAll");
    if (name == "EditClear" && a.clear) {
        if (auto* line = qobject_cast<QLineEdit*>(w))
            line->del();
        if (auto* text = qobject_cast<QTextEdit*>(w))
            text->textCursor().removeSelectedText();
        if (auto* plain = qobject_cast<QPlainTextEdit*>(w))
            plain->textCursor().removeSelectedText();
    }
}
