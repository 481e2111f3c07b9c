// Rowmender: the desktop program. It takes no arguments of its own.
#include "App.h"
#include "MainWindow.h"
#include "MenuBar1.h"

int main(int argc, char** argv) {
    App app(argc, argv);
    MenuBar1::Instance();
    app.RegisterMenuHandlers();
    app.Open();
    MainWindow window;
    window.show();
    return App::exec();
}
