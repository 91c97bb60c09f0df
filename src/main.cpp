#include <QApplication>

#include "uMainForm.h"

int main(int argc, char *argv[])
{
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Tarvi"));
    return app.exec();
}
