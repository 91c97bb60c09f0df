// Tarvi killed outright (kill -9) while it receives: its session store stays
// in the temporary folder with everything received up to the kill, free of
// any lock, ready to be offered at the next start.
#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <filesystem>
#include <string>

#include "uDemoProgram.h"
#include "uFileStore.h"
#include "uStoreRecovery.h"

namespace fs = std::filesystem;

namespace {

TEST(SessionRecoveryE2E, WhatAKilledTarviReceivedIsFoundIntact)
{
#ifdef _WIN32
    GTEST_SKIP() << "the demo device needs a pseudo-terminal, which Windows does not offer";
#endif
    const QString program = QStringLiteral(TARVI_BINARY_DIR "/tarvi");
    if (!QFileInfo::exists(program))
        GTEST_SKIP() << "the program is not built";
    QTemporaryDir dir;
    const fs::path temp = dir.path().toStdString();
    QProcess p;
    StartDemoProgram(p, program, dir.path());
    ASSERT_TRUE(p.waitForStarted(10000));

    // Running and receiving once its store holds a few records.
    const QDir tempDir(dir.path());
    auto storeSize = [&]() -> qint64 {
        const QFileInfoList l = tempDir.entryInfoList({QStringLiteral("tarvi_session_*.logstore")}, QDir::Files);
        return l.isEmpty() ? -1 : l.first().size();
    };
    QElapsedTimer t;
    t.start();
    while (storeSize() < 200 && t.elapsed() < 20000 && p.state() == QProcess::Running)
        p.waitForFinished(50);
    ASSERT_GE(storeSize(), 200) << QString::fromLocal8Bit(p.readAllStandardError()).toStdString();

    {
        // While Tarvi runs its store is held: nothing is offered.
        TStoreRecovery r;
        r.Scan({temp});
        EXPECT_TRUE(r.Found().empty());
    }

    p.kill(); // SIGKILL; TerminateProcess on Windows: no clean-up either way
    ASSERT_TRUE(p.waitForFinished(15000));

    TStoreRecovery r;
    r.Scan({temp});
    ASSERT_EQ(r.Found().size(), 1u);
    EXPECT_GT(r.Found()[0].ReceivedBytes, 0);
    std::unique_ptr<TFileStore> store = r.Open(0);
    int64_t received = 0;
    TStoreRecord rec;
    for (int32_t i = 0; i < store->Count(); ++i) {
        ASSERT_TRUE(store->GetRecord(i, rec));
        if (rec.Direction == ddRX)
            received += int64_t(rec.Data.size());
    }
    EXPECT_EQ(received, r.Found()[0].ReceivedBytes);
}

} // namespace
