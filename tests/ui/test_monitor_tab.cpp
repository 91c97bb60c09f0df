// The link monitor's page on two real pseudo-terminals: both ports open
// from its bar, a Modbus exchange fed by a peer shows as joined frames
// labelled and coloured by side, its export "as shown" is the view, a port
// that cannot open is named, and the page's settings come back.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QTemporaryDir>
#include <QTimer>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ModbusBytes.h"
#include "PtyPair.h"
#include "uAppPaths.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uLinkMonitor.h"
#include "uMonitorTab.h"
#include "uOpenWait.h"
#include "uReceiveArea.h"
#include "uRecvView.h"
#include "uScriptedDialogs.h"
#include "uStatusLamp.h"
#include "uToolkit.h"

namespace {

const QColor kAColour(0, 0, 255);
const QColor kBColour(0, 128, 0);
const QColor kMarker(128, 128, 128);

class MonitorTabTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        const std::filesystem::path dir(FDir.path().toStdString());
        std::filesystem::create_directories(dir / "prog");
        std::filesystem::create_directories(dir / "tmp");
        TAppPaths::SetProgramDir(dir / "prog");
        TAppPaths::SetTempDir(dir / "tmp");
        I18n().SetLanguage(lgEnglish, false);
        FTab = std::make_unique<TMonitorTab>(FDialogs);
        FTab->resize(1000, 600);
        FTab->show();
    }
    void TearDown() override
    {
        FTab.reset();
        TAppPaths::Reset();
    }
    void Choose(const std::string &a, const std::string &b)
    {
        FTab->cmbPortA->setEditText(QString::fromStdString(a));
        FTab->cmbPortB->setEditText(QString::fromStdString(b));
    }
    QStringList ViewLines() const
    {
        QStringList out;
        TRecvView &v = *FTab->Receive().memoRecv;
        for (int i = 0; i < v.LineCount(); ++i)
            if (v.LineColor(i) != kMarker)
                out << v.Line(i);
        return out;
    }
    // Writes on pty and waits until side's session has it, so the sides'
    // stamps follow the order of the writes.
    void Feed(PtyPair &pty, int side, const std::vector<uint8_t> &bytes)
    {
        TTerminalSession &s = FTab->Monitor().Session(side);
        const int64_t want = s.RxBytes() + int64_t(bytes.size());
        ASSERT_TRUE(pty.WriteMaster(bytes));
        ASSERT_TRUE(SpinUntil([&] { return s.RxBytes() >= want; }));
    }

    QTemporaryDir FDir;
    TScriptedDialogs FDialogs;
    std::unique_ptr<TMonitorTab> FTab;
};

TEST_F(MonitorTabTest, AModbusExchangeShowsAsJoinedFramesAndExportsAsShown)
{
    PtyPair a, b;
    Choose(a.SlavePath(), b.SlavePath());
    TFramingRule rule;
    std::string why;
    ASSERT_TRUE(TFramingRule::Parse("gap:50", rule, why));
    FTab->Receive().SetFraming(rule);
    FTab->Receive().SetModbusDecode(true);
    FTab->btnConnect->click();
    ASSERT_TRUE(SpinUntil([&] { return FTab->Monitor().IsOpen() && FTab->TabColour() == QColor(0, 170, 0); }))
        << FTab->lblStatus->text().toStdString();
    EXPECT_EQ(QStringLiteral("Stop monitoring"), FTab->btnConnect->text());
    EXPECT_FALSE(FTab->cmbPortA->isEnabled());
    EXPECT_EQ(FTab->TabColour(), FTab->shpStatus->BrushColor());

    const std::vector<std::pair<int, std::vector<uint8_t>>> frames = {
        {TLinkMonitor::SideA, WithCrc("01 03 00 00 00 02")}, {TLinkMonitor::SideB, WithCrc("01 03 04 00 2A 01 00")},
        {TLinkMonitor::SideA, WithCrc("01 03 00 10 00 01")}, {TLinkMonitor::SideB, WithCrc("01 03 02 00 07")}};
    for (const auto &f : frames)
        Feed(f.first == TLinkMonitor::SideA ? a : b, f.first, f.second);
    ASSERT_TRUE(SpinUntil([&] { return ViewLines().filter(QStringLiteral("CRC")).size() == 4; }))
        << ViewLines().join(QLatin1Char('\n')).toStdString();

    const QStringList lines = ViewLines();
    ASSERT_EQ(4, lines.size()) << lines.join(QLatin1Char('\n')).toStdString();
    for (int i = 0; i < 4; ++i) {
        const bool sideA = i % 2 == 0;
        EXPECT_TRUE(lines[i].startsWith(sideA ? QStringLiteral("[A\u2192B] ") : QStringLiteral("[B\u2192A] ")))
            << lines[i].toStdString();
        EXPECT_TRUE(lines[i].contains(sideA ? QStringLiteral("request") : QStringLiteral("response in")))
            << lines[i].toStdString();
    }
    // Each side in its own colour.
    TRecvView &v = *FTab->Receive().memoRecv;
    const int off = v.LineCount() - 4;
    EXPECT_EQ(kAColour, v.LineColor(off));
    EXPECT_EQ(kBColour, v.LineColor(off + 1));
    EXPECT_EQ(2, FTab->Receive().ViewMonitor().Stats().Responses);

    // The export as shown is the view, line for line.
    const QString path = FDir.filePath(QStringLiteral("shown.txt"));
    TExportOptions opts;
    opts.AsShown = true;
    FDialogs.QueueExportOptions(opts);
    FDialogs.QueueSaveFile(path);
    FTab->Receive().btnExportRecvClick();
    ASSERT_EQ(0, FDialogs.Count(TDialogKind::Error));
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    QString text = QString::fromUtf8(f.readAll());
    if (text.startsWith(QChar(0xFEFF)))
        text.remove(0, 1);
    QStringList exported = text.split(QStringLiteral("\r\n"));
    if (!exported.isEmpty() && exported.last().isEmpty())
        exported.removeLast();
    EXPECT_EQ(lines, exported);

    FTab->btnConnect->click();
    EXPECT_FALSE(FTab->Monitor().Kept());
    EXPECT_EQ(QStringLiteral("Start monitoring"), FTab->btnConnect->text());
    EXPECT_TRUE(FTab->cmbPortA->isEnabled());
}

TEST_F(MonitorTabTest, APortThatCannotOpenIsNamedAndTheBarStaysUsable)
{
    PtyPair a;
    Choose(a.SlavePath(), FDir.filePath(QStringLiteral("no-such-tty")).toStdString());
    FTab->btnConnect->click();
    ASSERT_TRUE(SpinUntil([&] { return FDialogs.Count(TDialogKind::Error) == 1; }));
    EXPECT_TRUE(FDialogs.Last(TDialogKind::Error)->Text.startsWith(QStringLiteral("Port B ("))) <<
        FDialogs.Last(TDialogKind::Error)->Text.toStdString();
    EXPECT_FALSE(FTab->Monitor().Kept());
    EXPECT_EQ(QColor(Qt::red), FTab->TabColour());
    EXPECT_TRUE(FTab->cmbPortA->isEnabled());
    // The same port twice is refused before anything opens.
    Choose(a.SlavePath(), a.SlavePath());
    FTab->btnConnect->click();
    EXPECT_EQ(1, FDialogs.Count(TDialogKind::Message));
    EXPECT_FALSE(FTab->Monitor().Opening());
}

TEST_F(MonitorTabTest, TheSettingsComeBackInANewPage)
{
    Choose("/dev/ttyUSB7", "/dev/ttyUSB8");
    FTab->cmbBaud->setEditText(QStringLiteral("9600"));
    FTab->cmbParity->setCurrentIndex(2);
    FTab->cmbStopBits->setCurrentIndex(2);
    TFramingRule rule;
    std::string why;
    ASSERT_TRUE(TFramingRule::Parse("gap:3.5c", rule, why));
    FTab->Receive().SetFraming(rule);
    FTab->Receive().SetModbusDecode(true);
    FTab->Receive().chkHexRecv->setChecked(true);
    const nlohmann::json saved = FTab->SaveState();
    EXPECT_EQ("monitor", saved.at("kind").get<std::string>());
    EXPECT_EQ(QStringLiteral("Monitor ttyUSB7 \u2194 ttyUSB8"), FTab->TabTitle());

    TMonitorTab other(FDialogs);
    other.RestoreState(saved);
    EXPECT_EQ(QStringLiteral("/dev/ttyUSB7"), other.cmbPortA->currentText());
    EXPECT_EQ(QStringLiteral("/dev/ttyUSB8"), other.cmbPortB->currentText());
    const TSerialConfig c = other.ConfigFor(other.cmbPortB);
    EXPECT_EQ(9600, c.BaudRate);
    EXPECT_EQ('E', c.Parity);
    EXPECT_EQ(2, c.StopBits);
    EXPECT_EQ(rule, other.Receive().Framing());
    EXPECT_TRUE(other.Receive().ModbusDecode());
    EXPECT_TRUE(other.Receive().chkHexRecv->isChecked());
    EXPECT_EQ(saved, other.SaveState());
    // A member of the wrong type is passed over; the rest still applies.
    nlohmann::json odd = saved;
    odd["baud"] = 5;
    odd["portA"] = "/dev/ttyS3";
    TMonitorTab third(FDialogs);
    third.RestoreState(odd);
    EXPECT_EQ(QStringLiteral("/dev/ttyS3"), third.cmbPortA->currentText());
    EXPECT_EQ(QStringLiteral("115200"), third.cmbBaud->currentText());
}

} // namespace
