// Network ports against real device servers on the loopback interface:
// ser2net (raw TCP and RFC 2217) and pyserial's RFC 2217 port manager, each
// serving a pseudo-terminal whose other end the test holds. Text and every
// byte value both ways through the receive thread, the baud rate set over
// RFC 2217 read back from the terminal, and a killed and restarted ser2net
// seen by the window as "Link lost" and "Link Recovered".
#ifdef _WIN32
#include <gtest/gtest.h>

TEST(NetworkE2E, NotOnWindows)
{
    GTEST_SKIP() << "ser2net and the termios settings of the served pseudo-terminal are on the Linux side, out of a Windows program's reach";
}

#else
#include "../ui/test_main_form_fixture.h"

#include <QDir>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include "LoopbackServer.h"
#include "PtyPair.h"
#include "uCommThread.h"
#include "uMessageQueue.h"
#include "uNetworkBinding.h"
#include "uSerialEngine.h"
#include "uCommandManager.h"
#include "uTerminalSession.h"

#include <termios.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

using namespace mftest;

namespace {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

Bytes Payload()
{
    const std::string text = "Tarvi over the network\r\n";
    Bytes out(text.begin(), text.end());
    for (int r = 0; r < 4; ++r)
        for (int i = 0; i < 256; ++i)
            out.push_back(static_cast<uint8_t>(i));
    return out;
}

// Whether a socket listens on the loopback port, read from the kernel's
// socket tables rather than found out by connecting: a device server opens
// its serial device for every client, and when that client goes it puts
// back the line settings it found at the open. A probe connection to one of
// ser2net's two ports sharing the terminal would thus, closed a few
// milliseconds late, undo the baud rate a real client had set meanwhile
// through the other port.
bool Listening(uint16_t port)
{
    char wanted[8];
    std::snprintf(wanted, sizeof wanted, ":%04X", port);
    for (const char *table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line); // the header
        while (std::getline(in, line)) {
            // "  sl  local_address rem_address   st ..."; 0A is LISTEN.
            std::istringstream fields(line);
            std::string slot, local, remote, state;
            fields >> slot >> local >> remote >> state;
            if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, wanted) == 0)
                return true;
        }
    }
    return false;
}

bool WaitListening(uint16_t port, int timeoutMs = 5000)
{
    const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
    while (Clock::now() < deadline) {
        if (Listening(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// A device server process the test starts, kills and restarts.
class ServerProcess {
public:
    ServerProcess(QString program, QStringList args) : FProgram(std::move(program)), FArgs(std::move(args)) {}
    ~ServerProcess() { Kill(); }

    bool Start(uint16_t port)
    {
        FProcess = std::make_unique<QProcess>();
        FProcess->setProcessChannelMode(QProcess::MergedChannels);
        FProcess->start(FProgram, FArgs);
        if (!FProcess->waitForStarted(5000))
            return false;
        return WaitListening(port);
    }
    void Kill()
    {
        if (!FProcess)
            return;
        FProcess->kill();
        FProcess->waitForFinished(5000);
        FProcess.reset();
    }
    QString Output() { return FProcess ? QString::fromUtf8(FProcess->readAll()) : QString(); }

private:
    QString FProgram;
    QStringList FArgs;
    std::unique_ptr<QProcess> FProcess;
};

// ser2net 4 with a YAML configuration: one raw and one RFC 2217 port
// serving the same terminal.
class Ser2net {
public:
    Ser2net(const std::string &device)
    {
        FRawPort = LoopbackServer::FreePort();
        do
            FTelnetPort = LoopbackServer::FreePort();
        while (FTelnetPort == FRawPort);
        const QString config = FDir.filePath(QStringLiteral("ser2net.yaml"));
        std::ofstream out(config.toStdString());
        out << "connection: &tarviraw\n"
               "  accepter: tcp,127.0.0.1," << FRawPort << "\n"
               "  connector: serialdev," << device << ",115200n81,local\n"
               "connection: &tarvirfc\n"
               "  accepter: telnet(rfc2217),tcp,127.0.0.1," << FTelnetPort << "\n"
               "  connector: serialdev," << device << ",9600n81,local\n";
        out.close();
        FProcess = std::make_unique<ServerProcess>(
            Program(), QStringList{"-n", "-u", "-c", config, "-P", FDir.filePath(QStringLiteral("ser2net.pid"))});
    }

    // The ser2net of this machine when it takes a YAML configuration (4.x).
    static QString Program()
    {
        QString p = QStandardPaths::findExecutable(QStringLiteral("ser2net"));
        if (p.isEmpty())
            p = QStandardPaths::findExecutable(QStringLiteral("ser2net"), {"/usr/sbin", "/usr/local/sbin"});
        return p;
    }
    static int MajorVersion()
    {
        QProcess v;
        v.start(Program(), {"-v"});
        if (!v.waitForFinished(5000))
            return 0;
        const QString text = QString::fromUtf8(v.readAll()); // "ser2net version 4.3.11"
        const int at = text.indexOf(QStringLiteral("version "));
        return at < 0 ? 0 : text.mid(at + 8).section(QLatin1Char('.'), 0, 0).toInt();
    }

    bool Start() { return FProcess->Start(FRawPort) && WaitListening(FTelnetPort); }
    void Kill() { FProcess->Kill(); }
    QString Output() { return FProcess->Output(); }
    std::string Raw() const { return "tcp://127.0.0.1:" + std::to_string(FRawPort); }
    std::string Rfc2217() const { return "rfc2217://127.0.0.1:" + std::to_string(FTelnetPort); }

private:
    QTemporaryDir FDir;
    uint16_t FRawPort = 0;
    uint16_t FTelnetPort = 0;
    std::unique_ptr<ServerProcess> FProcess;
};

// The engine with its receive thread and one queue, as the window runs it.
class Link {
public:
    bool Open(const std::string &address, int32_t baud, std::string &error, int dataBits = 8, char parity = 'N')
    {
        TSerialConfig c;
        c.PortName = address;
        c.BaudRate = baud;
        c.DataBits = dataBits;
        c.Parity = parity;
        if (!FEngine.Open(c, error))
            return false;
        FDispatcher.Subscribe(&FQueue);
        FThread = std::make_unique<TCommThread>(&FEngine, &FDispatcher);
        FThread->Start();
        return true;
    }
    void Close()
    {
        if (FThread) {
            FThread->Terminate();
            FThread->WaitFor();
            FThread.reset();
        }
        FDispatcher.Unsubscribe(&FQueue);
        FEngine.Close();
    }
    ~Link() { Close(); }

    Bytes Receive(size_t want, int timeoutMs = 5000)
    {
        const auto deadline = Clock::now() + std::chrono::milliseconds(timeoutMs);
        while (FReceived.size() < want && Clock::now() < deadline) {
            TQueueMessage m;
            if (FQueue.WaitPop(m, 50) == qrOk)
                FReceived.insert(FReceived.end(), m.Data, m.Data + m.Length);
        }
        return FReceived;
    }
    TSerialEngine &Engine() { return FEngine; }

private:
    TSerialEngine FEngine;
    TMessageDispatcher FDispatcher;
    TMessageQueue FQueue{1024};
    std::unique_ptr<TCommThread> FThread;
    Bytes FReceived;
};

// Both directions, byte-exact: the client speaks first, so that nothing is
// sent before the server has the terminal open.
void ExpectBothWays(Link &link, PtyPair &pty)
{
    const Bytes payload = Payload();
    ASSERT_EQ(link.Engine().Write(payload), static_cast<int32_t>(payload.size()));
    EXPECT_EQ(pty.ReadMaster(payload.size(), 5000), payload);
    ASSERT_TRUE(pty.WriteMaster(payload));
    EXPECT_EQ(link.Receive(payload.size()), payload);
}

speed_t TerminalSpeed(PtyPair &pty)
{
    termios t {};
    tcgetattr(pty.Slave(), &t);
    return cfgetospeed(&t);
}

bool WaitSpeed(PtyPair &pty, speed_t speed)
{
    const auto deadline = Clock::now() + std::chrono::seconds(10);
    while (TerminalSpeed(pty) != speed && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return TerminalSpeed(pty) == speed;
}

class Ser2netTest : public MainFormTest {
protected:
    void SetUp() override
    {
        MainFormTest::SetUp();
        if (Ser2net::Program().isEmpty())
            GTEST_SKIP() << "ser2net is not installed (scripts/deps.sh installs it)";
        if (Ser2net::MajorVersion() < 4)
            GTEST_SKIP() << "ser2net 4 or later is needed for its YAML configuration";
        FPty = std::make_unique<PtyPair>();
        FServer = std::make_unique<Ser2net>(FPty->SlavePath());
        ASSERT_TRUE(FServer->Start()) << FServer->Output().toStdString();
    }
    void TearDown() override
    {
        FServer.reset();
        MainFormTest::TearDown();
    }

    std::unique_ptr<PtyPair> FPty;
    std::unique_ptr<Ser2net> FServer;
};

TEST_F(Ser2netTest, RawTcpCarriesTextAndEveryByteBothWays)
{
    Link link;
    std::string error;
    ASSERT_TRUE(link.Open(FServer->Raw(), 115200, error)) << error;
    ExpectBothWays(link, *FPty);
}

TEST_F(Ser2netTest, Rfc2217CarriesTextAndEveryByteBothWaysAndSetsTheLine)
{
    Link link;
    std::string error;
    ASSERT_TRUE(link.Open(FServer->Rfc2217(), 57600, error)) << error;
    EXPECT_TRUE(WaitSpeed(*FPty, B57600)) << "speed code " << TerminalSpeed(*FPty);
    ExpectBothWays(link, *FPty);
    link.Close();

    // Another baud rate, seven data bits and even parity on the next open.
    // A pseudo-terminal keeps eight bits without parity whatever it is
    // told; that the server took them shows in its answers, which Open
    // compares with what was asked.
    // ser2net frees its port a moment after the close and turns a client
    // away meanwhile: try as auto reconnect would.
    bool reopened = false;
    for (int attempt = 0; attempt < 30 && !reopened; ++attempt) {
        reopened = link.Open(FServer->Rfc2217(), 19200, error, 7, 'E');
        if (!reopened)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ASSERT_TRUE(reopened) << error;
    EXPECT_TRUE(WaitSpeed(*FPty, B19200)) << "speed code " << TerminalSpeed(*FPty);
    ExpectBothWays(link, *FPty);
}

TEST_F(Ser2netTest, ABaudRateChosenWhileOpenIsSetOnTheRemotePortAndDataGoesOn)
{
    CreateForm();
    Form().cmbPort->setEditText(QString::fromStdString(FServer->Rfc2217()));
    Form().cmbBaud->setCurrentIndex(0); // 9600
    ASSERT_TRUE(ClickConnect(Form()));
    ASSERT_EQ(Dialogs().Shown().size(), 0u);
    ExpectConnected();
    EXPECT_TRUE(WaitSpeed(*FPty, B9600)) << "speed code " << TerminalSpeed(*FPty);

    // 57600, chosen while open: the server is told and confirms at once.
    Form().cmbBaud->setCurrentIndex(3);
    emit Form().cmbBaud->activated(3);
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
    EXPECT_EQ(Form().Engine()->Config().BaudRate, 57600);
    EXPECT_TRUE(WaitSpeed(*FPty, B57600)) << "speed code " << TerminalSpeed(*FPty);
    ExpectConnected();

    // Both ways afterwards, on the same connection.
    TSerialCommand cmd;
    cmd.content = "after";
    ASSERT_TRUE(Form().Session().SendCommand(cmd).Ok);
    EXPECT_EQ(FPty->ReadMaster(5, 5000), Bytes({'a', 'f', 't', 'e', 'r'}));
    ASSERT_TRUE(FPty->WriteMaster(std::string("back")));
    EXPECT_TRUE(PumpUntil([&] { return Form().Session().RxBytes() == 4; }, 5000));
}

TEST_F(Ser2netTest, KilledServerIsLinkLostAndRestartedServerReconnects)
{
    CreateForm();
    Form().chkAutoReconnect->setChecked(true);
    Form().cmbPort->setEditText(QString::fromStdString(FServer->Rfc2217()));
    ClickConnect(Form());
    ASSERT_EQ(Dialogs().Shown().size(), 0u);
    ExpectConnected();

    FServer->Kill();
    ASSERT_TRUE(PumpUntil([&] { return Status() == QStringLiteral("Link lost"); }, 5000))
        << "status: " << Status().toStdString();
    ExpectDisconnected("Link lost", kYellow);

    ASSERT_TRUE(FServer->Start()) << FServer->Output().toStdString();
    ASSERT_TRUE(PumpUntil([&] { return Status() == QStringLiteral("Link Recovered"); }, 8000))
        << "status: " << Status().toStdString();
    EXPECT_TRUE(Form().IsPortOpen());
    EXPECT_EQ(Lamp(), kLime);

    // The address is offered in the port list from now on, after the local ports.
    ClickConnect(Form());
    FPorts = {Port("/dev/ttyS0")};
    Form().btnRefreshClick();
    ASSERT_GE(Form().cmbPort->count(), 2);
    EXPECT_EQ(Form().cmbPort->itemText(0).toStdString(), "/dev/ttyS0");
    EXPECT_EQ(Form().cmbPort->itemText(1).toStdString(), FServer->Rfc2217());
}

TEST_F(Ser2netTest, RefusedAddressNamesHostPortAndReason)
{
    CreateForm();
    const std::string address = "tcp://127.0.0.1:" + std::to_string(LoopbackServer::FreePort());
    Form().cmbPort->setEditText(QString::fromStdString(address));
    ClickConnect(Form());
    ASSERT_EQ(Dialogs().Shown().size(), 1u);
    const std::string text = Dialogs().Shown()[0].Text.toStdString();
    EXPECT_NE(text.find("Failed to open port " + address), std::string::npos) << text;
    EXPECT_NE(text.find("cannot connect to 127.0.0.1 port"), std::string::npos) << text;
    EXPECT_NE(text.find("refused"), std::string::npos) << text;
}

// pyserial's RFC 2217 port manager as a second, independent server.
TEST(PyserialRfc2217, CarriesEveryByteBothWaysAndSetsTheBaudRate)
{
    const QString python = QStringLiteral("/usr/bin/python3");
    QProcess probe;
    probe.start(python, {"-c", "import serial.rfc2217"});
    if (!probe.waitForFinished(10000) || probe.exitCode() != 0)
        GTEST_SKIP() << "python3-serial is not installed";

    PtyPair pty;
    const uint16_t port = LoopbackServer::FreePort();
    ServerProcess server(python, {QStringLiteral(TARVI_SOURCE_DIR "/tests/e2e/rfc2217_server.py"),
                                  QString::fromStdString(pty.SlavePath()), QString::number(port)});
    ASSERT_TRUE(server.Start(port)) << server.Output().toStdString();

    Link link;
    std::string error;
    ASSERT_TRUE(link.Open("rfc2217://127.0.0.1:" + std::to_string(port), 38400, error)) << error;
    EXPECT_TRUE(WaitSpeed(pty, B38400)) << "speed code " << TerminalSpeed(pty);
    ExpectBothWays(link, pty);
}

} // namespace

#endif
