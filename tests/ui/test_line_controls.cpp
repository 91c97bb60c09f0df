// The control-line row: DTR and RTS check boxes, the four lamps and Break,
// on a session whose device has modem lines (a scripted binding: a
// pseudo-terminal has none) and on a real pseudo-terminal, where the
// controls are disabled with a tooltip and nothing fails.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <memory>

#include "FakeSerialBinding.h"
#include "PtyPair.h"
#include "uI18nManager.h"
#include "uCommandManager.h"
#include "uLineControlBar.h"
#include "uStatusLamp.h"
#include "uTerminalSession.h"
#include "uToolSettings.h"

namespace {

// Bright green is a line that is on and dark green one that is off on an open device. Grey means
// there is no reading, because the port is closed or has no such lines.
const QColor kOn(0x00, 0xD0, 0x00);
const QColor kOff(0x20, 0x40, 0x20);
const QColor kGrey(0xB0, 0xB0, 0xB0);

// Runs the event loop in slices of up to 5 ms until the condition holds. After the timeout the
// condition is looked at once more, so a change at the last moment still counts.
bool PumpUntil(const std::function<bool()> &done, int timeoutMs)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > timeoutMs)
            return done();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    return true;
}

class LineControlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        I18n().SetLanguage(lgEnglish, false);
        // Only the path is set here and no file is written, so a test that needs remembered values
        // must write them before it creates the bar.
        FSettings = std::filesystem::path(FDir.path().toStdString()) / "settings.json";
        FState = std::make_shared<FakeSerialBinding::TState>();
        FState->ModemLines = true;
    }
    void TearDown() override
    {
        // The bar is built on a reference to the session, so it has to go first.
        FBar.reset();
        FSession.reset();
    }

    void MakeOnFake()
    {
        // The fake binding shares FState with the test, which can read what was set on the device
        // and change what the device reports.
        FSession = std::make_unique<TTerminalSession>(
            FDir.path().toStdString(), std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(FState)));
        FBar = std::make_unique<TLineControlBar>(*FSession, FSettings);
    }
    void Open(const std::string &port = "fake0")
    {
        TSerialConfig c;
        c.PortName = port;
        std::string error;
        ASSERT_TRUE(FSession->Open(c, error)) << error;
        // The bar is told about the opening by a separate call, after the session has opened.
        // Tests that close do the same with PortClosed, after Close.
        FBar->PortOpened();
    }

    QTemporaryDir FDir;
    std::filesystem::path FSettings;
    std::shared_ptr<FakeSerialBinding::TState> FState;
    std::unique_ptr<TTerminalSession> FSession;
    std::unique_ptr<TLineControlBar> FBar;
};

TEST_F(LineControlsTest, RememberedStateIsShownAndAppliedOnOpen)
{
    // The two boxes get different values, so a mix-up of DTR and RTS would show. The file is
    // written before the bar is made, because the boxes are checked before opening.
    std::ofstream(FSettings) << R"({"language":"en","dtr":false,"rts":true,"breakMs":400})";
    MakeOnFake();
    EXPECT_FALSE(FBar->chkDTR->isChecked());
    EXPECT_TRUE(FBar->chkRTS->isChecked());
    EXPECT_TRUE(FBar->chkDTR->isEnabled()) << "the choice can be made before opening";
    EXPECT_FALSE(FBar->btnBreak->isEnabled());
    Open();
    EXPECT_FALSE(FState->Dtr);
    EXPECT_TRUE(FState->Rts);
    EXPECT_EQ(FSession->BreakMs(), 400);
    EXPECT_TRUE(FBar->btnBreak->toolTip().contains("400"));
}

TEST_F(LineControlsTest, TogglingAppliesAtOnceAndIsRemembered)
{
    MakeOnFake();
    Open();
    // A check box signals only a real change, so this test needs both boxes to start checked when
    // there is no settings file.
    FBar->chkRTS->setChecked(false);
    EXPECT_FALSE(FState->Rts);
    FBar->chkDTR->setChecked(false);
    EXPECT_FALSE(FState->Dtr);
    // The file is read afresh, which shows that each choice was saved at the click and not only
    // kept in the bar.
    const TToolSettingsValues saved = TToolSettings::Read(FSettings);
    EXPECT_FALSE(saved.Dtr);
    EXPECT_FALSE(saved.Rts);
}

TEST_F(LineControlsTest, LampsFollowTheDeviceWhileOpenAndGoGreyWhenClosed)
{
    MakeOnFake();
    Open();
    EXPECT_TRUE(FBar->tmrModemLines->isActive());
    EXPECT_EQ(FBar->tmrModemLines->interval(), 100);
    {
        std::lock_guard<std::mutex> g(FState->Lock);
        // Two lines are on and two off, so a lamp tied to the wrong bit would show the wrong
        // colour. The change is seen at the next poll, within about 100 ms; the 2000 ms only allow
        // for a slow machine.
        FState->ModemStatus = msCts | msDcd;
    }
    ASSERT_TRUE(PumpUntil([&] { return FBar->shpCTS->BrushColor() == kOn; }, 2000)) << "the timer polls";
    EXPECT_EQ(FBar->shpDSR->BrushColor(), kOff);
    EXPECT_EQ(FBar->shpDCD->BrushColor(), kOn);
    EXPECT_EQ(FBar->shpRI->BrushColor(), kOff);
    FSession->Close();
    FBar->PortClosed();
    EXPECT_FALSE(FBar->tmrModemLines->isActive());
    for (TStatusLamp *l : {FBar->shpCTS, FBar->shpDSR, FBar->shpDCD, FBar->shpRI})
        EXPECT_EQ(l->BrushColor(), kGrey) << l->objectName().toStdString();
}

TEST_F(LineControlsTest, BreakHoldsForTheSetTimeThenReleases)
{
    // A short time keeps the test quick, yet leaves room to see the break on and the button
    // disabled before it ends.
    std::ofstream(FSettings) << R"({"breakMs":50})";
    MakeOnFake();
    Open();
    FBar->btnBreak->click();
    EXPECT_TRUE(FState->BreakOn);
    EXPECT_FALSE(FBar->btnBreak->isEnabled()) << "one break at a time";
    // The release comes from a timer, so the event loop has to run for it. The last recorded call
    // must then be the one that ends the break.
    ASSERT_TRUE(PumpUntil([&] { return !FSession->BreakActive(); }, 3000));
    EXPECT_FALSE(FState->BreakOn);
    EXPECT_TRUE(FBar->btnBreak->isEnabled());
    EXPECT_EQ(FState->ControlCalls.back(), "break=0");
}

TEST_F(LineControlsTest, ClosingDuringABreakEndsIt)
{
    MakeOnFake();
    Open();
    FBar->btnBreak->click();
    ASSERT_TRUE(FState->BreakOn);
    // No events are run between the click and the close, so the timer cannot have ended the break.
    // Closing has to release the line itself and stop the timer, which would otherwise fire on a
    // closed session.
    FSession->Close();
    FBar->PortClosed();
    EXPECT_FALSE(FState->BreakOn);
    EXPECT_FALSE(FBar->tmrBreak->isActive());
}

#ifndef _WIN32
TEST_F(LineControlsTest, PseudoTerminalDisablesTheControlsQuietly)
{
    PtyPair pty;
    // Without a given engine the session makes its own, which opens the real pseudo-terminal.
    FSession = std::make_unique<TTerminalSession>(FDir.path().toStdString());
    FBar = std::make_unique<TLineControlBar>(*FSession, FSettings);
    Open(pty.SlavePath());
    EXPECT_FALSE(FBar->LinesSupported());
    EXPECT_FALSE(FBar->chkDTR->isEnabled());
    EXPECT_FALSE(FBar->chkRTS->isEnabled());
    EXPECT_FALSE(FBar->btnBreak->isEnabled());
    const QString unsupported = QString::fromStdString(I18n().Translate("HINT_LINES_UNSUPPORTED"));
    EXPECT_EQ(FBar->chkDTR->toolTip(), unsupported);
    EXPECT_EQ(FBar->btnBreak->toolTip(), unsupported);
    EXPECT_EQ(FBar->shpCTS->toolTip(), unsupported);
    // Polling by hand must leave the lamps grey: dark green would claim that the lines were read
    // and found off.
    FBar->PollLines();
    for (TStatusLamp *l : {FBar->shpCTS, FBar->shpDSR, FBar->shpDCD, FBar->shpRI})
        EXPECT_EQ(l->BrushColor(), kGrey);
    EXPECT_FALSE(FBar->tmrModemLines->isActive());
    // The port still carries data both ways.
    ASSERT_TRUE(pty.WriteMaster("ping"));
    TSerialCommand cmd;
    cmd.content = "pong";
    // Missing control lines must not count as a fault of the port, so a command still goes out and
    // arrives unchanged.
    EXPECT_TRUE(FSession->SendCommand(cmd).Ok);
    const auto got = pty.ReadMaster(4, 2000);
    EXPECT_EQ(std::string(got.begin(), got.end()), "pong");
    EXPECT_TRUE(FSession->IsOpen());
    // Closed again: the choice is the user's to make for the next device.
    FSession->Close();
    FBar->PortClosed();
    // The lock belongs to the device that was open, not to the bar, so closing lifts it and brings
    // back the ordinary tooltip.
    EXPECT_TRUE(FBar->chkDTR->isEnabled());
    EXPECT_EQ(FBar->chkDTR->toolTip(), QString::fromStdString(I18n().Translate("HINT_LINE_DTR")));
}
#endif

} // namespace
