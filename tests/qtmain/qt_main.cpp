#include <QApplication>
#include <gtest/gtest.h>

#include "uMainForm.h"

int main(int argc, char **argv)
{
    // GUI tests never need a display.
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    // Every test window starts from the design's settings, whatever an
    // earlier one left in settings.json.
    TMainForm::SetRememberSession(false);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
