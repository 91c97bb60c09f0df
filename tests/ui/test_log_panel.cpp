// The log tab: sessions with both file names, port names made safe for file
// names, a folder that cannot be created, and opening the folder through the
// desktop's URL handling (captured here, nothing is launched).
#include "test_send_fixture.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>
#include <QUrl>

#ifndef _WIN32
#include <csignal>
#include <sys/resource.h>
#endif

#include "FileSizeLimit.h"
#include "uLogManager.h"
#include "uPathText.h"

// Receives the URLs the panel hands to the desktop.
class UrlCatcher : public QObject {
    Q_OBJECT
public:
    QList<QUrl> Urls;
public slots:
    void Open(const QUrl &url) { Urls.append(url); }
};

namespace {

// Adds a catcher for file URLs to the send form fixture, so a click that opens a folder ends in
// FCatcher and can be checked there.
class LogPanelTest : public SendFormTest {
protected:
    void SetUp() override
    {
        SendFormTest::SetUp();
        // Qt calls the handler by the slot's name through the meta-object, which is why UrlCatcher
        // has Q_OBJECT and why the moc file is included at the end.
        QDesktopServices::setUrlHandler(QStringLiteral("file"), &FCatcher, "Open");
    }
    void TearDown() override
    {
        // The handler is registered for the whole process and points at FCatcher, which dies with
        // this test, so it must be taken out first.
        QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
        SendFormTest::TearDown();
    }
    TLogManager &Writer() { return *FForm->LogManager(); }

    UrlCatcher FCatcher;
};

struct TPortNameCase {
    const char *In;
    const char *Out;
};

// GoogleTest finds this by argument lookup and prints the input name; otherwise it would show the
// raw bytes of two pointers.
void PrintTo(const TPortNameCase &c, std::ostream *os)
{
    *os << '"' << c.In << '"';
}

// LogPortName is static, so these cases need neither a form nor a port.
class LogPortNameTest : public ::testing::TestWithParam<TPortNameCase> {};

TEST_P(LogPortNameTest, SafeForFileNames)
{
    EXPECT_EQ(TLogPanel::LogPortName(QString::fromLatin1(GetParam().In)), QString::fromLatin1(GetParam().Out));
}

// Slashes, backslashes and colons each become one underscore, while dots stay. In the last case
// "://" gives three underscores and the colon before 7000 gives one. An empty name becomes COM.
INSTANTIATE_TEST_SUITE_P(Names, LogPortNameTest,
                         ::testing::Values(TPortNameCase{"COM3", "COM3"}, TPortNameCase{"", "COM"},
                                           TPortNameCase{"/dev/ttyUSB0", "_dev_ttyUSB0"},
                                           TPortNameCase{"\\\\.\\COM12", "__._COM12"},
                                           TPortNameCase{"a\\b/c", "a_b_c"},
                                           TPortNameCase{"rfc2217://10.0.0.5:7000", "rfc2217___10.0.0.5_7000"}));

TEST_F(LogPanelTest, SessionWithoutPortUsesComAndShowsBothNames)
{
    EXPECT_EQ(LogPanel().btnStartLog->text(), QStringLiteral("Start Logging"));
    EXPECT_EQ(LogPanel().lblLogFile->text(), QStringLiteral("Log file: not started"));
    EXPECT_FALSE(LogPanel().btnOpenLogDir->isEnabled()) << "no logs folder yet";

    // An empty port name takes the COM fallback, so the file name checked below must begin with
    // "COM_".
    FForm->SelectPort(QString()); // no port selected
    LogPanel().btnStartLogClick();
    ASSERT_TRUE(LogPanel().Logging());
    ASSERT_TRUE(Writer().Active());
    const auto bin = std::filesystem::path(Writer().BinFileName());
    const auto txt = std::filesystem::path(Writer().TxtFileName());
    EXPECT_EQ(bin.parent_path(), TAppPaths::LogsDir());
    // Searching backwards from position 0 can match only at the start, so a result of 0 means the
    // name begins with the prefix.
    EXPECT_EQ(bin.filename().string().rfind("COM_", 0), 0u) << bin;
    EXPECT_TRUE(std::filesystem::exists(bin));
    EXPECT_TRUE(std::filesystem::exists(txt));
    EXPECT_EQ(LogPanel().btnStartLog->text(), QStringLiteral("Stop Logging"));
    EXPECT_EQ(LogPanel().lblLogFile->text(), QStringLiteral("Logs: %1 / %2")
                                                 .arg(QString::fromStdString(bin.filename().string()),
                                                      QString::fromStdString(txt.filename().string())));
    EXPECT_TRUE(LogPanel().btnOpenLogDir->isEnabled());

    // The label follows the language with the same names.
    I18n().SetLanguage(lgChinese, false);
    EXPECT_TRUE(LogPanel().lblLogFile->text().contains(QString::fromStdString(bin.filename().string())));
    // Five characters are the length of "Logs:", so this shows that the English prefix is gone
    // without fixing the Chinese wording.
    EXPECT_NE(LogPanel().lblLogFile->text().left(5), QStringLiteral("Logs:"));
    I18n().SetLanguage(lgEnglish, false);

    // The same click handler starts and stops, depending on whether a log is running.
    LogPanel().btnStartLogClick();
    EXPECT_FALSE(LogPanel().Logging());
    EXPECT_FALSE(Writer().Active());
    EXPECT_EQ(LogPanel().btnStartLog->text(), QStringLiteral("Start Logging"));
    EXPECT_EQ(LogPanel().lblLogFile->text(), QStringLiteral("Log file: not started"));
    EXPECT_TRUE(LogPanel().btnOpenLogDir->isEnabled()) << "nothing disables it again";
    EXPECT_EQ(FDialogs->Shown().size(), 0u);
}

TEST_F(LogPanelTest, FrameLogAndRawCaptureAreAddedToTheNextSession)
{
    ASSERT_TRUE(LogPanel().chkFrameLog && LogPanel().chkRawLog);
    EXPECT_EQ(LogPanel().chkFrameLog->text(), QStringLiteral("Frame log (as shown)"));
    EXPECT_EQ(LogPanel().chkRawLog->text(), QStringLiteral("Raw capture (.raw)"));
    EXPECT_FALSE(LogPanel().chkFrameLog->isChecked());
    EXPECT_FALSE(LogPanel().chkRawLog->isChecked());

    OpenPort();
    LogPanel().chkFrameLog->setChecked(true);
    LogPanel().chkRawLog->setChecked(true);
    LogPanel().btnStartLogClick();
    ASSERT_TRUE(LogPanel().Logging());
    const auto frames = std::filesystem::u8path(Writer().FramesFileName());
    const auto raw = std::filesystem::u8path(Writer().RawFileName());
    EXPECT_TRUE(std::filesystem::exists(frames)) << frames;
    EXPECT_TRUE(std::filesystem::exists(raw)) << raw;
    EXPECT_TRUE(LogPanel().lblLogFile->text().contains(QString::fromStdString(frames.filename().string())));
    EXPECT_TRUE(LogPanel().lblLogFile->text().contains(QString::fromStdString(raw.filename().string())));

    // What the device sends lands in the raw capture exactly.
    const std::string sent = std::string("ok\r\n\x00\xFF", 6);
    ASSERT_TRUE(FPty->WriteMaster(sent));
    QElapsedTimer t;
    t.start();
    while (std::filesystem::file_size(raw) < sent.size() && t.elapsed() < 20000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    LogPanel().btnStartLogClick();
    std::ifstream in(raw, std::ios::binary);
    EXPECT_EQ(sent, std::string(std::istreambuf_iterator<char>(in), {}));

    // Unchecked, the next session writes the two files only.
    LogPanel().chkFrameLog->setChecked(false);
    LogPanel().chkRawLog->setChecked(false);
    LogPanel().btnStartLogClick();
    ASSERT_TRUE(LogPanel().Logging());
    EXPECT_TRUE(Writer().FramesFileName().empty());
    EXPECT_TRUE(Writer().RawFileName().empty());
    LogPanel().btnStartLogClick();

    I18n().SetLanguage(lgChinese, false);
    EXPECT_EQ(LogPanel().chkFrameLog->text(), QStringLiteral("帧日志 (按显示)"));
    I18n().SetLanguage(lgEnglish, false);
}

TEST_F(LogPanelTest, DevicePathBecomesAFileNamePart)
{
    OpenPort();
    LogPanel().btnStartLogClick();
    ASSERT_TRUE(LogPanel().Logging());
    // The expected name is built from the real device path: /dev/pts/4 would give _dev_pts_4,
    // followed by the underscore that ends the port part.
    QString expected = QString::fromStdString(FPty->SlavePath());
    expected.replace(QLatin1Char('/'), QLatin1Char('_'));
    const auto name = QString::fromStdString(std::filesystem::path(Writer().BinFileName()).filename().string());
    EXPECT_TRUE(name.startsWith(expected + QLatin1Char('_'))) << name.toStdString();
    LogPanel().btnStartLogClick();
}

TEST_F(LogPanelTest, FolderThatCannotBeCreatedLeavesNothingRunning)
{
    // Program folder and the per-user fallback both lie under a plain file,
    // so no logs folder can be made anywhere (not even with root rights).
    const auto blocker = std::filesystem::path(FDir.path().toStdString()) / "plainfile";
    {
        // The temporary stream closes at the end of the statement, so the plain file exists before
        // any path below it is tried.
        std::ofstream(blocker) << "not a folder";
    }
    // qgetenv gives an empty array both for an unset variable and for an empty one, so whether it
    // was set is kept separately for the restore.
    const QByteArray oldXdg = qgetenv("XDG_DATA_HOME");
    const bool hadXdg = qEnvironmentVariableIsSet("XDG_DATA_HOME");
    qputenv("XDG_DATA_HOME", QByteArray::fromStdString((blocker / "xdg").string()));
    TAppPaths::SetProgramDir(blocker / "prog");

    LogPanel().btnStartLogClick();

    // Folder and environment are put back before the first assertion: a failing ASSERT leaves the
    // test at once and would pass the blocked paths on to later tests.
    TAppPaths::SetProgramDir(FProgramDir);
    if (hadXdg)
        qputenv("XDG_DATA_HOME", oldXdg);
    else
        qunsetenv("XDG_DATA_HOME");

    ASSERT_EQ(FDialogs->Count(TDialogKind::Message), 1);
    EXPECT_EQ(FDialogs->Last(TDialogKind::Message)->Text,
              QStringLiteral("Unable to create log file. Please check directory permissions."));
    EXPECT_FALSE(LogPanel().Logging());
    EXPECT_FALSE(Writer().Active());
    EXPECT_EQ(LogPanel().btnStartLog->text(), QStringLiteral("Start Logging"));
    EXPECT_EQ(LogPanel().lblLogFile->text(), QStringLiteral("Log file: not started"));
    // A failed start must not enable the button, since there is no folder to open.
    EXPECT_FALSE(LogPanel().btnOpenLogDir->isEnabled());

    // A later start in a usable folder works normally.
    LogPanel().btnStartLogClick();
    EXPECT_TRUE(LogPanel().Logging());
    LogPanel().btnStartLogClick();
}

TEST_F(LogPanelTest, DiskFullStopsTheLogAndThePanelSaysWhy)
{
#ifdef _WIN32
    GTEST_SKIP() << "a full disk is simulated with a file size limit (setrlimit), which Windows does not have";
#else
    LogPanel().btnStartLogClick();
    ASSERT_TRUE(LogPanel().Logging());
    EXPECT_TRUE(LogPanel().tmrLogWatch->isActive());
    const auto bin = std::filesystem::path(Writer().BinFileName());
    const std::string chunk(50, 'q');
    // Ten chunks of 50 bytes make 500 bytes of data against a limit of 200, so writing has to fail
    // however much the log adds around them.
    TFileSizeLimit limit(200);
    // Without a working limit nothing would fail and the loop below would run to its end for
    // nothing.
    ASSERT_TRUE(limit.Active());
    for (int i = 0; i < 10; ++i)
        Writer().LogTX(chunk.data(), static_cast<int32_t>(chunk.size()));
    // Each pass runs an event loop for 20 ms so that the watch timer can fire. The 10 second bound
    // ends the test if the panel never reacts.
    QElapsedTimer t;
    t.start();
    while (LogPanel().Logging() && t.elapsed() < 10000)
    {
        QEventLoop loop; // the panel's timer notices on its own
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    // The limit holds for the whole process, so it is lifted before the checks and before the next
    // session writes its files.
    limit.Release();

    EXPECT_FALSE(LogPanel().Logging());
    EXPECT_FALSE(Writer().Active());
    EXPECT_EQ(LogPanel().btnStartLog->text(), QStringLiteral("Start Logging"));
    const QString label = LogPanel().lblLogFile->text();
    // The start of the label and the file name are checked; the reason between them is left open.
    EXPECT_TRUE(label.startsWith(QStringLiteral("Logging stopped: "))) << label.toStdString();
    EXPECT_TRUE(label.contains(QString::fromStdString(bin.filename().string()))) << label.toStdString();
    EXPECT_EQ(FDialogs->Shown().size(), 0u) << "no box: the panel shows it";

    // A new session starts cleanly and the label shows its files again.
    LogPanel().btnStartLogClick();
    EXPECT_TRUE(LogPanel().Logging());
    EXPECT_TRUE(LogPanel().lblLogFile->text().startsWith(QStringLiteral("Logs: ")));
    LogPanel().btnStartLogClick();
#endif
}

TEST_F(LogPanelTest, RotationThatCannotCreateItsFileStopsTheLogAndThePanelSaysWhy)
{
    Writer().SetMaxFileSize(40);
    LogPanel().btnStartLogClick();
    ASSERT_TRUE(LogPanel().Logging());
    // The open files live on; the next ones cannot be made.
    std::error_code ec;
    std::filesystem::remove_all(TAppPaths::LogsDir(), ec);
    if (ec || std::filesystem::exists(TAppPaths::LogsDir()))
        GTEST_SKIP() << "a folder with open files cannot be removed here";
    const std::string chunk(50, 'r');
    for (int i = 0; i < 3; ++i)
        Writer().LogTX(chunk.data(), static_cast<int32_t>(chunk.size()));
    QElapsedTimer t;
    t.start();
    while (LogPanel().Logging() && t.elapsed() < 10000) {
        QEventLoop loop; // the panel's timer notices on its own
        QTimer::singleShot(20, &loop, &QEventLoop::quit);
        loop.exec();
    }
    EXPECT_FALSE(LogPanel().Logging());
    EXPECT_FALSE(Writer().Active());
    EXPECT_EQ(LogPanel().btnStartLog->text(), QStringLiteral("Start Logging"));
    const QString label = LogPanel().lblLogFile->text();
    EXPECT_TRUE(label.startsWith(QStringLiteral("Logging stopped: "))) << label.toStdString();
    Writer().SetMaxFileSize(TLogThread::DefaultMaxFileSize);
}

TEST_F(LogPanelTest, ProgramFolderNamedInChineseHoldsTheLogs)
{
    const std::filesystem::path program =
        TPathText::ToPath(FDir.path() + QStringLiteral("/用户/张伟/串口工具"));
    TAppPaths::SetProgramDir(program);
    LogPanel().btnStartLogClick();
    ASSERT_TRUE(LogPanel().Logging());
    Writer().LogTX("ok", 2);
    const std::filesystem::path bin = std::filesystem::u8path(Writer().BinFileName());
    EXPECT_EQ(bin.parent_path(), program / "logs");
    EXPECT_EQ(TPathText::ToPath(LogPanel().LogFolder()), program / "logs");
    EXPECT_TRUE(LogPanel().LogFolder().contains(QStringLiteral("用户/张伟/串口工具")) ||
                LogPanel().LogFolder().contains(QStringLiteral("用户\\张伟\\串口工具")))
        << LogPanel().LogFolder().toStdString();
    LogPanel().btnStartLogClick();
    EXPECT_TRUE(std::filesystem::exists(bin));
    EXPECT_TRUE(std::filesystem::exists(std::filesystem::u8path(Writer().TxtFileName())));
    EXPECT_EQ(FDialogs->Count(TDialogKind::Message), 0);
}

TEST_F(LogPanelTest, OpenFolderHandsTheFolderToTheDesktop)
{
    // Before any session: the logs folder of the program.
    std::filesystem::create_directories(TAppPaths::LogsDir());
    LogPanel().btnOpenLogDirClick();
    // The catcher's slot runs within the click, so no event processing is needed before counting.
    ASSERT_EQ(FCatcher.Urls.size(), 1);
    EXPECT_TRUE(FCatcher.Urls[0].isLocalFile());
    EXPECT_EQ(std::filesystem::path(FCatcher.Urls[0].toLocalFile().toStdString()), TAppPaths::LogsDir());

    // After a session in another folder: that session's folder.
    const auto other = std::filesystem::path(FDir.path().toStdString()) / "other logs #1";
    // The folder name has spaces and a '#'. Unless it is escaped, a '#' in a URL starts the
    // fragment and would cut the path short.
    TAppPaths::SetProgramDir(other);
    LogPanel().btnStartLogClick();
    ASSERT_TRUE(LogPanel().Logging());
    LogPanel().btnStartLogClick();
    // The program folder goes back before the click, so LogsDir() now differs from the session's
    // folder and the second URL can come only from the last session.
    TAppPaths::SetProgramDir(FProgramDir);
    LogPanel().btnOpenLogDirClick();
    ASSERT_EQ(FCatcher.Urls.size(), 2);
    EXPECT_EQ(std::filesystem::path(FCatcher.Urls[1].toLocalFile().toStdString()),
              std::filesystem::path(Writer().BinFileName()).parent_path());
    // The URL names the logs folder, so its parent is the folder with the unusual name.
    EXPECT_EQ(std::filesystem::path(FCatcher.Urls[1].toLocalFile().toStdString()).parent_path().filename(),
              "other logs #1") << "unusual characters stay part of the path, not of a command";
}

#ifndef _WIN32
TEST_F(LogPanelTest, AFolderNamedInNoValidUtf8ReachesTheDesktopIntact)
{
    // The bytes FF and FE occur in no valid UTF-8 text, so a plain conversion to QString and back
    // would lose them.
    const auto program = std::filesystem::path(FDir.path().toStdString()) / std::string("prog-\xff\xfe");
    TAppPaths::SetProgramDir(program);
    std::filesystem::create_directories(TAppPaths::LogsDir());
    LogPanel().btnOpenLogDirClick();
    // Restored before the assertions, which may leave the test early.
    TAppPaths::SetProgramDir(FProgramDir);
    ASSERT_EQ(FCatcher.Urls.size(), 1);
    const QUrl url = FCatcher.Urls[0];
    EXPECT_TRUE(url.isLocalFile());
    // The URL's path carries the folder's very bytes, not replacement characters.
    const QByteArray bytes = QByteArray::fromPercentEncoding(url.path(QUrl::FullyEncoded).toLatin1());
    // The fully encoded path is plain ASCII, so %FF and %FE decode to the two raw bytes and the
    // comparison is byte for byte.
    EXPECT_EQ(bytes.toStdString(), (program / "logs").string());
}
#endif

} // namespace

#include "test_log_panel.moc"
