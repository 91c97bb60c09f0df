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

#include <cmath>
#include <csignal>
#include <cstring>
#include <string>
#include <vector>

#include "PtyPair.h"
#include "uBinaryFrameParser.h"
#include "uCurveCsv.h"
#include "uDemoDevice.h"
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
    // Waits until the CSV file holds a header and rows whole rows.
    QStringList WaitForCsvRows(const QString &file, int rows)
    {
        QElapsedTimer t;
        t.start();
        QStringList lines;
        while (t.elapsed() < 30000 && FProc.state() == QProcess::Running) {
            QFile f(file);
            if (f.open(QIODevice::ReadOnly)) {
                const QString text = QString::fromUtf8(f.readAll());
                lines = text.split(QStringLiteral("\r\n"));
                lines.removeLast(); // the part after the last line end
                if (lines.size() >= rows + 1)
                    break;
            }
            FProc.waitForReadyRead(20);
            FErr += QString::fromUtf8(FProc.readAllStandardError());
        }
        return lines;
    }
    static QStringList ReadCsv(const QString &file)
    {
        QFile f(file);
        if (!f.open(QIODevice::ReadOnly))
            return {};
        QStringList lines = QString::fromUtf8(f.readAll()).split(QStringLiteral("\r\n"));
        if (!lines.isEmpty() && lines.last().isEmpty())
            lines.removeLast();
        return lines;
    }
    // Each call its own file, so a table of cases can hold several.
    QString WriteConfig(const char *json)
    {
        const QString file = FDir.filePath(QStringLiteral("curve%1.json").arg(++FConfigs));
        QFile f(file);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(json);
        return file;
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
    int FConfigs = 0;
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

TEST_F(HeadlessTest, ARuleFileAnswersTheDeviceAndTheHitsAreTold)
{
    PtyPair pty;
    Start({"--port", QString::fromStdString(pty.SlavePath()), "--responses",
           QStringLiteral(TARVI_SOURCE_DIR "/examples/responses.json")});
    ASSERT_TRUE(WaitForErr(QStringLiteral("capturing"))) << FErr.toStdString();
    ASSERT_TRUE(pty.WriteMaster(std::string("ping\r\n")));
    EXPECT_EQ(pty.ReadMaster(6, 10000), (std::vector<uint8_t>{'p', 'o', 'n', 'g', '\r', '\n'}));
    // The Modbus rule answers with its canned registers and their CRC.
    ASSERT_TRUE(pty.WriteMaster(WithCrc("01 03 00 00 00 02")));
    const std::string reply = WithCrc("01 03 04 00 2A 01 F4");
    const std::vector<uint8_t> got = pty.ReadMaster(reply.size(), 10000);
    EXPECT_EQ(std::string(got.begin(), got.end()), reply);
    EXPECT_EQ(StopWith(SIGINT), 0) << FErr.toStdString();
    EXPECT_TRUE(FErr.contains(QStringLiteral("rule 1 (ping): 1 hits"))) << FErr.toStdString();
    EXPECT_TRUE(FErr.contains(QStringLiteral("2 replies, 0 failed"))) << FErr.toStdString();
}

TEST_F(HeadlessTest, ARuleFileThatCannotBeUsedIsABadOption)
{
    PtyPair pty;
    const QString bad = FDir.filePath(QStringLiteral("bad.json"));
    QFile f(bad);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(R"({"rules": [{"matchKind": "regex", "match": "(open"}]})");
    f.close();
    for (const QString &file : {FDir.filePath(QStringLiteral("missing.json")), bad}) {
        FErr.clear();
        Start({"--port", QString::fromStdString(pty.SlavePath()), "--responses", file});
        ASSERT_TRUE(FProc.waitForFinished(30000));
        FErr += QString::fromUtf8(FProc.readAllStandardError());
        EXPECT_EQ(2, FProc.exitCode()) << FErr.toStdString();
        EXPECT_TRUE(FErr.contains(QStringLiteral("--responses"))) << FErr.toStdString();
    }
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


TEST_F(HeadlessTest, AMonitorJoinsBothSidesOfAModbusLinkOneFrameALine)
{
    PtyPair a, b;
    Start({"--monitor", "--port", QString::fromStdString(a.SlavePath()), "--port", QString::fromStdString(b.SlavePath()),
           "--baud", "19200", "--frames", "gap:100", "--decode", "modbus", "--hex", "--lang", "en", "--log",
           FDir.filePath(QStringLiteral("logs"))});
    ASSERT_TRUE(WaitForErr(QStringLiteral("monitoring"))) << FErr.toStdString();
    // The master on A asks, the slave on B answers; each frame goes once
    // the one before was printed, so their order is known.
    const std::vector<std::pair<PtyPair *, std::string>> frames = {
        {&a, WithCrc("01 03 00 00 00 02")}, {&b, WithCrc("01 03 04 00 2A 01 00")},
        {&a, WithCrc("01 06 00 01 00 07")}, {&b, WithCrc("01 06 00 01 00 07")}};
    int n = 0;
    for (const auto &f : frames) {
        ASSERT_TRUE(f.first->WriteMaster(f.second));
        ++n;
        ASSERT_EQ(n, WaitForLines(n).size()) << FOut.toStdString() << FErr.toStdString();
    }
    ASSERT_EQ(0, StopWith(SIGTERM)) << FErr.toStdString();
    const QStringList lines = Lines(FOut);
    ASSERT_EQ(4, lines.size()) << FOut.toStdString();
    EXPECT_EQ(QStringLiteral("[A\u2192B] 01 03 00 00 00 02 C4 0B | Slave 1 · 03 Read Holding Registers · request · "
                             "address 0 (0x0000) · quantity 2 (0x0002) · CRC OK"),
              lines[0]);
    static const QRegularExpression responseTime(QStringLiteral(" · response in [0-9]+\\.[0-9] ms"));
    EXPECT_TRUE(responseTime.match(lines[1]).hasMatch()) << lines[1].toStdString();
    EXPECT_EQ(QStringLiteral("[B\u2192A] 01 03 04 00 2A 01 00 DA 6B | Slave 1 · 03 Read Holding Registers · "
                             "response · byte count 4 · values 42 (0x002A) 256 (0x0100) · CRC OK"),
              QString(lines[1]).remove(responseTime));
    // A write's request and response read the same: the side tells them apart.
    EXPECT_TRUE(lines[2].startsWith(QStringLiteral("[A\u2192B] 01 06 00 01 00 07"))) << lines[2].toStdString();
    EXPECT_TRUE(lines[2].contains(QStringLiteral("request"))) << lines[2].toStdString();
    EXPECT_TRUE(lines[3].startsWith(QStringLiteral("[B\u2192A] 01 06 00 01 00 07"))) << lines[3].toStdString();
    EXPECT_TRUE(responseTime.match(lines[3]).hasMatch()) << lines[3].toStdString();
    EXPECT_TRUE(FErr.contains(QStringLiteral("Requests 2 · responses 2 · CRC errors 0"))) << FErr.toStdString();
    // The joined frame log holds what was printed; nothing is left behind.
    const QStringList frameLogs = Files(QStringLiteral("*.frames.log"));
    ASSERT_EQ(1, frameLogs.size());
    QFile frameLog(frameLogs[0]);
    ASSERT_TRUE(frameLog.open(QIODevice::ReadOnly));
    EXPECT_EQ(FOut.toUtf8().replace("\n", "\r\n"), frameLog.readAll());
    EXPECT_TRUE(QDir(FDir.path()).entryList({QStringLiteral("tarvi_session_*")}).isEmpty());
}

TEST_F(HeadlessTest, AMonitorsExitStatusNamesThePortThatFailed)
{
    PtyPair a, b;
    const QString pa = QString::fromStdString(a.SlavePath()), pb = QString::fromStdString(b.SlavePath());
    const QString missing = FDir.filePath(QStringLiteral("no-such-tty"));
    struct Case {
        QStringList Args;
        int Exit;
        const char *InErr;
    };
    const std::vector<Case> cases = {
        {{"--monitor", "--port", pa, "--port", pb, "--duration", "0.3"}, 0, "monitoring"},
        {{"--monitor", "--port", pa, "--port", missing}, 1, "port B"},
        {{"--monitor", "--port", missing, "--port", pb}, 1, "port A"},
        {{"--monitor", "--port", pa}, 2, "exactly two --port"},
        {{"--monitor", "--port", pa, "--port", pa}, 2, "the same port"},
        {{"--monitor", "--port", pa, "--port", pb, "--raw", FDir.filePath(QStringLiteral("x.raw"))}, 2,
         "--raw: not with --monitor"},
        {{"--port", pa, "--port", pb}, 2, "need --monitor"},
    };
    for (const Case &c : cases) {
        FOut.clear();
        FErr.clear();
        Start(c.Args);
        ASSERT_TRUE(FProc.waitForFinished(30000)) << c.Args.join(' ').toStdString();
        FErr += QString::fromUtf8(FProc.readAllStandardError());
        EXPECT_EQ(QProcess::NormalExit, FProc.exitStatus());
        EXPECT_EQ(c.Exit, FProc.exitCode()) << c.Args.join(' ').toStdString() << "\n" << FErr.toStdString();
        EXPECT_TRUE(FErr.contains(QLatin1String(c.InErr))) << c.Args.join(' ').toStdString() << "\n" << FErr.toStdString();
        EXPECT_TRUE(QString::fromUtf8(FProc.readAllStandardOutput()).isEmpty());
    }
    // A port that goes away ends the run, naming it.
    FOut.clear();
    FErr.clear();
    Start({"--monitor", "--port", pa, "--port", pb});
    ASSERT_TRUE(WaitForErr(QStringLiteral("monitoring"))) << FErr.toStdString();
    b.CloseMaster();
    ASSERT_TRUE(FProc.waitForFinished(30000));
    FErr += QString::fromUtf8(FProc.readAllStandardError());
    EXPECT_EQ(1, FProc.exitCode()) << FErr.toStdString();
    EXPECT_TRUE(FErr.contains(QStringLiteral("port B (") + pb + QStringLiteral("): the port was lost"))) << FErr.toStdString();
}

namespace {

// A binary frame as a device sends it: sync, the fields, the checksum.
std::string BinaryFrame(const TBinaryFormat &f, const std::vector<double> &values)
{
    std::string out(f.Sync.begin(), f.Sync.end());
    std::string payload;
    for (size_t i = 0; i < f.Fields.size(); ++i) {
        uint8_t b[8];
        int n = 0;
        if (f.Fields[i] == TBinaryField::bfF32) {
            const float x = static_cast<float>(values[i]);
            uint32_t bits;
            std::memcpy(&bits, &x, 4);
            for (n = 0; n < 4; ++n)
                b[n] = uint8_t(bits >> (8 * (f.ByteOrder == TByteOrder::boLittle ? n : 3 - n)));
        } else { // i16
            const uint16_t bits = uint16_t(int16_t(values[i]));
            for (n = 0; n < 2; ++n)
                b[n] = uint8_t(bits >> (8 * (f.ByteOrder == TByteOrder::boLittle ? n : 1 - n)));
        }
        payload.append(reinterpret_cast<const char *>(b), size_t(n));
    }
    out += payload;
    uint8_t ck[4];
    const auto *p = reinterpret_cast<const uint8_t *>(payload.data());
    BinaryChecksum::Store(f.Checksum, f.ByteOrder, BinaryChecksum::Compute(f.Checksum, p, payload.size()), ck);
    out.append(reinterpret_cast<const char *>(ck), size_t(TBinaryFormat::ChecksumSize(f.Checksum)));
    return out;
}

} // namespace

// Binary frames from a device, with garbage and a broken frame among them,
// end up as CSV rows led by the seconds since the capture began.
TEST_F(HeadlessTest, CurveFramesAreWrittenAsCsvRowsWithTheirTime)
{
    struct Case {
        const char *Name;
        const char *Config;
        const char *Header;
    };
    const Case cases[] = {
        {"binary",
         R"({"channels": [{"label": "temp"}], "format": "binary", "binary": {"sync": "AA 55",
            "fields": ["f32", "i16", "f32"], "byteOrder": "big", "checksum": "crc16-ccitt-false"}})",
         "time_s,temp,CH2,CH3"},
        {"text", R"({"frame_start": "$", "value_sep": ";", "format": "text"})", "time_s,CH1,CH2,CH3"},
    };
    TBinaryFormat f;
    f.Sync = {0xAA, 0x55};
    f.Fields = {TBinaryField::bfF32, TBinaryField::bfI16, TBinaryField::bfF32};
    f.ByteOrder = TByteOrder::boBig;
    f.Checksum = TChecksumKind::ckCrc16CcittFalse;
    const std::vector<std::vector<double>> values = {{1.5, -2, 0.25}, {-3.75, 300, 1e6}, {0, 7, -0.5}};
    const QStringList rows = {"1.5,-2,0.25", "-3.75,300,1000000", "0,7,-0.5"};
    for (const Case &c : cases) {
        SCOPED_TRACE(c.Name);
        PtyPair pty;
        const QString csv = FDir.filePath(QStringLiteral("%1.csv").arg(QLatin1String(c.Name)));
        FErr.clear();
        Start({"--port", QString::fromStdString(pty.SlavePath()), "--lang", "en", "--curve-config",
               WriteConfig(c.Config), "--curve-csv", csv});
        ASSERT_TRUE(WaitForErr(QStringLiteral("capturing"))) << FErr.toStdString();
        const bool binary = std::string(c.Name) == "binary";
        auto frame = [&](size_t i) {
            if (binary)
                return BinaryFrame(f, values[i]);
            return "$" + QString(rows[int(i)]).replace(QLatin1Char(','), QLatin1Char(';')).toStdString() + "\r\n";
        };
        // Garbage in front of the binary frames; a frame that fails in each.
        const std::string first = (binary ? std::string("\x01\x02\xAA") : std::string()) + frame(0);
        std::string broken = binary ? frame(1) : std::string("$1;x;2\r\n");
        if (binary)
            broken.back() ^= 0x01;
        // The first frame alone, then the rest split inside a frame.
        ASSERT_TRUE(pty.WriteMaster(first));
        ASSERT_EQ(2, WaitForCsvRows(csv, 1).size()) << FErr.toStdString();
        const std::string rest = broken + frame(1) + frame(2);
        ASSERT_TRUE(pty.WriteMaster(rest.substr(0, 5)));
        ::tcdrain(pty.Master());
        ASSERT_TRUE(pty.WriteMaster(rest.substr(5)));
        ASSERT_EQ(4, WaitForCsvRows(csv, 3).size()) << FErr.toStdString();
        ASSERT_EQ(0, StopWith(SIGINT)) << FErr.toStdString();

        const QStringList lines = ReadCsv(csv);
        ASSERT_EQ(4, lines.size());
        EXPECT_EQ(QLatin1String(c.Header), lines[0]);
        double last = 0;
        for (int i = 0; i < 3; ++i) {
            const int comma = int(lines[i + 1].indexOf(QLatin1Char(',')));
            bool ok = false;
            const double t = lines[i + 1].left(comma).toDouble(&ok);
            ASSERT_TRUE(ok) << lines[i + 1].toStdString();
            EXPECT_GE(t, last) << "time goes forward";
            EXPECT_LT(t, 60.0);
            last = t;
            EXPECT_EQ(rows[i], lines[i + 1].mid(comma + 1));
        }
        // The curve window's import reads the file back with its time column.
        TCurveCsv reader;
        int data = 0;
        ASSERT_TRUE(reader.Read(lines.join(QStringLiteral("\r\n")).toStdString() + "\r\n",
                                [&](TCurveCsv::TLineKind kind, const std::vector<double> &) {
                                    data += kind == TCurveCsv::lkData;
                                    return true;
                                }));
        EXPECT_TRUE(reader.HasTimeColumn());
        EXPECT_EQ(3, reader.ChannelCount());
        EXPECT_EQ(3, data);
        EXPECT_TRUE(FErr.contains(QStringLiteral("3 curve rows written to: ") + csv)) << FErr.toStdString();
        if (binary)
            EXPECT_TRUE(FErr.contains(QStringLiteral("bad checksums 1"))) << FErr.toStdString();
        else
            EXPECT_TRUE(FErr.contains(QStringLiteral("invalid frames 1"))) << FErr.toStdString();
    }
}

// The demo device's text stream for a given time: the run ends by itself
// and every row has the three curves.
TEST_F(HeadlessTest, CurveCaptureOfTheDemoDeviceEndsWithItsDuration)
{
    TDemoDevice demo;
    ASSERT_TRUE(demo.Start()) << demo.LastError();
    const QString csv = FDir.filePath(QStringLiteral("demo.csv"));
    Start({"--port", QString::fromStdString(demo.PortPath()), "--lang", "en", "--duration", "0.5", "--curve-config",
           WriteConfig(R"({"format": "text"})"), "--curve-csv", csv});
    ASSERT_TRUE(FProc.waitForFinished(30000));
    FErr += QString::fromUtf8(FProc.readAllStandardError());
    ASSERT_EQ(0, FProc.exitCode()) << FErr.toStdString();
    const QStringList lines = ReadCsv(csv);
    ASSERT_GE(lines.size(), 3) << FErr.toStdString();
    EXPECT_EQ(QStringLiteral("time_s,CH1,CH2,CH3"), lines[0]);
    for (int i = 1; i < lines.size(); ++i) {
        const QStringList v = lines[i].split(QLatin1Char(','));
        ASSERT_EQ(4, v.size()) << lines[i].toStdString();
        const double s = v[1].toDouble() / 100, c = v[2].toDouble() / 50;
        EXPECT_NEAR(s * s + c * c, 1.0, 0.01) << lines[i].toStdString();
    }
}

TEST_F(HeadlessTest, CurveCaptureRefusesWhatItCannotUse)
{
    PtyPair pty;
    const QString port = QString::fromStdString(pty.SlavePath());
    const QString csv = FDir.filePath(QStringLiteral("x.csv"));
    struct Case {
        QStringList Args;
        int Exit;
        const char *InErr;
    };
    const std::vector<Case> cases = {
        {{"--port", port, "--lang", "en", "--curve-config", FDir.filePath(QStringLiteral("none.json")), "--curve-csv",
          csv},
         1, "the curve settings file does not exist"},
        {{"--port", port, "--lang", "en", "--curve-config",
          WriteConfig(R"({"format": "binary", "binary": {"fields": ["f16"]}})"), "--curve-csv", csv},
         1, "The fields must be"},
        {{"--port", port, "--lang", "en", "--curve-config", WriteConfig("[1]"), "--curve-csv", csv}, 1,
         "is not a JSON object"},
        {{"--port", port, "--lang", "en", "--curve-config", WriteConfig("{}"), "--curve-csv",
          FDir.filePath(QStringLiteral("none/x.csv"))},
         1, "x.csv"},
        {{"--port", port, "--curve-config", WriteConfig("{}")}, 2, "--curve-config and --curve-csv go together"},
    };
    for (const Case &c : cases) {
        FErr.clear();
        Start(c.Args);
        ASSERT_TRUE(FProc.waitForFinished(30000)) << c.Args.join(' ').toStdString();
        FErr += QString::fromUtf8(FProc.readAllStandardError());
        EXPECT_EQ(c.Exit, FProc.exitCode()) << c.Args.join(' ').toStdString() << "\n" << FErr.toStdString();
        EXPECT_TRUE(FErr.contains(QLatin1String(c.InErr))) << FErr.toStdString();
    }
    EXPECT_FALSE(QFileInfo::exists(csv)) << "nothing written for a refused run";
    Start({"--curve-csv", csv}, false);
    ASSERT_TRUE(FProc.waitForFinished(30000));
    EXPECT_EQ(2, FProc.exitCode());
    EXPECT_TRUE(QString::fromUtf8(FProc.readAllStandardError()).contains(QStringLiteral("--curve-csv: only with --headless")));
}
#endif
