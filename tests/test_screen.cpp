// The windows on a screen with less room than they were drawn for: twice the scale
// (QT_SCALE_FACTOR=2) on a screen 1000 pixels high, as the offscreen platform makes it
// from a configuration of its own. The main window scales down, artwork and fonts with
// it, and every text stays whole.
#include <QAbstractButton>
#include <QFile>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QMenuBar>
#include <QScreen>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>

#include "AboutBox.h"
#include "App.h"
#include "Dialogs.h"
#include "Fonts.h"
#include "MainWindow.h"
#include "MenuBar1.h"
#include "PathLabel.h"
#include "WHelp.h"

namespace {

constexpr int kScreenWidth = 1600;
constexpr int kScreenHeight = 1000;

// Every text control of `window` that does not show its whole text.
QStringList Clipped(const QWidget* window) {
    QStringList clipped;
    for (const QWidget* w : window->findChildren<QWidget*>()) {
        const bool text = qobject_cast<const QLabel*>(w) || qobject_cast<const QAbstractButton*>(w);
        if (text && !qobject_cast<const PathLabel*>(w) && !Fonts::Fits(w))
            clipped << w->objectName();
    }
    return clipped;
}

}  // namespace

class TestScreen : public QObject {
    Q_OBJECT

    QStringList messages;
    Dialogs::TestAnswers answers{[this](const QString& text) { messages << text; }, {}, {}};

    static QRect Available() { return QGuiApplication::primaryScreen()->availableGeometry(); }

  private slots:
    void initTestCase() {
        Dialogs::SetTestAnswers(&answers);
        QCOMPARE(Available().size(), QSize(kScreenWidth / 2, kScreenHeight / 2));
    }

    void scaleToFit_data() {
        QTest::addColumn<QSize>("available");
        QTest::addColumn<double>("scale");
        QTest::newRow("room enough") << QSize(1920, 1040) << 1.0;
        QTest::newRow("just enough") << QSize(716, 535) << 1.0;
        QTest::newRow("too low") << QSize(800, 440) << 0.8;
        QTest::newRow("too narrow") << QSize(378, 1000) << 0.5;
        QTest::newRow("far too small") << QSize(200, 150) << 0.5;
    }
    void scaleToFit() {
        QFETCH(QSize, available);
        QFETCH(double, scale);
        QCOMPARE(MainWindow::ScaleToFit(available, 20), scale);
    }

    void mainWindowFits() {
        MainWindow w;
        w.show();
        QVERIFY(QTest::qWaitForWindowExposed(&w));
        QVERIFY2(w.Scale() < 1.0, qPrintable(QString::number(w.Scale())));
        QVERIFY2(Available().contains(w.frameGeometry()),
                 qPrintable(QString("%1 %2 %3 %4")
                                .arg(w.frameGeometry().x())
                                .arg(w.frameGeometry().y())
                                .arg(w.frameGeometry().width())
                                .arg(w.frameGeometry().height())));
        QCOMPARE(w.centralWidget()->size(),
                 QSize(qRound(676 * w.Scale()), qRound(475 * w.Scale())));
        QVERIFY(w.height() <= kScreenHeight / 2 - 40 + 1);
        // The artwork is drawn to the smaller window: its last column and row are
        // covered (the picture's own pixels, not the window's background).
        const QImage shot = w.centralWidget()->grab().toImage();
        const QImage art = QImage(":/pictures/MainBackground.png");
        QCOMPARE(shot.pixelColor(shot.width() - 1, shot.height() - 1).rgb(),
                 art.pixelColor(art.width() - 1, art.height() - 1).rgb());
        // Every text whole, on each step.
        for (int page = 0; page < 3; ++page) {
            w.PagePanels->setCurrentIndex(page);
            QVERIFY2(Clipped(&w).isEmpty(), qPrintable(Clipped(&w).join(' ')));
        }
        w.Step1_InputPath->SetPath("/home/ann/Projects/Customers/2024/accounts.sqlite", "");
        const QStringList lines = w.Step1_InputPath->text().split('\n');
        const QFontMetrics fm(w.Step1_InputPath->font());
        QVERIFY(lines.size() * fm.lineSpacing() <= w.Step1_InputPath->contentsRect().height());
    }

    void smallWindowsFit() {
        AboutBox* about = AboutBox::ShowInstance();
        QVERIFY(QTest::qWaitForWindowExposed(about));
        QVERIFY(Available().contains(about->frameGeometry()));
        QVERIFY2(Clipped(about).isEmpty(), qPrintable(Clipped(about).join(' ')));
        about->close();
        WHelp* help = WHelp::Instance();
        help->show();
        QVERIFY(QTest::qWaitForWindowExposed(help));
        QVERIFY(Available().contains(help->frameGeometry()));
        help->close();
        QVERIFY(messages.isEmpty());
    }
};

int main(int argc, char** argv) {
    // A screen of 1600 x 1000 pixels, shown at twice the scale: 800 x 500 points.
    QTemporaryDir dir;
    const QString config = dir.filePath("screen.json");
    QFile file(config);
    if (!file.open(QIODevice::WriteOnly))
        return 1;
    const QJsonObject screen{{"name", "Screen"},
                             {"x", 0},
                             {"y", 0},
                             {"width", kScreenWidth},
                             {"height", kScreenHeight},
                             {"logicalDpi", 96},
                             {"logicalBaseDpi", 96},
                             {"dpr", 1}};
    file.write(QJsonDocument(QJsonObject{{"screens", QJsonArray{screen}}}).toJson());
    file.close();
    qputenv("QT_QPA_PLATFORM", QFile::encodeName("offscreen:configfile=" + config));
    qputenv("QT_SCALE_FACTOR", "2");
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(dir.path()));
    App app(argc, argv);
    MenuBar1::Instance();
    TestScreen test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_screen.moc"
