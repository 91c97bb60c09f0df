// The connection bar: port list and hint, serial settings from the
// controls, open and close, the monitor's loss handling and reconnection,
// the stop before a curve import. Pseudo-terminals stand in for devices;
// the monitor's timer slot is called directly, one call per second of
// real time.
#include "test_main_form_fixture.h"

#include <QLineEdit>
#include <QProgressDialog>
#include <QTimer>

#include <atomic>
#include <thread>

#include "FileSizeLimit.h"
#include "LoopbackServer.h"
#include "PtyPair.h"
#include "uCommThread.h"
#include "uCurveChart.h"
#include "uCurveForm.h"
#include "uCurveProgress.h"
#include "uProtocolParser.h"
#include "uFileStore.h"
#include "uReceiveArea.h"
#include "uSendArea.h"
#include "uMessageQueue.h"
#include "uSerialEngine.h"

using namespace mftest;
namespace fs = std::filesystem;

class ConnectionTest : public MainFormTest {
protected:
    fs::path ScratchDir() const { return ProcessDir() / "links"; }
    void SetUp() override
    {
        MainFormTest::SetUp();
        fs::create_directories(ScratchDir());
    }
    void TypePort(const QString &text)
    {
        Form().cmbPort->setEditText(text);
    }
    // A reconnection attempt runs on a worker; its outcome is waited for.
    void Tick()
    {
        Form().tmrConnectionMonitorTimer();
        ASSERT_TRUE(WaitOpening(Form()));
    }
};

TEST_F(ConnectionTest, WithoutPortsTheListSaysSoAndOpenAsksForAPort)
{
    CreateForm();
    ASSERT_EQ(Form().cmbPort->count(), 1);
    EXPECT_EQ(Form().cmbPort->itemText(0), QStringLiteral("(No serial ports found)"));
    EXPECT_EQ(Form().cmbPort->currentIndex(), -1);

    // Nothing selected, then the placeholder item selected, then a port
    // name that is no device path on any platform (a device's name without
    // its folder) typed in: each asks for a port.
    const std::function<void()> attempts[] = {
        [] {},
        [this] { Form().cmbPort->setCurrentIndex(0); },
        [this] { TypePort(QStringLiteral("ttyUSB0")); },
    };
    for (const auto &prepare : attempts) {
        Dialogs().Clear();
        prepare();
        ClickConnect(Form());
        ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
        EXPECT_EQ(Dialogs().Last(TDialogKind::Message)->Text,
                  QStringLiteral("Please select a serial port first, or click \"Refresh\" to scan available ports."));
        ExpectDisconnected("Link Off", kRed);
        EXPECT_FALSE(MonitorOn());
    }

    // The placeholder follows the language.
    I18n().SetLanguage(lgChinese, false);
    Form().btnRefreshClick();
    EXPECT_EQ(Form().cmbPort->itemText(0), QString::fromUtf8("(未发现串口)"));
    I18n().SetLanguage(lgEnglish, false);
}

TEST_F(ConnectionTest, RefreshListsPortsSelectsTheFirstAndDescribesItInTheHint)
{
    FPorts = {Port("/dev/ttyUSB0", "FT232R USB UART", "FTDI", "USB\\VID_0403&PID_6001", "ftdi_sio"),
              Port("/dev/ttyS0"), Port("/dev/ttyACM0", "", "", "", "cdc_acm")};
    CreateForm();
    ASSERT_EQ(Form().cmbPort->count(), 3);
    EXPECT_EQ(Form().cmbPort->itemText(0), QStringLiteral("/dev/ttyUSB0 - FT232R USB UART"));
    EXPECT_EQ(Form().cmbPort->itemText(1), QStringLiteral("/dev/ttyS0"));
    EXPECT_EQ(Form().cmbPort->currentIndex(), 0);
    EXPECT_EQ(Form().cmbPort->toolTip(),
              QStringLiteral("Manufacturer: FTDI\r\nHardware ID: USB\\VID_0403&PID_6001\r\nDriver: ftdi_sio"));

    // Choosing another item leaves the hint describing the first port.
    Form().cmbPort->setCurrentIndex(2);
    EXPECT_TRUE(Form().cmbPort->toolTip().startsWith(QStringLiteral("Manufacturer: FTDI")));

    // A first port without any details gives no hint; a driver alone is
    // trimmed of the line breaks around it.
    struct TCase {
        std::vector<TSerialPortInfo> Ports;
        QString Hint;
    } cases[] = {
        {{Port("/dev/ttyS0"), Port("/dev/ttyUSB0", "x", "FTDI")}, QString()},
        {{Port("/dev/ttyACM0", "", "", "", "cdc_acm")}, QStringLiteral("Driver: cdc_acm")},
        {{Port("/dev/ttyACM0", "", "Acme")}, QStringLiteral("Manufacturer: Acme")},
    };
    for (const auto &c : cases) {
        FPorts = c.Ports;
        Form().btnRefreshClick();
        EXPECT_EQ(Form().cmbPort->toolTip(), c.Hint) << c.Ports[0].PortName;
    }
}

TEST_F(ConnectionTest, HintNamesTheStableDeviceLink)
{
    TSerialPortInfo p = Port("/dev/ttyUSB0", "FT232R", "FTDI", "0403:6001", "ftdi_sio");
    p.StableName = "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0";
    FPorts = {p};
    CreateForm();
    EXPECT_EQ(Form().cmbPort->toolTip(),
              QStringLiteral("Manufacturer: FTDI\r\nHardware ID: 0403:6001\r\nDriver: ftdi_sio\r\n"
                             "Stable name: /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"));
}

TEST_F(ConnectionTest, ExtraPortsComeFirstAndReplaceADiscoveredPortOfTheSameName)
{
    FPorts = {Port("/dev/ttyS0"), Port("/tmp/demo", "discovered twice")};
    CreateForm();
    Form().SetExtraPorts({Port("/tmp/demo", "Tarvi demo device")});
    Form().RefreshPortList();
    ASSERT_EQ(Form().cmbPort->count(), 2);
    EXPECT_EQ(Form().cmbPort->itemText(0), QStringLiteral("/tmp/demo - Tarvi demo device"));
    EXPECT_EQ(Form().cmbPort->itemText(1), QStringLiteral("/dev/ttyS0"));
    EXPECT_EQ(Form().BuildSerialConfig().PortName, "/tmp/demo");
}

TEST_F(ConnectionTest, SerialSettingsAreReadFromTheControls)
{
    FPorts = {Port("/dev/ttyUSB0"), Port("/dev/ttyUSB1")};
    CreateForm();
    struct TCase {
        const char *Baud, *Data, *Stop;
        int ParityIndex;
        int32_t ExpBaud, ExpData, ExpStop;
        char ExpParity;
    } cases[] = {
        {"115200", "8", "1", 0, 115200, 8, 0, 'N'},
        {"9600", "7", "2", 2, 9600, 7, 2, 'E'},
        {"250000", "5", "1", 1, 250000, 5, 0, 'O'},
        {"fast", "x", "1.5", 3, 115200, 8, 0, 'M'},
        {" 57600 ", "6", "3", 4, 57600, 6, 0, 'S'},
        {"", "", "", -1, 115200, 8, 0, 'N'},
    };
    for (const auto &c : cases) {
        Form().cmbBaud->setEditText(QString::fromLatin1(c.Baud));
        Form().cmbDataBits->setEditText(QString::fromLatin1(c.Data));
        Form().cmbStopBits->setEditText(QString::fromLatin1(c.Stop));
        Form().cmbParity->setCurrentIndex(c.ParityIndex);
        const TSerialConfig cfg = Form().BuildSerialConfig();
        EXPECT_EQ(cfg.BaudRate, c.ExpBaud) << c.Baud;
        EXPECT_EQ(cfg.DataBits, c.ExpData) << c.Data;
        EXPECT_EQ(cfg.StopBits, c.ExpStop) << c.Stop;
        EXPECT_EQ(cfg.Parity, c.ExpParity) << c.ParityIndex;
    }

    // The port: the selected entry's name, or what was typed over it.
    Form().cmbPort->setCurrentIndex(1);
    EXPECT_EQ(Form().BuildSerialConfig().PortName, "/dev/ttyUSB1");
    TypePort(QStringLiteral("/dev/serial/by-id/usb-acme"));
    EXPECT_EQ(Form().SelectedPortIndex(), -1);
    EXPECT_EQ(Form().BuildSerialConfig().PortName, "/dev/serial/by-id/usb-acme");
    EXPECT_EQ(Form().CurrentPortName(), QStringLiteral("/dev/serial/by-id/usb-acme"));
    // Typing an item's whole text selects that item.
    Form().cmbPort->setCurrentIndex(1);
    TypePort(QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(Form().SelectedPortIndex(), 0);
    Form().SelectPort(QStringLiteral("/dev/ttyUSB1"));
    EXPECT_EQ(Form().SelectedPortIndex(), 1);
    Form().SelectPort(QStringLiteral("/dev/ttyUSB0"));
    EXPECT_EQ(Form().SelectedPortIndex(), 0);
    EXPECT_EQ(Form().CurrentPortName(), QStringLiteral("/dev/ttyUSB0"));

    // The encoding follows the receive area's box.
    for (auto [index, name] : {std::pair{0, "ASCII"}, {1, "UTF-8"}, {2, "GBK"}}) {
        Form().ReceiveArea().cmbEncoding->setCurrentIndex(index);
        EXPECT_EQ(Form().BuildSerialConfig().Encoding, name);
    }
}

TEST_F(ConnectionTest, OpenFailureIsReportedAndChangesNothing)
{
    CreateForm();
    TypePort(QStringLiteral("/nonexistent/ttyTARVI"));
    ClickConnect(Form());
    ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
    const QString text = Dialogs().Last(TDialogKind::Message)->Text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("Failed to open port /nonexistent/ttyTARVI: "))) << text.toStdString();
    EXPECT_GT(text.size(), QStringLiteral("Failed to open port /nonexistent/ttyTARVI: ").size());
    ExpectDisconnected("Link Off", kRed);
    EXPECT_FALSE(MonitorOn());
}

TEST_F(ConnectionTest, ABaudRateThatIsNotAPositiveNumberIsRefusedOnOpen)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    for (const char *baud : {"abc", "0", "-9600", "96OO", ""}) {
        Form().cmbBaud->setEditText(QString::fromLatin1(baud));
        ClickConnect(Form());
        EXPECT_FALSE(Form().IsPortOpen()) << baud;
        ASSERT_NE(Dialogs().Last(TDialogKind::Message), nullptr);
        EXPECT_EQ(Dialogs().Last(TDialogKind::Message)->Text,
                  QStringLiteral("Invalid baud rate: \"%1\". Enter a positive whole number such as 115200.")
                      .arg(QString::fromLatin1(baud)));
        ExpectDisconnected("Link Off", kRed);
    }
    EXPECT_EQ(Dialogs().Count(TDialogKind::Message), 5);
    Form().cmbBaud->setEditText(QStringLiteral(" 9600 "));
    ClickConnect(Form());
    EXPECT_TRUE(Form().IsPortOpen());
    ClickConnect(Form());
}

TEST_F(ConnectionTest, OpenAndCloseSwitchTheWholeBarAndTheSubscriptions)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath(), "pty")};
    CreateForm();
    EXPECT_EQ(Form().Dispatcher()->SubscriberCount(), 1);

    ClickConnect(Form());
    ASSERT_EQ(Dialogs().Shown().size(), 0u);
    ExpectConnected();
    EXPECT_TRUE(MonitorOn());
    EXPECT_EQ(Form().tmrConnectionMonitor->interval(), 1000);
    // Window queue, parser input, the auto-responses' and the batch's frame
    // taps (shut until started), log writer.
    EXPECT_EQ(Form().Dispatcher()->SubscriberCount(), 5);

    // While connected the monitor finds nothing to do.
    Tick();
    ExpectConnected();

    ClickConnect(Form());
    ExpectDisconnected("Link Off", kRed);
    EXPECT_FALSE(MonitorOn());
    EXPECT_EQ(Form().Dispatcher()->SubscriberCount(), 1);
    Tick();
    ExpectDisconnected("Link Off", kRed);
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
}

TEST_F(ConnectionTest, AutoSendIsSwitchedOffWhenThePortCloses)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    ClickConnect(Form());
    ASSERT_TRUE(Form().IsPortOpen());
    Form().SendArea().chkAutoSend->setChecked(true);
    ASSERT_TRUE(Form().SendArea().tmrAutoSend->isActive());

    ClickConnect(Form());
    EXPECT_FALSE(Form().SendArea().tmrAutoSend->isActive());
    EXPECT_FALSE(Form().SendArea().chkAutoSend->isChecked());
}

TEST_F(ConnectionTest, ImportStopAsksAndOnYesLeavesTheSessionToTheMonitor)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    Form().chkAutoReconnect->setChecked(true);
    ClickConnect(Form());
    ASSERT_TRUE(Form().IsPortOpen());

    Dialogs().QueueConfirm(false);
    EXPECT_FALSE(Form().StopSerialForImport());
    ASSERT_EQ(Dialogs().Count(TDialogKind::Confirm), 1);
    EXPECT_EQ(Dialogs().Last(TDialogKind::Confirm)->Title, QStringLiteral("Import File"));
    EXPECT_TRUE(Dialogs().Last(TDialogKind::Confirm)->Text.startsWith(
        QStringLiteral("Importing a file will stop the current serial communication")));
    ExpectConnected();

    Dialogs().QueueConfirm(true);
    EXPECT_TRUE(Form().StopSerialForImport());
    ExpectDisconnected("Link Off", kRed);
    EXPECT_TRUE(MonitorOn());

    // Nothing is asked when no port is open.
    EXPECT_TRUE(Form().StopSerialForImport());
    EXPECT_EQ(Dialogs().Count(TDialogKind::Confirm), 2);

    // While the import runs the monitor holds back.
    for (int tick = 0; tick < 3; ++tick) {
        Tick();
        ExpectDisconnected("Link Off", kRed);
    }
    Form().ResumeAfterImport();
    Tick();
    ExpectDisconnected("Link lost", kYellow);
    EXPECT_TRUE(MonitorOn());
    Tick();
    ExpectConnected("Link Reover");
    Tick();
    ExpectConnected("Link Reover");
    EXPECT_EQ(Dialogs().UnscriptedCount(), 0);
}

// A device that keeps talking while a file is imported into the curve
// window, with automatic reconnection on: the monitor ticks during the
// import, yet the port stays shut until the file is in, and the curve holds
// the file's values only.
TEST_F(ConnectionTest, ACurveImportHoldsReconnectionBackAndTakesNoLiveFrame)
{
#ifdef _WIN32
    GTEST_SKIP() << "the talking peer writes the pty's master side";
#else
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    Form().chkAutoReconnect->setChecked(true);
    ClickConnect(Form());
    ASSERT_TRUE(Form().IsPortOpen());
    Form().btnOpenCurveClick();
    TCurveForm &curve = *Form().CurveForm();

    // The peer never blocks on a line nobody reads, so it always stops
    // when asked; a line is written whole or not begun.
    ::fcntl(pty.Master(), F_SETFL, ::fcntl(pty.Master(), F_GETFL) | O_NONBLOCK);
    std::atomic<bool> talking{true};
    std::thread peer([&] {
        static const char line[] = "99,99\r\n";
        size_t done = 0;
        while (talking.load()) {
            struct pollfd pfd {pty.Master(), POLLOUT, 0};
            if (::poll(&pfd, 1, 20) <= 0)
                continue;
            const ssize_t n = ::write(pty.Master(), line + done, sizeof line - 1 - done);
            if (n > 0)
                done = (done + size_t(n)) % (sizeof line - 1);
        }
    });
    struct TStopPeer {
        std::atomic<bool> &Talking;
        std::thread &Peer;
        ~TStopPeer()
        {
            Talking.store(false);
            Peer.join();
        }
    } stopPeer{talking, peer};
    ASSERT_TRUE(SpinUntil([&] { return curve.ChartStore()->Count() > 0; })) << "live frames are plotted";

    const int frames = 200000;
    std::string text;
    for (int i = 0; i < frames; ++i)
        text += "1,2\r\n";
    const fs::path file = ScratchDir() / "history.txt";
    std::ofstream(file, std::ios::binary) << text;

    // Once the import is under way, the monitor gets its ticks, and a port
    // it reopened would be given time to deliver.
    TCurveProgress::ShowAfterMs = 0;
    int ticked = 0;
    bool openDuringImport = false;
    QTimer during;
    QObject::connect(&during, &QTimer::timeout, [&] {
        if (ticked > 0 || !curve.findChild<QProgressDialog *>("dlgCurveProgress"))
            return;
        for (int i = 0; i < 3; ++i) {
            Form().tmrConnectionMonitorTimer();
            ++ticked;
            WaitOpening(Form());
        }
        if (Form().IsPortOpen()) {
            openDuringImport = true;
            const int64_t before = Form().Session().RxBytes();
            SpinUntil([&] { return Form().Parser()->FrameQueue().Count() > 0 || Form().Session().RxBytes() > before; },
                      5000);
        }
    });
    during.start(0);
    Dialogs().QueueOpenFile(QString::fromStdString(file.string()));
    Dialogs().QueueConfirm(true);
    curve.btnImportFileClick();
    during.stop();
    TCurveProgress::ShowAfterMs = 1000;

    ASSERT_GT(ticked, 0) << "the import ended before the monitor could tick";
    EXPECT_FALSE(openDuringImport);
    EXPECT_EQ(Dialogs().Count(TDialogKind::Confirm), 1);
    EXPECT_EQ(Dialogs().Count(TDialogKind::Message), 0);
    EXPECT_EQ(curve.ChartStore()->Count(), frames);
    EXPECT_EQ(Form().Parser()->ValidFrames(), frames);
    for (int c = 0; c < 2; ++c) {
        const TCurveSeries &s = *curve.Channel(c).Series;
        ASSERT_EQ(s.Count(), size_t(TCurveForm::MaxSeriesPoints));
        EXPECT_DOUBLE_EQ(curve.Channel(c).Max, c + 1) << "a live value in the imported curve";
        EXPECT_DOUBLE_EQ(curve.Channel(c).Min, c + 1);
    }

    // The import is over: the monitor takes the kept connection up again,
    // and live frames follow the file's.
    Tick();
    ExpectDisconnected("Link lost", kYellow);
    Tick();
    ExpectConnected("Link Reover");
    ASSERT_TRUE(SpinUntil([&] { return curve.ChartStore()->Count() > frames; }));
    EXPECT_DOUBLE_EQ(curve.Channel(0).Max, 99);
#endif
}

#ifndef _WIN32
// A full disk stops the session's storing, and the status line says so;
// clearing the receive area frees the space and storing starts again.
TEST_F(ConnectionTest, ClearingTheRecordAfterAFullDiskStoresAgain)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    ClickConnect(Form());
    ASSERT_TRUE(Form().IsPortOpen());
    const std::string line(600, 'z');
    {
        TFileSizeLimit limit(1000);
        ASSERT_TRUE(limit.Active());
        for (int i = 0; i < 4; ++i)
            ASSERT_TRUE(pty.WriteMaster(line));
        ASSERT_TRUE(SpinUntil([&] { return Form().Session().RxBytes() >= 4 * 600; }));
        ASSERT_TRUE(SpinUntil([&] { return Dialogs().Count(TDialogKind::Message) == 1; }));
    }
    EXPECT_TRUE(Form().lblStatus->toolTip().startsWith(QStringLiteral("Storing stopped | ")))
        << Form().lblStatus->toolTip().toStdString();
    EXPECT_TRUE(Dialogs().Last(TDialogKind::Message)->Text.endsWith(QStringLiteral("Clearing starts storing again.")));
    const int32_t stored = Form().Store()->Count();
    ASSERT_TRUE(pty.WriteMaster(std::string("later\r\n")));
    ASSERT_TRUE(SpinUntil([&] { return Form().Session().RxBytes() >= 4 * 600 + 7; }));
    EXPECT_EQ(Form().Store()->Count(), stored);

    Form().ReceiveArea().btnClearRecvClick();
    EXPECT_EQ(Form().lblStatus->toolTip(), QStringLiteral("Link On"));
    ASSERT_TRUE(pty.WriteMaster(std::string("again\r\n")));
    ASSERT_TRUE(SpinUntil([&] { return Form().Store()->Count() > 0; })) << "storing goes on after the clear";
    EXPECT_EQ(Dialogs().Count(TDialogKind::Message), 1);
}
#endif

TEST_F(ConnectionTest, LossWithoutAutoReconnectStopsTheMonitorAndWaits)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    ClickConnect(Form());
    Dialogs().QueueConfirm(true);
    ASSERT_TRUE(Form().StopSerialForImport());
    Form().ResumeAfterImport();

    Tick();
    ExpectDisconnected("Link lost", kYellow);
    EXPECT_FALSE(MonitorOn());
    Tick();
    ExpectDisconnected("Link lost", kYellow);
    EXPECT_EQ(Form().Engine()->IsOpen(), false);
}

TEST_F(ConnectionTest, FiveFailedAttemptsThenTheMonitorGivesUp)
{
#ifdef _WIN32
    GTEST_SKIP() << "a COM port is not reached through a symbolic link that can be removed and repointed";
#else
    PtyPair pty;
    auto link = std::make_unique<ScopedSymlink>(pty.SlavePath(), ScratchDir() / "ttyGONE");
    CreateForm();
    Form().chkAutoReconnect->setChecked(true);
    TypePort(QString::fromStdString(link->Path().string()));
    ClickConnect(Form());
    ASSERT_TRUE(Form().IsPortOpen());
    Dialogs().QueueConfirm(true);
    ASSERT_TRUE(Form().StopSerialForImport());
    Form().ResumeAfterImport();
    link.reset(); // the device is gone

    Tick();
    ExpectDisconnected("Link lost", kYellow);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        Tick();
        ExpectDisconnected("Link retry", kYellow);
        EXPECT_TRUE(MonitorOn()) << attempt;
    }
    Tick();
    ExpectDisconnected("Link Fail", kRed);
    EXPECT_FALSE(MonitorOn());
    // A failed attempt shows no box.
    EXPECT_EQ(Dialogs().Count(TDialogKind::Message), 0);
#endif
}

TEST_F(ConnectionTest, LanguageSwitchRederivesTheConnectionTextsFromTheEngine)
{
#ifdef _WIN32
    GTEST_SKIP() << "a COM port is not reached through a symbolic link that can be removed and repointed";
#else
    PtyPair pty;
    auto link = std::make_unique<ScopedSymlink>(pty.SlavePath(), ScratchDir() / "ttyLANG");
    CreateForm();
    Form().chkAutoReconnect->setChecked(true);
    TypePort(QString::fromStdString(link->Path().string()));
    ClickConnect(Form());
    Dialogs().QueueConfirm(true);
    ASSERT_TRUE(Form().StopSerialForImport());
    Form().ResumeAfterImport();
    Tick();
    Tick();
    ExpectConnected("Link Reover");

    // Connected after a reconnection: the plain connected text.
    I18n().SetLanguage(lgChinese, false);
    I18n().SetLanguage(lgEnglish, false);
    ExpectConnected("Link On");

    // Lost: the disconnected texts and a red lamp, which a later attempt
    // does not turn yellow again.
    Dialogs().QueueConfirm(true);
    ASSERT_TRUE(Form().StopSerialForImport());
    Form().ResumeAfterImport();
    link.reset();
    Tick();
    ExpectDisconnected("Link lost", kYellow);
    I18n().SetLanguage(lgChinese, false);
    I18n().SetLanguage(lgEnglish, false);
    ExpectDisconnected("Link Off", kRed);
    Tick();
    ExpectDisconnected("Link retry", kRed);
#endif
}

TEST_F(ConnectionTest, ClosingTheWindowWhileConnectedStopsReceptionAndRemovesTheStore)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    ClickConnect(Form());
    ASSERT_TRUE(Form().HasCommThread());
    const fs::path store = Form().Store()->FileName();
    ASSERT_TRUE(pty.WriteMaster(std::string("late bytes\r\n")));
    FForm.reset();
    EXPECT_FALSE(fs::exists(store));
}

namespace {
// A receive loop that fails on its first pass, as a loop with an escaping
// error would.
class TFailingCommThread : public TCommThread {
public:
    using TCommThread::TCommThread;

protected:
    void Execute() override { throw std::runtime_error("read exploded"); }
};
} // namespace

TEST_F(ConnectionTest, ReceiveThreadEndingOnAnErrorClosesThePortAndSaysWhy)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    TMainForm::SetCommThreadFactory([](TSerialEngine *engine, TMessageDispatcher *dispatcher) {
        return std::make_unique<TFailingCommThread>(engine, dispatcher);
    });
    Form().chkAutoReconnect->setChecked(true);
    ClickConnect(Form());
    TMainForm::SetCommThreadFactory({});

    // The notice is handled on the window's thread, once the loop has ended.
    ASSERT_TRUE(PumpUntil([&] { return Dialogs().Count(TDialogKind::Message) == 1; }, 3000));
    EXPECT_EQ(Dialogs().Last(TDialogKind::Message)->Text, QStringLiteral("Comm error: std::runtime_error: read exploded"));
    ExpectDisconnected("Link Off", kRed);
    EXPECT_FALSE(MonitorOn());
    EXPECT_EQ(Form().Dispatcher()->SubscriberCount(), 1);

    // Opening again works with an ordinary receive thread.
    ClickConnect(Form());
    ExpectConnected();
    EXPECT_EQ(Dialogs().Count(TDialogKind::Message), 1);
}

TEST_F(ConnectionTest, AStopOnRequestIsNoError)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    for (int i = 0; i < 3; ++i) {
        ClickConnect(Form());
        ASSERT_TRUE(Form().IsPortOpen());
        ClickConnect(Form());
    }
    QCoreApplication::processEvents();
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
    ExpectDisconnected("Link Off", kRed);
}

// ---------------------------------------------------------------------------
// Opening runs off the window's thread

class SilentPeerTest : public ConnectionTest {
protected:
    // A device server that takes the connection and never answers the
    // RFC 2217 negotiation: the opening fails only at the end of its bound.
    QString Address() const { return QString::fromStdString(FServer.Address("rfc2217")); }
    void StartOpening()
    {
        CreateForm();
        TypePort(Address());
        Form().btnConnectClick();
        ASSERT_TRUE(Form().Session().Opening()) << "the outcome cannot be known yet";
    }
    void ExpectConnecting()
    {
        // The bar keeps the width of the specified texts; a longer one is
        // shortened on screen and whole in the tool tip.
        EXPECT_EQ(Form().lblStatus->toolTip(), QStringLiteral("Connecting…"));
        EXPECT_EQ(Form().btnConnect->text(), QStringLiteral("Cancel"));
        EXPECT_TRUE(Form().btnConnect->isEnabled());
        EXPECT_EQ(Lamp(), kRed);
        EXPECT_TRUE(SettingsDisabled());
        EXPECT_FALSE(Form().IsPortOpen());
        EXPECT_FALSE(MonitorOn());
    }
    LoopbackServer FServer;
};

TEST_F(SilentPeerTest, TheWindowKeepsWorkingWhileASilentPeerIsOpenedAndTheFailureComesAfter)
{
    StartOpening();
    ExpectConnecting();
    // The connecting state follows the language like every other.
    I18n().SetLanguage(lgChinese, false);
    EXPECT_EQ(Form().lblStatus->toolTip(), QString::fromUtf8("连接中…"));
    EXPECT_EQ(Form().btnConnect->text(), QString::fromUtf8("取消"));
    I18n().SetLanguage(lgEnglish, false);
    ExpectConnecting();

    // A 10 ms probe on the window's thread: it fires while the opening runs.
    int probesWhileOpening = 0;
    QTimer probe;
    probe.setInterval(10);
    QObject::connect(&probe, &QTimer::timeout, [&] {
        if (Form().Session().Opening())
            ++probesWhileOpening;
    });
    probe.start();
    ASSERT_TRUE(WaitOpening(Form()));
    probe.stop();
    EXPECT_GT(probesWhileOpening, 1);

    ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
    const QString text = Dialogs().Last(TDialogKind::Message)->Text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("Failed to open port ") + Address() + QStringLiteral(": ")))
        << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("127.0.0.1 port %1").arg(FServer.Port()))) << text.toStdString();
    ExpectDisconnected("Link Off", kRed);
    EXPECT_FALSE(MonitorOn());
}

struct TStopWhileConnecting {
    const char *Name;
    void (*Stop)(TMainForm &);
};

class StopWhileConnectingTest : public SilentPeerTest, public ::testing::WithParamInterface<TStopWhileConnecting> {};

TEST_P(StopWhileConnectingTest, EndsCleanlyWithNothingReportedLater)
{
    StartOpening();
    GetParam().Stop(Form());
    EXPECT_FALSE(Form().Session().Opening()) << "the worker is joined at once";
    ExpectDisconnected("Link Off", kRed);
    EXPECT_FALSE(MonitorOn());
    // Nothing of the called-off opening arrives afterwards.
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
    ExpectDisconnected("Link Off", kRed);

    // The window opens again afterwards.
    PtyPair pty;
    TypePort(QString::fromStdString(pty.SlavePath()));
    ASSERT_TRUE(ClickConnect(Form()));
    ExpectConnected();
}

const TStopWhileConnecting kStopCases[] = {
    {"CancelButton", [](TMainForm &f) { f.btnConnectClick(); }},
    {"WindowClosed", [](TMainForm &f) { f.close(); }},
};

INSTANTIATE_TEST_SUITE_P(Stop, StopWhileConnectingTest, ::testing::ValuesIn(kStopCases),
                         [](const ::testing::TestParamInfo<TStopWhileConnecting> &i) { return std::string(i.param.Name); });

TEST_F(SilentPeerTest, ACurveImportAsksFirstAndStopsAnOpeningUnderWay)
{
    StartOpening();
    // Declined: the opening goes on.
    Dialogs().QueueConfirm(false);
    EXPECT_FALSE(Form().StopSerialForImport());
    ExpectConnecting();
    EXPECT_TRUE(Form().Session().Opening());

    Dialogs().QueueConfirm(true);
    EXPECT_TRUE(Form().StopSerialForImport());
    EXPECT_EQ(Dialogs().Count(TDialogKind::Confirm), 2) << "an opening counts as communication";
    EXPECT_FALSE(Form().Session().Opening()) << "called off, not left to finish during the import";
    ExpectDisconnected("Link Off", kRed);
    Form().ResumeAfterImport();
    // Nothing of the called-off opening arrives afterwards.
    PumpUntil([] { return false; }, 100);
    EXPECT_EQ(Dialogs().Count(TDialogKind::Message), 0);
    ExpectDisconnected("Link Off", kRed);
    EXPECT_FALSE(Form().Session().Kept());
}

TEST_F(SilentPeerTest, AWindowDestroyedWhileConnectingEndsCleanly)
{
    StartOpening();
    FForm.reset();
    PumpUntil([] { return false; }, 50);
    CreateForm();
    ExpectDisconnected("Link Off", kRed);
}
