#include "WHelp.h"

#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTextBrowser>
#include <QUrl>
#include <QVBoxLayout>

#include "Dialogs.h"
#include "MenuBar1.h"

namespace {
QPointer<WHelp> gInstance;
// Room kept on the screen for the frame the window manager puts around the window.
constexpr int kFrameRoom = 40;
}  // namespace

#ifndef ROWMENDER_HELP_FROM_BINDIR
#define ROWMENDER_HELP_FROM_BINDIR "../share/rowmender/Help"
#endif

QString WHelp::LocateHelpFolder(const QString& executable) {
    if (executable.isEmpty())
        return {};
    const QDir folder = QFileInfo(executable).absoluteDir();  // the executable's folder
    auto usable = [](const QString& help) {
        return QFileInfo(help).isDir() && QFileInfo::exists(help + "/index.html");
    };
    // Two levels up, then Resources/Help: the build tree, a macOS bundle.
    QDir parent = folder;
    if (parent.cdUp() && usable(parent.filePath("Resources/Help")))
        return parent.filePath("Resources/Help");
    // An installed tree: bin/ and share/rowmender/Help under one prefix.
    const QString installed = QDir::cleanPath(folder.filePath(ROWMENDER_HELP_FROM_BINDIR));
    if (usable(installed))
        return installed;
    return {};
}

void WHelp::ShowHelp(const QString& executable) {
    const QString folder = LocateHelpFolder(executable);
    if (folder.isEmpty()) {
        Dialogs::ShowMessage(nullptr,
                             "Help folder not found.\n\nPlease reinstall Rowmender since the Help "
                             "folder cannot be located.",
                             Dialogs::Kind::Warning);
        return;
    }
    WHelp* w = Instance();
    w->Reload(folder);
    w->show();
    w->raise();
    w->activateWindow();
}

WHelp* WHelp::Instance() {
    if (!gInstance)
        gInstance = new WHelp();
    return gInstance;
}

WHelp* WHelp::Existing() {
    return gInstance.data();
}

void WHelp::DestroyInstance() {
    delete gInstance.data();
}

WHelp::WHelp()
    : QWidget(nullptr, Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                           Qt::WindowCloseButtonHint | Qt::WindowMinimizeButtonHint) {
    setObjectName("WHelp");
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowTitle("Rowmender Help");
    // 970 x 640, or what the screen has room for (a frame's worth kept free).
    QSize size(970, 640);
    QSize smallest(800, 64);
    if (const QScreen* screen = QGuiApplication::primaryScreen()) {
        const QSize room = screen->availableGeometry().size() - QSize(kFrameRoom, kFrameRoom);
        size = size.boundedTo(room);
        smallest = smallest.boundedTo(room);
    }
    resize(size);
    setMinimumSize(smallest);
    setMaximumSize(32000, 32000);
    MenuBar1::Instance().AddShortcutsTo(this);
    MenuBar1::AddCloseKeysTo(this);

    mViewer = new QTextBrowser(this);
    mViewer->setObjectName("HTMLViewer1");
    mViewer->setOpenLinks(true);
    mViewer->setOpenExternalLinks(true);
    mViewer->setUndoRedoEnabled(false);
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->addWidget(mViewer);

    if (const QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());
}

void WHelp::Reload(const QString& folder) {
    mFile = folder;
    if (folder.isEmpty())
        return;
    mFile = QDir(folder).filePath("index.html");
    mViewer->setSource(QUrl());
    mViewer->setSource(QUrl::fromLocalFile(mFile));
}
