#include "PlaceholderWindow.h"

#include <QCloseEvent>
#include <QLabel>

#include "App.h"
#include "Fonts.h"
#include "MenuBar1.h"
#include "modHiDPT.h"

PlaceholderWindow::PlaceholderWindow() {
    setWindowTitle("Rowmender");
    setMenuBar(MenuBar1::Instance().CreateBarFor(this));
    auto* text = new QLabel(
        "The recovery wizard is on its way.\n\n"
        "Until it arrives, recover a database with the command-line front end:\n"
        "rowmender-cli INPUT OUTPUT",
        this);
    text->setFont(Fonts::System());
    text->setAlignment(Qt::AlignCenter);
    setCentralWidget(text);
    resize(676, 475);
    if (App* app = App::Instance())
        app->ScalingFactor = static_cast<qint64>(modHiDPT::ScalingFactor(this));
}

void PlaceholderWindow::closeEvent(QCloseEvent* event) {
    event->accept();
    QCoreApplication::exit(0);
}
