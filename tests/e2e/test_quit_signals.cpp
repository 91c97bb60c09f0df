// The program stopped from outside (SIGTERM, SIGINT, SIGHUP): it ends as
// closing the window does, so its session store, demo device link and
// settings are dealt with instead of being left behind.
#ifdef _WIN32
#include <gtest/gtest.h>

TEST(QuitSignals, NotOnWindows)
{
    GTEST_SKIP() << "Windows has no SIGTERM, SIGINT or SIGHUP to send a process";
}

#else
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include "uDemoProgram.h"

#include <csignal>
#include <string>

namespace {

struct TSignalCase {
    const char *Name;
    int Signal;
};

class QuitSignalTest : public ::testing::TestWithParam<TSignalCase> {};

TEST_P(QuitSignalTest, EndsTheProgramAsClosingTheWindowDoes)
{
    const QString program = QStringLiteral(TARVI_PROGRAM);
    if (!QFileInfo::exists(program))
        GTEST_SKIP() << "the program is not built";
    QTemporaryDir dir;
    QProcess p;
    StartDemoProgram(p, program, dir.path());
    ASSERT_TRUE(p.waitForStarted(10000));

    // Up once its session store and the demo device's link are there.
    const QDir temp(dir.path());
    auto running = [&] {
        return !temp.entryList({QStringLiteral("tarvi_session_*")}, QDir::Files).isEmpty() &&
               !temp.entryList({QStringLiteral("tarvi-demo*")}, QDir::System | QDir::Files).isEmpty();
    };
    QElapsedTimer t;
    t.start();
    while (!running() && t.elapsed() < 20000 && p.state() == QProcess::Running)
        p.waitForFinished(50);
    ASSERT_TRUE(running()) << QString::fromLocal8Bit(p.readAllStandardError()).toStdString();
    p.waitForFinished(500); // let the window reach its event loop

    ASSERT_EQ(::kill(static_cast<pid_t>(p.processId()), GetParam().Signal), 0);
    ASSERT_TRUE(p.waitForFinished(15000)) << "still running after the signal";
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << "killed by the signal instead of ending";
    EXPECT_EQ(p.exitCode(), 0) << QString::fromLocal8Bit(p.readAllStandardError()).toStdString();
    EXPECT_TRUE(temp.entryList({QStringLiteral("tarvi_session_*")}, QDir::Files).isEmpty())
        << "the session store is left behind";
    EXPECT_TRUE(temp.entryList({QStringLiteral("tarvi-demo*")}, QDir::System | QDir::Files).isEmpty())
        << "the demo device's link is left behind";
}

INSTANTIATE_TEST_SUITE_P(Signals, QuitSignalTest,
                         ::testing::Values(TSignalCase{"SIGTERM", SIGTERM}, TSignalCase{"SIGINT", SIGINT},
                                           TSignalCase{"SIGHUP", SIGHUP}),
                         [](const ::testing::TestParamInfo<TSignalCase> &i) { return std::string(i.param.Name); });

} // namespace

#endif
