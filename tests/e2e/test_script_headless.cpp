// tarvi --headless --script: the program runs a Lua script against a port
// without a window or a display and exits with the script's result. The
// port is a pseudo-terminal whose far end the test plays, or the built-in
// demo device; the README's example script is run as the README shows it.
#include <gtest/gtest.h>

#include <QByteArray>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <string>
#include <vector>

#include "PtyPair.h"

namespace {

class HeadlessScriptTest : public ::testing::Test {
protected:
    struct TRun {
        int Exit = -1;
        QString Out, Err;
    };
    void SetUp() override
    {
        if (!QFileInfo::exists(QStringLiteral(TARVI_PROGRAM)))
            GTEST_SKIP() << "the program is not built";
        ASSERT_TRUE(FDir.isValid());
    }
    QString Script(const char *name, const std::string &text)
    {
        const QString path = FDir.filePath(QString::fromLatin1(name));
        QFile f(path);
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text.data(), static_cast<qint64>(text.size()));
        return path;
    }
    void Start(QProcess &p, const QStringList &args)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Nothing here may need a display.
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        env.insert(QStringLiteral("TARVI_HOME"), FDir.path());
        env.insert(QStringLiteral("TARVI_TEMP"), FDir.path());
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(QStringLiteral(TARVI_SOURCE_DIR));
        p.start(QStringLiteral(TARVI_PROGRAM), QStringList{QStringLiteral("--lang"), QStringLiteral("en")} + args);
    }
    TRun Finish(QProcess &p, int timeoutMs = 30000)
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
#ifdef _WIN32
        // A Windows program's text output ends its lines with CR LF, as
        // every console tool there does; the lines are what is compared.
        r.Out.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
        r.Err.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
#endif
        return r;
    }
    TRun Run(const QStringList &args)
    {
        QProcess p;
        Start(p, args);
        return Finish(p);
    }
    QTemporaryDir FDir;
};

} // namespace

TEST_F(HeadlessScriptTest, ExitStatusIsTheScriptsResult)
{
    PtyPair pty;
    const QString port = QString::fromStdString(pty.SlavePath());
    struct TCase {
        const char *Source;
        int Exit;
        const char *Out;
        const char *Err;
    };
    const TCase cases[] = {
        {"print('done')\n", 0, "done\n", ""},
        {"print('passed') exit(0) print('never')\n", 0, "passed\n", ""},
        {"print('three') exit(3)\n", 3, "three\n", ""},
        {"print('one')\nlocal t = nil\nprint(t.x)\n", 1, "one\n", "case.lua:3: attempt to index"},
        {"print('x'\n", 1, "", "case.lua:2:"},
        {"\nerror('device said no')\n", 1, "", "case.lua:2: device said no"},
    };
    for (const TCase &c : cases) {
        const QString file = Script("case.lua", c.Source);
        const TRun r = Run({"--headless", "--port", port, "--baud", "9600", "--script", file});
        EXPECT_EQ(r.Exit, c.Exit) << c.Source << r.Err.toStdString();
        EXPECT_EQ(r.Out, QString::fromLatin1(c.Out)) << c.Source;
        EXPECT_TRUE(r.Err.contains(QString::fromLatin1(c.Err))) << c.Source << r.Err.toStdString();
    }
}

TEST_F(HeadlessScriptTest, BadOptionsExitWithTwo)
{
    PtyPair pty;
    const QString port = QString::fromStdString(pty.SlavePath());
    const QString ok = Script("ok.lua", "print('never')\n");
    struct TCase {
        QStringList Args;
        const char *Err;
    };
    const TCase cases[] = {
        {{"--headless", "--script", ok}, "--headless: --port is required"},
        {{"--script", ok, "--port", port}, "--script: only with --headless"},
        {{"--headless", "--port", port, "--hex", "--script", ok}, "--hex: not with --script"},
        {{"--headless", "--port", port, "--frames", "gap:", "--script", ok}, "--frames"},
        {{"--headless", "--port", port, "--baud", "fast", "--script", ok}, "--baud"},
        {{"--headless", "--port", port, "--script", FDir.filePath(QStringLiteral("missing.lua"))},
         "Cannot read the script file"},
        {{"--headless", "--port", port, "--script", FDir.path()}, "Cannot read the script file"},
    };
    for (const TCase &c : cases) {
        const TRun r = Run(c.Args);
        EXPECT_EQ(r.Exit, 2) << c.Args.join(' ').toStdString() << "\n" << r.Err.toStdString();
        EXPECT_TRUE(r.Err.contains(QString::fromLatin1(c.Err))) << r.Err.toStdString();
        EXPECT_TRUE(r.Out.isEmpty()) << r.Out.toStdString();
    }
}

// A port that cannot be opened is the run's failure, not a bad option.
TEST_F(HeadlessScriptTest, UnopenablePortExitsWithOne)
{
    const QString ok = Script("ok.lua", "print('never')\n");
    const TRun r = Run({"--headless", "--port", FDir.filePath(QStringLiteral("no-such-tty")), "--script", ok});
    EXPECT_EQ(r.Exit, 1) << r.Err.toStdString();
    EXPECT_TRUE(r.Out.isEmpty());
}

// The script talks to the device on the line: what it sends arrives, what
// the device answers is what it reads, and its verdict is the exit status.
TEST_F(HeadlessScriptTest, ScriptConversesWithTheDevice)
{
    PtyPair pty;
    const QString file = Script("talk.lua", "framing('line')\n"
                                            "send('VER?\\r\\n')\n"
                                            "local v = expect('^VER (%d+)', 20000)\n"
                                            "print('version', v)\n"
                                            "exit(v == '7' and 0 or 9)\n");
    QProcess p;
    Start(p, {"--headless", "--port", QString::fromStdString(pty.SlavePath()), "--script", file});
    ASSERT_TRUE(p.waitForStarted(10000));
    std::string heard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (heard.find("VER?\r\n") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           p.state() != QProcess::NotRunning) {
        const auto chunk = pty.ReadMaster(6, 100);
        heard.append(chunk.begin(), chunk.end());
    }
    ASSERT_EQ(heard, "VER?\r\n");
    ASSERT_TRUE(pty.WriteMaster(std::string("VER 7\r\n")));
    const TRun r = Finish(p);
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Out, QStringLiteral("version\t7\n"));
}

TEST_F(HeadlessScriptTest, StopRequestEndsARunawayScript)
{
#ifdef _WIN32
    GTEST_SKIP() << "no SIGTERM on Windows";
#else
    PtyPair pty;
    const QString file = Script("loop.lua", "print('up')\nwhile true do end\n");
    QProcess p;
    Start(p, {"--headless", "--port", QString::fromStdString(pty.SlavePath()), "--script", file});
    ASSERT_TRUE(p.waitForStarted(10000));
    ASSERT_TRUE(p.waitForReadyRead(20000));
    p.terminate();
    const TRun r = Finish(p);
    EXPECT_EQ(r.Exit, 130) << r.Err.toStdString();
    EXPECT_TRUE(r.Err.contains(QStringLiteral("stopped"))) << r.Err.toStdString();
#endif
}

// --frames cuts the script's reads as framing() would, and --log keeps
// the session logs of the conversation.
TEST_F(HeadlessScriptTest, FramesAndLogOptionsApplyToTheScript)
{
    PtyPair pty;
    const QString logs = FDir.filePath(QStringLiteral("logs"));
    const QString file = Script("lines.lua", "send('go\\n')\nprint(read(20000))\n");
    QProcess p;
    Start(p, {"--headless", "--port", QString::fromStdString(pty.SlavePath()), "--frames", "line", "--log", logs,
              "--script", file});
    ASSERT_TRUE(p.waitForStarted(10000));
    std::string heard;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (heard.find("go\n") == std::string::npos && std::chrono::steady_clock::now() < deadline &&
           p.state() != QProcess::NotRunning) {
        const auto chunk = pty.ReadMaster(3, 100);
        heard.append(chunk.begin(), chunk.end());
    }
    ASSERT_EQ(heard, "go\n");
    // Two lines in one write: the script reads the first alone.
    ASSERT_TRUE(pty.WriteMaster(std::string("one\ntwo\n")));
    const TRun r = Finish(p);
    EXPECT_EQ(r.Exit, 0) << r.Err.toStdString();
    EXPECT_EQ(r.Out, QStringLiteral("one\n\n"));
    const QStringList txt = QDir(logs).entryList({QStringLiteral("*.txt.log")});
    ASSERT_EQ(txt.size(), 1) << QDir(logs).entryList().join(' ').toStdString();
    QFile log(QDir(logs).filePath(txt[0]));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const QByteArray text = log.readAll();
    EXPECT_TRUE(text.contains("go")) << text.toStdString();
    EXPECT_TRUE(text.contains("two")) << text.toStdString();
}

// The README's example, as a user on a fresh machine runs it.
TEST_F(HeadlessScriptTest, ExampleScriptPollsTheDemoDevice)
{
#ifdef _WIN32
    GTEST_SKIP() << "the demo device needs a pseudo-terminal";
#else
    const TRun r = Run({"--headless", "--demo", "--script", "examples/poll_demo.lua"});
    ASSERT_EQ(r.Exit, 0) << r.Err.toStdString() << r.Out.toStdString();
    const QStringList lines = r.Out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    ASSERT_EQ(lines.size(), 4) << r.Out.toStdString();
    EXPECT_EQ(lines[0], QStringLiteral("round 1: 1234 1 2 3 4 5 6 7 8 9 10 11 12 13 14 15"));
    EXPECT_EQ(lines[3], QStringLiteral("exception 2 (illegal data address)"));
#endif
}
