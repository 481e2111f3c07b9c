#include "ResultsWindow.h"

#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHash>
#include <QHeaderView>
#include <QKeySequence>
#include <QLabel>
#include <QListWidget>
#include <QLocale>
#include <QPushButton>
#include <QShortcut>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTreeWidget>
#include <QUrl>
#include <QVBoxLayout>

#include <algorithm>

#include "Dialogs.h"
#include "MenuBar1.h"
#include "OutputTableModel.h"
#include "PathLabel.h"
#include "run/RecoveryRun.h"
#include "session/DatabaseFiles.h"

namespace {

std::function<bool(const QUrl&)>& FolderOpener() {
    static std::function<bool(const QUrl&)> opener = [](const QUrl& url) {
        return QDesktopServices::openUrl(url);
    };
    return opener;
}

QString Count(int64_t n) {
    return QLocale().toString(static_cast<qlonglong>(n));
}

QString FromUtf8(const std::string& text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

// What a result's text is coloured by: known losses in red, rows kept aside in brown.
QColor ResultColour(const rowmender::TableSummary& s) {
    if (!s.recovered || s.lostRows > 0 || s.lostRanges > 0)
        return QColor(170, 0, 0);
    if (s.keptAside > 0)
        return QColor(140, 80, 0);
    return {};
}

// The result in a word or two, for a narrow column: the first that applies of not
// recovered, rows lost, rows kept aside, rows from damaged pages, complete.
QString ShortResult(const rowmender::TableSummary& s) {
    using Kind = rowmender::TableSummary::Kind;
    if (s.kind == Kind::WithoutDefinition)
        return "definition gone";
    if (s.kind == Kind::SideTable)
        return "not placed";
    if (s.kind == Kind::DeletedRows)
        return "deleted";
    if (!s.recovered)
        return "not recovered";
    if (s.lostRows > 0)
        return Count(s.lostRows) + " lost";
    if (s.lostRanges > 0)
        return "rows lost";
    if (s.keptAside > 0)
        return Count(s.keptAside) + " kept aside";
    if (s.fromDamagedPages > 0)
        return Count(s.fromDamagedPages) + " from damaged";
    return "complete";
}

constexpr int kSummaryTab = 0;
constexpr int kRowsTab = 1;
// The widest a column of the grid starts (the user may widen it).
constexpr int kWidestColumn = 320;
// The rows a column's width is measured on.
constexpr int kMeasuredRows = 64;

}  // namespace

ResultsWindow::Results ResultsWindow::Collect(const rowmender::RecoverySession& session,
                                              const QString& log, const std::string& outputKey) {
    Results r;
    r.input = FromUtf8(session.f1);
    r.output = FromUtf8(session.f2);
    r.outputDeleted = session.DBIsUnrecoverable;
    r.closing = FromUtf8(rowmender::ClosingMessage(session));
    r.tables = rowmender::SummarizeRun(session);
    r.log = log;
    r.reportJson = FromUtf8(rowmender::LossReportJson(session));
    if (r.outputDeleted) {
        r.notOpen = "Nothing could be salvaged: the output was deleted.";
        return r;
    }
    std::string why;
    if (auto db = rowmender::OpenOutputForReading(session.f2, outputKey, why))
        r.db = std::move(db);
    else
        r.notOpen = "The output cannot be opened for reading: " + FromUtf8(why);
    return r;
}

void ResultsWindow::SetFolderOpener(std::function<bool(const QUrl&)> opener) {
    FolderOpener() =
        opener ? std::move(opener) : [](const QUrl& url) { return QDesktopServices::openUrl(url); };
}

ResultsWindow::ResultsWindow(Results results, QWidget* parent)
    : QWidget(parent, Qt::Window), mResults(std::move(results)) {
    setObjectName("ResultsWindow");
    setWindowTitle("Recovery Results");
    setMinimumSize(520, 360);
    resize(780, 540);

    auto* layout = new QVBoxLayout(this);
    auto* top = new QHBoxLayout();
    auto* outputLabel = new QLabel("Output:", this);
    top->addWidget(outputLabel);
    OutputPath = new PathLabel(this);
    OutputPath->setObjectName("OutputPath");
    OutputPath->setFixedHeight(OutputPath->fontMetrics().lineSpacing() + 4);
    OutputPath->SetPath(QDir::toNativeSeparators(mResults.output), QString());
    top->addWidget(OutputPath, 1);
    layout->addLayout(top);

    Tabs = new QTabWidget(this);
    Tabs->setObjectName("Tabs");
    layout->addWidget(Tabs, 1);
    BuildSummaryTab();
    BuildRowsTab();

    auto* buttons = new QHBoxLayout();
    auto button = [&](const char* name, const QString& text) {
        auto* b = new QPushButton(text, this);
        b->setObjectName(name);
        b->setAutoDefault(false);
        buttons->addWidget(b);
        return b;
    };
    OpenFolderButton = button("OpenFolderButton", "&Open Output Folder");
    SaveLogButton = button("SaveLogButton", "Save &Log...");
    SaveReportButton = button("SaveReportButton", "Save &Report...");
    buttons->addStretch(1);
    CloseButton = button("CloseButton", "Close");
    layout->addLayout(buttons);
    OpenFolderButton->setEnabled(!mResults.output.isEmpty());

    const QFileInfo output(mResults.output);
    const QString stem = output.dir().filePath(output.completeBaseName());
    connect(OpenFolderButton, &QPushButton::clicked, this, &ResultsWindow::OpenFolder);
    connect(SaveLogButton, &QPushButton::clicked, this,
            [this, stem] { Save("Save the log", stem + "-log.txt", mResults.log); });
    connect(SaveReportButton, &QPushButton::clicked, this, [this, stem] {
        Save("Save the loss report", stem + "-report.json", mResults.reportJson);
    });
    connect(CloseButton, &QPushButton::clicked, this, &QWidget::close);
    for (const QKeySequence& keys :
         {QKeySequence(Qt::Key_Escape), QKeySequence("Ctrl+W"), QKeySequence(QKeySequence::Close)})
        connect(new QShortcut(keys, this), &QShortcut::activated, this, &QWidget::close);
    MenuBar1::Instance().AddShortcutsTo(this);
    Tabs->setCurrentIndex(kSummaryTab);
    SummaryList->setFocus();
}

ResultsWindow::~ResultsWindow() = default;

void ResultsWindow::FillSummary(QTreeWidget* list,
                                const std::vector<rowmender::TableSummary>& tables, int columns) {
    list->clear();
    list->setColumnCount(columns);
    list->setHeaderLabels(columns == 3 ? QStringList{"Table", "Rows", "Result"}
                                       : QStringList{"Table", "Result"});
    list->setRootIsDecorated(false);
    list->setUniformRowHeights(true);
    list->setAllColumnsShowFocus(true);
    const int result = columns - 1;
    // Made apart and added in one step: tens of thousands of tables, each added on its
    // own, would each tell the view.
    QList<QTreeWidgetItem*> items;
    items.reserve(static_cast<qsizetype>(tables.size()));
    for (const rowmender::TableSummary& s : tables) {
        auto* item = new QTreeWidgetItem();
        items.append(item);
        item->setText(0, FromUtf8(s.name));
        if (columns == 3) {
            item->setText(1, s.recovered ? Count(s.rowsWritten) : QString());
            item->setTextAlignment(1, Qt::AlignRight | Qt::AlignVCenter);
        }
        item->setText(result, columns == 3 ? FromUtf8(rowmender::SummaryText(s)) : ShortResult(s));
        if (const QColor colour = ResultColour(s); colour.isValid())
            item->setForeground(result, colour);
        const QString detail = FromUtf8(s.detail);
        for (int c = 0; c < columns; ++c)
            item->setToolTip(c, detail);
    }
    list->addTopLevelItems(items);
}

void ResultsWindow::BuildSummaryTab() {
    auto* page = new QWidget();
    auto* layout = new QVBoxLayout(page);
    ClosingLabel = new QLabel(mResults.closing, page);
    ClosingLabel->setObjectName("ClosingLabel");
    ClosingLabel->setWordWrap(true);
    ClosingLabel->setTextInteractionFlags(Qt::TextSelectableByMouse);
    layout->addWidget(ClosingLabel);
    SummaryList = new QTreeWidget(page);
    SummaryList->setObjectName("SummaryList");
    FillSummary(SummaryList, mResults.tables);
    SummaryList->header()->setStretchLastSection(true);
    SummaryList->resizeColumnToContents(0);
    SummaryList->resizeColumnToContents(1);
    SummaryList->setColumnWidth(0, std::min(SummaryList->columnWidth(0) + 12, 300));
    SummaryList->setColumnWidth(1, SummaryList->columnWidth(1) + 12);
    if (SummaryList->topLevelItemCount() > 0)
        SummaryList->setCurrentItem(SummaryList->topLevelItem(0));
    layout->addWidget(SummaryList, 1);
    auto* note = new QLabel(
        mResults.db ? "Press Return or double-click a table to see its rows." : mResults.notOpen,
        page);
    note->setObjectName("SummaryNote");
    note->setWordWrap(true);
    layout->addWidget(note);
    // A table of the summary opens on the Rows tab.
    connect(SummaryList, &QTreeWidget::itemActivated, this, [this](QTreeWidgetItem* item) {
        if (item && mResults.db && ShowTable(item->text(0)))
            Tabs->setCurrentIndex(kRowsTab);
    });
    Tabs->addTab(page, "&Summary");
}

void ResultsWindow::BuildRowsTab() {
    auto* split = new QSplitter(Qt::Horizontal);
    split->setObjectName("RowsSplitter");
    TableList = new QListWidget(split);
    TableList->setObjectName("TableList");
    auto* right = new QWidget(split);
    auto* layout = new QVBoxLayout(right);
    layout->setContentsMargins(0, 0, 0, 0);
    RowsLabel = new QLabel(right);
    RowsLabel->setObjectName("RowsLabel");
    RowsLabel->setWordWrap(true);
    layout->addWidget(RowsLabel);
    RowsView = new QTableView(right);
    RowsView->setObjectName("RowsView");
    layout->addWidget(RowsView, 1);
    split->setStretchFactor(0, 0);
    split->setStretchFactor(1, 1);
    split->setSizes({180, 560});
    Tabs->addTab(split, "R&ows");

    if (!mResults.db) {
        TableList->setEnabled(false);
        RowsView->hide();
        RowsLabel->setText(mResults.notOpen);
        return;
    }
    Model = new OutputTableModel(mResults.db, this);
    RowsView->setModel(Model);
    RowsView->setEditTriggers(QAbstractItemView::NoEditTriggers);
    RowsView->setWordWrap(false);
    RowsView->setTextElideMode(Qt::ElideRight);
    // Fixed row heights, and widths measured on the first rows: a view not shown yet
    // would otherwise measure every row of the table (precision 0 means all of them
    // then), and a table of millions of rows would hold the window for minutes.
    QHeaderView* rows = RowsView->verticalHeader();
    rows->setSectionResizeMode(QHeaderView::Fixed);
    rows->setDefaultSectionSize(RowsView->fontMetrics().height() + 6);
    RowsView->horizontalHeader()->setResizeContentsPrecision(kMeasuredRows);
    RowsView->horizontalHeader()->setSectionResizeMode(QHeaderView::Interactive);

    QString error;
    const QStringList tables = OutputTableModel::Tables(*mResults.db, &error);
    // Each table's summary by its name, found once (tens of thousands of tables).
    QHash<QString, const rowmender::TableSummary*> summaries;
    summaries.reserve(static_cast<qsizetype>(mResults.tables.size()));
    for (const rowmender::TableSummary& s : mResults.tables)
        summaries.insert(FromUtf8(s.name), &s);
    TableList->addItems(tables);  // in one step, as the summaries
    for (int i = 0; i < TableList->count(); ++i)
        if (const rowmender::TableSummary* s = summaries.value(tables[i]))
            TableList->item(i)->setToolTip(FromUtf8(rowmender::SummaryText(*s)));
    connect(TableList, &QListWidget::currentTextChanged, this, [this](const QString& name) {
        Model->SetTable(name);
        RowsView->scrollToTop();
        // Measured on the first rows, room for a number of 12 digits at least (the last
        // rows' may be longer), and never wider than kWidestColumn to start with.
        RowsView->resizeColumnsToContents();
        const int narrowest = RowsView->fontMetrics().horizontalAdvance(QString(12, '0')) + 12;
        for (int c = 0; c < Model->columnCount(); ++c)
            RowsView->setColumnWidth(c, std::clamp(RowsView->columnWidth(c), narrowest,
                                                   std::max(kWidestColumn, narrowest)));
        UpdateRowsLabel();
    });
    if (!error.isEmpty())
        RowsLabel->setText("The output's tables cannot be listed: " + error);
    else if (TableList->count() > 0)
        TableList->setCurrentRow(0);
    else
        RowsLabel->setText("The output holds no tables.");
}

bool ResultsWindow::ShowTable(const QString& name) {
    const QList<QListWidgetItem*> found = TableList->findItems(name, Qt::MatchExactly);
    if (found.isEmpty() || !Model)
        return false;
    TableList->setCurrentItem(found.first());
    return true;
}

void ResultsWindow::UpdateRowsLabel() {
    if (!Model->Error().isEmpty()) {
        RowsLabel->setText(
            QString("Table %1 cannot be read: %2").arg(Model->Table(), Model->Error()));
        return;
    }
    const int rows = Model->rowCount();
    RowsLabel->setText(QString("%1: %2 %3 (read-only)")
                           .arg(Model->Table(), Count(rows), rows == 1 ? "row" : "rows"));
}

void ResultsWindow::OpenFolder() {
    const QString folder = QFileInfo(mResults.output).absolutePath();
    if (!FolderOpener()(QUrl::fromLocalFile(folder)))
        Dialogs::ShowMessage(
            this, "The folder " + QDir::toNativeSeparators(folder) + " cannot be opened.",
            Dialogs::Kind::Warning);
}

void ResultsWindow::Save(const QString& title, const QString& suggested, const QString& text) {
    const QString path = Dialogs::ChooseSaveFile(this, title, suggested);
    if (path.isEmpty())
        return;
    const std::string file = path.toStdString();
    if (rowmender::IsFileOfDatabase(file, mResults.input.toStdString()) ||
        rowmender::IsFileOfDatabase(file, mResults.output.toStdString())) {
        Dialogs::ShowMessage(this,
                             "Unable to save to " + QFileInfo(path).fileName() +
                                 ".\n\nChoose a file other than the input, the output and the "
                                 "files beside them.",
                             Dialogs::Kind::Warning);
        return;
    }
    std::string why;
    const QByteArray bytes = text.toUtf8();
    if (!rowmender::WriteReportFile(
            file, mResults.input.toStdString(),
            std::string(bytes.constData(), static_cast<size_t>(bytes.size())), why))
        Dialogs::ShowMessage(
            this, "Unable to save to " + QFileInfo(path).fileName() + ".\n\n" + FromUtf8(why),
            Dialogs::Kind::Warning);
}
