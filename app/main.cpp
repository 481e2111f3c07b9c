// Rowmender: the desktop program. It takes no arguments of its own.
#include "App.h"
#include "MenuBar1.h"
#include "PlaceholderWindow.h"

int main(int argc, char** argv) {
    App app(argc, argv);
    MenuBar1::Instance();
    app.RegisterMenuHandlers();
    app.Open();
    PlaceholderWindow window;
    window.show();
    return App::exec();
}
