// The connection through the real receive thread and the real monitor timer:
// a pseudo-terminal opened by a typed path, data into the session store,
// the device hung up while connected, and the reconnection through a
// symbolic link that is pointed at a new device. Also the program itself
// started with its options.
#include "../ui/test_main_form_fixture.h"

#include <QApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QMessageBox>
#include <QPushButton>
#include <QTimer>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <chrono>

#include "PtyPair.h"
#include "uCmdLineOptions.h"
#include "uFileStore.h"
#include "uReceiveArea.h"
#include "uRecvView.h"
#include "uTerminalSession.h"
#include "uSerialEngine.h"
#include "uQtDialogs.h"
#include "uStartOptions.h"

using namespace mftest;
namespace fs = std::filesystem;

namespace {

std::string StoredRx(TFileStore &store)
{
    std::string out;
    for (int32_t i = 0; i < store.Count(); ++i) {
        TStoreRecord rec;
        if (store.GetRecord(i, rec) && rec.Direction == ddRX)
            out.append(rec.Data.begin(), rec.Data.end());
    }
    return out;
}

} // namespace

class ConnectionE2ETest : public MainFormTest {
protected:
    void SetUp() override
    {
        MainFormTest::SetUp();
        FLinkDir = ProcessDir() / "e2e-links";
        fs::create_directories(FLinkDir);
    }

    // Waits until everything written so far has reached the store.
    bool WaitForStored(const std::string &expected, int timeoutMs = 3000)
    {
        return PumpUntil([&] { return StoredRx(*Form().Store()) == expected; }, timeoutMs);
    }

    fs::path FLinkDir;
};

TEST_F(ConnectionE2ETest, TypedSymlinkPathSurvivesUnplugAndReconnectsToTheNewDevice)
{
#ifdef _WIN32
    GTEST_SKIP() << "a COM port is not reached through a symbolic link that can be removed and repointed, nor hung up";
#else
    auto pty = std::make_unique<PtyPair>();
    auto link = std::make_unique<ScopedSymlink>(pty->SlavePath(), FLinkDir / "ttyTARVI0");
    CreateForm();
    Form().chkAutoReconnect->setChecked(true);
    Form().cmbPort->setEditText(QString::fromStdString(link->Path().string()));
    ClickConnect(Form());
    ASSERT_EQ(Dialogs().Shown().size(), 0u);
    ExpectConnected();

    ASSERT_TRUE(pty->WriteMaster(std::string("PING\r\n")));
    ASSERT_TRUE(WaitForStored("PING\r\n")) << StoredRx(*Form().Store());
    EXPECT_EQ(Form().ReceiveArea().RxBytes(), 6);

    // Unplug: the far end goes away while connected.
    pty->CloseMaster();
    ASSERT_TRUE(PumpUntil([&] { return Status() == QStringLiteral("Link lost"); }, 3000))
        << "status: " << Status().toStdString();
    ExpectDisconnected("Link lost", kYellow);
    EXPECT_TRUE(MonitorOn());

    // The device comes back under the same name.
    auto pty2 = std::make_unique<PtyPair>();
    link.reset(); // (the old link's destructor would remove the new one)
    link = std::make_unique<ScopedSymlink>(pty2->SlavePath(), FLinkDir / "ttyTARVI0");
    ASSERT_TRUE(PumpUntil([&] { return Form().IsPortOpen(); }, 4000)) << "status: " << Status().toStdString();
    ExpectConnected("Link Recovered");

    ASSERT_TRUE(pty2->WriteMaster(std::string("AGAIN\r\n")));
    ASSERT_TRUE(WaitForStored("PING\r\nAGAIN\r\n")) << StoredRx(*Form().Store());
    EXPECT_EQ(Form().ReceiveArea().RxBytes(), 13);
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
#endif
}

// A connected port on which nothing arrives runs no refresh tick and wakes
// neither the receive nor the capture thread; data still reaches the view
// and the store at once, and a hang-up is still noticed.
TEST_F(ConnectionE2ETest, ASilentPortWakesNothingYetShowsDataAndNoticesItsLoss)
{
#ifdef _WIN32
    GTEST_SKIP() << "a COM port's wait is bounded, and the null-modem link is not hung up";
#else
    PtyPair pty;
    CreateForm();
    Form().SelectPort(QString::fromStdString(pty.SlavePath()));
    ClickConnect(Form());
    ExpectConnected();
    TReceiveArea &area = Form().ReceiveArea();
    TTerminalSession &session = Form().Session();
    int ticks = 0, monitorTicks = 0;
    QObject::connect(area.tmrUIRefresh, &QTimer::timeout, [&] { ++ticks; });
    QObject::connect(Form().tmrConnectionMonitor, &QTimer::timeout, [&] { ++monitorTicks; });

    auto silentSpell = [&](const char *when) {
        ASSERT_TRUE(PumpUntil([&] { return !area.tmrUIRefresh->isActive() && session.ViewIdle(); }, 5000))
            << when << ": the refresh tick never stopped";
        // Its backstop wait, begun while the view still ticked, runs out once.
        ASSERT_TRUE(PumpUntil([&] { return session.CaptureSleeps(); }, 5000)) << when;
        const int64_t reads = session.ReceiveReads(), capture = session.CaptureWakes();
        ticks = 0;
        // Two ticks of the connection monitor: a span in which a timed wait
        // of either thread or the refresh tick would have run out many times.
        const int monitor0 = monitorTicks;
        ASSERT_TRUE(PumpUntil([&] { return monitorTicks >= monitor0 + 2; }, 5000)) << when;
        EXPECT_EQ(ticks, 0) << when;
        EXPECT_FALSE(area.tmrUIRefresh->isActive()) << when;
        EXPECT_EQ(session.ReceiveReads(), reads) << when << ": the receive thread woke";
        EXPECT_EQ(session.CaptureWakes(), capture) << when << ": the capture thread woke";
    };
    silentSpell("after connecting");

    ASSERT_TRUE(pty.WriteMaster(std::string("HELLO\r\n")));
    ASSERT_TRUE(PumpUntil(
        [&] {
            TRecvView &v = *area.memoRecv;
            for (int i = 0; i < v.LineCount(); ++i)
                if (v.Line(i).contains(QStringLiteral("HELLO")))
                    return true;
            return false;
        },
        3000))
        << "the data never reached the view";
    ASSERT_TRUE(WaitForStored("HELLO\r\n")) << StoredRx(*Form().Store());
    EXPECT_TRUE(PumpUntil([&] { return area.lblRxCount->text().contains(QStringLiteral("7")); }, 3000))
        << area.lblRxCount->text().toStdString();
    silentSpell("after the data");

    pty.CloseMaster();
    pty.CloseSlave();
    ASSERT_TRUE(PumpUntil([&] { return Status() == QStringLiteral("Link lost"); }, 5000))
        << "status: " << Status().toStdString();
    EXPECT_FALSE(Form().IsPortOpen());
#endif
}

TEST_F(ConnectionE2ETest, CloseRightAfterAnUnplugClosesInsteadOfReopening)
{
#ifdef _WIN32
    GTEST_SKIP() << "the null-modem link under Wine keeps the line up: no hang-up to detect";
#else
    PtyPair pty;
    CreateForm();
    Form().chkAutoReconnect->setChecked(true);
    Form().SelectPort(QString::fromStdString(pty.SlavePath()));
    ClickConnect(Form());
    ExpectConnected();

    // The user presses Close between the loss and the monitor's next tick
    // (the monitor is held back so that the moment lasts).
    Form().tmrConnectionMonitor->stop();
    pty.CloseMaster();
    ASSERT_TRUE(PumpUntil([&] { return !Form().IsPortOpen(); }, 3000)) << "the loss was never noticed";
    ASSERT_EQ(Form().btnConnect->text(), QStringLiteral("Close"));
    ClickConnect(Form());

    ExpectDisconnected("Link Off", kRed);
    EXPECT_FALSE(MonitorOn());
    EXPECT_EQ(Dialogs().Shown().size(), 0u) << "no attempt to open the vanished device";
    Form().tmrConnectionMonitorTimer();
    ExpectDisconnected("Link Off", kRed);
#endif
}

TEST_F(ConnectionE2ETest, UnplugWithoutAutoReconnectEndsTheSession)
{
#ifdef _WIN32
    GTEST_SKIP() << "the null-modem link under Wine keeps the line up: no hang-up to detect";
#else
    PtyPair pty;
    CreateForm();
    Form().SelectPort(QString::fromStdString(pty.SlavePath()));
    ClickConnect(Form());
    ExpectConnected();

    pty.CloseMaster();
    ASSERT_TRUE(PumpUntil([&] { return Status() == QStringLiteral("Link lost"); }, 3000))
        << "status: " << Status().toStdString();
    ExpectDisconnected("Link lost", kYellow);
    EXPECT_FALSE(MonitorOn());
    EXPECT_EQ(Dialogs().Shown().size(), 0u);

    // The user opens again by hand: the message tells why it cannot.
    ClickConnect(Form());
    ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
    EXPECT_TRUE(Dialogs().Last(TDialogKind::Message)->Text.startsWith(QStringLiteral("Failed to open port ")));
#endif
}

TEST_F(ConnectionE2ETest, StartOptionsSelectTypeAndConnectLikeTheOpenButton)
{
    PtyPair pty;
    CreateForm();
    const TCmdLineOptions opts = TCmdLineOptions::Parse(QStringList{
        "tarvi", "--port", QString::fromStdString(pty.SlavePath()), "--baud", "57600", "--data-bits", "7",
        "--parity", "even", "--stop-bits", "2", "--connect"});
    ASSERT_TRUE(opts.Ok) << opts.Error.toStdString();
    TStartOptions::Apply(Window(), opts);
    EXPECT_FALSE(Form().IsPortOpen()) << "opens only once the event loop runs";
    ASSERT_TRUE(PumpUntil([&] { return Form().IsPortOpen(); }, 2000));
    ExpectConnected();
    const TSerialConfig cfg = Form().BuildSerialConfig();
    EXPECT_EQ(cfg.PortName, pty.SlavePath());
    EXPECT_EQ(cfg.BaudRate, 57600);
    EXPECT_EQ(cfg.DataBits, 7);
    EXPECT_EQ(cfg.StopBits, 2);
    EXPECT_EQ(cfg.Parity, 'E');
    EXPECT_EQ(cfg.Flow, fcNone);

    // One and a half stop bits and a flow control reach the boxes too.
    const TCmdLineOptions more =
        TCmdLineOptions::Parse(QStringList{"tarvi", "--stop-bits", "1.5", "--flow", "xonxoff"});
    ASSERT_TRUE(more.Ok) << more.Error.toStdString();
    TStartOptions::Apply(Window(), more);
    EXPECT_EQ(Form().cmbStopBits->currentText(), QStringLiteral("1.5"));
    EXPECT_EQ(Form().cmbFlow->currentText(), QStringLiteral("XON/XOFF"));
    EXPECT_EQ(Form().BuildSerialConfig().StopBits, 1);
    EXPECT_EQ(Form().BuildSerialConfig().Flow, fcXonXoff);

    // A port that is not there: the open button's message.
    ClickConnect(Form());
    const TCmdLineOptions bad =
        TCmdLineOptions::Parse(QStringList{"tarvi", "--port", "/nonexistent/ttyNONE", "--connect"});
    ASSERT_TRUE(bad.Ok);
    TStartOptions::Apply(Window(), bad);
    ASSERT_TRUE(PumpUntil([&] { return Dialogs().Count(TDialogKind::Message) == 1; }, 2000));
    EXPECT_TRUE(Dialogs().Last(TDialogKind::Message)->Text.startsWith(
        QStringLiteral("Failed to open port /nonexistent/ttyNONE: ")));
    EXPECT_FALSE(Form().IsPortOpen());
}

// A second window started with --connect on a port the first one holds:
// the open fails before the window is on the screen, and the real error box
// waits for the window, then stays until it is answered.
TEST_F(ConnectionE2ETest, BusyPortAtStartUpIsToldOnceTheWindowIsOnScreen)
{
    if (PtyPair::UnderWine())
        GTEST_SKIP() << "Wine lets a second handle open a COM port that is already open";
    PtyPair pty;
    CreateForm();
    const TCmdLineOptions opts = TCmdLineOptions::Parse(
        QStringList{"tarvi", "--port", QString::fromStdString(pty.SlavePath()), "--connect"});
    ASSERT_TRUE(opts.Ok);
    TStartOptions::Apply(Window(), opts);
    ASSERT_TRUE(PumpUntil([&] { return Form().IsPortOpen(); }, 2000)) << "the first window holds the port";

    TMainForm secondWindow(std::make_unique<TQtDialogs>());
    TSessionTab &second = *secondWindow.Tab(0);
    QStringList texts;
    bool onScreen = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &secondWindow, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box || !box->isVisible())
            return;
        texts << box->text();
        onScreen = TQtDialogs::IsOnScreen(&secondWindow);
        box->button(QMessageBox::Ok)->click();
    });
    poll.start(10);
    TStartOptions::Apply(secondWindow, opts);
    PumpUntil([] { return false; }, 300);
    EXPECT_FALSE(second.IsPortOpen());
    EXPECT_TRUE(texts.isEmpty()) << "no box while the window is not up";

    secondWindow.show();
    ASSERT_TRUE(PumpUntil([&] { return !texts.isEmpty(); }, 5000));
    EXPECT_TRUE(onScreen);
    EXPECT_TRUE(texts.front().startsWith(QStringLiteral("Failed to open port ") + QString::fromStdString(pty.SlavePath())))
        << texts.front().toStdString();
    PumpUntil([] { return false; }, 200);
    EXPECT_EQ(texts.size(), 1) << "one box, answered once";
    EXPECT_EQ(second.lblStatus->toolTip(), QStringLiteral("Link Off"));
    EXPECT_TRUE(Form().IsPortOpen()) << "the first window keeps its port";
}

TEST_F(ConnectionE2ETest, DemoDevicePortIsListedFirstWithItsName)
{
    FPorts = {Port("/dev/ttyS0")};
    CreateForm();
    TStartOptions::Apply(Window(), TCmdLineOptions::Parse(QStringList{"tarvi"}), "/tmp/tarvi-demo-test");
    ASSERT_EQ(Form().cmbPort->count(), 2);
    EXPECT_EQ(Form().cmbPort->itemText(0), QStringLiteral("/tmp/tarvi-demo-test - Tarvi demo device"));
    EXPECT_EQ(Form().cmbPort->currentIndex(), 0);
}

// The program as a user starts it.
class ProgramRunTest : public ::testing::Test {
protected:
    struct TRun {
        int Exit = -1;
        QString Out, Err;
    };
    TRun Run(const QStringList &args, bool display, int timeoutMs = 20000)
    {
        QProcess p;
        Start(p, args, display);
        return Finish(p, timeoutMs);
    }
    void Start(QProcess &p, const QStringList &args, bool display)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        if (display)
            env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
        else
            env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("TARVI_HOME"), FDir.path());
        env.insert(QStringLiteral("TARVI_TEMP"), FDir.path());
        p.setProcessEnvironment(env);
        p.start(QStringLiteral(TARVI_PROGRAM), args);
    }
    TRun Finish(QProcess &p, int timeoutMs)
    {
        TRun r;
        if (!p.waitForFinished(timeoutMs)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.Exit = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -2;
        r.Out = QString::fromLocal8Bit(p.readAllStandardOutput());
        r.Err = QString::fromLocal8Bit(p.readAllStandardError());
        return r;
    }
    QTemporaryDir FDir;
};

TEST_F(ProgramRunTest, HelpVersionAndBadOptionsNeedNoDisplay)
{
    if (!QFileInfo::exists(QStringLiteral(TARVI_PROGRAM)))
        GTEST_SKIP() << "the program is not built";
    struct TCase {
        QStringList Args;
        int Exit;
        const char *InOut;
        const char *InErr;
    } cases[] = {
        {{"--help"}, 0, "Usage: tarvi", ""},
        {{"--version"}, 0, "1.0.0", ""},
        {{"--baud", "fast"}, 2, "", "--baud"},
        {{"--parity", "sideways"}, 2, "", "Usage: tarvi"},
        {{"--quit-after", "soon"}, 2, "", "--quit-after"},
    };
    for (const auto &c : cases) {
        const TRun r = Run(c.Args, false);
        EXPECT_EQ(r.Exit, c.Exit) << c.Args.join(' ').toStdString() << "\n" << r.Err.toStdString();
        EXPECT_TRUE(r.Out.contains(QString::fromLatin1(c.InOut))) << r.Out.toStdString();
        EXPECT_TRUE(r.Err.contains(QString::fromLatin1(c.InErr))) << r.Err.toStdString();
    }
}

TEST_F(ProgramRunTest, DemoRunConnectsAndSavesAScreenshot)
{
#ifdef _WIN32
    GTEST_SKIP() << "the demo device needs a pseudo-terminal, which Windows does not offer";
#else
    if (!QFileInfo::exists(QStringLiteral(TARVI_PROGRAM)))
        GTEST_SKIP() << "the program is not built";
    const QString shot = FDir.filePath(QStringLiteral("run.png"));
    const TRun r = Run({"--demo", "--connect", "--lang", "en", "--screenshot", shot, "--quit-after", "1500"}, true);
    ASSERT_EQ(r.Exit, 0) << r.Err.toStdString();
    QImage img(shot);
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), QSize(1100, 720));
    // The status lamp in the middle of its circle: lime while connected.
    // The lamp is lime somewhere in the connection bar, wherever the layout put it.
    bool lime = false;
    for (int y = 0; y < 60 && !lime; ++y)
        for (int x = 0; x < img.width() && !lime; ++x)
            lime = img.pixelColor(x, y) == QColor(0x00, 0xFF, 0x00);
    EXPECT_TRUE(lime);
    // --lang does not rewrite the settings file.
    // The window remembers its session's settings; nothing else is written.
    // The session store is gone after a normal end.
    EXPECT_TRUE(QDir(FDir.path()).entryList({QStringLiteral("tarvi_session_*")}).isEmpty());
#endif
}

// The program opens the port named on its command line, sends what it was
// given (through the Send button) and stores what the device answers. On
// Windows the port is a COM name (COM11 under Wine, a socat pty pair).
TEST_F(ProgramRunTest, NamedPortWithConnectSendsAndReceives)
{
    if (!QFileInfo::exists(QStringLiteral(TARVI_PROGRAM)))
        GTEST_SKIP() << "the program is not built";
    PtyPair pty;
    const QString received = FDir.filePath(QStringLiteral("received.bin"));
    QProcess p;
    Start(p,
          {"--port", QString::fromStdString(pty.SlavePath()), "--baud", "115200", "--connect", "--send", "HELLO-TARVI",
           "--received", received, "--quit-after", "6000"},
          true);
    ASSERT_TRUE(p.waitForStarted(10000)) << p.errorString().toStdString();

    // The device: waits for the program's bytes, then answers.
    std::string sent;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (sent.find("HELLO-TARVI") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           p.state() != QProcess::NotRunning) {
        const auto chunk = pty.ReadMaster(64, 100);
        sent.append(chunk.begin(), chunk.end());
    }
    const bool heard = sent.find("HELLO-TARVI") != std::string::npos;
    if (heard) {
        EXPECT_TRUE(pty.WriteMaster(std::string("PONG\x01\xff\r\n")));
    }
    const TRun r = Finish(p, 30000);
    ASSERT_TRUE(heard) << "the program sent: '" << sent << "'\n" << r.Err.toStdString();
    EXPECT_EQ(sent.substr(0, 11), "HELLO-TARVI");
    ASSERT_EQ(r.Exit, 0) << r.Err.toStdString();
    QFile f(received);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly)) << received.toStdString();
    EXPECT_EQ(f.readAll().toStdString(), std::string("PONG\x01\xff\r\n"));
}
