// The main window's frame: layout and names, language switch with its
// settings file, the about box, the application-wide error report, the exit
// watchdog and the session store's life.
#include "test_main_form_fixture.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QScrollArea>
#include <QSplitter>
#include <QTabBar>
#include <QTabWidget>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <functional>
#include <future>
#include <iterator>
#include <nlohmann/json.hpp>
#include <stdexcept>

#include "uCommandPanel.h"
#include "uCurveForm.h"
#include "uFileSendPanel.h"
#include "uLineControlBar.h"
#include "uFileStore.h"
#include "uLogManager.h"
#include "uLogPanel.h"
#include "uMessageQueue.h"
#include "uReceiveArea.h"
#include "uRecvView.h"
#include "uSendArea.h"
#include "uSerialEngine.h"
#include "uTerminalSession.h"
#include "uTarviApplication.h"

using namespace mftest;
namespace fs = std::filesystem;

namespace tarvi_test {
// Has a named namespace of its own so that the reported type name carries a predictable qualifier.
struct EDeviceGone : std::runtime_error {
    using std::runtime_error::runtime_error;
};
} // namespace tarvi_test

namespace {

// Reads the saved language code. A missing or unusable file gives a marker text instead of an
// exception, so a failing comparison shows which of the two it was.
std::string LanguageInFile(const fs::path &file)
{
    std::ifstream in(file);
    if (!in)
        return "<missing>";
    // With exceptions switched off, a syntax error gives a discarded value, which is not an object
    // and so ends as "<bad>".
    const auto j = nlohmann::json::parse(in, nullptr, false);
    // The order matters: the key may be read from a const object only once it is known to be
    // there.
    if (!j.is_object() || !j.contains("language") || !j["language"].is_string())
        return "<bad>";
    return j["language"].get<std::string>();
}

} // namespace

TEST_F(MainFormTest, FrameHasItsContainersAtDesignSizes)
{
    CreateForm();
    Window().show();
    QCoreApplication::processEvents();

    EXPECT_EQ(Window().size(), QSize(1100, 720));
    // The tab takes the window but for the row of tabs above it.
    EXPECT_EQ(Form().width(), 1100);
    EXPECT_EQ(Form().height(), 720 - Window().pgcSessions->tabBar()->height());
    for (const char *name : {"pgcSessions", "btnNewTab", "btnLanguage", "btnAbout"})
        EXPECT_NE(Window().findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;
    for (const char *name : {"pnlTop", "lblPort", "cmbPort", "btnRefresh", "lblBaud", "cmbBaud", "lblDataBits",
                             "cmbDataBits", "lblStopBits", "cmbStopBits", "lblParity", "cmbParity", "lblFlow", "cmbFlow",
                             "chkAutoReconnect", "btnConnect", "shpStatus", "lblStatus",
                             "pnlBottom", "pnlSendOptions", "pnlExtraFunc", "lblExtraFunc", "btnOpenCurve", "pnlMain",
                             "pnlReceive", "splitter", "pnlRight", "pgcRight", "tabCommands", "tabLog"})
        EXPECT_NE(Form().findChild<QWidget *>(QString::fromLatin1(name)), nullptr) << name;

    EXPECT_EQ(Form().pnlTop->height(), 60);
    EXPECT_EQ(Form().pnlBottom->height(), 140);
    EXPECT_EQ(Form().pnlRight->width(), 314);
    EXPECT_EQ(Form().splitter->handleWidth(), 6);
    EXPECT_EQ(Form().pgcRight->currentWidget(), Form().tabCommands);
    // At the design size the connection bar is one row; the language and
    // about buttons are the window's, at the right end of the row of tabs.
    EXPECT_EQ(InWindow(Window().btnAbout).topRight(), QPoint(1100 - 6 - 1, InWindow(Window().btnAbout).y()));
    EXPECT_EQ(Window().btnAbout->size(), QSize(30, 26));
    EXPECT_EQ(InWindow(Window().btnLanguage), InWindow(Window().btnAbout).translated(-6 - 64, 0).adjusted(0, 0, 34, 0));
    EXPECT_LE(InWindow(Window().btnAbout).bottom(), Window().pgcSessions->tabBar()->height());
    EXPECT_EQ(Form().btnConnect->size(), QSize(72, 30));
    EXPECT_EQ(Form().btnOpenCurve->geometry(), QRect(8, 32, 140, 30));
    // The bottom bar's right part is as wide as the command panel and splitter.
    EXPECT_EQ(Form().pnlExtraFunc->width(), 314 + 6);

    // Line settings as designed.
    EXPECT_EQ(Form().cmbBaud->currentText(), QStringLiteral("115200"));
    EXPECT_EQ(Form().cmbBaud->count(), 8);
    EXPECT_EQ(Form().cmbDataBits->currentText(), QStringLiteral("8"));
    EXPECT_EQ(Form().cmbStopBits->currentText(), QStringLiteral("1"));
    EXPECT_EQ(Form().cmbParity->currentText(), QStringLiteral("None"));
    EXPECT_EQ(Form().cmbFlow->currentText(), QStringLiteral("None"));
    EXPECT_FALSE(Form().chkAutoReconnect->isChecked());

    EXPECT_FALSE(Form().tmrConnectionMonitor->isActive());
    EXPECT_EQ(Form().tmrConnectionMonitor->interval(), 1000);
    ASSERT_NE(Form().ReceiveArea().tmrUIRefresh, nullptr);
    EXPECT_TRUE(Form().ReceiveArea().tmrUIRefresh->isActive());
    EXPECT_EQ(Form().ReceiveArea().tmrUIRefresh->interval(), 50);
    EXPECT_EQ(Dialogs().Shown().size(), 0u);
}

TEST_F(MainFormTest, EveryControlInTheWindowsContainersHasAName)
{
    // Tests and the screenshots find controls by name: a control placed on
    // one of the window's panels without a name is a slip.
    CreateForm();
    // Names are gathered first and checked once, so one run lists all the slips found.
    std::vector<std::string> unnamed;
    for (const char *container : {"pnlTop", "pnlBottom", "pnlSendOptions", "pnlExtraFunc", "tabCommands",
                                  "pnlCmdButtons", "pnlBatchCtrl", "tabLog", "pnlRight"}) {
        auto *panel = Form().findChild<QWidget *>(QString::fromLatin1(container));
        ASSERT_NE(panel, nullptr) << container;
        // Direct children only: deeper widgets belong to other controls, such as the line edit
        // inside an editable combo box, and are not placed on the panel itself.
        for (QWidget *w : panel->findChildren<QWidget *>(Qt::FindDirectChildrenOnly))
            if (w->objectName().isEmpty())
                unnamed.push_back(std::string(container) + "/" + w->metaObject()->className());
    }
    EXPECT_TRUE(unnamed.empty()) << ::testing::PrintToString(unnamed);
    // The timers belong to the areas that run them, under the same names.
    EXPECT_EQ(Form().tmrConnectionMonitor->objectName(), QStringLiteral("tmrConnectionMonitor"));
    EXPECT_EQ(Form().SendArea().tmrAutoSend->objectName(), QStringLiteral("tmrAutoSend"));
    EXPECT_EQ(Form().CommandPanel().tmrBatchSend->objectName(), QStringLiteral("tmrBatchSend"));
    EXPECT_EQ(Form().ReceiveArea().tmrUIRefresh->objectName(), QStringLiteral("tmrUIRefresh"));
}

TEST_F(MainFormTest, SplitterAndResizeKeepTheSendBarAlignedUnderTheRightPanel)
{
    CreateForm();
    Window().show();
    QCoreApplication::processEvents();

    auto check = [this](const char *when) {
        QWidget *send = Form().SendArea().btnSend;
        QWidget *rx = Form().ReceiveArea().lblRxCount;
        QWidget *tx = Form().ReceiveArea().lblTxCount;
        ASSERT_TRUE(send && rx && tx);
        EXPECT_EQ(Form().pnlExtraFunc->width(), Form().pnlRight->width() + 6) << when;
        EXPECT_EQ(send->x(), Form().pnlBottom->width() - Form().pnlExtraFunc->width() - send->width()) << when;
        EXPECT_EQ(rx->x(), send->x() + send->width() + 8) << when;
        EXPECT_EQ(tx->x(), rx->x() + 130 + 8) << when;
    };
    check("at start");

    Form().splitter->setSizes({600, 494});
    Form().splitterMoved();
    EXPECT_NE(Form().pnlRight->width(), 314);
    check("after the splitter moved");

    Window().resize(1300, 800);
    QCoreApplication::processEvents();
    // The right panel keeps its width; the receive area takes the change.
    check("after a resize");
    EXPECT_EQ(InWindow(Window().btnAbout).x(), Window().width() - 36);
}

// One control's object name with its caption in both languages, held as UTF-8.
struct TCaption {
    const char *Control;
    const char *Zh;
    const char *En;
};

TEST_F(MainFormTest, LanguageButtonSwitchesEveryCaptionAndRemembersTheChoice)
{
    I18n().SetLanguage(lgChinese, false);
    CreateForm();
    const fs::path settings = I18n().SettingsFile();

    const TCaption captions[] = {
        {"lblPort", "串口:", "Port:"},
        {"btnRefresh", "刷新", "Refresh"},
        {"lblBaud", "波特率:", "Baud:"},
        {"lblDataBits", "数据位:", "Data:"},
        {"lblStopBits", "停止位:", "Stop:"},
        {"lblParity", "校验位:", "Parity:"},
        {"chkAutoReconnect", "自动重连", "Reconnect"},
        {"btnConnect", "打开", "Open"},
        {"lblStatus", "未连接", "Link Off"},
        {"btnLanguage", "English", "中文"},
        {"btnAbout", "?", "?"},
        {"btnOpenCurve", "实时曲线", "Realtime Curve"},
        {"lblExtraFunc", "附加功能", "Extra"},
        // Captions of the areas come through the same switch.
        {"lblSend", "发送内容:", "Send:"},
        {"btnSend", "发送", "Send"},
        {"chkHexRecv", "HEX显示", "HEX"},
        {"btnClearRecv", "清空", "Clear"},
        {"btnAddCmd", "添加", "Add"},
        {"btnOpenLogDir", "打开日志目录", "Open Log Folder"},
    };
    auto text = [this](const char *name) -> QString {
        QObject *o = Window().findChild<QObject *>(QString::fromLatin1(name));
        if (auto *l = qobject_cast<QLabel *>(o))
            return l->text();
        if (auto *b = qobject_cast<QAbstractButton *>(o))
            return b->text();
        return QStringLiteral("<no control %1>").arg(QString::fromLatin1(name));
    };
    auto expectAll = [&](bool english) {
        for (const auto &c : captions)
            EXPECT_EQ(text(c.Control), QString::fromUtf8(english ? c.En : c.Zh)) << c.Control;
        EXPECT_EQ(Window().windowTitle(),
                  english ? QStringLiteral("Tarvi Serial Debug Tool v1.0.0") : QString::fromUtf8("Tarvi 串口调试工具 v1.0.0"));
        const int cmd = Form().pgcRight->indexOf(Form().tabCommands);
        const int log = Form().pgcRight->indexOf(Form().tabLog);
        EXPECT_EQ(Form().pgcRight->tabText(cmd), english ? QStringLiteral("Commands") : QString::fromUtf8("命令库"));
        EXPECT_EQ(Form().pgcRight->tabText(log), english ? QStringLiteral("Logs") : QString::fromUtf8("日志"));
    };

    expectAll(false);
    Window().btnLanguageClick();
    EXPECT_EQ(I18n().Language(), lgEnglish);
    expectAll(true);
    EXPECT_EQ(LanguageInFile(settings), "en-US");

    Window().btnLanguageClick();
    EXPECT_EQ(I18n().Language(), lgChinese);
    expectAll(false);
    EXPECT_EQ(LanguageInFile(settings), "zh-CN");

    EXPECT_EQ(Dialogs().Shown().size(), 0u);
}

TEST_F(MainFormTest, AboutBoxShowsTheTextOfTheCurrentLanguage)
{
    struct TCase {
        TLanguage Lang;
        const char *Title;
        const char *Text;
    } cases[] = {
        {lgEnglish, "About Tarvi",
         "Tarvi Serial Debug Tool v1.0.0\r\n\r\nA lightweight serial port debugging tool.\r\n\r\nFeatures:\r\n"
         "  · ASCII / HEX send & receive\r\n  · Command library & batch send\r\n"
         "  · Real-time waveform display\r\n  · Log recording & export"},
        {lgChinese, "关于 Tarvi",
         "Tarvi 串口调试工具 v1.0.0\r\n\r\n轻量级串口调试工具\r\n\r\n功能特性：\r\n  · ASCII / HEX 数据收发\r\n"
         "  · 命令库管理与批量发送\r\n  · 实时波形曲线显示\r\n  · 日志记录与导出"},
    };
    CreateForm();
    for (const auto &c : cases) {
        I18n().SetLanguage(c.Lang, false);
        Dialogs().Clear();
        Window().btnAboutClick();
        ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
        EXPECT_EQ(Dialogs().Last(TDialogKind::Message)->Title, QString::fromUtf8(c.Title));
        EXPECT_EQ(Dialogs().Last(TDialogKind::Message)->Text, QString::fromUtf8(c.Text));
    }
}

// The title and the about box carry the version of the build (project() in
// CMake): the about box opens with the title's text.
TEST_F(MainFormTest, TitleAndAboutBoxCarryTheProjectVersion)
{
    CreateForm();
    for (TLanguage lang : {lgEnglish, lgChinese}) {
        I18n().SetLanguage(lang, false);
        EXPECT_TRUE(Window().windowTitle().endsWith(QStringLiteral(" v") + QLatin1String(TARVI_PROJECT_VERSION)))
            << Window().windowTitle().toStdString();
        Dialogs().Clear();
        Window().btnAboutClick();
        ASSERT_EQ(Dialogs().Count(TDialogKind::Message), 1);
        EXPECT_TRUE(Dialogs().Last(TDialogKind::Message)->Text.startsWith(Window().windowTitle() + QStringLiteral("\r\n")))
            << Dialogs().Last(TDialogKind::Message)->Text.toStdString();
    }
}

TEST_F(MainFormTest, UncaughtErrorsAreReportedWithTypeNameAndMessage)
{
    CreateForm();
    // Each case throws a different type. The expected text is the type name, a colon and the
    // message.
    struct TCase {
        std::function<void()> Throw;
        const char *Expected;
    } cases[] = {
        {[] { throw std::runtime_error("boom"); }, "std::runtime_error: boom"},
        {[] { throw std::out_of_range("index 7"); }, "std::out_of_range: index 7"},
        {[] { throw tarvi_test::EDeviceGone("unplugged"); }, "tarvi_test::EDeviceGone: unplugged"},
    };
    for (const auto &c : cases) {
        Dialogs().Clear();
        try {
            c.Throw();
        } catch (const std::exception &e) {
            // The error arrives as a plain std::exception reference, so the name must come from
            // the object's real type. EDeviceGone is the telling case: it must not be shown as its
            // base, std::runtime_error.
            Form().AppException(e);
        }
        ASSERT_EQ(Dialogs().Count(TDialogKind::Error), 1) << c.Expected;
        EXPECT_EQ(Dialogs().Last(TDialogKind::Error)->Title, QStringLiteral("Tarvi"));
        EXPECT_EQ(Dialogs().Last(TDialogKind::Error)->Text, QString::fromUtf8(c.Expected));
    }
}

namespace {
// An object whose event handler fails on user events.
class TFailingReceiver : public QObject {
public:
    int Handled = 0;
    // The User event throws, the one after it is counted and accepted, and the rest goes to
    // QObject. That gives the test one failing and one working delivery on the same object.
    bool event(QEvent *e) override
    {
        if (e->type() == QEvent::User)
            throw std::logic_error("handler failed");
        if (e->type() == QEvent::Type(QEvent::User + 1)) {
            ++Handled;
            return true;
        }
        return QObject::event(e);
    }
};
} // namespace

TEST_F(MainFormTest, AnErrorEscapingAnEventHandlerEndsInTheErrorBoxAndDeliveryGoesOn)
{
    CreateForm();
    TFailingReceiver receiver;
    // Stands in as the guard's report function and passes type and message to the window's error
    // box.
    const TTarviApplication::TExceptionHandler report = [this](const QString &type, const QString &msg) {
        Form().AppExceptionText(type, msg);
    };
    auto deliver = [&](QEvent::Type type) {
        QEvent ev(type);
        // notify runs the handler at once and on this thread, so its exception comes straight to
        // the guard without passing through a Qt event loop.
        return TTarviApplication::DeliverGuarded(
            [&] { return QCoreApplication::instance()->notify(&receiver, &ev); }, report);
    };

    // False tells that the handler threw; the throw itself must not reach the test.
    EXPECT_FALSE(deliver(QEvent::User));
    ASSERT_EQ(Dialogs().Count(TDialogKind::Error), 1);
    EXPECT_EQ(Dialogs().Last(TDialogKind::Error)->Text, QStringLiteral("std::logic_error: handler failed"));
    EXPECT_EQ(Dialogs().Last(TDialogKind::Error)->Title, QStringLiteral("Tarvi"));

    // The next event is delivered as usual.
    EXPECT_TRUE(deliver(QEvent::Type(QEvent::User + 1)));
    EXPECT_EQ(receiver.Handled, 1);
    // Still one box, so the second delivery reported nothing.
    EXPECT_EQ(Dialogs().Count(TDialogKind::Error), 1);
}

TEST_F(MainFormTest, ClosingRemovesOnlyItsOwnSessionStoreFile)
{
    CreateForm();
    auto dialogs = std::make_unique<TScriptedDialogs>();
    auto second = std::make_unique<TMainForm>(std::move(dialogs));

    const fs::path first = Form().Store()->FileName();
    const fs::path other = second->Tab(0)->Store()->FileName();
    ASSERT_NE(first, other) << "two windows in the same second share a store file";
    for (const fs::path &p : {first, other}) {
        EXPECT_TRUE(fs::exists(p)) << p;
        EXPECT_EQ(fs::canonical(p.parent_path()), fs::canonical(TAppPaths::TempDir())) << p;
        EXPECT_EQ(p.filename().string().rfind("tarvi_session_", 0), 0u) << p;
        EXPECT_EQ(p.extension(), ".logstore") << p;
    }

    second.reset();
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::exists(first));
    FForm.reset();
    EXPECT_FALSE(fs::exists(first));
}

TEST_F(MainFormTest, ExitWatchdogEndsAHangingShutdownWithExitCodeOne)
{
    // The promise is shared with the callback, so it stays alive if the callback runs late. It
    // also cannot be copied, which a std::function needs of what it holds.
    auto fired = std::make_shared<std::promise<int>>();
    auto result = fired->get_future();
    // Sets the limit to 150 ms and takes the exit code in a callback, so the test process can go
    // on and look at it.
    TMainForm::SetExitWatchdog(150, [fired](int code) { fired->set_value(code); });

    CreateForm();
    // Nothing starts it while the window lives.
    EXPECT_EQ(result.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
    // Destroying the window starts the watchdog. The wait above lasted twice the 150 ms limit, so
    // one started together with the window would have fired there.
    FForm.reset();
    // The test's callback is replaced before the assertions, so a failure below cannot leave it
    // set for later tests.
    TMainForm::SetExitWatchdog(5000, {});
    // Waiting with a bound comes before get(), which would block for good if the watchdog never
    // fired.
    ASSERT_EQ(result.wait_for(std::chrono::seconds(5)), std::future_status::ready);
    EXPECT_EQ(result.get(), 1);
}

TEST_F(MainFormTest, UnreadableCommandLibraryIsReportedAtStart)
{
    struct TCase {
        const char *Content; // nullptr: no file
        bool Reported;
    } cases[] = {
        {nullptr, false},
        {"[{\"name\":\"ping\",\"content\":\"PING\"}]", false},
        {"[{\"name\":\"ping\"}, 5, null, \"text\"]", false}, // empty commands in their places
        {"{ this is not json", true},
    };
    for (const auto &c : cases) {
        const fs::path file = TAppPaths::ConfigDir() / "commands.json";
        std::error_code ec;
        fs::remove(file, ec);
        if (c.Content) {
            fs::create_directories(file.parent_path());
            std::ofstream(file) << c.Content;
        }
        CreateForm();
        EXPECT_EQ(Dialogs().Count(TDialogKind::Message), c.Reported ? 1 : 0) << (c.Content ? c.Content : "none");
        if (c.Reported) {
            EXPECT_EQ(Dialogs().Last(TDialogKind::Message)->Text,
                      QStringLiteral("Failed to import command library. Please check the JSON file format."));
        }
        FForm.reset();
        fs::remove(file, ec);
    }
}

// The files "<name>.bad-<yyyymmdd_hhnnss>" beside file.
static std::vector<fs::path> SetAsideCopies(const fs::path &file)
{
    std::vector<fs::path> found;
    const std::string prefix = file.filename().string() + ".bad-";
    // Iterating throws if the folder does not exist, so the file's folder must have been created
    // before this is called.
    for (const auto &e : fs::directory_iterator(file.parent_path())) {
        const std::string name = e.path().filename().string();
        if (name.rfind(prefix, 0) == 0)
            found.push_back(e.path());
    }
    return found;
}

namespace {

// Keeps what was shown after the window (which owns its dialogs) is gone.
class TKeptDialogs : public TScriptedDialogs {
public:
    explicit TKeptDialogs(std::shared_ptr<std::vector<QString>> errors) : FErrors(std::move(errors)) {}
    void ShowError(QWidget *parent, const QString &text, const QString &title = {}) override
    {
        FErrors->push_back(text);
        TScriptedDialogs::ShowError(parent, text, title);
    }

private:
    std::shared_ptr<std::vector<QString>> FErrors;
};

} // namespace

TEST_F(MainFormTest, ASettingsSaveThatCannotHappenIsToldOnceAndTheLinkLeftAlone)
{
#ifdef _WIN32
    GTEST_SKIP() << "creating symbolic links needs extra rights on Windows";
#endif
    // settings.json is a link to nowhere: no save may create a file there.
    const fs::path settings = I18n().SettingsFile();
    const fs::path nowhere = settings.parent_path() / "elsewhere" / "settings.json";
    std::error_code ec;
    const fs::path saved = settings.string() + ".kept-by-test";
    fs::rename(settings, saved, ec);
    fs::create_directories(settings.parent_path());
    fs::create_symlink(nowhere, settings);
    const QString expected = QStringLiteral("%1 was not saved: it is a link that does not lead to a regular file of "
                                            "the current user. The link was left as it is.")
                                 .arg(QString::fromStdString(settings.string()));

    TMainForm::SetRememberSession(true);
    struct TOff {
        ~TOff() { TMainForm::SetRememberSession(false); }
    } off;
    auto errors = std::make_shared<std::vector<QString>>();
    FForm = std::make_unique<TMainForm>(std::make_unique<TKeptDialogs>(errors));
    ASSERT_NE(Form().pnlLines, nullptr);
    auto *dtr = Form().pnlLines->findChild<QCheckBox *>(QStringLiteral("chkDTR"));
    ASSERT_NE(dtr, nullptr);
    dtr->toggle(); // the line-control settings are saved at once
    ASSERT_EQ(errors->size(), 1u);
    EXPECT_EQ(errors->front(), expected);
    dtr->toggle();
    Window().btnLanguage->click(); // the language: the same file, already told
    Window().btnLanguage->click();
    FForm.reset(); // the session settings at exit
    EXPECT_EQ(errors->size(), 1u);

    EXPECT_TRUE(fs::is_symlink(settings));
    EXPECT_EQ(fs::read_symlink(settings), nowhere);
    EXPECT_FALSE(fs::exists(fs::symlink_status(nowhere)));
    EXPECT_TRUE(SetAsideCopies(settings).empty());

    // Without the link every save works again, and the exit's save failing
    // afresh is told at exit.
    fs::remove(settings);
    errors->clear();
    FForm = std::make_unique<TMainForm>(std::make_unique<TKeptDialogs>(errors));
    Form().pnlLines->findChild<QCheckBox *>(QStringLiteral("chkDTR"))->toggle();
    EXPECT_TRUE(errors->empty());
    fs::remove(settings);
    fs::create_symlink(nowhere, settings);
    FForm.reset();
    ASSERT_EQ(errors->size(), 1u);
    EXPECT_EQ(errors->front(), expected);

    fs::remove(settings);
    fs::rename(saved, settings, ec);
    I18n().SetLanguage(lgEnglish, false);
}


static bool IsStamp(const std::string &s)
{
    // Eight digits, an underscore and six digits make 15 characters. The length is tested first,
    // so index 8 is in range. Only the shape is checked, not whether the time exists.
    return s.size() == 15 && s[8] == '_' &&
           std::all_of(s.begin(), s.end(), [](char c) { return c == '_' || (c >= '0' && c <= '9'); });
}

// The flag picks both the file that is broken and the action that saves it.
struct TSetAsideCase {
    const char *Name;
    bool Library; // commands.json (saved by adding a command); else settings.json (saved by the language button)
};

// MainFormTest already is a GoogleTest fixture, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class SetAsideTest : public MainFormTest, public ::testing::WithParamInterface<TSetAsideCase> {};

TEST_P(SetAsideTest, AnUnparsableFileIsKeptBeforeTheFirstSaveAndToldOnce)
{
    const bool library = GetParam().Library;
    const fs::path file = library ? TAppPaths::ConfigDir() / "commands.json" : I18n().SettingsFile();
    const std::string broken = "{ \"language\": \"en-US\", this is not json";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary | std::ios::trunc) << broken;
    // The window starts with the file as it is (a library it cannot read is
    // reported then, and only the first save sets it aside).
    CreateForm();
    const int before = Dialogs().Count(TDialogKind::Message);

    auto save = [&](const char *name) {
        if (library) {
            TSerialCommand c;
            c.name = name;
            c.content = "x";
            Dialogs().QueueEditCommand(c);
            Form().CommandPanel().btnAddCmdClick();
        } else {
            Window().btnLanguageClick();
        }
    };
    save("first");
    const std::vector<fs::path> aside = SetAsideCopies(file);
    ASSERT_EQ(aside.size(), 1u);
    const std::string name = aside[0].filename().string();
    EXPECT_TRUE(IsStamp(name.substr(file.filename().string().size() + 5))) << name;
    std::ifstream in(aside[0], std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), broken);
    ASSERT_EQ(Dialogs().Count(TDialogKind::Message), before + 1);
    const QString told = Dialogs().Last(TDialogKind::Message)->Text;
    EXPECT_TRUE(told.contains(QString::fromStdString(file.string()))) << told.toStdString();
    EXPECT_TRUE(told.contains(QString::fromStdString(aside[0].string()))) << told.toStdString();
    // The new file is readable, so later saves neither set aside nor tell.
    save("second");
    EXPECT_EQ(SetAsideCopies(file).size(), 1u);
    EXPECT_EQ(Dialogs().Count(TDialogKind::Message), before + 1);

    FForm.reset();
    I18n().SetLanguage(lgEnglish, false);
    std::error_code ec;
    fs::remove(aside[0], ec);
    if (library)
        fs::remove(file, ec);
}

// The last argument turns each case's name into the end of the test's name, so a failure says
// which file it concerns.
INSTANTIATE_TEST_SUITE_P(Files, SetAsideTest,
                         ::testing::Values(TSetAsideCase{"CommandLibrary", true}, TSetAsideCase{"Settings", false}),
                         [](const ::testing::TestParamInfo<TSetAsideCase> &i) { return std::string(i.param.Name); });

TEST_F(MainFormTest, WindowReceiveQueueIsSubscribedForTheWindowsLife)
{
    CreateForm();
    ASSERT_NE(Form().Dispatcher(), nullptr);
    EXPECT_EQ(Form().Dispatcher()->SubscriberCount(), 1);
    EXPECT_EQ(Form().RecvQueue()->Capacity(), 1024);
    const char chunk[] = "abc";
    // Three bytes are sent, without the array's closing zero. The result 1 matches the single
    // subscriber.
    EXPECT_EQ(Form().Dispatcher()->Broadcast(chunk, 3, 0), 1);
    // The session's capture thread takes it into the record without a tick.
    for (int i = 0; i < 300 && Form().Store()->Count() < 1; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // The loop above allows 300 waits of 10 ms, about 3 seconds. It sleeps without handling
    // events, so no timer of the window can have moved the data.
    EXPECT_EQ(Form().Store()->Count(), 1);
}

TEST_F(MainFormTest, CurveWindowIsCreatedOnFirstUseAndTheSameWindowComesBack)
{
    CreateForm();
    // Null until the first click, so the window is not made in advance.
    EXPECT_EQ(Form().CurveForm(), nullptr);
    Form().btnOpenCurveClick();
    // The address is kept to tell, after the second click, whether the same window came back.
    QWidget *first = Form().CurveForm();
    ASSERT_NE(first, nullptr);
    EXPECT_TRUE(first->isVisible());
    EXPECT_TRUE(first->isWindow());

    // Hiding leaves the window alive, so the next click has one to show again.
    first->hide();
    Form().btnOpenCurveClick();
    EXPECT_EQ(Form().CurveForm(), first);
    EXPECT_TRUE(first->isVisible());
}

TEST_F(MainFormTest, TheSessionsSettingsAndTheWindowsPlaceAreRememberedForTheNextRun)
{
    ForgetSessionSettings();
    TMainForm::SetRememberSession(true);
    struct TOff {
        ~TOff() { TMainForm::SetRememberSession(false); }
    } off;
    FPorts = {Port("/dev/ttyUSB0"), Port("/dev/ttyUSB1")};
    CreateForm();
    Form().SelectPort(QStringLiteral("/dev/ttyUSB1"));
    Form().cmbBaud->setEditText(QStringLiteral("250000"));
    Form().cmbDataBits->setCurrentText(QStringLiteral("7"));
    Form().cmbParity->setCurrentIndex(2);
    Form().cmbStopBits->setCurrentText(QStringLiteral("1.5"));
    Form().cmbFlow->setCurrentText(QStringLiteral("RTS/CTS"));
    Form().chkAutoReconnect->setChecked(true);
    Form().ReceiveArea().chkHexRecv->setChecked(true);
    Form().ReceiveArea().chkTimestamp->setChecked(true);
    Form().ReceiveArea().cmbEncoding->setCurrentText(QStringLiteral("GBK"));
    Form().SendArea().chkSendNewLine->setChecked(true);
    Form().SendArea().SetNewLineMode(QStringLiteral("LF"));
    Form().SendArea().edtInterval->setText(QStringLiteral("250"));
    TFramingRule gap;
    std::string why;
    ASSERT_TRUE(TFramingRule::Parse("gap:3.5c", gap, why));
    Form().ReceiveArea().SetFraming(gap);
    Form().ReceiveArea().SetModbusDecode(true);
    Form().ReceiveArea().SetFrameDelta(true);
    Form().ReceiveArea().SetExportAsShown(true);
    Form().ReceiveArea().cmbHexWidth->setCurrentIndex(3);
    Form().LogPanel().chkFrameLog->setChecked(true);
    Form().LogPanel().chkRawLog->setChecked(true);
    Window().resize(1300, 800);
    Window().move(120, 90);
    // Hidden, the window does not lay its tab out: the tab takes its size.
    Form().resize(1300, 800 - Window().pgcSessions->tabBar()->sizeHint().height());
    Form().splitter->setSizes({1300 - 6 - 420, 420});
    QCoreApplication::processEvents();
    const int right = Form().pnlRight->width();
    FForm.reset();

    // The port is gone by the next run: it still shows, as typed text.
    FPorts = {Port("/dev/ttyUSB0")};
    CreateForm();
    EXPECT_EQ(Form().cmbPort->currentText(), QStringLiteral("/dev/ttyUSB1"));
    EXPECT_EQ(Form().BuildSerialConfig().PortName, "/dev/ttyUSB1");
    EXPECT_EQ(Form().cmbBaud->currentText(), QStringLiteral("250000"));
    EXPECT_EQ(Form().cmbDataBits->currentText(), QStringLiteral("7"));
    EXPECT_EQ(Form().cmbParity->currentText(), QStringLiteral("Even"));
    EXPECT_EQ(Form().cmbStopBits->currentText(), QStringLiteral("1.5"));
    EXPECT_EQ(Form().cmbFlow->currentText(), QStringLiteral("RTS/CTS"));
    EXPECT_TRUE(Form().chkAutoReconnect->isChecked());
    EXPECT_TRUE(Form().ReceiveArea().chkHexRecv->isChecked());
    EXPECT_TRUE(Form().ReceiveArea().chkTimestamp->isChecked());
    EXPECT_EQ(Form().ReceiveArea().cmbEncoding->currentText(), QStringLiteral("GBK"));
    EXPECT_EQ(Form().Session().Encoding(), "GBK");
    EXPECT_TRUE(Form().SendArea().chkSendNewLine->isChecked());
    EXPECT_EQ(Form().SendArea().NewLineMode(), QStringLiteral("LF"));
    EXPECT_EQ(Form().Session().NewLine(), "\n");
    EXPECT_EQ(Form().SendArea().edtInterval->text(), QStringLiteral("250"));
    EXPECT_EQ("gap:3.5c", Form().ReceiveArea().Framing().ToString());
    EXPECT_TRUE(Form().ReceiveArea().ModbusDecode());
    EXPECT_TRUE(Form().ReceiveArea().FrameDelta());
    EXPECT_TRUE(Form().ReceiveArea().ExportAsShown());
    EXPECT_EQ(32, Form().ReceiveArea().HexRowBytesChoice());
    EXPECT_EQ(6, Form().ReceiveArea().cmbFraming->currentIndex()) << "the box shows the remembered rule";
    EXPECT_EQ(1, Form().ReceiveArea().cmbDecode->currentIndex());
    EXPECT_TRUE(Form().LogPanel().chkFrameLog->isChecked());
    EXPECT_TRUE(Form().LogPanel().chkRawLog->isChecked());
    // The frame log of the next logging session follows them.
    EXPECT_TRUE(Form().Session().LogManager().Extras().FrameLog);
    EXPECT_EQ("gap:3.5c", Form().Session().LogManager().Extras().Rule.ToString());
    EXPECT_TRUE(Form().Session().LogManager().Extras().Render.Modbus);
    EXPECT_TRUE(Form().Session().LogManager().Extras().Render.Hex);
    EXPECT_EQ("GBK", Form().Session().LogManager().Extras().Render.Encoding);
    EXPECT_EQ(Window().size(), QSize(1300, 800));
    EXPECT_EQ(Window().pos(), QPoint(120, 90));
    Window().show();
    QCoreApplication::processEvents();
    EXPECT_EQ(Form().pnlRight->width(), right);
}

// Every kind of file dialog starts in the documents folder (commands: the
// library's folder) until a file is picked, then where that file was, kind
// by kind, also in the next run; a folder that is gone is not offered.
TEST_F(MainFormTest, FileDialogsStartInTheDocumentsFolderAndRememberTheLastFolderPerKind)
{
    ForgetSessionSettings();
    {
        // Nothing remembered by an earlier test.
        std::ifstream in(I18n().SettingsFile(), std::ios::binary);
        nlohmann::json doc = nlohmann::json::parse(in, nullptr, false);
        in.close();
        if (doc.is_object() && doc.contains("dialogFolders")) {
            doc.erase("dialogFolders");
            std::ofstream(I18n().SettingsFile(), std::ios::binary | std::ios::trunc) << doc.dump(2);
        }
    }
    TMainForm::SetRememberSession(true);
    const std::filesystem::path docs = ProcessDir() / "docs";
    std::filesystem::create_directories(docs);
    std::filesystem::create_directories(TAppPaths::ConfigDir());
    TAppPaths::SetDocumentsDir(docs);
    struct TOff {
        ~TOff() { TMainForm::SetRememberSession(false); }
    } off;

    // Each kind: how its dialog is asked for, answered with file (or cancelled
    // when file is empty), and where it starts before anything is picked.
    struct TKind {
        const char *Name;
        std::function<void(TSessionTab &, TScriptedDialogs &, const QString &file)> Ask;
        std::filesystem::path First;
    };
    auto open = [](TScriptedDialogs &d, const QString &file) {
        if (file.isEmpty())
            d.QueueCancel(TDialogKind::OpenFile);
        else
            d.QueueOpenFile(file);
    };
    auto save = [](TScriptedDialogs &d, const QString &file) {
        if (file.isEmpty())
            d.QueueCancel(TDialogKind::SaveFile);
        else
            d.QueueSaveFile(file);
    };
    const std::vector<TKind> kinds = {
        {"file send", [&](TSessionTab &f, TScriptedDialogs &d, const QString &file) {
             open(d, file);
             f.FileSendPanel().btnSendFileClick();
         }, docs},
        {"receive export", [&](TSessionTab &f, TScriptedDialogs &d, const QString &file) {
             if (f.Session().Store().Count() == 0) {
                 const uint8_t b[] = {'h', 'i'};
                 f.Session().Store().Append(GetTickCount64Ms(), ddRX, b, 2);
             }
             d.QueueExportOptions(TExportOptions{});
             save(d, file);
             f.ReceiveArea().btnExportRecvClick();
         }, docs},
        {"commands", [&](TSessionTab &f, TScriptedDialogs &d, const QString &file) {
             open(d, file);
             f.CommandPanel().btnImportCmdsClick();
         }, TAppPaths::ConfigDir()},
        {"curve import", [&](TSessionTab &f, TScriptedDialogs &d, const QString &file) {
             f.btnOpenCurveClick();
             open(d, file);
             f.CurveForm()->btnImportFileClick();
         }, docs},
        {"curve image", [&](TSessionTab &f, TScriptedDialogs &d, const QString &file) {
             f.btnOpenCurveClick();
             save(d, file);
             f.CurveForm()->btnSaveChartImageClick();
         }, docs},
    };
    auto start = [&](const TKind &k) -> std::filesystem::path {
        FDialogs->Clear();
        k.Ask(Form(), *FDialogs, QString());
        if (FDialogs->FileRequests().size() != 1)
            return "(no file dialog)";
        const std::filesystem::path dir(FDialogs->FileRequests().front().InitialDir.toStdU16String());
        FDialogs->Clear();
        return dir;
    };
    auto folderOf = [&](const TKind &k) { return ProcessDir() / "picked" / (std::string(k.Name) + " folder"); };

    CreateForm();
    for (const TKind &k : kinds) {
        SCOPED_TRACE(k.Name);
        EXPECT_EQ(start(k), k.First);
    }
    for (const TKind &k : kinds) {
        SCOPED_TRACE(k.Name);
        std::filesystem::create_directories(folderOf(k));
        FDialogs->Clear();
        k.Ask(Form(), *FDialogs, QString::fromStdU16String((folderOf(k) / "picked.file").u16string()));
        EXPECT_EQ(start(k), folderOf(k)) << "where its file was picked";
    }
    FForm.reset();

    CreateForm();
    for (const TKind &k : kinds) {
        SCOPED_TRACE(k.Name);
        EXPECT_EQ(start(k), folderOf(k)) << "remembered in the next run";
    }
    FForm.reset();
    std::filesystem::remove_all(folderOf(kinds.front()));
    CreateForm();
    EXPECT_EQ(start(kinds.front()), kinds.front().First) << "a folder that is gone";
}

// ---------------------------------------------------------------------------
// The bars at any window size

namespace {

// One window size and language, with an optional drag of the splitter. The name becomes part of
// the test's name.
struct TLayoutCase {
    const char *Name;
    TLanguage Language;
    int Width;
    int Height;
    // Right panel's width after a drag of the splitter; 0: as it comes.
    int RightPanel;
};

std::string LayoutCaseName(const ::testing::TestParamInfo<TLayoutCase> &info)
{
    return info.param.Name;
}

// The controls of a bar: named widgets (lbl..., btn..., ...) that show.
std::vector<QWidget *> BarControls(QWidget *bar)
{
    // Filtering by prefix leaves out containers and the inner widgets that Qt makes for its own
    // controls.
    static const char *const kPrefixes[] = {"lbl", "btn", "chk", "cmb", "edt", "shp", "memo", "lv"};
    std::vector<QWidget *> out;
    for (QWidget *w : bar->findChildren<QWidget *>()) {
        // Asks whether the control would show if its window did, so a control hidden on purpose
        // takes no part in the checks.
        if (!w->isVisibleTo(bar->window()))
            continue;
        for (const char *p : kPrefixes)
            if (w->objectName().startsWith(QLatin1String(p))) {
                out.push_back(w);
                // One matching prefix is enough; going on could add the same widget twice.
                break;
            }
    }
    return out;
}

} // namespace

class WindowLayoutTest : public MainFormTest, public ::testing::WithParamInterface<TLayoutCase> {};

TEST_P(WindowLayoutTest, EveryControlOfEveryBarIsInsideTheWindowAndOverlapsNoOther)
{
    const TLayoutCase &c = GetParam();
    I18n().SetLanguage(c.Language, false);
    CreateForm();
    Window().show();
    Window().resize(c.Width, c.Height);
    QCoreApplication::processEvents();
    if (c.RightPanel > 0) {
        const int total = Form().splitter->width() - Form().splitter->handleWidth();
        Form().splitter->setSizes({total - c.RightPanel, c.RightPanel});
        QCoreApplication::processEvents();
    }

    EXPECT_GE(Window().width(), 760);
    EXPECT_GE(Window().height(), 520);
    EXPECT_EQ(Form().width(), Window().width());
    const QRect window(QPoint(0, 0), Window().size());
    for (QWidget *bar : {Form().pnlTop, Form().ReceiveArea().pnlRecvToolbar, Form().pnlSendOptions,
                         Form().findChild<QWidget *>(QStringLiteral("pnlCmdButtons")),
                         Form().findChild<QWidget *>(QStringLiteral("pnlBatchCtrl"))}) {
        ASSERT_NE(bar, nullptr);
        const std::vector<QWidget *> controls = BarControls(bar);
        EXPECT_GE(controls.size(), 3u) << bar->objectName().toStdString();
        // The command tab scrolls in a window too low for it: its controls
        // are inside its page, reachable by scrolling, never squeezed.
        auto *cmdScroll = Form().findChild<QScrollArea *>(QStringLiteral("scrCommands"));
        const bool inScrolledPage = cmdScroll && cmdScroll->widget() && cmdScroll->widget()->isAncestorOf(bar);
        if (inScrolledPage) {
            EXPECT_GE(cmdScroll->widget()->height(), cmdScroll->widget()->minimumSizeHint().height());
            EXPECT_LE(cmdScroll->widget()->width(), cmdScroll->viewport()->width()) << "no part cut off at the side";
        }
        const QRect room = inScrolledPage ? InWindow(cmdScroll->widget()) : window;
        for (size_t i = 0; i < controls.size(); ++i) {
            const QRect a = InWindow(controls[i]);
            const std::string an = controls[i]->objectName().toStdString();
            EXPECT_TRUE(room.contains(a)) << an << " at " << a.x() << "," << a.y() << " " << a.width() << "x"
                                          << a.height();
            EXPECT_TRUE(InWindow(bar).contains(a)) << an << " leaves " << bar->objectName().toStdString() << " " << a.x() << "," << a.y() << " " << a.width() << "x" << a.height() << " bar " << InWindow(bar).height();
            EXPECT_GT(a.width(), 0) << an;
            EXPECT_GT(a.height(), 0) << an;
            // Buttons and boxes are never squeezed below what their caption needs.
            if (auto *b = qobject_cast<QAbstractButton *>(controls[i])) {
                EXPECT_GE(b->width(), b->fontMetrics().horizontalAdvance(b->text()) + 4) << an;
                EXPECT_GE(b->height(), b->fontMetrics().height()) << an << " squeezed in height";
            }
            if (qobject_cast<QLineEdit *>(controls[i]) || qobject_cast<QComboBox *>(controls[i])) {
                EXPECT_GE(controls[i]->height(), controls[i]->fontMetrics().height()) << an << " squeezed in height";
            }
            if (auto *l = qobject_cast<QLabel *>(controls[i])) {
                EXPECT_GE(l->width(), l->fontMetrics().horizontalAdvance(l->text())) << an;
            }
            for (size_t j = i + 1; j < controls.size(); ++j)
                EXPECT_FALSE(a.intersects(InWindow(controls[j])))
                    << an << " overlaps " << controls[j]->objectName().toStdString();
        }
    }
    // The views keep room to show something.
    EXPECT_GE(Form().ReceiveArea().memoRecv->height(), 80);
    EXPECT_GE(Form().SendArea().memoSend->height(), 40);
    // The send button and counters stay under the right panel's edge.
    EXPECT_EQ(Form().SendArea().btnSend->x() + Form().SendArea().btnSend->width(),
              Form().pnlBottom->width() - Form().pnlExtraFunc->width());
}

// The sizes run from the minimum of 760 by 520 to 1920 by 1080. Two cases ask for less height than
// allowed, and two drag the right panel to 600 and 450 pixels, which leaves the receive side
// little room.
INSTANTIATE_TEST_SUITE_P(
    Sizes, WindowLayoutTest,
    ::testing::Values(TLayoutCase{"English_760x520", lgEnglish, 760, 520, 0},
                      TLayoutCase{"Chinese_760x520", lgChinese, 760, 520, 0},
                      TLayoutCase{"English_800x500_ClampedToMinimum", lgEnglish, 800, 500, 0},
                      TLayoutCase{"Chinese_800x500_ClampedToMinimum", lgChinese, 800, 500, 0},
                      TLayoutCase{"English_960x700", lgEnglish, 960, 700, 0},
                      TLayoutCase{"Chinese_960x700", lgChinese, 960, 700, 0},
                      TLayoutCase{"English_1100x720", lgEnglish, 1100, 720, 0},
                      TLayoutCase{"English_1920x1080", lgEnglish, 1920, 1080, 0},
                      TLayoutCase{"Chinese_1920x1080", lgChinese, 1920, 1080, 0},
                      TLayoutCase{"English_960x700_SplitterDraggedLeft", lgEnglish, 960, 700, 600},
                      TLayoutCase{"Chinese_760x520_SplitterDraggedLeft", lgChinese, 760, 520, 450}),
    LayoutCaseName);

// The window cannot be made smaller than a size at which every control has
// its own place: asked for 640 x 400 it stays at its minimum, and there no two
// visible widgets with the same parent cover each other, in either language.
TEST_F(MainFormTest, AtItsMinimumSizeNoTwoSiblingControlsOverlap)
{
    for (const TLanguage lang : {lgEnglish, lgChinese}) {
        SCOPED_TRACE(lang == lgEnglish ? "English" : "Chinese");
        I18n().SetLanguage(lang, false);
        CreateForm();
        Window().show();
        Window().resize(640, 400);
        QCoreApplication::processEvents();
        EXPECT_EQ(Form().size(), Form().minimumSize());
        Window().resize(1, 1);
        QCoreApplication::processEvents();
        EXPECT_EQ(Form().size(), Form().minimumSize());
        EXPECT_GE(Form().minimumWidth(), 640);
        EXPECT_GE(Form().minimumHeight(), 400);
        int pairs = 0;
        for (int tab = 0; tab < Form().pgcRight->count(); ++tab) {
        SCOPED_TRACE(Form().pgcRight->widget(tab)->objectName().toStdString());
        Form().pgcRight->setCurrentIndex(tab);
        QCoreApplication::processEvents();
        const QList<QWidget *> all = Form().findChildren<QWidget *>();
        for (QWidget *a : all) {
            if (!a->isVisibleTo(&Form()) || a->isWindow() || a->geometry().isEmpty())
                continue;
            for (QWidget *b : all) {
                if (b <= a || b->parentWidget() != a->parentWidget() || !b->isVisibleTo(&Form()) || b->isWindow() ||
                    b->geometry().isEmpty())
                    continue;
                ++pairs;
                EXPECT_FALSE(a->geometry().intersects(b->geometry()))
                    << a->metaObject()->className() << " " << a->objectName().toStdString() << " overlaps "
                    << b->metaObject()->className() << " " << b->objectName().toStdString() << " in "
                    << a->parentWidget()->objectName().toStdString();
            }
        }
        }
        EXPECT_GT(pairs, 50);
        FForm.reset();
    }
    I18n().SetLanguage(lgEnglish, false);
}

// A status is shown whole in either language, however long: the label grows
// to it, a text wider than the bar wraps, and the bar grows to hold it
// without any control running into another.
TEST_F(MainFormTest, StatusTextsAreNeverCut)
{
    // An error that names a long path, as the port layer's texts do.
    std::string longError = "cannot set the line settings of /dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0:";
    for (int i = 0; i < 8; ++i)
        longError += " the device did not answer the request in time";
    const struct {
        const char *Name;
        TLanguage Language;
        int Width;
        std::function<std::string()> Text;
    } cases[] = {
        {"FileDoneEnglishNarrow", lgEnglish, 760,
         [] { return I18n().TranslateFmt("STATUS_SEND_FILE_DONE", std::string("1,234,567,890")); }},
        {"FileCancelledChineseNarrow", lgChinese, 760,
         [] { return I18n().TranslateFmt("STATUS_SEND_FILE_CANCELLED", std::string("1,234,567")); }},
        {"FileCancelledEnglishWide", lgEnglish, 1100,
         [] { return I18n().TranslateFmt("STATUS_SEND_FILE_CANCELLED", std::string("1,234,567")); }},
        {"CommErrorEnglish", lgEnglish, 900,
         [] { return I18n().TranslateFmt("STATUS_COMM_ERROR", std::string("Input/output error (5) on /dev/ttyUSB0")); }},
        {"VeryLongWrapsEnglish", lgEnglish, 760, [&] { return I18n().TranslateFmt("STATUS_COMM_ERROR", longError); }},
        {"VeryLongWrapsChinese", lgChinese, 760,
         [&] { return I18n().TranslateFmt("STATUS_COMM_ERROR", "\xE8\xAE\xBE\xE5\xA4\x87 " + longError); }},
        {"ReconnectedEnglish", lgEnglish, 1100, [] { return I18n().Translate("STATUS_RECONNECTED"); }},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.Name);
        I18n().SetLanguage(c.Language, false);
        CreateForm();
        Window().show();
        Window().resize(c.Width, 600);
        QCoreApplication::processEvents();
        const QString text = QString::fromStdString(c.Text());
        Form().ShowStatus(text);
        QCoreApplication::processEvents();
        QLabel *l = Form().lblStatus;
        EXPECT_EQ(l->text(), text) << "nothing left out";
        EXPECT_EQ(l->toolTip(), text);
        const QFontMetrics fm = l->fontMetrics();
        if (fm.horizontalAdvance(text) <= l->width()) {
            EXPECT_FALSE(l->wordWrap());
        } else {
            // Wrapped: every line of it shows.
            EXPECT_TRUE(l->wordWrap());
            EXPECT_GE(l->height(), fm.boundingRect(QRect(0, 0, l->width(), 10000), Qt::TextWordWrap | Qt::TextWrapAnywhere, text).height());
        }
        const QRect bar = InWindow(Form().pnlTop);
        const std::vector<QWidget *> controls = BarControls(Form().pnlTop);
        for (size_t i = 0; i < controls.size(); ++i) {
            const QRect a = InWindow(controls[i]);
            const std::string an = controls[i]->objectName().toStdString();
            EXPECT_TRUE(bar.contains(a)) << an << " leaves the bar";
            EXPECT_TRUE(QRect(QPoint(0, 0), Form().size()).contains(a)) << an << " leaves the window";
            for (size_t j = i + 1; j < controls.size(); ++j)
                EXPECT_FALSE(a.intersects(InWindow(controls[j])))
                    << an << " overlaps " << controls[j]->objectName().toStdString();
        }
        // A state change afterwards gives the bar back its one-line status.
        Form().ShowStatus(QString::fromStdString(I18n().Translate("STATUS_DISCONNECTED")));
        QCoreApplication::processEvents();
        EXPECT_FALSE(l->wordWrap());
        EXPECT_LT(l->height(), 2 * fm.height()) << l->sizeHint().height() << " " << fm.height();
        FForm.reset();
    }
    I18n().SetLanguage(lgEnglish, false);
}

