#pragma once
// A main window on a scratch program folder, scripted dialogs, English texts
// and, on demand, a pseudo-terminal as its serial port. Shared by the send,
// command panel and log panel tests (ui and e2e).
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "PtyPair.h"
#include "uAppPaths.h"
#include "uCommandManager.h"
#include "uCommandPanel.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uLogPanel.h"
#include "uMainForm.h"
#include "uSessionTab.h"
#include "uWindowHandle.h"
#include "uOpenWait.h"
#include "uReceiveArea.h"
#include "uScriptedDialogs.h"
#include "uSendArea.h"
#include "uSerialEngine.h"
#include "uTerminalSession.h"

using Bytes = std::vector<uint8_t>;

inline Bytes BytesOf(const std::string &s)
{
    return Bytes(s.begin(), s.end());
}

inline std::string ReadWholeFile(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Runs the event loop for about ms milliseconds.
inline void PumpEvents(int ms)
{
    QElapsedTimer t;
    t.start();
    do {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    } while (t.elapsed() < ms);
}

// Runs the event loop until done() or timeoutMs passed; done()'s last answer.
inline bool PumpUntil(const std::function<bool()> &done, int timeoutMs)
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

class SendFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(FDir.isValid());
        FProgramDir = std::filesystem::path(FDir.path().toStdString()) / "prog";
        std::filesystem::create_directories(FProgramDir);
        std::filesystem::create_directories(TempDir());
        TAppPaths::SetProgramDir(FProgramDir);
        TAppPaths::SetTempDir(TempDir());
        I18n().SetLanguage(lgEnglish, false);
        BeforeForm();
        auto dialogs = std::make_unique<TScriptedDialogs>();
        FDialogs = dialogs.get();
        FForm = std::make_unique<TMainForm>(std::move(dialogs));
    }

    void TearDown() override
    {
        FForm.reset();
        FPty.reset();
        TAppPaths::Reset();
    }

    // Hook for fixtures that prepare the program folder before the window starts.
    virtual void BeforeForm() {}

    std::filesystem::path TempDir() const { return std::filesystem::path(FDir.path().toStdString()) / "tmp"; }
    std::filesystem::path LibraryFile() const { return TAppPaths::ConfigDir() / "commands.json"; }

    void OpenPort()
    {
        FPty = std::make_unique<PtyPair>();
        FForm->SelectPort(QString::fromStdString(FPty->SlavePath()));
        ClickConnect(*FForm);
        ASSERT_TRUE(FForm->IsPortOpen())
            << "the pty could not be opened as the port: "
            << (FDialogs->Shown().empty() ? std::string("no message") : FDialogs->Shown().back().Text.toStdString());
        FDialogs->Clear();
    }

    void ClosePort()
    {
        if (FForm->IsPortOpen())
            ClickConnect(*FForm);
        ASSERT_FALSE(FForm->IsPortOpen());
    }

    // What the device end of the line received, waiting up to timeoutMs for n bytes.
    Bytes PeerRead(size_t n, int timeoutMs = 2000) { return FPty->ReadMaster(n, timeoutMs); }
    // Runs the event loop until the last command has gone out (sends run
    // on the session's sender thread), then takes its outcome as the
    // window's tick does.
    bool SendsDone(int timeoutMs = 5000)
    {
        const bool done = PumpUntil([&] { return !FForm->Session().SendPending(); }, timeoutMs);
        FForm->Session().DrainReceived();
        return done;
    }
    // Everything that arrives until the line is quiet for quietMs.
    Bytes PeerDrain(int quietMs = 100) { return FPty->DrainMaster(quietMs); }

    TSendArea &Send() { return FForm->SendArea(); }
    TCommandPanel &Panel() { return FForm->CommandPanel(); }
    TLogPanel &LogPanel() { return FForm->LogPanel(); }
    TReceiveArea &Receive() { return FForm->ReceiveArea(); }
    TCommandManager &Library() { return *FForm->CmdManager(); }
    TMainForm &Window() { return *FForm.Window(); }

    // Bytes of the TX records in the session store, in order.
    std::vector<Bytes> StoredTx()
    {
        std::vector<Bytes> out;
        TFileStore *store = FForm->Store();
        for (int32_t i = 0; i < store->Count(); ++i) {
            TStoreRecord rec;
            if (store->GetRecord(i, rec) && rec.Direction == ddTX)
                out.push_back(rec.Data);
        }
        return out;
    }

    static TSerialCommand Cmd(const std::string &name, const std::string &content, bool isHex = false,
                              bool newLine = false, bool batch = false, const std::string &remark = {})
    {
        TSerialCommand c;
        c.name = name;
        c.content = content;
        c.remark = remark;
        c.isHex = isHex;
        c.sendNewLine = newLine;
        c.batchEnabled = batch;
        return c;
    }

    // Puts commands into the library as if it had been loaded at start.
    void SetLibrary(const std::vector<TSerialCommand> &cmds)
    {
        while (Library().Count() > 0)
            Library().Delete(0);
        for (const auto &c : cmds)
            Library().Add(c);
        Panel().RefreshCommandList();
        Panel().UpdateBatchStatus();
    }

    QTemporaryDir FDir;
    std::filesystem::path FProgramDir;
    TScriptedDialogs *FDialogs = nullptr;
    TWindowHandle FForm;
    std::unique_ptr<PtyPair> FPty;
};
