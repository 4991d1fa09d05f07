#include <QApplication>

#include <cstdio>
#include <exception>

#include "app/principal.h"
#include "app/qt_application.h"

int main(int argc, char* argv[]) {
    QApplication qt(argc, argv);
    try {
        morva::TQtApplication application("MORVA FTP");
        morva::TFrmPrincipal window;
        window.show();
        if (application.Terminated()) return 0;
        return QApplication::exec();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "morva-ftp: %s\n", error.what());
        return 1;
    }
}
