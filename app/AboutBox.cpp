#include "AboutBox.h"

#include <sqlite3.h>

#include <QDesktopServices>
#include <QFontMetrics>
#include <QFrame>
#include <QLabel>
#include <QMouseEvent>
#include <QPointer>
#include <QScreen>
#include <QUrl>

#include "App.h"
#include "Fonts.h"
#include "MenuBar1.h"
#include "Pictures.h"

namespace {

QPointer<AboutBox> gInstance;

const QColor kGrey(66, 66, 66);
const QColor kBlue(0, 103, 234);
const QColor kRed(255, 0, 0);
// The right edge of the texts, where the separator ends.
constexpr int kRightEdge = 598;

// A label that acts on mouse-down, as links of the About box do.
class LinkLabel : public QLabel {
  public:
    LinkLabel(const QString& text, QUrl url, QWidget* parent)
        : QLabel(text, parent), mUrl(std::move(url)) {
        setCursor(Qt::PointingHandCursor);
    }

  protected:
    void mousePressEvent(QMouseEvent* e) override {
        if (e->button() == Qt::LeftButton)
            QDesktopServices::openUrl(mUrl);
    }

  private:
    QUrl mUrl;
};

}  // namespace

AboutBox* AboutBox::Existing() {
    return gInstance.data();
}

AboutBox* AboutBox::ShowInstance() {
    if (!gInstance)
        gInstance = new AboutBox(App::Version());
    gInstance->show();
    gInstance->raise();
    gInstance->activateWindow();
    return gInstance;
}

void AboutBox::DestroyInstance() {
    delete gInstance.data();
}

QString AboutBox::StageText(const Utils::VersionData& v) {
    switch (v.stage) {
        case 0:
            return "Devel " + QString::number(v.nonRelease);
        case 1:
            return "Alpha " + QString::number(v.nonRelease);
        case 2:
            return "Beta " + QString::number(v.nonRelease);
        default:
            return {};
    }
}

QString AboutBox::LibraryVersion() {
    return QString::fromUtf8(sqlite3_libversion());
}

QString AboutBox::PluginVersion() {
    // The program opens its databases through its own session layer.
    return App::ShortVersion() + " (Rowmender)";
}

QLabel* AboutBox::AddLabel(const char* name, int x, int y, int w, int h, const QString& text,
                           const QFont& font, const QColor& color) {
    auto* label = new QLabel(text, this);
    label->setObjectName(name);
    label->setGeometry(x, y, w, h);
    label->setFont(font);
    QPalette p = label->palette();
    p.setColor(QPalette::WindowText, color);
    label->setPalette(p);
    label->setAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return label;
}

AboutBox::AboutBox(const Utils::VersionData& version)
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint) {
    setObjectName("AboutBox");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("About Rowmender");
    setFixedSize(609, 281);
    MenuBar1::Instance().AddShortcutsTo(this);
    MenuBar1::AddCloseKeysTo(this);

    AddLabel("StaticText81", 315, 14, 159, 20, "Rowmender", Fonts::System(15, true), kGrey);
    auto* notice = AddLabel("StaticText4", 29, 251, 569, 18,
                            "Copyright © 2024 The Vantorel Group. All rights reserved.",
                            Fonts::System(11, true), kGrey);
    notice->setAlignment(Qt::AlignCenter);
    QString components = "SQLite Library version: %4\nSQLite Plugin version: %1";
    components.replace(components.indexOf("%1"), 2, PluginVersion());
    components.replace(components.indexOf("%4"), 2, LibraryVersion());
    auto* comp =
        AddLabel("ComponentVersion", 361, 154, 237, 83, components, Fonts::SmallSystem(), kGrey);
    comp->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    comp->setWordWrap(true);
    AddLabel("StaticText6", 314, 133, 226, 20, "Components version:", Fonts::SmallSystem(true),
             kGrey);

    auto link = [&](const char* name, int x, int y, int w, const QString& text, const QUrl& url) {
        auto* l = new LinkLabel(text, url, this);
        l->setObjectName(name);
        l->setGeometry(x, y, w, 20);
        l->setFont(Fonts::SmallSystem());
        QPalette p = l->palette();
        p.setColor(QPalette::WindowText, kBlue);
        l->setPalette(p);
    };
    link("StaticText14", 361, 101, 138, "www.vantorel.com", QUrl(kWebSite));
    // "Support team (address)": the address follows the words after a space, whatever
    // the font makes of their width.
    auto* team =
        AddLabel("StaticText8", 361, 82, 84, 20, "Support team", Fonts::SmallSystem(), kGrey);
    Fonts::Fit(team, team->font());
    const QFontMetrics teamMetrics(team->font());
    const int contactX = team->x() + teamMetrics.horizontalAdvance(team->text()) +
                         teamMetrics.horizontalAdvance(QLatin1Char(' '));
    link("StaticText12", contactX, 82, kRightEdge - contactX, QString("(%1)").arg(kContact),
         QUrl(QString("mailto:%1").arg(kContact)));
    AddLabel("StaticText1", 314, 61, 226, 20,
             "Coded by The Vantorel Group:", Fonts::SmallSystem(true), kGrey);
    QString stage = "%1";
    stage.replace(stage.indexOf("%1"), 2, StageText(version));
    AddLabel("StaticText11", 437, 33, 56, 20, stage, Fonts::System(11), kRed);
    QString main = "Version %1";
    main.replace(main.indexOf("%1"), 2,
                 QString("%1.%2.%3").arg(version.major).arg(version.minor).arg(version.bug));
    AddLabel("MainVersion", 361, 33, 74, 20, main, Fonts::System(11), kGrey);

    auto* separator = new QFrame(this);
    separator->setObjectName("Separator1");
    separator->setFrameShape(QFrame::HLine);
    separator->setFrameShadow(QFrame::Sunken);
    separator->setGeometry(28, 239, 570, 4);

    auto* canvas = new QLabel(this);
    canvas->setObjectName("Canvas1");
    canvas->setGeometry(29, 20, 208, 206);
    canvas->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    canvas->setPixmap(Pictures::Get("MainIcon"));
    canvas->setFocusPolicy(Qt::NoFocus);

    // The fixed layout keeps every text whole at a large desktop font.
    for (QLabel* label : findChildren<QLabel*>())
        if (label != canvas)
            Fonts::Fit(label, label->font());

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}
