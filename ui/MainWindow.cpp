#include "MainWindow.h"

#include <QAction>
#include <QCloseEvent>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPainter>
#include <QPlainTextEdit>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QShortcut>
#include <QStackedWidget>
#include <QTimer>
#include <algorithm>

#include "App.h"
#include "Dialogs.h"
#include "Fonts.h"
#include "HeaderListBox.h"
#include "MenuBar1.h"
#include "PathLabel.h"
#include "Pictures.h"
#include "TablesListbox.h"
#include "modHiDPT.h"
#include "run/RecoveryRun.h"
#include "run/RunResults.h"
#include "run/Steps.h"
#include "session/Cipher.h"
#include "session/DatabaseFiles.h"

namespace {

constexpr const char* kNoInput = "No database selected...";
constexpr const char* kNoOutput = "No output database created...";
constexpr const char* kNoOutputAfterCancel = "No output database created......";
constexpr const char* kDonorItem = "FileTakeTableDefinitionsFrom";
constexpr const char* kPlainOutputItem = "FileWriteUnencryptedOutput";
constexpr const char* kDeletedRowsItem = "FileAlsoLookForDeletedRows";
// Room between "Step n/3" and what the step does.
constexpr int kStepTextGap = 5;
// The step texts' height above the step bar.
constexpr int kStepTextHeight = 16;
// The right edge of the window's left column.
constexpr int kLeftColumnEnd = 240;
// The content as drawn, before any scaling.
constexpr int kContentWidth = 676;
constexpr int kContentHeight = 475;
// Room kept on the screen for the frame the window manager puts around the window.
constexpr int kFrameRoom = 40;
// Below this scale the texts would be too small to read: the window stays larger.
constexpr double kSmallestScale = 0.5;

// The window's content: fixed size, the background artwork behind everything, scaled
// with the window.
class Content : public QWidget {
  public:
    explicit Content(QSize size) { setFixedSize(size); }

  protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawPixmap(rect(), Pictures::Get("MainBackground"));
    }
};

void SetColor(QWidget* w, const QColor& color) {
    QPalette p = w->palette();
    p.setColor(QPalette::WindowText, color);
    w->setPalette(p);
}

QString ShellPath(const QString& path) {
    return QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
}

}  // namespace

MainWindow::MainWindow()
    : QMainWindow(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                               Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint) {
    // The scale factor first, as the application reads it from here on.
    if (App* app = App::Instance())
        app->ScalingFactor = static_cast<qint64>(modHiDPT::ScalingFactor(this));

    setObjectName("MainWindow");
    setWindowTitle("Rowmender");
    setMenuBar(MenuBar1::Instance().CreateBarFor(this));
    setAcceptDrops(true);
    const QScreen* screen = QGuiApplication::primaryScreen();
    const int menuHeight = menuBar()->sizeHint().height();
    if (screen)
        mScale = ScaleToFit(screen->availableGeometry().size(), menuHeight);
    auto* content = new Content(QSize(S(kContentWidth), S(kContentHeight)));
    setCentralWidget(content);
    BuildControls(content);
    // The shared menu's donor item belongs to this window's job, and to step 1.
    if (QAction* donor = MenuBar1::Instance().Item(kDonorItem)) {
        donor->setEnabled(true);
        donor->setChecked(false);
        donor->setStatusTip({});
        connect(donor, &QAction::triggered, this, &MainWindow::ChooseDonor);
    }
    // So is the choice of an unencrypted output for an encrypted input (read by CheckStep1).
    // And whether the run also looks for deleted rows (off by default).
    for (const char* name : {kPlainOutputItem, kDeletedRowsItem})
        if (QAction* item = MenuBar1::Instance().Item(name)) {
            item->setEnabled(true);
            item->setChecked(false);
        }
    BuildResultsControls(content);
    // Closed during a run: the window goes once the worker has stopped (closeEvent).
    connect(&mThread, &QThread::finished, this, [this] {
        if (!mCloseWhenStopped)
            return;
        mThread.wait();      // it has finished its work: only its own end is left
        ApplyPending(true);  // the log's last lines say that the run stopped
        close();
    });
    layout()->setSizeConstraint(QLayout::SetFixedSize);
    if (screen)
        move(WindowSlot::Cascade(screen->availableGeometry(),
                                 QSize(S(kContentWidth), S(kContentHeight) + menuHeight),
                                 mSlot.Index()));
    StepBar->setValue(33);  // the Open event
    Step1_SelectButton->setFocus();
}

double MainWindow::ScaleToFit(QSize available, int menuBarHeight) {
    const double byHeight =
        double(available.height() - kFrameRoom - menuBarHeight) / double(kContentHeight);
    const double byWidth = double(available.width() - kFrameRoom) / double(kContentWidth);
    return std::clamp(std::min(byHeight, byWidth), kSmallestScale, 1.0);
}

int MainWindow::S(int length) const {
    return qRound(length * mScale);
}

QFont MainWindow::F(QFont font) const {
    if (mScale >= 1.0)
        return font;
    if (font.pointSizeF() > 0)
        font.setPointSizeF(font.pointSizeF() * mScale);
    else
        font.setPixelSize(std::max(6, qRound(font.pixelSize() * mScale)));
    return font;
}

MainWindow::~MainWindow() {
    if (mThread.isRunning()) {
        mSession.stopRequested = true;
        mThread.wait();
    }
    // A claim on the output that no run ended (the window closed before step 3) ends
    // with the session: its temporary file goes, the chosen file was never touched.
    rowmender::WipeText(mOutputKey);
}

void MainWindow::SetStepTexts(const QString& step, const QString& what) {
    // "Step n/3" takes the room its text needs, within half the column.
    StepLabel1->setText(step);
    StepLabel1->setFont(F(Fonts::SmallSystem(true)));
    const int width =
        std::min(StepLabel1->fontMetrics().horizontalAdvance(step) + 1, S(kLeftColumnEnd - 20) / 2);
    // The step bar covers the labels' last 4 points: their text keeps above it.
    StepLabel1->setGeometry(S(20), S(14), width, S(kStepTextHeight));
    Fonts::Fit(StepLabel1, StepLabel1->font());
    const int x = S(20) + width + S(kStepTextGap);
    StepLabel2->setText(what);
    StepLabel2->setGeometry(x, S(14), S(kLeftColumnEnd) - x, S(kStepTextHeight));
    Fonts::Fit(StepLabel2, F(Fonts::SmallSystem()));
}

void MainWindow::ReturnPressed() {
    if (ShowResultsButton->hasFocus()) {
        ShowResultsButton->click();
        return;
    }
    if (TablesListbox_->IsEditing()) {
        TablesListbox_->FinishEditing();
        TablesListbox_->setFocus();
        return;
    }
    if (NextStepButton->isEnabled())
        NextStepButton->click();
}

void MainWindow::BuildControls(QWidget* content) {
    // Geometry in window coordinates of the drawing; children of the page panel and the
    // group box are placed relative to them. Everything is scaled with the window.
    auto place = [this](QWidget* w, QPoint origin, int x, int y, int width, int height) {
        w->setGeometry(S(x) - S(origin.x()), S(y) - S(origin.y()), S(width), S(height));
    };
    const QPoint window(0, 0);
    const QPoint panel(252, 14);
    const QPoint group(286, 57);

    auto label = [&](QWidget* parent, QPoint origin, const char* name, int x, int y, int w, int h,
                     const QString& text, const QFont& font) {
        auto* l = new QLabel(text, parent);
        l->setObjectName(name);
        l->setFont(F(font));
        place(l, origin, x, y, w, h);
        return l;
    };
    auto button = [&](QWidget* parent, QPoint origin, const char* name, int x, int y,
                      const QString& text, const QFont& font) {
        auto* b = new QPushButton(text, parent);
        b->setObjectName(name);
        b->setFont(F(font));
        place(b, origin, x, y, 80, 20);
        return b;
    };

    StepLabel1 =
        label(content, window, "StepLabel1", 20, 14, 58, 20, "Step 1/3:", Fonts::SmallSystem(true));
    StepLabel2 = label(content, window, "StepLabel2", 77, 14, 136, 20, "select databases...",
                       Fonts::SmallSystem());
    StepBar = new QProgressBar(content);
    StepBar->setObjectName("StepBar");
    StepBar->setRange(0, 100);
    StepBar->setTextVisible(false);
    StepBar->setFocusPolicy(Qt::NoFocus);
    place(StepBar, window, 20, 30, 220, 20);

    ErrCanvas =
        label(content, window, "ErrCanvas", 20, 69, 24, 24, QString(), Fonts::SmallSystem());
    ErrCanvas->setPixmap(Pictures::Get("Bug"));
    ErrCanvas->setScaledContents(mScale < 1.0);
    ErrCanvas->hide();
    ErrLabel =
        label(content, window, "ErrLabel", 48, 74, 192, 20, QString(), Fonts::SmallSystem(true));
    SetColor(ErrLabel, QColor(196, 0, 0));
    ErrLabel->hide();
    RecoveringLabel = label(content, window, "RecoveringLabel", 20, 106, 220, 20,
                            "Recovering database...", Fonts::SmallSystem(true));
    RecoveringLabel->hide();
    RecoveringProgress = new QProgressBar(content);
    RecoveringProgress->setObjectName("RecoveringProgress");
    RecoveringProgress->setRange(0, 0);
    RecoveringProgress->setTextVisible(false);
    place(RecoveringProgress, window, 20, 127, 220, 20);
    RecoveringProgress->hide();

    NextStepButton = button(content, window, "NextStepButton", 576, 436, "&Next", Fonts::System());
    // The default button for good: an auto-default button outside a dialog loses
    // that look whenever it loses the focus.
    NextStepButton->setAutoDefault(false);
    NextStepButton->setDefault(true);
    NextStepButton->setEnabled(false);

    PagePanels = new QStackedWidget(content);
    PagePanels->setObjectName("PagePanels");
    place(PagePanels, window, 252, 14, 404, 410);
    QWidget* pages[3];
    for (QWidget*& page : pages) {
        page = new QWidget();
        page->setAttribute(Qt::WA_TranslucentBackground);
        PagePanels->addWidget(page);
    }

    // Page 1: the files and the key.
    Step1_Label1 = label(pages[0], panel, "Step1_Label1", 286, 31, 344, 20,
                         "SQLite databases:", Fonts::System(13, true));
    Step1_GroupBox = new QGroupBox(pages[0]);
    Step1_GroupBox->setObjectName("Step1_GroupBox");
    Step1_GroupBox->setFont(F(Fonts::System()));
    place(Step1_GroupBox, panel, 286, 57, 355, 205);
    auto pathLabel = [&](const char* name, int y, const char* placeholder) {
        auto* l = new PathLabel(Step1_GroupBox);
        l->setObjectName(name);
        l->setFont(F(Fonts::SmallSystem()));
        place(l, group, 297, y, 333, 45);
        l->SetPath(QString(), placeholder);
        return l;
    };
    Step1_InputPath = pathLabel("Step1_InputPath", 69, kNoInput);
    Step1_SelectButton = button(Step1_GroupBox, group, "Step1_SelectButton", 550, 126, "&Select...",
                                Fonts::SmallSystem());
    Step1_OutputPath = pathLabel("Step1_OutputPath", 166, kNoOutput);
    Step1_CreateButton = button(Step1_GroupBox, group, "Step1_CreateButton", 550, 223, "&Create...",
                                Fonts::SmallSystem());
    Step1_Label2 = label(pages[0], panel, "Step1_Label2", 286, 274, 355, 20,
                         "Encryption &key (optional):", Fonts::System(13, true));
    Step1_DatabaseKeyField = new QLineEdit(pages[0]);
    Step1_DatabaseKeyField->setObjectName("Step1_DatabaseKeyField");
    Step1_DatabaseKeyField->setEchoMode(QLineEdit::Password);
    // A file dropped there is meant for step 1, not typed as the key.
    Step1_DatabaseKeyField->setAcceptDrops(false);
    Step1_Label2->setBuddy(Step1_DatabaseKeyField);
    // From the first character typed or pasted: no core dump and no other process may
    // read the key out of this one.
    connect(Step1_DatabaseKeyField, &QLineEdit::textEdited, this, [](const QString& text) {
        if (!text.isEmpty())
            rowmender::KeepKeysOutOfCoreDumps();
    });
    Step1_DatabaseKeyField->setFont(F(Fonts::SmallSystem()));
    place(Step1_DatabaseKeyField, panel, 286, 298, 355, 22);

    // Page 2: the tables.
    Step2_Label1 = label(pages[1], panel, "Step2_Label1", 297, 34, 227, 20,
                         "Tables found:", Fonts::System(13, true));
    TablesListbox_ = new TablesListbox(pages[1]);
    TablesListbox_->setObjectName("TablesListbox");
    TablesListbox_->setFont(F(TablesListbox_->font()));
    TablesListbox_->verticalHeader()->setDefaultSectionSize(S(TablesListbox::kRowHeight));
    TablesListbox_->setColumnWidth(1, S(TablesListbox_->columnWidth(1)));
    place(TablesListbox_, panel, 297, 80, 340, 316);
    TablesListboxHeader = new HeaderListBox(pages[1]);
    TablesListboxHeader->setObjectName("TablesListboxHeader");
    place(TablesListboxHeader, panel, 297, 59, 340, 22);
    TablesListboxHeader->SetHeader("Table, Max RowID", TablesListbox_);
    NoteLabel = label(pages[1], panel, "NoteLabel", 297, 398, 340, 20,
                      "Click to edit Max RowID values", Fonts::SmallSystem());
    NoteLabel->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    SetColor(NoteLabel, QColor(95, 95, 95));

    // Page 3: the log.
    LogArea = new QPlainTextEdit(pages[2]);
    LogArea->setObjectName("LogArea");
    LogArea->setReadOnly(true);
    LogArea->setFont(F(Fonts::SmallSystem()));
    LogArea->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    LogArea->setLineWrapMode(QPlainTextEdit::WidgetWidth);
    place(LogArea, panel, 297, 27, 348, 385);

    PagePanels->setCurrentIndex(0);
    connect(Step1_SelectButton, &QPushButton::clicked, this,
            &MainWindow::Step1_SelectButton_Action);
    connect(Step1_CreateButton, &QPushButton::clicked, this,
            &MainWindow::Step1_CreateButton_Action);
    connect(NextStepButton, &QPushButton::clicked, this, &MainWindow::NextStepButton_Action);
    // The step button is the window's default button: Return presses it, except in
    // an open cell editor, where it only confirms the edit.
    for (const int key : {Qt::Key_Return, Qt::Key_Enter}) {
        auto* shortcut = new QShortcut(QKeySequence(key), this);
        connect(shortcut, &QShortcut::activated, this, &MainWindow::ReturnPressed);
    }
    SetStepTexts("Step 1/3:", "select databases...");
    for (QWidget* w :
         {static_cast<QWidget*>(ErrLabel), static_cast<QWidget*>(RecoveringLabel),
          static_cast<QWidget*>(Step1_Label1), static_cast<QWidget*>(Step1_Label2),
          static_cast<QWidget*>(Step2_Label1), static_cast<QWidget*>(NoteLabel),
          static_cast<QWidget*>(NextStepButton), static_cast<QWidget*>(Step1_SelectButton),
          static_cast<QWidget*>(Step1_CreateButton)})
        Fonts::Fit(w, w->font());
}

void MainWindow::Step1_SelectButton_Action() {
    const QString file = Dialogs::ChooseOpenFile(this, "Select an sqlite database to recover");
    mSession.f1 = file.toStdString();
    Step1_InputPath->SetPath(file.isEmpty() ? QString() : ShellPath(file), kNoInput);
    if (!file.isEmpty())
        CheckButtonEnabledStep1();
    else
        NextStepButton->setEnabled(false);
}

bool MainWindow::OpenFromOutside(const QString& file) {
    const QFileInfo info(file);
    QString why;
    if (!info.exists())
        why = "The file does not exist.";
    else if (info.isDir())
        why = "It is a folder, not a file.";
    else if (!info.isReadable())
        why = "It cannot be read.";
    if (!why.isEmpty()) {
        Dialogs::ShowMessage(this,
                             "Unable to open database file " + info.fileName() + ".\n\n" + why,
                             Dialogs::Kind::Warning);
        return false;
    }
    mSession.f1 = file.toStdString();
    Step1_InputPath->SetPath(ShellPath(file), kNoInput);
    // An output the user chose stays; a proposal follows the input.
    if (mSession.f2.empty() || mOutputProposed) {
        const QString output = ProposedOutput(file);
        mSession.f2 = output.toStdString();
        mOutputProposed = !output.isEmpty();
        Step1_OutputPath->SetPath(output.isEmpty() ? QString() : ShellPath(output), kNoOutput);
    }
    CheckButtonEnabledStep1();
    return true;
}

QString MainWindow::ProposedOutput(const QString& input, bool writable) {
    const QFileInfo in(input);
    const QDir folder = in.absoluteDir();
    if (writable && !QFileInfo(folder.absolutePath()).isWritable())
        return {};
    const QString name = in.completeBaseName().isEmpty() ? in.fileName() : in.completeBaseName();
    auto taken = [](const QString& path) {
        const std::string file = path.toStdString();
        for (const std::string& p : {file, rowmender::Sidecar(file, rowmender::kWalSuffix),
                                     rowmender::Sidecar(file, rowmender::kJournalSuffix)}) {
            const QFileInfo f(QString::fromStdString(p));
            if (f.exists() || f.isSymLink())
                return true;
        }
        return false;
    };
    for (int n = 1; n <= 999; ++n) {
        const QString candidate = folder.filePath(
            name + (n == 1 ? QString("-recovered") : QString("-recovered-%1").arg(n)) + ".sqlite");
        if (!taken(candidate))
            return candidate;
    }
    return {};
}

QString MainWindow::DroppedFile(const QMimeData* mime) const {
    if (PagePanels->currentIndex() != 0 || mThread.isRunning() || !mime || !mime->hasUrls())
        return {};
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.first().isLocalFile())
        return {};
    return urls.first().toLocalFile();
}

void MainWindow::dragEnterEvent(QDragEnterEvent* event) {
    if (DroppedFile(event->mimeData()).isEmpty())
        event->ignore();
    else
        event->acceptProposedAction();
}

void MainWindow::dropEvent(QDropEvent* event) {
    const QString file = DroppedFile(event->mimeData());
    if (file.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    // After the drop has ended: a message about the file must not hold up the program
    // the file came from.
    QTimer::singleShot(0, this, [this, file] {
        if (PagePanels->currentIndex() == 0 && !mThread.isRunning())
            OpenFromOutside(file);
    });
}

void MainWindow::Step1_CreateButton_Action() {
    // The dialog opens beside the input, on the name the window would propose.
    const QString input = QString::fromStdString(mSession.f1);
    const QString suggested =
        input.isEmpty() ? QString("recovered.sqlite") : ProposedOutput(input, false);
    const QString file = Dialogs::ChooseSaveFile(this, "Create output sqlite database", suggested);
    mOutputProposed = false;
    mSession.f2 = file.toStdString();
    Step1_OutputPath->SetPath(file.isEmpty() ? QString() : ShellPath(file), kNoOutputAfterCancel);
    if (!file.isEmpty())
        CheckButtonEnabledStep1();
    else
        NextStepButton->setEnabled(false);
}

void MainWindow::ChooseDonor() {
    const QString file = Dialogs::ChooseOpenFile(this, "Take table definitions from");
    mSession.donor.file = file.toStdString();
    // The choice shows as the item's check mark; the run's log names the file.
    if (QAction* donor = MenuBar1::Instance().Item(kDonorItem)) {
        donor->setChecked(!file.isEmpty());
        donor->setStatusTip(file.isEmpty() ? QString() : ShellPath(file));
    }
}

void MainWindow::CheckButtonEnabledStep1() {
    NextStepButton->setEnabled(!mSession.f1.empty() && !mSession.f2.empty());
}

void MainWindow::NextStepButton_Action() {
    if (NextStepButton->text() == "&Close") {
        close();  // during a run too: closeEvent stops it first
        return;
    }
    mMessageKind = Dialogs::Kind::Warning;
    if (PagePanels->currentIndex() == 0) {
        mKeyNeeded = false;
        if (!CheckStep1()) {
            // The message asking for a key has closed: the key goes in next.
            if (mKeyNeeded) {
                Step1_DatabaseKeyField->setFocus(Qt::OtherFocusReason);
                Step1_DatabaseKeyField->selectAll();
            }
            return;
        }
        // The donor was read with the input and the output is claimed: another choice
        // would come too late.
        for (const char* name : {kDonorItem, kPlainOutputItem, kDeletedRowsItem})
            if (QAction* item = MenuBar1::Instance().Item(name))
                item->setEnabled(false);
    }
    if (PagePanels->currentIndex() == 1) {
        TablesListbox_->FinishEditing();
        if (!rowmender::SanityCheckStep2(*TablesListbox_))
            return;
    }
    NextStepButton->setEnabled(false);
    PagePanels->setCurrentIndex(PagePanels->currentIndex() + 1);
    if (PagePanels->currentIndex() == 1) {
        SetStepTexts("Step 2/3", "Analyze tables...");
        StepBar->setValue(66);
        // The list repaints only now and then while it fills (GiveOtherWorkATurn).
        mAnalysing = true;
        mListShown.invalidate();
        TablesListbox_->setUpdatesEnabled(false);
        rowmender::SetUpTablesListBox(mSession, *TablesListbox_, *this);
        TablesListbox_->setUpdatesEnabled(true);
        mAnalysing = false;
        // No table definition is left: there is nothing to edit, the rows go elsewhere.
        NoteLabel->setText(TablesListbox_->RowCount() == 0 && mSession.schemaFromPages
                               ? "No tables: the rows will go to recovered_ tables"
                               : "Click to edit Max RowID values");
    } else if (PagePanels->currentIndex() == 2) {
        SetStepTexts("Step 3/3", "Recovering database...");
        StepBar->setValue(100);
        NextStepButton->setText("&Close");
        SetUpProgress(true);
        rowmender::SetUpPreRecover(mSession, *TablesListbox_);
        mThread.start();
    }
}

bool MainWindow::CheckStep1() {
    QString typed = Step1_DatabaseKeyField->text();  // shares the field's own text
    QByteArray bytes = typed.toUtf8();
    std::string key;
    key.reserve(static_cast<size_t>(bytes.size()));
    key.append(bytes.constData(), static_cast<size_t>(bytes.size()));
    bytes.fill('\0');
    if (const QAction* plain = MenuBar1::Instance().Item(kPlainOutputItem))
        mSession.plainOutput = plain->isChecked();
    if (const QAction* deleted = MenuBar1::Instance().Item(kDeletedRowsItem))
        mSession.lookForDeleted = deleted->isChecked();
    // The output's key is kept for reading the output once the run has ended.
    const bool opened = rowmender::SanityCheckStep1KeepingKey(mSession, *this, key, mOutputKey);
    rowmender::WipeText(key);
    if (opened && !typed.isEmpty()) {
        // The sessions hold what they need: the field lets go of its text, and the one
        // copy left, shared with it until now, is overwritten in place.
        Step1_DatabaseKeyField->clear();
        if (typed.isDetached())
            std::fill(typed.data(), typed.data() + typed.size(), QChar());
    }
    return opened;
}

void MainWindow::closeEvent(QCloseEvent* event) {
    // Closing ends the program, also during a run: the worker stops at its next turn
    // (the table in progress is rolled back, the unfinished output removed) and closes
    // the sessions; the window closes when it has, without waiting for it here (the
    // window keeps handling its events meanwhile). An analysis in progress (this event
    // arrived during one of its turns) stops after its table.
    if (mAnalysing)
        mSession.stopRequested = true;
    if (mThread.isRunning()) {
        mSession.stopRequested = true;
        mCloseWhenStopped = true;
        NextStepButton->setEnabled(false);
        event->ignore();
        return;
    }
    event->accept();
    QCoreApplication::exit(0);
}
