// The program run with --headless, as a script or a service would run it:
// no display, no QT_QPA_PLATFORM, a real pseudo-terminal as the device. It
// prints each frame on one line of standard output, writes the same frames
// to its frame log and the received bytes to its raw capture, and ends with
// 0 on a stop request or at the end of its duration, 1 when the port cannot
// be opened, 2 for a bad option.
#ifdef _WIN32
#include <gtest/gtest.h>

TEST(HeadlessRun, NotOnWindows)
{
    GTEST_SKIP() << "the pseudo-terminal peer and the signals are POSIX";
}

#else
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <csignal>
#include <string>
#include <vector>

#include "PtyPair.h"
#include "uToolkit.h"

namespace {

std::string WithCrc(const std::string &hex, bool spoil = false)
{
    TBytes b = TToolkit::HexToBytes(hex);
    uint16_t crc = TToolkit::ModbusCRC16(b);
    if (spoil)
        crc ^= 0x1111;
    b.push_back(uint8_t(crc & 0xFF));
    b.push_back(uint8_t(crc >> 8));
    return std::string(b.begin(), b.end());
}

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!QFileInfo::exists(QStringLiteral(TARVI_PROGRAM)))
            GTEST_SKIP() << "the program is not built";
    }
    void Start(const QStringList &args, bool headless = true)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("TARVI_HOME"), FDir.path());
        env.insert(QStringLiteral("TARVI_TEMP"), FDir.path());
        FProc.setProcessEnvironment(env);
        FProc.start(QStringLiteral(TARVI_PROGRAM), (headless ? QStringList{QStringLiteral("--headless")} : QStringList{}) + args);
        ASSERT_TRUE(FProc.waitForStarted(10000));
    }
    // Waits until standard error holds text (the run's notice that it
    // captures), or the program ended.
    bool WaitForErr(const QString &text)
    {
        QElapsedTimer t;
        t.start();
        while (!FErr.contains(text) && FProc.state() == QProcess::Running && t.elapsed() < 30000) {
            FProc.waitForReadyRead(50);
            FErr += QString::fromUtf8(FProc.readAllStandardError());
        }
        FErr += QString::fromUtf8(FProc.readAllStandardError());
        return FErr.contains(text);
    }
    // Waits until standard output holds n whole lines.
    QStringList WaitForLines(int n)
    {
        QElapsedTimer t;
        t.start();
        while (FOut.count(QLatin1Char('\n')) < n && FProc.state() == QProcess::Running && t.elapsed() < 30000) {
            FProc.waitForReadyRead(50);
            FOut += QString::fromUtf8(FProc.readAllStandardOutput());
        }
        FOut += QString::fromUtf8(FProc.readAllStandardOutput());
        return Lines(FOut);
    }
    static QStringList Lines(const QString &text)
    {
        QStringList l = text.split(QLatin1Char('\n'));
        if (!l.isEmpty() && l.last().isEmpty())
            l.removeLast();
        return l;
    }
    int StopWith(int signal)
    {
        ::kill(static_cast<pid_t>(FProc.processId()), signal);
        if (!FProc.waitForFinished(20000)) {
            FProc.kill();
            FProc.waitForFinished();
            return -1;
        }
        FOut += QString::fromUtf8(FProc.readAllStandardOutput());
        FErr += QString::fromUtf8(FProc.readAllStandardError());
        return FProc.exitStatus() == QProcess::NormalExit ? FProc.exitCode() : -2;
    }
    QStringList Files(const QString &pattern) const
    {
        QStringList out;
        QDir logs(FDir.filePath(QStringLiteral("logs")));
        for (const QString &n : logs.entryList({pattern}, QDir::Files))
            out << logs.filePath(n);
        return out;
    }

    QTemporaryDir FDir;
    QProcess FProc;
    QString FOut, FErr;
};

} // namespace

TEST_F(HeadlessTest, GapFramesOfAModbusExchangeAreDecodedOneALine)
{
    PtyPair pty;
    const QString raw = FDir.filePath(QStringLiteral("capture.raw"));
    Start({"--port", QString::fromStdString(pty.SlavePath()), "--baud", "9600", "--frames", "gap:200", "--decode",
           "modbus", "--hex", "--lang", "en", "--log", FDir.filePath(QStringLiteral("logs")), "--raw", raw});
    ASSERT_TRUE(WaitForErr(QStringLiteral("capturing"))) << FErr.toStdString();

    const std::string request = WithCrc("01 03 00 00 00 02");
    const std::string response = WithCrc("01 03 04 00 2A 01 00");
    const std::string damaged = WithCrc("01 03 04 00 2A 01 00", true);
    const std::string exception = WithCrc("01 83 02");
    // Each frame goes out once the one before has been printed: the line
    // was quiet for longer than the gap in between. The request comes in
    // two writes with no pause, well inside the gap.
    std::string sent;
    const std::vector<std::vector<std::string>> frames = {
        {request.substr(0, 3), request.substr(3)}, {response}, {damaged}, {exception}};
    int n = 0;
    for (const auto &writes : frames) {
        for (const std::string &w : writes) {
            ASSERT_TRUE(pty.WriteMaster(w));
            sent += w;
        }
        ++n;
        ASSERT_EQ(n, WaitForLines(n).size()) << FOut.toStdString() << FErr.toStdString();
    }
    ASSERT_EQ(0, StopWith(SIGINT)) << FErr.toStdString();

    const QStringList lines = Lines(FOut);
    ASSERT_EQ(4, lines.size());
    // The received request is decoded as one (its bytes fit no response).
    EXPECT_EQ(QStringLiteral("01 03 00 00 00 02 C4 0B | Slave 1 · 03 Read Holding Registers · request · "
                             "address 0 (0x0000) · quantity 2 (0x0002) · CRC OK"),
              lines[0]);
    static const QRegularExpression responseTime(QStringLiteral(" · response in [0-9]+\\.[0-9] ms"));
    EXPECT_TRUE(responseTime.match(lines[1]).hasMatch()) << lines[1].toStdString();
    EXPECT_EQ(QStringLiteral("01 03 04 00 2A 01 00 DA 6B | Slave 1 · 03 Read Holding Registers · response · "
                             "byte count 4 · values 42 (0x002A) 256 (0x0100) · CRC OK"),
              QString(lines[1]).remove(responseTime));
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("01 03 04 00 2A 01 00 CB 7A | ")));
    EXPECT_TRUE(lines[2].endsWith(QStringLiteral("CRC BAD, expected DA 6B"))) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("01 83 02 C0 F1 | Slave 1 · 83 exception of 03"))) << lines[3].toStdString();
    EXPECT_TRUE(lines[3].endsWith(QStringLiteral("CRC OK")));
    // The exchange's count, on standard error.
    EXPECT_TRUE(FErr.contains(QStringLiteral("Requests 1 · responses 1 · CRC errors 1 · exceptions 1"))) << FErr.toStdString();

    // The raw capture holds exactly what the device sent; the frame log the
    // same frames as standard output; the two session logs are there.
    QFile rawFile(raw);
    ASSERT_TRUE(rawFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(QByteArray::fromStdString(sent), rawFile.readAll());
    const QStringList frameLogs = Files(QStringLiteral("*.frames.log"));
    ASSERT_EQ(1, frameLogs.size());
    QFile frameLog(frameLogs[0]);
    ASSERT_TRUE(frameLog.open(QIODevice::ReadOnly));
    EXPECT_EQ(FOut.toUtf8().replace("\n", "\r\n"), frameLog.readAll());
    EXPECT_EQ(1, Files(QStringLiteral("*.bin.log")).size());
    EXPECT_EQ(1, Files(QStringLiteral("*.txt.log")).size());
    // Nothing of the session is left in the temporary folder.
    EXPECT_TRUE(QDir(FDir.path()).entryList({QStringLiteral("tarvi_session_*")}).isEmpty());
}

TEST_F(HeadlessTest, LinesSplitAcrossReadsArePrintedWholeWithTheirStamps)
{
    PtyPair pty;
    Start({"--port", QString::fromStdString(pty.SlavePath()), "--frames", "line", "--time", "--lang", "en"});
    ASSERT_TRUE(WaitForErr(QStringLiteral("capturing"))) << FErr.toStdString();
    for (const char *piece : {"tem", "p=21\r\nhu", "m=40\r", "\n", "ok\r\n"}) {
        ASSERT_TRUE(pty.WriteMaster(std::string(piece)));
        ::tcdrain(pty.Master());
    }
    ASSERT_EQ(3, WaitForLines(3).size()) << FOut.toStdString();
    ASSERT_EQ(0, StopWith(SIGTERM)) << FErr.toStdString();
    const QStringList lines = Lines(FOut);
    ASSERT_EQ(3, lines.size());
    static const QRegularExpression stamped(QStringLiteral(
        "^\\[\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3}\\] (\\[\\+\\d+\\.\\d{3} ms\\] )?\\[RX\\] (.*)$"));
    const char *bodies[] = {"temp=21", "hum=40", "ok"};
    for (int i = 0; i < 3; ++i) {
        const QRegularExpressionMatch m = stamped.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << lines[i].toStdString();
        EXPECT_EQ(QLatin1String(bodies[i]), m.captured(2));
        // The first frame has no frame before it.
        EXPECT_EQ(i > 0, !m.captured(1).isEmpty()) << lines[i].toStdString();
    }
}

TEST_F(HeadlessTest, APortLostDuringTheRunEndsItWithTheReason)
{
    PtyPair pty;
    Start({"--port", QString::fromStdString(pty.SlavePath()), "--frames", "line"});
    ASSERT_TRUE(WaitForErr(QStringLiteral("capturing"))) << FErr.toStdString();
    ASSERT_TRUE(pty.WriteMaster(std::string("last words\n")));
    ASSERT_EQ(1, WaitForLines(1).size());
    // The device goes away: the line is hung up and the helper's own end closed.
    pty.CloseSlave();
    pty.CloseMaster();
    ASSERT_TRUE(FProc.waitForFinished(30000));
    FErr += QString::fromUtf8(FProc.readAllStandardError());
    EXPECT_EQ(QProcess::NormalExit, FProc.exitStatus());
    EXPECT_EQ(1, FProc.exitCode()) << FErr.toStdString();
    EXPECT_TRUE(FErr.contains(QStringLiteral("the port was lost"))) << FErr.toStdString();
    EXPECT_EQ(QStringLiteral("last words"), Lines(FOut).value(0));
}

TEST_F(HeadlessTest, AReaderThatGoesAwayEndsTheRunCleanly)
{
    // "tarvi --headless ... | head -n 1": the reader leaves after a line.
    PtyPair pty;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("QT_QPA_PLATFORM"));
    env.insert(QStringLiteral("TARVI_HOME"), FDir.path());
    env.insert(QStringLiteral("TARVI_TEMP"), FDir.path());
    FProc.setProcessEnvironment(env);
    FProc.start(QStringLiteral("/bin/bash"),
                {QStringLiteral("-c"), QStringLiteral("\"$0\" --headless --port \"$1\" --frames line | head -n 1; "
                                                      "echo \"status ${PIPESTATUS[0]}\" >&2"),
                 QStringLiteral(TARVI_PROGRAM), QString::fromStdString(pty.SlavePath())});
    ASSERT_TRUE(FProc.waitForStarted(10000));
    ASSERT_TRUE(WaitForErr(QStringLiteral("capturing"))) << FErr.toStdString();
    // Lines keep coming until the program finds nobody reads them.
    QElapsedTimer t;
    t.start();
    while (FProc.state() == QProcess::Running && t.elapsed() < 30000) {
        ASSERT_TRUE(pty.WriteMaster(std::string("line\n")));
        FProc.waitForFinished(50);
    }
    ASSERT_EQ(QProcess::NotRunning, FProc.state());
    FErr += QString::fromUtf8(FProc.readAllStandardError());
    EXPECT_TRUE(FErr.contains(QStringLiteral("status 0"))) << FErr.toStdString();
    EXPECT_EQ(QStringLiteral("line\n"), QString::fromUtf8(FProc.readAllStandardOutput()));
    EXPECT_TRUE(QDir(FDir.path()).entryList({QStringLiteral("tarvi_session_*")}).isEmpty())
        << "the session store is left behind";
}

TEST_F(HeadlessTest, ExitStatusSaysHowTheRunEnded)
{
    PtyPair pty;
    struct Case {
        QStringList Args;
        int Exit;
        const char *InErr;
    };
    const std::vector<Case> cases = {
        // The duration ends the run.
        {{"--port", QString::fromStdString(pty.SlavePath()), "--duration", "0.3"}, 0, "capturing"},
        {{"--port", FDir.filePath(QStringLiteral("no-such-tty"))}, 1, "no-such-tty"},
        {{"--port", QString::fromStdString(pty.SlavePath()), "--raw", FDir.filePath(QStringLiteral("none/x.raw"))}, 1,
         "x.raw"},
        {{"--port", QString::fromStdString(pty.SlavePath()), "--frames", "gap:soon"}, 2, "--frames"},
        {{"--port", QString::fromStdString(pty.SlavePath()), "--decode", "profibus"}, 2, "--decode"},
        {{"--port", QString::fromStdString(pty.SlavePath()), "--duration", "-1"}, 2, "--duration"},
        {{"--frames", "line"}, 2, "--port is required"},
    };
    for (const Case &c : cases) {
        FOut.clear();
        FErr.clear();
        Start(c.Args);
        ASSERT_TRUE(FProc.waitForFinished(30000)) << c.Args.join(' ').toStdString();
        FErr += QString::fromUtf8(FProc.readAllStandardError());
        EXPECT_EQ(QProcess::NormalExit, FProc.exitStatus());
        EXPECT_EQ(c.Exit, FProc.exitCode()) << c.Args.join(' ').toStdString() << "\n" << FErr.toStdString();
        EXPECT_TRUE(FErr.contains(QLatin1String(c.InErr))) << FErr.toStdString();
        if (c.Exit == 2)
            EXPECT_TRUE(FErr.contains(QStringLiteral("Usage: tarvi"))) << FErr.toStdString();
        EXPECT_TRUE(QString::fromUtf8(FProc.readAllStandardOutput()).isEmpty());
    }
    // Headless options belong to a headless run.
    Start({"--hex"}, false);
    ASSERT_TRUE(FProc.waitForFinished(30000));
    EXPECT_EQ(2, FProc.exitCode());
    EXPECT_TRUE(QString::fromUtf8(FProc.readAllStandardError()).contains(QStringLiteral("--hex: only with --headless")));
}

#endif
