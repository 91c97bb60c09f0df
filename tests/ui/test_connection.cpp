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
#include <chrono>
#include <condition_variable>
#include <mutex>
#ifndef _WIN32
#include <sys/ioctl.h>
#include <termios.h>
#endif
#include <QTimer>

#include "FakeSerialBinding.h"
#include "OpenGate.h"
#include "LoopbackServer.h"
#include "PtyPair.h"
#include "uCommThread.h"
#include "uCurveChart.h"
#include "uCurveForm.h"
#include "uCurveProgress.h"
#include "uProtocolParser.h"
#include "uFileStore.h"
#include "uReceiveArea.h"
#include "uRecentPorts.h"
#include "uRecvView.h"
#include "uSendArea.h"
#include "uMessageQueue.h"
#include "uSerialEngine.h"

using namespace mftest;
namespace fs = std::filesystem;

// Adds to the main form fixture a scratch folder for symbolic links, a way to type a port and a
// hand-driven monitor step. The tests read results from the form, its engine and the recorded
// dialogs, so no box has to be answered by a person.
class ConnectionTest : public MainFormTest {
protected:
    fs::path ScratchDir() const { return ProcessDir() / "links"; }
    void SetUp() override
    {
        // The base set-up runs first. The folder must exist before a test puts a link in it, and
        // create_directories accepts one that is already there, so repeated set-ups do no harm.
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
        // Calling the slot directly spares the test the 1000 ms interval. The slot may return
        // while an attempt is still running, so the state is only compared after WaitOpening. A
        // failed assertion here leaves Tick alone, not the test that called it.
        Form().tmrConnectionMonitorTimer();
        ASSERT_TRUE(WaitOpening(Form()));
    }
};

TEST_F(ConnectionTest, WithoutPortsTheListSaysSoAndOpenAsksForAPort)
{
    CreateForm();
    // The placeholder is an ordinary item, so the count is 1, not 0. The index of -1 is what shows
    // that no port is selected.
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
    // The attempts run in order on one form and each builds on the state left by the one before.
    // Clearing the dialogs first makes the count of 1 belong to the current attempt.
    for (const auto &prepare : attempts) {
        Dialogs().Clear();
        prepare();
        ClickConnect(Form());
        ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
        EXPECT_EQ(Dialogs().Last(TDialogKind::Message)->Text,
                  QStringLiteral("Please select a serial port first, or click \"Refresh\" to scan available ports."));
        // The request for a port comes before any opening, so the bar keeps its initial text and
        // lamp and the monitor is not started.
        ExpectDisconnected("Link Off", kRed);
        EXPECT_FALSE(MonitorOn());
    }

    // The placeholder follows the language.
    I18n().SetLanguage(lgChinese, false);
    // The refresh builds the list again in the language now set, so the placeholder is read after
    // it. English is restored at the end because the language is not held by the form.
    Form().btnRefreshClick();
    EXPECT_EQ(Form().cmbPort->itemText(0), QString::fromUtf8("(未发现串口)"));
    I18n().SetLanguage(lgEnglish, false);
}

TEST_F(ConnectionTest, RefreshListsPortsSelectsTheFirstAndDescribesItInTheHint)
{
    // The ports are set before the form is created, since the list is checked without a refresh.
    // They cover a full entry, a bare name and an entry with a driver but no description.
    FPorts = {Port("/dev/ttyUSB0", "FT232R USB UART", "FTDI", "USB\\VID_0403&PID_6001", "ftdi_sio"),
              Port("/dev/ttyS0"), Port("/dev/ttyACM0", "", "", "", "cdc_acm")};
    CreateForm();
    ASSERT_EQ(Form().cmbPort->count(), 3);
    // An item reads "name - description", and the name alone when the description is empty, as the
    // next item shows.
    EXPECT_EQ(Form().cmbPort->itemText(0), QStringLiteral("/dev/ttyUSB0 - FT232R USB UART"));
    EXPECT_EQ(Form().cmbPort->itemText(1), QStringLiteral("/dev/ttyS0"));
    EXPECT_EQ(Form().cmbPort->currentIndex(), 0);
    // The hint has one labelled part per line, joined by CR LF. The backslash in the hardware ID
    // is passed through unchanged.
    EXPECT_EQ(Form().cmbPort->toolTip(),
              QStringLiteral("Manufacturer: FTDI\r\nHardware ID: USB\\VID_0403&PID_6001\r\nDriver: ftdi_sio"));

    // Choosing another item leaves the hint describing the first port.
    Form().cmbPort->setCurrentIndex(2);
    EXPECT_TRUE(Form().cmbPort->toolTip().startsWith(QStringLiteral("Manufacturer: FTDI")));

    // A first port without any details gives no hint; a driver alone is
    // trimmed of the line breaks around it.
    struct TCase {
        // The hint expected for a list depends on its first port alone. In the first row the
        // second port has a manufacturer, which must not slip into the empty hint.
        std::vector<TSerialPortInfo> Ports;
        QString Hint;
    } cases[] = {
        {{Port("/dev/ttyS0"), Port("/dev/ttyUSB0", "x", "FTDI")}, QString()},
        {{Port("/dev/ttyACM0", "", "", "", "cdc_acm")}, QStringLiteral("Driver: cdc_acm")},
        {{Port("/dev/ttyACM0", "", "Acme")}, QStringLiteral("Manufacturer: Acme")},
    };
    for (const auto &c : cases) {
        FPorts = c.Ports;
        // The same form is refreshed for each row, so an old hint has to be replaced. The first
        // row proves the clearing: the FTDI hint from above must become empty.
        Form().btnRefreshClick();
        EXPECT_EQ(Form().cmbPort->toolTip(), c.Hint) << c.Ports[0].PortName;
    }
}

TEST_F(ConnectionTest, HintNamesTheStableDeviceLink)
{
    TSerialPortInfo p = Port("/dev/ttyUSB0", "FT232R", "FTDI", "0403:6001", "ftdi_sio");
    // The link is extra information for the user, added as the last line of the hint. The item's
    // port name remains the plain device path.
    p.StableName = "/dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0";
    FPorts = {p};
    CreateForm();
    EXPECT_EQ(Form().cmbPort->toolTip(),
              QStringLiteral("Manufacturer: FTDI\r\nHardware ID: 0403:6001\r\nDriver: ftdi_sio\r\n"
                             "Stable name: /dev/serial/by-id/usb-FTDI_FT232R_A1-if00-port0"));
}

TEST_F(ConnectionTest, ExtraPortsComeFirstAndReplaceADiscoveredPortOfTheSameName)
{
    // Both lists hold /tmp/demo with different descriptions. Matching goes by name: two discovered
    // ports plus one extra, less the duplicate, give two items, and the extra port's description
    // wins.
    FPorts = {Port("/dev/ttyS0"), Port("/tmp/demo", "discovered twice")};
    CreateForm();
    Form().SetExtraPorts({Port("/tmp/demo", "Tarvi demo device")});
    // The refresh merges the extra ports with the discovered ones, so the count is only read after
    // it.
    Form().RefreshPortList();
    ASSERT_EQ(Form().cmbPort->count(), 2);
    EXPECT_EQ(Form().cmbPort->itemText(0), QStringLiteral("/tmp/demo - Tarvi demo device"));
    EXPECT_EQ(Form().cmbPort->itemText(1), QStringLiteral("/dev/ttyS0"));
    // The configuration takes the bare port name, without the " - " and the description shown in
    // the item.
    EXPECT_EQ(Form().BuildSerialConfig().PortName, "/tmp/demo");
}

TEST_F(ConnectionTest, SerialSettingsAreReadFromTheControls)
{
    FPorts = {Port("/dev/ttyUSB0"), Port("/dev/ttyUSB1")};
    CreateForm();
    // Data, stop, parity and flow are lists: nothing typed becomes a
    // setting (a Parity of "EvenN", a Stop of "3").
    const std::pair<QComboBox *, QStringList> lists[] = {
        {Form().cmbDataBits, {"5", "6", "7", "8"}},
        {Form().cmbStopBits, {"1", "1.5", "2"}},
        {Form().cmbParity, {"None", "Odd", "Even", "Mark", "Space"}},
        {Form().cmbFlow, {"None", "RTS/CTS", "XON/XOFF"}},
    };
    for (const auto &[box, items] : lists) {
        EXPECT_FALSE(box->isEditable()) << box->objectName().toStdString();
        QStringList shown;
        for (int i = 0; i < box->count(); ++i)
            shown << box->itemText(i);
        EXPECT_EQ(shown, items) << box->objectName().toStdString();
    }
    EXPECT_TRUE(Form().cmbBaud->isEditable()) << "any rate can be typed";

    struct TCase {
        const char *Baud;
        int Data, Stop, Parity, Flow; // item indexes
        int32_t ExpBaud, ExpData, ExpStop;
        char ExpParity;
        TFlowControl ExpFlow;
    } cases[] = {
        {"115200", 3, 0, 0, 0, 115200, 8, 0, 'N', fcNone},
        {"9600", 2, 2, 2, 1, 9600, 7, 2, 'E', fcRtsCts},
        {"250000", 0, 1, 1, 2, 250000, 5, 1, 'O', fcXonXoff},
        {"fast", 1, 0, 3, 0, 115200, 6, 0, 'M', fcNone},
        {" 57600 ", 1, 1, 4, 1, 57600, 6, 1, 'S', fcRtsCts},
        {"", -1, -1, -1, -1, 115200, 8, 0, 'N', fcNone},
    };
    for (const auto &c : cases) {
        Form().cmbBaud->setEditText(QString::fromLatin1(c.Baud));
        Form().cmbDataBits->setCurrentIndex(c.Data);
        Form().cmbStopBits->setCurrentIndex(c.Stop);
        Form().cmbParity->setCurrentIndex(c.Parity);
        Form().cmbFlow->setCurrentIndex(c.Flow);
        const TSerialConfig cfg = Form().BuildSerialConfig();
        EXPECT_EQ(cfg.BaudRate, c.ExpBaud) << c.Baud;
        EXPECT_EQ(cfg.DataBits, c.ExpData) << c.Data;
        EXPECT_EQ(cfg.StopBits, c.ExpStop) << c.Stop;
        EXPECT_EQ(cfg.Parity, c.ExpParity) << c.Parity;
        EXPECT_EQ(cfg.Flow, c.ExpFlow) << c.Flow;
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
    // The path is typed because it is in no list. It passes the check for a chosen port, so the
    // failure comes from the opening itself.
    TypePort(QStringLiteral("/nonexistent/ttyTARVI"));
    ClickConnect(Form());
    ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
    const QString text = Dialogs().Last(TDialogKind::Message)->Text;
    EXPECT_TRUE(text.startsWith(QStringLiteral("Failed to open port /nonexistent/ttyTARVI: "))) << text.toStdString();
    // Some reason must follow the colon. Its wording is left open, so only the length is compared.
    EXPECT_GT(text.size(), QStringLiteral("Failed to open port /nonexistent/ttyTARVI: ").size());
    ExpectDisconnected("Link Off", kRed);
    EXPECT_FALSE(MonitorOn());
}

TEST_F(ConnectionTest, ABaudRateThatIsNotAPositiveNumberIsRefusedOnOpen)
{
    // The port is a working one, so a refusal can only come from the baud rate.
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    // In "96OO" the last two characters are letters, not zeros. BuildSerialConfig would turn such
    // texts into 115200, as the row with "fast" shows, so the opening has to judge the text itself
    // before that fallback hides the mistake.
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
    // The dialogs are not cleared in the loop, so five refused texts add up to five boxes, one for
    // each.
    EXPECT_EQ(Dialogs().Count(TDialogKind::Message), 5);
    // Spaces around a valid number are accepted, as they are when the settings are built. The last
    // click closes the port again while the pseudo-terminal still exists.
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
    // Window queue, parser input, script input, the auto-responses' and the
    // batch's frame taps (shut until started), log writer.
    EXPECT_EQ(Form().Dispatcher()->SubscriberCount(), 6);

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
    // The port must be open first, and the timer is checked before the close so that the later
    // check proves a change.
    Form().SendArea().chkAutoSend->setChecked(true);
    ASSERT_TRUE(Form().SendArea().tmrAutoSend->isActive());

    ClickConnect(Form());
    // Both are checked because they could drift apart: a running timer would go on sending to a
    // closed port, and a box left checked would claim sending is still on.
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
    ExpectConnected("Link Recovered");
    Tick();
    ExpectConnected("Link Recovered");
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
    ExpectConnected("Link Recovered");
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

// The lines of the receive view that mark the link's changes, in order.
std::vector<QString> MarkerLines(TSessionTab &form)
{
    std::vector<QString> out;
    TRecvView *view = form.ReceiveArea().memoRecv;
    for (int i = 0; i < view->LineCount(); ++i)
        if (view->Line(i).startsWith(QString::fromUtf8("——")))
            out.push_back(view->Line(i));
    return out;
}

TEST_F(ConnectionTest, AfterFiveFailedAttemptsTheMonitorKeepsTryingUntilTheDeviceReturns)
{
#ifdef _WIN32
    GTEST_SKIP() << "a COM port is not reached through a symbolic link that can be removed and repointed";
#else
    PtyPair pty;
    const fs::path path = ScratchDir() / "ttyGONE";
    auto link = std::make_unique<ScopedSymlink>(pty.SlavePath(), path);
    CreateForm();
    Form().chkAutoReconnect->setChecked(true);
    TypePort(QString::fromStdString(path.string()));
    ClickConnect(Form());
    ASSERT_TRUE(Form().IsPortOpen());
    ASSERT_TRUE(pty.WriteMaster(std::string("before\n")));
    ASSERT_TRUE(PumpUntil([&] { return Form().Session().RxBytes() == 7; }, 5000));
    Dialogs().QueueConfirm(true);
    ASSERT_TRUE(Form().StopSerialForImport());
    Form().ResumeAfterImport();
    link.reset(); // the device is gone (a board being flashed)

    Tick();
    ExpectDisconnected("Link lost", kYellow);
    for (int attempt = 1; attempt <= 5; ++attempt) {
        Tick();
        ExpectDisconnected("Link retry", kYellow);
        EXPECT_TRUE(MonitorOn()) << attempt;
    }
    // Then one attempt every two seconds, its number in the status.
    for (int attempt = 6; attempt <= 8; ++attempt) {
        Tick();
        EXPECT_EQ(Form().Session().ReconnectAttempts(), attempt - 1) << "a tick without an attempt";
        Tick();
        ExpectDisconnected(("Link retry " + std::to_string(attempt)).c_str(), kYellow);
        EXPECT_TRUE(MonitorOn()) << attempt;
    }
    // A failed attempt shows no box.
    EXPECT_EQ(Dialogs().Count(TDialogKind::Message), 0);

    // The device is back: the next attempt finds it.
    link = std::make_unique<ScopedSymlink>(pty.SlavePath(), path);
    Tick();
    Tick();
    ExpectConnected("Link Recovered");
    EXPECT_EQ(Dialogs().Count(TDialogKind::Message), 0);

    // The view marks where the link opened, was lost and came back, in
    // order and after the bytes that came before; the record holds bytes only.
    const std::vector<QString> marks = MarkerLines(Form());
    ASSERT_EQ(marks.size(), 3u);
    const QString port = QString::fromStdString(path.string());
    EXPECT_TRUE(marks[0].endsWith(QStringLiteral("link opened: ") + port + QString::fromUtf8(" ——")))
        << marks[0].toStdString();
    EXPECT_TRUE(marks[1].endsWith(QStringLiteral("link lost: ") + port + QString::fromUtf8(" ——")))
        << marks[1].toStdString();
    EXPECT_TRUE(marks[2].endsWith(QStringLiteral("link back: ") + port + QString::fromUtf8(" ——")))
        << marks[2].toStdString();
    TRecvView *view = Form().ReceiveArea().memoRecv;
    int before = -1, lost = -1;
    for (int i = 0; i < view->LineCount(); ++i) {
        if (view->Line(i) == QStringLiteral("before"))
            before = i;
        if (view->Line(i) == marks[1])
            lost = i;
    }
    EXPECT_GE(before, 0);
    EXPECT_GT(lost, before);
    EXPECT_EQ(Form().Store()->Count(), 1) << "the markers are not stored";

    // They survive a rebuild of the view, and go with a clear.
    Form().ReceiveArea().chkTimestamp->setChecked(true);
    EXPECT_EQ(MarkerLines(Form()), marks);
    Form().ReceiveArea().btnClearRecvClick();
    EXPECT_TRUE(MarkerLines(Form()).empty());

    // Close ends the trying.
    ClickConnect(Form());
    link.reset();
    Tick();
    ExpectDisconnected("Link Off", kRed);
    EXPECT_FALSE(MonitorOn());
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
    ExpectConnected("Link Recovered");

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
    // The path is copied while the form still exists, because the store is out of reach once the
    // form is destroyed.
    const fs::path store = Form().Store()->FileName();
    // Bytes are written just before the window goes, so reception may still be at work on them
    // when it has to stop.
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
    // The error leaves Execute uncaught on the receive thread. The form later shows it with its
    // type name and text, which is why the message below contains both.
    void Execute() override { throw std::runtime_error("read exploded"); }
};
} // namespace

TEST_F(ConnectionTest, ReceiveThreadEndingOnAnErrorClosesThePortAndSaysWhy)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    TSessionTab::SetCommThreadFactory([](TSerialEngine *engine, TMessageDispatcher *dispatcher) {
        return std::make_unique<TFailingCommThread>(engine, dispatcher);
    });
    Form().chkAutoReconnect->setChecked(true);
    ClickConnect(Form());
    TSessionTab::SetCommThreadFactory({});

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
    // Three rounds of opening and closing give a stop on request several chances to be taken for
    // an error.
    for (int i = 0; i < 3; ++i) {
        ClickConnect(Form());
        ASSERT_TRUE(Form().IsPortOpen());
        ClickConnect(Form());
    }
    // Notices from ended threads are handled on the window's thread, so pending events are run
    // first. Otherwise a wrong notice could still be waiting when the boxes are counted.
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
        // The slot is called directly, so the test goes on while the opening is still pending. The
        // assertion confirms this before a test relies on it.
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
        // The lamp stays red and the port counts as closed until the outcome is known. The
        // settings are locked meanwhile, and the button remains enabled because it now cancels.
        EXPECT_EQ(Lamp(), kRed);
        EXPECT_TRUE(SettingsDisabled());
        EXPECT_FALSE(Form().IsPortOpen());
        EXPECT_FALSE(MonitorOn());
    }
    // As a member, the server keeps holding the connection through the whole test body, so the
    // peer stays silent and does not hang up.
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
    // A timer only fires when its thread runs the event loop. If the opening blocked the window's
    // thread, no probe could fire while Opening() is true and the count would stay at 0.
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
    // The reason names the host and port that were tried, besides the address as it was typed.
    EXPECT_TRUE(text.contains(QStringLiteral("127.0.0.1 port %1").arg(FServer.Port()))) << text.toStdString();
    ExpectDisconnected("Link Off", kRed);
    EXPECT_FALSE(MonitorOn());
}

struct TStopWhileConnecting {
    const char *Name;
    void (*Stop)(TSessionTab &);
};

class StopWhileConnectingTest : public SilentPeerTest, public ::testing::WithParamInterface<TStopWhileConnecting> {};

TEST_P(StopWhileConnectingTest, EndsCleanlyWithNothingReportedLater)
{
    StartOpening();
    // The test expects the closed state directly after this call, without pumping events. The stop
    // therefore has to wait for the worker and not just ask it to end.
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
    // In the WindowClosed case the form was closed but not destroyed, as the fixture still owns
    // it, so it can open another port.
    TypePort(QString::fromStdString(pty.SlavePath()));
    ASSERT_TRUE(ClickConnect(Form()));
    ExpectConnected();
}

const TStopWhileConnecting kStopCases[] = {
    {"CancelButton", [](TSessionTab &f) { f.btnConnectClick(); }},
    {"WindowClosed", [](TSessionTab &f) { f.window()->close(); }},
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
    // The form is destroyed while its worker is still connecting. Events are then run for a
    // moment, so a result addressed to the destroyed form would come to light here.
    FForm.reset();
    PumpUntil([] { return false; }, 50);
    // A second form in the same process must start disconnected, with nothing carried over from
    // the first.
    CreateForm();
    ExpectDisconnected("Link Off", kRed);
}

// ---------------------------------------------------------------------------
// A local open that blocks in the driver (a Bluetooth port whose far end is
// off): the window never waits for it

class ScriptedPortTest : public ConnectionTest {
protected:
    void SetUp() override
    {
        ConnectionTest::SetUp();
        FBlocked = std::make_shared<FakeSerialBinding::TState>();
        FNext = std::make_shared<FakeSerialBinding::TState>();
        FBlocked->BeforeOpen = [this] { FGate.Wait(); };
        // The window's first engine is on the device that blocks; one made
        // after a call-off is on another.
        TSessionTab::SetEngineFactory([this] {
            auto state = FEngines++ == 0 ? FBlocked : FNext;
            return std::make_unique<TSerialEngine>(std::make_unique<FakeSerialBinding>(state));
        });
    }
    void TearDown() override
    {
        FGate.Release();
        ConnectionTest::TearDown();
        TSessionTab::SetEngineFactory({});
    }
    bool BlockedPortReleased(int opens)
    {
        return SpinUntil([&] {
            std::lock_guard<std::mutex> g(FBlocked->Lock);
            return !FBlocked->IsOpen && FBlocked->Opens == opens && FBlocked->Closes == opens;
        }, 10000);
    }
    std::shared_ptr<FakeSerialBinding::TState> FBlocked, FNext;
    TOpenGate FGate;
    int FEngines = 0;
};

struct TBlockedFormStop {
    const char *Name;
    void (*Stop)(TSessionTab &);
};

class BlockedOpenFormTest : public ScriptedPortTest, public ::testing::WithParamInterface<TBlockedFormStop> {};

TEST_P(BlockedOpenFormTest, TheWindowReturnsAtOnceAndTheLatePortIsLetGo)
{
    CreateForm();
    TypePort(QStringLiteral("/dev/rfcomm0"));
    Form().btnConnectClick();
    ASSERT_TRUE(FGate.WaitEntered());
    ASSERT_TRUE(Form().Session().Opening());
    // The gate stays shut: had the window waited for the open, this would
    // return only once the gate gave way.
    GetParam().Stop(Form());
    EXPECT_TRUE(FGate.HeldThroughout()) << "the window waited for the open";
    if (FForm) {
        EXPECT_FALSE(Form().Session().Opening());
        ExpectDisconnected("Link Off", kRed);
    }
    FGate.Release();
    EXPECT_TRUE(BlockedPortReleased(1));
    PumpUntil([] { return false; }, 50);
    if (FForm) {
        EXPECT_EQ(Dialogs().Shown().size(), 0u);
        ExpectDisconnected("Link Off", kRed);
        // The window opens again, on a fresh engine.
        ASSERT_TRUE(ClickConnect(Form()));
        ExpectConnected();
    }
}

const TBlockedFormStop kBlockedFormStops[] = {
    {"CancelButton", [](TSessionTab &f) { f.btnConnectClick(); }},
    {"WindowClosed", [](TSessionTab &f) { f.window()->close(); }},
};

INSTANTIATE_TEST_SUITE_P(Stop, BlockedOpenFormTest, ::testing::ValuesIn(kBlockedFormStops),
                         [](const ::testing::TestParamInfo<TBlockedFormStop> &i) { return std::string(i.param.Name); });

TEST_F(ScriptedPortTest, AWindowDestroyedWhileALocalOpenBlocksEndsAtOnce)
{
    CreateForm();
    TypePort(QStringLiteral("/dev/rfcomm0"));
    Form().btnConnectClick();
    ASSERT_TRUE(FGate.WaitEntered());
    FForm.reset();
    EXPECT_TRUE(FGate.HeldThroughout()) << "the window waited for the open";
    FGate.Release();
    EXPECT_TRUE(BlockedPortReleased(1));
}

TEST_F(ScriptedPortTest, OpenDuringABlockedReconnectionTakesOverAtOnce)
{
    {
        std::lock_guard<std::mutex> g(FGate.Lock);
        FGate.Armed = false;
    }
    CreateForm();
    Form().chkAutoReconnect->setChecked(true);
    TypePort(QStringLiteral("/dev/rfcomm0"));
    ASSERT_TRUE(ClickConnect(Form()));
    ExpectConnected();
    Dialogs().QueueConfirm(true);
    ASSERT_TRUE(Form().StopSerialForImport());
    Form().ResumeAfterImport();
    {
        std::lock_guard<std::mutex> g(FGate.Lock);
        FGate.Armed = true;
    }
    Tick();
    ExpectDisconnected("Link lost", kYellow);
    // The attempt blocks in the driver.
    Form().tmrConnectionMonitorTimer();
    ASSERT_TRUE(FGate.WaitEntered());
    ASSERT_TRUE(Form().Session().Reconnecting());

    ASSERT_TRUE(ClickConnect(Form()));
    EXPECT_TRUE(FGate.HeldThroughout()) << "the window waited for the attempt";
    ExpectConnected();
    {
        std::lock_guard<std::mutex> g(FNext->Lock);
        EXPECT_TRUE(FNext->IsOpen);
    }
    FGate.Release();
    EXPECT_TRUE(BlockedPortReleased(2));
    PumpUntil([] { return false; }, 50);
    ExpectConnected();
    EXPECT_EQ(Dialogs().Shown().size(), 1u) << "only the import question";
}

// ---------------------------------------------------------------------------
// Line settings changed while the port is open

#ifndef _WIN32
namespace {
struct KernelTermios2 {
    tcflag_t c_iflag, c_oflag, c_cflag, c_lflag;
    cc_t c_line;
    cc_t c_cc[19];
    speed_t c_ispeed, c_ospeed;
};

KernelTermios2 ReadLine(int fd)
{
    KernelTermios2 t {};
    EXPECT_EQ(::ioctl(fd, _IOR('T', 0x2A, KernelTermios2), &t), 0);
    return t;
}
} // namespace

TEST_F(ConnectionTest, ALineSettingChosenWhileOpenReachesTheDeviceAtOnce)
{
    PtyPair pty;
    FPorts = {Port(pty.SlavePath())};
    CreateForm();
    ASSERT_TRUE(ClickConnect(Form()));
    struct TCase {
        const char *Name;
        QComboBox *Box;
        int Index;
        std::function<bool(const KernelTermios2 &)> Holds;
    } cases[] = {
        {"baud 9600", Form().cmbBaud, 0, [](const KernelTermios2 &t) { return t.c_ospeed == 9600; }},
        {"stop 1.5", Form().cmbStopBits, 1, [](const KernelTermios2 &t) { return (t.c_cflag & CSTOPB) != 0; }},
        {"flow RTS/CTS", Form().cmbFlow, 1, [](const KernelTermios2 &t) { return (t.c_cflag & CRTSCTS) != 0; }},
        {"flow XON/XOFF", Form().cmbFlow, 2,
         [](const KernelTermios2 &t) { return (t.c_iflag & IXON) && !(t.c_cflag & CRTSCTS); }},
        {"baud 921600", Form().cmbBaud, 7, [](const KernelTermios2 &t) { return t.c_ospeed == 921600; }},
        {"stop 1", Form().cmbStopBits, 0, [](const KernelTermios2 &t) { return (t.c_cflag & CSTOPB) == 0; }},
    };
    for (const auto &c : cases) {
        c.Box->setCurrentIndex(c.Index);
        emit c.Box->activated(c.Index);
        EXPECT_TRUE(c.Holds(ReadLine(pty.Slave()))) << c.Name;
        EXPECT_EQ(Dialogs().Shown().size(), 0u) << c.Name;
        ExpectConnected();
    }
    EXPECT_EQ(Form().Engine()->Config().BaudRate, 921600);

    // A typed rate applies when the box is left; one that is no rate is
    // refused and the box shows what the port holds.
    Form().cmbBaud->setEditText(QStringLiteral("250000"));
    emit Form().cmbBaud->lineEdit()->editingFinished();
    EXPECT_EQ(ReadLine(pty.Slave()).c_ospeed, 250000u);
    Form().cmbBaud->setEditText(QStringLiteral("fast"));
    emit Form().cmbBaud->lineEdit()->editingFinished();
    ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
    EXPECT_EQ(Dialogs().Last(TDialogKind::Message)->Text,
              QStringLiteral("Invalid baud rate: \"fast\". Enter a positive whole number such as 115200."));
    EXPECT_EQ(Form().cmbBaud->currentText(), QStringLiteral("250000"));
    EXPECT_EQ(ReadLine(pty.Slave()).c_ospeed, 250000u);

    // Data still flows at the new settings.
    ASSERT_TRUE(pty.WriteMaster(std::string("still here")));
    EXPECT_TRUE(PumpUntil([&] { return Form().Session().RxBytes() == 10; }, 5000));
}
#endif

TEST_F(ScriptedPortTest, ASettingTheDeviceSubstitutesIsNamedAndTheBoxesShowWhatThePortKept)
{
    {
        std::lock_guard<std::mutex> g(FGate.Lock);
        FGate.Armed = false;
    }
    CreateForm();
    TypePort(QStringLiteral("/dev/ttyACM0"));
    ASSERT_TRUE(ClickConnect(Form()));
    ExpectConnected();
    {
        std::lock_guard<std::mutex> g(FBlocked->Lock);
        FBlocked->Substitute = true;
        FBlocked->Held = FBlocked->Asked;
        FBlocked->Held.DataBits = 8;
        FBlocked->Held.Parity = 'N';
    }
    struct TCase {
        QComboBox *Box;
        int Index;
        QString Text;
    } cases[] = {
        {Form().cmbDataBits, 0, QStringLiteral("data bits: asked for 5, the device took 8")},
        {Form().cmbParity, 3, QStringLiteral("parity: asked for Mark, the device took None")},
    };
    for (const auto &c : cases) {
        Dialogs().Clear();
        c.Box->setCurrentIndex(c.Index);
        emit c.Box->activated(c.Index);
        ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
        EXPECT_EQ(Dialogs().Last(TDialogKind::Message)->Text,
                  QStringLiteral("The line settings could not be changed; the port keeps its settings: ") + c.Text);
        EXPECT_EQ(Form().cmbDataBits->currentText(), QStringLiteral("8"));
        EXPECT_EQ(Form().cmbParity->currentText(), QStringLiteral("None"));
        EXPECT_EQ(Form().Engine()->Config().DataBits, 8);
        ExpectConnected();
    }
    // Opening with a setting the device substitutes says the same.
    ClickConnect(Form());
    Form().cmbDataBits->setCurrentIndex(0);
    Dialogs().Clear();
    ClickConnect(Form());
    ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
    EXPECT_EQ(Dialogs().Last(TDialogKind::Message)->Text,
              QStringLiteral("Failed to open port /dev/ttyACM0: data bits: asked for 5, the device took 8"));
    ExpectDisconnected("Link Off", kRed);
}

// ---------------------------------------------------------------------------
// Refresh keeps the port in the box

TEST_F(ConnectionTest, RefreshKeepsThePortInTheBoxTypedOrChosen)
{
    FPorts = {Port("/dev/ttyS0"), Port("/dev/ttyUSB0", "FT232R")};
    CreateForm();
    const std::function<void()> choose[] = {
        [this] { TypePort(QStringLiteral("tcp://192.0.2.7:4001")); },
        [this] { TypePort(QStringLiteral("/dev/serial/by-id/usb-acme")); },
        [this] { Form().cmbPort->setCurrentIndex(1); },
    };
    const std::string expected[] = {"tcp://192.0.2.7:4001", "/dev/serial/by-id/usb-acme", "/dev/ttyUSB0"};
    for (size_t i = 0; i < std::size(choose); ++i) {
        choose[i]();
        Form().btnRefreshClick();
        EXPECT_EQ(Form().BuildSerialConfig().PortName, expected[i]);
        EXPECT_EQ(Form().cmbPort->count(), 2) << "the list itself is refreshed";
    }
    // A chosen port that has gone stays in the box, as typed text.
    FPorts = {Port("/dev/ttyS0")};
    Form().btnRefreshClick();
    EXPECT_EQ(Form().BuildSerialConfig().PortName, "/dev/ttyUSB0");
    EXPECT_EQ(Form().SelectedPortIndex(), -1);
}

TEST_F(ConnectionTest, ANetworkAddressIsListedAsSoonAsItHasBeenOpened)
{
    LoopbackServer server;
    FPorts = {Port("/dev/ttyS0")};
    CreateForm();
    const QString address = QString::fromStdString(server.Address("tcp"));
    TypePort(address);
    ASSERT_TRUE(ClickConnect(Form()));
    ExpectConnected();
    ASSERT_EQ(Form().cmbPort->count(), 2);
    EXPECT_EQ(Form().cmbPort->itemText(1), address);
    EXPECT_EQ(Form().SelectedPortIndex(), 1);
    ClickConnect(Form());
    // Closed and refreshed: still listed, still chosen.
    Form().btnRefreshClick();
    EXPECT_EQ(Form().SelectedPortIndex(), 1);
    EXPECT_EQ(Form().BuildSerialConfig().PortName, address.toStdString());

    // Later windows of this process start from a list without it.
    const fs::path file = I18n().SettingsFile();
    std::ifstream in(file, std::ios::binary);
    nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
    in.close();
    if (doc.is_object()) {
        doc.erase(TRecentPorts::Member);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << doc.dump(2);
    }
}
