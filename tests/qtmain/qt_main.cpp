#include <QApplication>
#include <QFont>
#include <gtest/gtest.h>

#include "uMainForm.h"

int main(int argc, char **argv)
{
    // GUI tests never need a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
#ifdef Q_OS_WIN
    // Offscreen on Windows, Qt looks "Sans Serif" and "monospace" up in a
    // plain font folder, which knows no such aliases, and falls back to any
    // family, fixed pitch or not. Resolve them as fontconfig does for the
    // Linux runs, so that both lay the windows out with the same fonts.
    if (QGuiApplication::platformName() == QLatin1String("offscreen")) {
        QFont::insertSubstitution(QStringLiteral("Sans Serif"), QStringLiteral("DejaVu Sans"));
        QFont::insertSubstitution(QStringLiteral("monospace"), QStringLiteral("DejaVu Sans Mono"));
    }
#endif
    // Every test window starts from the design's settings, whatever an
    // earlier one left in settings.json.
    TMainForm::SetRememberSession(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
