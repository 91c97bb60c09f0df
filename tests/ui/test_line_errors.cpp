// Receive line errors reach the window: a session on a scripted binding (a
// pseudo-terminal has no line errors) and the receive area showing them.
#include <gtest/gtest.h>

#include <QLabel>
#include <QTemporaryDir>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <chrono>
#include <memory>
#include <thread>

#include "FakeSerialBinding.h"
#include "uAppPaths.h"
#include "uCommandManager.h"
#include "uI18nManager.h"
#include "uReceiveArea.h"
#include "uScriptedDialogs.h"
#include "uTerminalSession.h"

namespace {

// Puts a session on a scripted binding and a receive area on that session, with no main window. A
// test writes error counts into the shared FState, the session gathers them while it reads, and a
// refresh called by hand brings them to the label.
class LineErrorsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        // Both folders point into the temporary directory before the session is made, so its files
        // do not land in the real program folder.
        TAppPaths::SetProgramDir(FDir.path().toStdString());
        TAppPaths::SetTempDir(FDir.path().toStdString());
        I18n().SetLanguage(lgEnglish, false);
        FState = std::make_shared<FakeSerialBinding::TState>();
        // Ownership goes down the chain: the session owns the engine and the engine the binding.
        // The shared FState is the test's way to the binding afterwards.
        FSession = std::make_unique<TTerminalSession>(
            FDir.path().toStdString(), std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(FState)));
        auto *layout = new QVBoxLayout(&FWindow);
        auto *receive = new QWidget(&FWindow);
        auto *options = new QWidget(&FWindow);
        layout->addWidget(receive, 1);
        layout->addWidget(options);
        FArea = std::make_unique<TReceiveArea>(*FSession, FDialogs, &FWindow);
        FArea->Build(receive, options);
        // With the timer stopped, the refresh runs just where a test calls tmrUIRefreshTimer, so
        // each check sees a known state.
        FArea->tmrUIRefresh->stop();
        FWindow.resize(1000, 400);
    }

    void TearDown() override
    {
        // The area was built on a reference to the session, so it has to go first.
        FArea.reset();
        FSession.reset();
        TAppPaths::Reset();
    }

    void Open()
    {
        TSerialConfig c;
        c.PortName = "COM7";
        std::string error;
        ASSERT_TRUE(FSession->Open(c, error)) << error;
    }

    // The receive thread collects what the driver saw as it reads.
    bool WaitForErrors()
    {
        // The counts arrive from another thread, so this polls every 5 ms and gives up with false
        // after 3 seconds. The steady clock keeps the limit right if the system time is changed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(3);
        while (!FSession->LineErrors().Any()) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return true;
    }

    // Declared first and so destroyed last, after the members that may still use files in it.
    QTemporaryDir FDir;
    std::shared_ptr<FakeSerialBinding::TState> FState;
    std::unique_ptr<TTerminalSession> FSession;
    TScriptedDialogs FDialogs;
    QWidget FWindow;
    std::unique_ptr<TReceiveArea> FArea;
};

TEST_F(LineErrorsTest, CountsShowWhileAnyAndResetOnOpen)
{
    Open();
    FArea->tmrUIRefreshTimer();
    EXPECT_TRUE(FArea->lblLineErrors->isHidden()) << "nothing to show without errors";

    {
        // Counts and input are set under one lock, so the reading side sees them together.
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->PendingRx.Framing = 3;
        FState->PendingRx.Overrun = 1;
        FState->Input = {'x'};
    }
    ASSERT_TRUE(WaitForErrors());
    FArea->tmrUIRefreshTimer();
    EXPECT_FALSE(FArea->lblLineErrors->isHidden());
    // The two counts that were set appear as 3 and 1; parity and overflow were left alone and read
    // 0.
    EXPECT_EQ(FArea->lblLineErrors->text(), QStringLiteral("Line errors: framing 3, parity 0, overrun 1, overflow 0"));
    EXPECT_TRUE(FArea->lblLineErrors->toolTip().contains(QStringLiteral("baud rate")));

    I18n().SetLanguage(lgChinese, false);
    FArea->ApplyTexts();
    EXPECT_EQ(FArea->lblLineErrors->text().toStdString(), I18n().TranslateFmt("STATUS_LINE_ERRORS", 3, 0, 1, 0));
    I18n().SetLanguage(lgEnglish, false);

    // The label changes on a refresh, so the reopened session needs another call before the check.
    FSession->Close();
    Open();
    FArea->tmrUIRefreshTimer();
    EXPECT_TRUE(FArea->lblLineErrors->isHidden()) << "a new opening starts from zero";
}

TEST_F(LineErrorsTest, ReceiveErrorsDoNotFailASend)
{
    Open();
    {
        // No input is queued here: the errors are simply pending while the command goes out.
        std::lock_guard<std::mutex> g(FState->Lock);
        FState->PendingRx.Framing = 5;
        FState->PendingRx.Parity = 2;
    }
    TSerialCommand cmd;
    cmd.content = "AT";
    const TSendResult r = FSession->SendCommand(cmd);
    EXPECT_TRUE(r.Ok) << r.Error;
    EXPECT_EQ(FSession->TxBytes(), 2);
    // The session is still open, so Written is read under the lock as well.
    std::lock_guard<std::mutex> g(FState->Lock);
    EXPECT_EQ(FState->Written, (std::vector<uint8_t>{'A', 'T'}));
}

} // namespace
