#pragma once
// A main window on a scratch program folder and temporary folder, with
// scripted dialogs and a fixed port list instead of the machine's ports.
// Shared by the main window tests (ui) and the connection end-to-end tests.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "uAppPaths.h"
#include "uHardwareDiscovery.h"
#include "uI18nManager.h"
#include "uMainForm.h"
#include "uSessionTab.h"
#include "uWindowHandle.h"
#include "uOpenWait.h"
#include "uScriptedDialogs.h"
#include "uStatusLamp.h"

namespace mftest {

// One scratch program folder for the whole process: the language manager
// reads and writes its settings file where the program folder was when it
// was first used, so that folder must outlive every test.
inline const std::filesystem::path &ProcessDir()
{
    static QTemporaryDir dir;
    static const std::filesystem::path path = [] {
        std::filesystem::path p(dir.path().toStdString());
        std::filesystem::create_directories(p / "prog");
        std::filesystem::create_directories(p / "tmp");
        return p;
    }();
    return path;
}

inline TSerialPortInfo Port(const std::string &name, const std::string &friendly = {},
                            const std::string &manufacturer = {}, const std::string &hardwareId = {},
                            const std::string &driver = {})
{
    TSerialPortInfo p;
    p.PortName = name;
    p.FriendlyName = friendly;
    p.Manufacturer = manufacturer;
    p.HardwareId = hardwareId;
    p.Driver = driver;
    return p;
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

const QColor kRed(0xFF, 0x00, 0x00);
const QColor kLime(0x00, 0xFF, 0x00);
const QColor kYellow(0xFF, 0xFF, 0x00);

class MainFormTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        TAppPaths::SetProgramDir(ProcessDir() / "prog");
        TAppPaths::SetTempDir(ProcessDir() / "tmp");
        std::error_code ec;
        std::filesystem::remove(TAppPaths::ConfigDir() / "commands.json", ec);
        I18n().SetLanguage(lgEnglish, false);
        TSessionTab::SetPortEnumerator([this] { return FPorts; });
    }

    // Drops what an earlier window remembered (settings.json, member
    // "session").
    static void ForgetSessionSettings()
    {
        const std::filesystem::path file = I18n().SettingsFile();
        std::ifstream in(file, std::ios::binary);
        if (!in)
            return;
        nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
        in.close();
        if (!doc.is_object() || !doc.contains("session"))
            return;
        doc.erase("session");
        std::ofstream(file, std::ios::binary | std::ios::trunc) << doc.dump(2);
    }

    void TearDown() override
    {
        FForm.reset();
        TSessionTab::SetPortEnumerator({});
        TSessionTab::SetCommThreadFactory({});
        TAppPaths::Reset();
    }

    void CreateForm()
    {
        auto dialogs = std::make_unique<TScriptedDialogs>();
        FDialogs = dialogs.get();
        FForm = std::make_unique<TMainForm>(std::move(dialogs));
    }

    TSessionTab &Form() { return *FForm; }
    TMainForm &Window() { return *FForm.Window(); }
    TScriptedDialogs &Dialogs() { return *FDialogs; }

    QString Status() const { return FForm->lblStatus->text(); }
    QColor Lamp() const { return FForm->shpStatus->BrushColor(); }
    bool MonitorOn() const { return FForm->tmrConnectionMonitor->isActive(); }
    bool LineSettingsEnabled() const
    {
        return FForm->cmbBaud->isEnabled() && FForm->cmbDataBits->isEnabled() && FForm->cmbStopBits->isEnabled() &&
               FForm->cmbParity->isEnabled() && FForm->cmbFlow->isEnabled();
    }
    bool LineSettingsDisabled() const
    {
        return !FForm->cmbBaud->isEnabled() && !FForm->cmbDataBits->isEnabled() && !FForm->cmbStopBits->isEnabled() &&
               !FForm->cmbParity->isEnabled() && !FForm->cmbFlow->isEnabled();
    }
    bool SettingsEnabled() const
    {
        return FForm->cmbPort->isEnabled() && FForm->btnRefresh->isEnabled() && LineSettingsEnabled();
    }
    bool SettingsDisabled() const
    {
        return !FForm->cmbPort->isEnabled() && !FForm->btnRefresh->isEnabled() && LineSettingsDisabled();
    }

    // A control's rectangle in the window's coordinates.
    QRect InWindow(const QWidget *w) const { return QRect(w->mapTo(w->window(), QPoint(0, 0)), w->size()); }

    // The status text never runs under the language button.
    void ExpectStatusFits()
    {
        EXPECT_LE(FForm->lblStatus->fontMetrics().horizontalAdvance(Status()), FForm->lblStatus->width())
            << Status().toStdString();
        // Where they are is known once the window is laid out.
        if (!FForm.Window()->isVisible())
            return;
        EXPECT_FALSE(InWindow(FForm->lblStatus).intersects(InWindow(FForm.Window()->btnLanguage))) << Status().toStdString();
        EXPECT_FALSE(InWindow(FForm->chkAutoReconnect).intersects(InWindow(FForm->btnConnect)));
    }

    void ExpectConnected(const char *status = "Link On")
    {
        ExpectStatusFits();
        EXPECT_TRUE(FForm->IsPortOpen());
        EXPECT_TRUE(FForm->HasCommThread());
        EXPECT_EQ(Status(), QString::fromUtf8(status));
        EXPECT_EQ(Lamp(), kLime);
        EXPECT_EQ(FForm->btnConnect->text(), QStringLiteral("Close"));
        // The port is fixed while open; the line settings change it at once.
        EXPECT_FALSE(FForm->cmbPort->isEnabled());
        EXPECT_FALSE(FForm->btnRefresh->isEnabled());
        EXPECT_TRUE(LineSettingsEnabled());
    }

    void ExpectDisconnected(const char *status, const QColor &lamp)
    {
        ExpectStatusFits();
        EXPECT_FALSE(FForm->IsPortOpen());
        EXPECT_FALSE(FForm->HasCommThread());
        EXPECT_EQ(Status(), QString::fromUtf8(status));
        EXPECT_EQ(Lamp(), lamp);
        EXPECT_EQ(FForm->btnConnect->text(), QStringLiteral("Open"));
        EXPECT_TRUE(SettingsEnabled());
    }

    std::vector<TSerialPortInfo> FPorts;
    TWindowHandle FForm;
    TScriptedDialogs *FDialogs = nullptr;
};

} // namespace mftest
