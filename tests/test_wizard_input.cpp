// The wizard from outside and from the keyboard (offscreen platform, real files): a
// database from the command line or dropped onto step 1, the output proposed beside it,
// the save dialog opened there; the focus, the mnemonics, the key field after a message
// asking for a key, Home and End in the tables list; a second window cascaded.
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMimeData>
#include <QPushButton>
#include <QStackedWidget>
#include <QtTest>

#include "App.h"
#include "Dialogs.h"
#include "Fixtures.h"
#include "Fonts.h"
#include "MainWindow.h"
#include "MenuBar1.h"
#include "PathLabel.h"
#include "TablesListbox.h"

using namespace rowmender::testing;

class TestWizardInput : public QObject {
    Q_OBJECT

    QTemporaryDir dir;
    QStringList messages;
    QString nextInput, nextOutput;  // what the file dialogs answer; empty: cancelled
    Dialogs::TestAnswers answers{[this](const QString& text) { messages << text; },
                                 [this](const QString& title) {
                                     if (title == "Select an sqlite database to recover")
                                         return nextInput;
                                     if (title == "Create output sqlite database")
                                         return nextOutput;
                                     qFatal("unexpected dialog %s", qPrintable(title));
                                 },
                                 {}};
    QString Path(const QString& name) const { return dir.filePath(name); }

    // many.db: 200 small tables. Returns their number.
    int ManyTables() { return MakeManyTables(Path("many.db").toStdString()); }

    void ChooseFiles(MainWindow& w, const QString& in, const QString& out) {
        nextInput = in;
        nextOutput = out;
        QTest::mouseClick(w.Step1_SelectButton, Qt::LeftButton);
        QTest::mouseClick(w.Step1_CreateButton, Qt::LeftButton);
    }

  private slots:
    void initTestCase() {
        Dialogs::SetTestAnswers(&answers);
        Exec(Path("two.db").toStdString(),
             "CREATE TABLE a(id INTEGER PRIMARY KEY, v); INSERT INTO a VALUES (1,'x'),(2,'y');"
             "CREATE TABLE b(v); INSERT INTO b VALUES ('p'),('q');");
        WriteBytes(Path("noise.db").toStdString(), 0, Garbage(4096, 12));  // ciphertext-like
    }
    void init() { messages.clear(); }

    // A database from the command line or a drop: step 1 shows it and proposes the output
    // beside it, under a name no file (nor sidecar) takes; nothing is created before
    // Next. A path that is no readable file changes nothing and says why.
    void openFromOutside_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QStringList>("present");  // files already in the folder
        QTest::addColumn<QString>("proposed");     // empty: refused
        QTest::addColumn<QString>("message");
        QTest::newRow("database") << "shop.db" << QStringList{} << "shop-recovered.sqlite"
                                  << "";
        QTest::newRow("name taken")
            << "shop.db" << QStringList{"shop-recovered.sqlite", "shop-recovered-2.sqlite-journal"}
            << "shop-recovered-3.sqlite"
            << "";
        QTest::newRow("no suffix") << "ledger" << QStringList{} << "ledger-recovered.sqlite"
                                   << "";
        QTest::newRow("two dots") << "my.shop.db" << QStringList{} << "my.shop-recovered.sqlite"
                                  << "";
        QTest::newRow("missing") << "gone.db" << QStringList{} << ""
                                 << "Unable to open database file gone.db.\n\nThe file does not "
                                    "exist.";
        QTest::newRow("folder") << "folder.db" << QStringList{} << ""
                                << "Unable to open database file folder.db.\n\nIt is a folder, "
                                   "not a file.";
    }
    void openFromOutside() {
        QFETCH(QString, input);
        QFETCH(QStringList, present);
        QFETCH(QString, proposed);
        QFETCH(QString, message);
        const QString folder = Path(QString("outside-") + QTest::currentDataTag());
        QVERIFY(QDir().mkpath(folder));
        const QString in = folder + "/" + input;
        if (input == "folder.db")
            QVERIFY(QDir().mkpath(in));
        else if (input != "gone.db")
            QVERIFY(QFile::copy(Path("two.db"), in));
        for (const QString& name : present)
            Exec((folder + "/" + name).toStdString(), "CREATE TABLE mine(x);");
        const QStringList before = Listing(folder);

        MainWindow w;
        w.show();
        QCOMPARE(w.OpenFromOutside(in), proposed.isEmpty() ? false : true);
        QCOMPARE(Listing(folder), before);  // nothing created, nothing changed
        if (proposed.isEmpty()) {
            QCOMPARE(messages, QStringList{message});
            QCOMPARE(w.Step1_InputPath->text(), QString("No database selected..."));
            QCOMPARE(w.Step1_OutputPath->text(), QString("No output database created..."));
            QVERIFY(!w.NextStepButton->isEnabled());
            return;
        }
        QVERIFY(messages.isEmpty());
        QCOMPARE(w.Step1_InputPath->Path(), QDir::toNativeSeparators(in));
        QCOMPARE(w.Step1_OutputPath->Path(), QDir::toNativeSeparators(folder + "/" + proposed));
        QVERIFY(w.NextStepButton->isEnabled());
        // Next claims the proposed output, as it claims the one Create chose: the run
        // writes beside it until it has finished.
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QCOMPARE(w.PagePanels->currentIndex(), 1);
        QVERIFY(QFileInfo::exists(folder + "/." + proposed + ".rowmender-part"));
        QVERIFY(!QFileInfo::exists(folder + "/" + proposed));
        for (const QString& name : present)  // the files that were there are untouched
            QCOMPARE(QueryOne((folder + "/" + name).toStdString(), "SELECT count(*) FROM mine;"),
                     std::string("0"));
    }

    // A proposed output follows the input; one the user chose stays.
    void chosenOutputStaysProposedOneFollows() {
        const QString a = Path("follow-a.db"), b = Path("follow-b.db");
        QVERIFY(QFile::copy(Path("two.db"), a) && QFile::copy(Path("two.db"), b));
        MainWindow w;
        QVERIFY(w.OpenFromOutside(a));
        QCOMPARE(w.Step1_OutputPath->Path(),
                 QDir::toNativeSeparators(Path("follow-a-recovered.sqlite")));
        QVERIFY(w.OpenFromOutside(b));
        QCOMPARE(w.Step1_OutputPath->Path(),
                 QDir::toNativeSeparators(Path("follow-b-recovered.sqlite")));
        nextOutput = Path("chosen.db");
        QTest::mouseClick(w.Step1_CreateButton, Qt::LeftButton);
        QVERIFY(w.OpenFromOutside(a));
        QCOMPARE(w.Step1_InputPath->Path(), QDir::toNativeSeparators(a));
        QCOMPARE(w.Step1_OutputPath->Path(), QDir::toNativeSeparators(Path("chosen.db")));
        QVERIFY(w.NextStepButton->isEnabled());
    }

    // The save dialog opens beside the input, on the name the window would propose.
    void createDialogOpensBesideTheInput() {
        QStringList suggestions;
        Dialogs::TestAnswers withSuggestions = answers;
        withSuggestions.onSaveSuggestion = [&](const QString& name) { suggestions << name; };
        Dialogs::SetTestAnswers(&withSuggestions);
        MainWindow w;
        nextOutput.clear();
        QTest::mouseClick(w.Step1_CreateButton, Qt::LeftButton);
        ChooseFiles(w, Path("two.db"), QString());
        Dialogs::SetTestAnswers(&answers);
        QCOMPARE(suggestions, QStringList({"recovered.sqlite", Path("two-recovered.sqlite")}));
        QVERIFY(!QFileInfo::exists(Path("two-recovered.sqlite")));
    }

    // Dropped onto step 1, one local file is taken as the input; anything else, or a drop
    // on a later step, is refused.
    void dropOntoStep1_data() {
        QTest::addColumn<QList<QUrl>>("urls");
        QTest::addColumn<int>("page");
        QTest::addColumn<bool>("accepted");
        const QUrl file = QUrl::fromLocalFile(Path("two.db"));
        QTest::newRow("one file") << QList<QUrl>{file} << 0 << true;
        QTest::newRow("two files")
            << QList<QUrl>{file, QUrl::fromLocalFile(Path("none.db"))} << 0 << false;
        QTest::newRow("web address")
            << QList<QUrl>{QUrl("https://www.vantorel.com/a.db")} << 0 << false;
        QTest::newRow("step 2") << QList<QUrl>{file} << 1 << false;
    }
    void dropOntoStep1() {
        QFETCH(QList<QUrl>, urls);
        QFETCH(int, page);
        QFETCH(bool, accepted);
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        w.PagePanels->setCurrentIndex(page);
        QMimeData data;
        data.setUrls(urls);
        // The key field leaves a drop to the window: a path is not typed as the key.
        QVERIFY(!w.Step1_DatabaseKeyField->acceptDrops());
        const QPoint at = w.rect().center();
        QDragEnterEvent enter(at, Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &enter);
        QCOMPARE(enter.isAccepted(), accepted);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &data, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(&w, &drop);
        QCOMPARE(drop.isAccepted(), accepted);
        if (accepted) {
            QTRY_COMPARE(w.Step1_InputPath->Path(), QDir::toNativeSeparators(Path("two.db")));
            QCOMPARE(w.Step1_OutputPath->Path(),
                     QDir::toNativeSeparators(Path("two-recovered.sqlite")));
        } else {
            QTest::qWait(20);
            QCOMPARE(w.Step1_InputPath->Path(), QString());
        }
        QCOMPARE(w.Step1_DatabaseKeyField->text(), QString());
        QVERIFY(messages.isEmpty());
    }

    // The first button has the focus; Alt and the underlined letter press the buttons
    // and reach the key field.
    void keyboardOnStep1() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        QCOMPARE(QApplication::focusWidget(), w.Step1_SelectButton);
        nextInput = Path("two.db");
        nextOutput = Path("out-keys.db");
        // A button's mnemonic shows the button pressed for a moment, then clicks it.
        QTest::keyClick(&w, Qt::Key_S, Qt::AltModifier);
        QTRY_COMPARE(w.Step1_InputPath->Path(), QDir::toNativeSeparators(Path("two.db")));
        QTest::keyClick(&w, Qt::Key_C, Qt::AltModifier);
        QTRY_COMPARE(w.Step1_OutputPath->Path(), QDir::toNativeSeparators(Path("out-keys.db")));
        QTest::keyClick(&w, Qt::Key_K, Qt::AltModifier);
        QCOMPARE(QApplication::focusWidget(), w.Step1_DatabaseKeyField);
        QTest::keyClick(&w, Qt::Key_N, Qt::AltModifier);
        QTRY_COMPARE(w.PagePanels->currentIndex(), 1);
        // The texts show without their mnemonic marks.
        for (QPushButton* b : {w.Step1_SelectButton, w.Step1_CreateButton, w.NextStepButton})
            QVERIFY2(Fonts::Fits(b), qPrintable(b->text()));
    }

    // When step 1 asks for a key, the key field has the focus once the message has
    // closed; after other failures it does not.
    void keyFieldTakesTheFocusWhenAKeyIsAskedFor_data() {
        QTest::addColumn<QString>("input");
        QTest::addColumn<QString>("output");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("message");  // how it begins
        QTest::addColumn<bool>("keyFocus");
        QTest::newRow("seems encrypted") << "noise.db"
                                         << "out-f1.db"
                                         << ""
                                         << "Database file noise.db seems encrypted." << true;
        QTest::newRow("wrong key") << "noise.db"
                                   << "out-f2.db"
                                   << "not the key"
                                   << "Password for database file noise.db is wrong." << true;
        QTest::newRow("output is the input") << "two.db"
                                             << "two.db"
                                             << ""
                                             << "Unable to create database file two.db." << false;
        QTest::newRow("input missing") << "gone.db"
                                       << "out-f3.db"
                                       << ""
                                       << "Unable to open database file gone.db." << false;
    }
    void keyFieldTakesTheFocusWhenAKeyIsAskedFor() {
        QFETCH(QString, input);
        QFETCH(QString, output);
        QFETCH(QString, key);
        QFETCH(QString, message);
        QFETCH(bool, keyFocus);
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        ChooseFiles(w, Path(input), Path(output));
        w.Step1_DatabaseKeyField->setText(key);
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        QCOMPARE(w.PagePanels->currentIndex(), 0);
        QCOMPARE(messages.size(), 1);
        QVERIFY2(messages[0].startsWith(message), qPrintable(messages[0]));
        QCOMPARE(w.Step1_DatabaseKeyField->hasFocus(), keyFocus);
        // A key to type again is selected, so that typing replaces it.
        QCOMPARE(w.Step1_DatabaseKeyField->selectedText().size(), keyFocus ? key.size() : 0);
    }

    // Home and End (with Ctrl or without) go to the first and last table without
    // opening the editor of a Max RowID.
    void homeAndEndInTheTablesList() {
        const int tables = ManyTables();
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowActive(&w));
        ChooseFiles(w, Path("many.db"), Path("out-home.db"));
        QTest::mouseClick(w.NextStepButton, Qt::LeftButton);
        TablesListbox* list = w.TablesListbox_;
        QCOMPARE(list->RowCount(), tables);
        list->setFocus();
        list->setCurrentCell(3, 0);
        const struct {
            Qt::Key key;
            Qt::KeyboardModifiers modifiers;
            int row;
        } presses[] = {{Qt::Key_End, Qt::NoModifier, tables - 1},
                       {Qt::Key_Home, Qt::NoModifier, 0},
                       {Qt::Key_End, Qt::ControlModifier, tables - 1},
                       {Qt::Key_Home, Qt::ControlModifier, 0}};
        for (const auto& press : presses) {
            QTest::keyClick(list, press.key, press.modifiers);
            QCOMPARE(list->currentRow(), press.row);
            QVERIFY(!list->IsEditing());
            QVERIFY(list->selectionModel()->isRowSelected(press.row, QModelIndex()));
        }
        QCOMPARE(list->Cell(tables - 1, 1), std::string("1"));  // nothing typed anywhere
    }

    // A second window (of this copy of the program or another) opens cascaded from the
    // first; a slot freed is taken again.
    void secondWindowCascades() {
        auto first = std::make_unique<MainWindow>();
        MainWindow second;
        QVERIFY(first->pos() != second.pos());
        const QPoint firstAt = first->pos();
        first.reset();
        MainWindow third;
        QCOMPARE(third.pos(), firstAt);
    }
};

int main(int argc, char** argv) {
    // The windows' slots (WindowSlot) in a runtime folder of the test's own.
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(runtime.path()));
    App app(argc, argv);
    MenuBar1::Instance();
    TestWizardInput test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_wizard_input.moc"
