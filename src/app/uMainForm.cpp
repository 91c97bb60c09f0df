#include "uMainForm.h"

#include <QAction>
#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QIcon>
#include <QKeySequence>
#include <QMenu>
#include <QPainter>
#include <QPixmap>
#include <QPushButton>
#include <QShortcut>
#include <QTabBar>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>
#include <QVBoxLayout>

#include <chrono>
#include <filesystem>
#include <map>
#include <mutex>

#include "uAppPaths.h"
#include "uCommandManager.h"
#include "uConfigFile.h"
#include "uFileStore.h"
#include "uHardwareDiscovery.h"
#include "uI18nManager.h"
#include "uPathText.h"
#include "uQtDialogs.h"
#include "uReceiveArea.h"
#include "uResponseRules.h"
#include "uSessionSettings.h"
#include "uMonitorTab.h"
#include "uSessionTab.h"
#include "uStoreRecovery.h"
#include "uTabPage.h"
#include "uTerminalSession.h"
#include "uTarviApplication.h"
#include "uVersion.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(I18n().Translate(key));
}

// The settings file's member with the list of tabs: {"active": index,
// "pages": [each page's SaveState object, with its "kind"]}.
constexpr const char *kTabsMember = "tabs";

struct TPageKind {
    TMainForm::TPageFactory Factory; // empty for the built-in terminal
    std::string MenuTextKey;
};

// The kinds in the order they were registered (the "+" menu's order).
std::vector<std::pair<std::string, TPageKind>> &PageKinds()
{
    static std::vector<std::pair<std::string, TPageKind>> kinds{
        {TSessionTab::KindName, TPageKind{{}, "NEW_TERMINAL_TAB"}},
        {TMonitorTab::KindName,
         TPageKind{[](TDialogs &dialogs, QWidget *parent) -> TTabPage * { return new TMonitorTab(dialogs, parent); },
                   "MONITOR_TAB_NEW"}}};
    return kinds;
}

const TPageKind *FindKind(const std::string &kind)
{
    for (const auto &[name, k] : PageKinds())
        if (name == kind)
            return &k;
    return nullptr;
}

struct TWatchdogSetting {
    std::mutex Lock;
    int DelayMs = 5000;
    std::function<void(int)> ExitFn;
};

TWatchdogSetting &WatchdogSetting()
{
    static TWatchdogSetting setting;
    return setting;
}

bool &RememberSessionFlag()
{
    static bool remember = true;
    return remember;
}

// The tab's lamp: a dot of the page's colour.
QIcon LampIcon(const QColor &colour)
{
    QPixmap pm(12, 12);
    pm.fill(Qt::transparent);
    QPainter p(&pm);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(QPen(QColor(0x60, 0x60, 0x60), 1));
    p.setBrush(colour);
    p.drawEllipse(QRectF(1.5, 1.5, 9, 9));
    return QIcon(pm);
}

} // namespace

void TMainForm::RegisterPageKind(const std::string &kind, TPageFactory factory, const std::string &menuTextKey)
{
    if (kind == TSessionTab::KindName || !factory)
        return;
    for (auto &[name, k] : PageKinds()) {
        if (name == kind) {
            k = TPageKind{std::move(factory), menuTextKey};
            return;
        }
    }
    PageKinds().emplace_back(kind, TPageKind{std::move(factory), menuTextKey});
}

bool TMainForm::KnowsPageKind(const std::string &kind)
{
    return FindKind(kind) != nullptr;
}

void TMainForm::SetExitWatchdog(int delayMs, std::function<void(int)> exitFn)
{
    auto &s = WatchdogSetting();
    std::lock_guard<std::mutex> lock(s.Lock);
    s.DelayMs = delayMs;
    s.ExitFn = std::move(exitFn);
}

void TMainForm::SetRememberSession(bool remember)
{
    RememberSessionFlag() = remember;
}

// ---------------------------------------------------------------------------
// Creation and destruction

TMainForm::TMainForm(std::unique_ptr<TDialogs> dialogs, QWidget *parent)
    : QWidget(parent), FDialogs(std::move(dialogs))
{
    if (!FDialogs)
        FDialogs = std::make_unique<TQtDialogs>();
    setObjectName(QStringLiteral("MainForm"));

    // A settings file that could not be read is kept under another name
    // before its first save; the user learns once where it went.
    ConfigFile::SetNotice([this](const std::filesystem::path &file, const std::filesystem::path &aside) {
        FDialogs->ShowMessage(this, QString::fromStdString(I18n().TranslateFmt(
                                        "MSG_CONFIG_SET_ASIDE", TPathText::ToUtf8(file), TPathText::ToUtf8(aside))));
    });
    // A settings save that did not happen is told once, whichever part of
    // the window asked for it.
    ConfigFile::SetFailureNotice([this](const std::filesystem::path &file, ConfigFile::TSaveFailure why, int error) {
        const std::string name = TPathText::ToUtf8(file);
        std::string text;
        switch (why) {
        case ConfigFile::TSaveFailure::sfRefusedLink:
            text = I18n().TranslateFmt("MSG_CONFIG_LINK_REFUSED", name);
            break;
        case ConfigFile::TSaveFailure::sfUnusable:
            text = I18n().TranslateFmt("MSG_CONFIG_UNUSABLE_KEPT", name);
            break;
        case ConfigFile::TSaveFailure::sfSystem:
            text = I18n().TranslateFmt("MSG_CONFIG_SAVE_FAIL", name, std::system_category().message(error));
            break;
        }
        FDialogs->ShowError(this, QString::fromStdString(text));
    });

    // One command library and one set of response rules for every page.
    const std::filesystem::path cmdFile = TAppPaths::ConfigDir() / "commands.json";
    FCmdManager = std::make_unique<TCommandManager>(TPathText::ToUtf8(cmdFile));
    std::error_code ec;
    if (!FCmdManager->Load() && std::filesystem::exists(cmdFile, ec))
        FDialogs->ShowMessage(this, Tr("MSG_IMPORT_CMD_FAIL"));
    const std::filesystem::path rspFile = TAppPaths::ConfigDir() / "responses.json";
    FResponseRules = std::make_unique<TResponseRules>(TPathText::ToUtf8(rspFile));
    if (!FResponseRules->Load() && std::filesystem::exists(rspFile, ec))
        FDialogs->ShowMessage(this, QString::fromStdString(
                                        I18n().TranslateFmt("MSG_RESPONSE_LOAD_FAIL", TPathText::ToUtf8(rspFile))));

    BuildFrame();
    RestoreTabs();

    if (auto *app = qobject_cast<TTarviApplication *>(QCoreApplication::instance()))
        app->SetExceptionHandler([this](const QString &type, const QString &msg) { AppExceptionText(type, msg); });
    I18n().AddListener(this, &TMainForm::ApplyLanguage);
    ApplyLanguage();
}

TMainForm::~TMainForm()
{
    Destroy();
}

void TMainForm::Destroy()
{
    if (FDestroyed)
        return;
    FDestroyed = true;
    // A scan still running claims nothing; it stops at its next block.
    if (FRecoveryCancel)
        FRecoveryCancel->store(true);
    if (FRecoveryScan.joinable())
        FRecoveryScan.join();

    SaveTabs();
    I18n().RemoveListener(this, &TMainForm::ApplyLanguage);
    if (auto *app = qobject_cast<TTarviApplication *>(QCoreApplication::instance()))
        app->SetExceptionHandler({});

    StartExitWatchdog();

    // Each page closes its ports and stops its threads before it goes.
    while (pgcSessions->count() > 0) {
        auto *page = qobject_cast<TTabPage *>(pgcSessions->widget(0));
        pgcSessions->removeTab(0);
        if (!page)
            continue;
        page->ClosePage();
        delete page;
    }
    ConfigFile::SetNotice({});
    ConfigFile::SetFailureNotice({});
}

void TMainForm::BuildFrame()
{
    QFont f = font();
    f.setPointSize(9);
    setFont(f);
    resize(1100, 720);
    move(200, 150);

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(0, 0, 0, 0);
    root->setSpacing(0);
    pgcSessions = new QTabWidget(this);
    pgcSessions->setObjectName(QStringLiteral("pgcSessions"));
    pgcSessions->setDocumentMode(true);
    pgcSessions->setTabsClosable(true);
    pgcSessions->setMovable(true);
    pgcSessions->setUsesScrollButtons(true);
    pgcSessions->setElideMode(Qt::ElideMiddle);
    root->addWidget(pgcSessions);

    // "+" opens a terminal tab; its menu offers every kind of page.
    btnNewTab = new QToolButton(pgcSessions);
    btnNewTab->setObjectName(QStringLiteral("btnNewTab"));
    btnNewTab->setText(QStringLiteral("+"));
    btnNewTab->setAutoRaise(true);
    btnNewTab->setMinimumSize(40, 24);
    btnNewTab->setPopupMode(QToolButton::MenuButtonPopup);
    mnuNewTab = new QMenu(btnNewTab);
    mnuNewTab->setObjectName(QStringLiteral("mnuNewTab"));
    btnNewTab->setMenu(mnuNewTab);
    connect(btnNewTab, &QToolButton::clicked, this, [this] { NewTerminalTab(); });
    pgcSessions->setCornerWidget(btnNewTab, Qt::TopLeftCorner);

    auto *right = new QWidget(pgcSessions);
    right->setObjectName(QStringLiteral("pnlWindowButtons"));
    auto *rl = new QHBoxLayout(right);
    rl->setContentsMargins(0, 1, 6, 1);
    rl->setSpacing(6);
    btnLanguage = new QPushButton(right);
    btnLanguage->setObjectName(QStringLiteral("btnLanguage"));
    btnLanguage->setFixedSize(64, 26);
    rl->addWidget(btnLanguage);
    connect(btnLanguage, &QPushButton::clicked, this, &TMainForm::btnLanguageClick);
    btnAbout = new QPushButton(right);
    btnAbout->setObjectName(QStringLiteral("btnAbout"));
    btnAbout->setFixedSize(30, 26);
    rl->addWidget(btnAbout);
    connect(btnAbout, &QPushButton::clicked, this, &TMainForm::btnAboutClick);
    pgcSessions->setCornerWidget(right, Qt::TopRightCorner);

    connect(pgcSessions, &QTabWidget::tabCloseRequested, this, [this](int i) { CloseTab(i); });
    connect(pgcSessions, &QTabWidget::currentChanged, this, [this](int i) {
        if (auto *t = Tab(i))
            t->PageShown();
    });

    // Window-wide keys: they work whichever control has the focus.
    auto key = [this](const QKeySequence &seq, const char *name, std::function<void()> fn) {
        auto *s = new QShortcut(seq, this);
        s->setObjectName(QString::fromLatin1(name));
        s->setContext(Qt::WindowShortcut);
        connect(s, &QShortcut::activated, this, std::move(fn));
    };
    key(QKeySequence(Qt::CTRL | Qt::Key_T), "keyNewTab", [this] { NewTerminalTab(); });
    key(QKeySequence(Qt::CTRL | Qt::Key_W), "keyCloseTab", [this] { CloseTab(CurrentIndex()); });
    key(QKeySequence(Qt::CTRL | Qt::Key_Tab), "keyNextTab", [this] { NextTab(1); });
    key(QKeySequence(Qt::CTRL | Qt::SHIFT | Qt::Key_Tab), "keyPrevTab", [this] { NextTab(-1); });
    key(QKeySequence(Qt::CTRL | Qt::Key_Backtab), "keyPrevTabBacktab", [this] { NextTab(-1); });
}

// ---------------------------------------------------------------------------
// Pages

int TMainForm::TabCount() const
{
    return pgcSessions->count();
}

TTabPage *TMainForm::Page(int index) const
{
    return qobject_cast<TTabPage *>(pgcSessions->widget(index));
}

TSessionTab *TMainForm::Tab(int index) const
{
    return qobject_cast<TSessionTab *>(pgcSessions->widget(index));
}

int TMainForm::CurrentIndex() const
{
    return pgcSessions->currentIndex();
}

void TMainForm::SetCurrentIndex(int index)
{
    pgcSessions->setCurrentIndex(index);
}

TSessionTab *TMainForm::ActiveTerminal() const
{
    if (TSessionTab *t = Tab(CurrentIndex()))
        return t;
    for (int i = 0; i < TabCount(); ++i)
        if (TSessionTab *t = Tab(i))
            return t;
    return nullptr;
}

TSessionTab *TMainForm::NewTerminalTab()
{
    return qobject_cast<TSessionTab *>(NewPage(TSessionTab::KindName));
}

TTabPage *TMainForm::NewPage(const std::string &kind)
{
    if (FDestroyed)
        return nullptr;
    const TPageKind *k = FindKind(kind);
    if (!k)
        return nullptr;
    TTabPage *page = nullptr;
    try {
        if (kind == TSessionTab::KindName) {
            auto *tab = new TSessionTab(*FDialogs, *FCmdManager, *FResponseRules, pgcSessions);
            if (!FExtraPorts.empty()) {
                tab->SetExtraPorts(FExtraPorts, false);
                tab->RefreshPortList();
            }
            page = tab;
        } else {
            page = k->Factory(*FDialogs, pgcSessions);
        }
    } catch (const EStoreUnavailable &e) {
        // No store folder for another session: said, and the other tabs go on.
        if (TabCount() == 0)
            throw;
        FDialogs->ShowError(this, QString::fromUtf8(e.what()));
        return nullptr;
    }
    if (!page)
        return nullptr;
    AddPage(page);
    pgcSessions->setCurrentWidget(page);
    return page;
}

void TMainForm::AddPage(TTabPage *page)
{
    const int i = pgcSessions->addTab(page, QString());
    pgcSessions->tabBar()->setTabData(i, QString::fromStdString(page->Kind()));
    connect(page, &TTabPage::TitleChanged, this, [this, page] { ShowTabTitle(page); });
    ShowTabTitle(page);
    // The window is as small as its largest page's smallest size and the
    // row of tabs allow: the page then gets exactly its smallest size.
    const QSize least(std::max(minimumWidth(), page->minimumWidth()),
                      std::max(minimumHeight(), page->minimumHeight() + pgcSessions->tabBar()->sizeHint().height()));
    setMinimumSize(least);
}

void TMainForm::ShowTabTitle(TTabPage *page)
{
    const int i = pgcSessions->indexOf(page);
    if (i < 0)
        return;
    const QString title = page->TabTitle();
    pgcSessions->setTabText(i, title);
    pgcSessions->setTabToolTip(i, title);
    pgcSessions->setTabIcon(i, LampIcon(page->TabColour()));
}

bool TMainForm::CloseTab(int index)
{
    TTabPage *page = Page(index);
    if (!page || !page->MayClose())
        return false;
    // The last tab leaves a fresh one first, so the window is never empty.
    if (TabCount() == 1)
        NewTerminalTab();
    pgcSessions->removeTab(pgcSessions->indexOf(page));
    page->ClosePage();
    // Calls the page's threads posted before they stopped are dropped with it.
    delete page;
    return true;
}

void TMainForm::NextTab(int step)
{
    const int n = TabCount();
    if (n > 1)
        SetCurrentIndex(((CurrentIndex() + step) % n + n) % n);
}

void TMainForm::SetExtraPorts(const std::vector<TSerialPortInfo> &ports)
{
    FExtraPorts = ports;
    TSessionTab *active = ActiveTerminal();
    for (int i = 0; i < TabCount(); ++i) {
        if (TSessionTab *t = Tab(i)) {
            t->SetExtraPorts(ports, t == active);
            t->RefreshPortList();
        }
    }
}

// ---------------------------------------------------------------------------
// Remembered tabs

void TMainForm::RestoreTabs()
{
    const bool remember = RememberSessionFlag();
    TSessionSettings session;
    std::vector<nlohmann::json> pages;
    int active = 0;
    if (remember) {
        // Each kind of file dialog starts where its last file was picked.
        FDialogs->Folders().SetSettingsFile(I18n().SettingsFile());
        session = TSessionSettings::Read(I18n().SettingsFile());
        std::string raw;
        if (ConfigFile::ReadMember(I18n().SettingsFile(), kTabsMember, raw)) {
            const nlohmann::json tabs = nlohmann::json::parse(raw, nullptr, false);
            if (tabs.is_object()) {
                if (auto it = tabs.find("pages"); it != tabs.end() && it->is_array())
                    for (const nlohmann::json &p : *it)
                        if (p.is_object() && p.contains("kind") && p["kind"].is_string() &&
                            KnowsPageKind(p["kind"].get<std::string>()))
                            pages.push_back(p);
                if (auto it = tabs.find("active"); it != tabs.end() && it->is_number_integer())
                    active = it->get<int>();
            }
        }
        if (session.WindowWidth && session.WindowHeight && *session.WindowWidth > 0 && *session.WindowHeight > 0)
            resize(*session.WindowWidth, *session.WindowHeight);
        if (session.WindowX && session.WindowY)
            move(*session.WindowX, *session.WindowY);
    }
    // A file of an older version (only "session"), or none: one terminal
    // tab with what "session" holds.
    if (pages.empty()) {
        nlohmann::json one = remember ? session.ToJson() : nlohmann::json::object();
        one["kind"] = TSessionTab::KindName;
        pages.push_back(std::move(one));
    }
    for (const nlohmann::json &state : pages) {
        TTabPage *page = NewPage(state["kind"].get<std::string>());
        if (page && remember)
            page->RestoreState(state);
    }
    if (TabCount() == 0)
        NewTerminalTab();
    SetCurrentIndex(active >= 0 && active < TabCount() ? active : 0);
}

void TMainForm::SaveTabs()
{
    if (!RememberSessionFlag() || !pgcSessions)
        return;
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json first;
    for (int i = 0; i < TabCount(); ++i) {
        TTabPage *page = Page(i);
        if (!page)
            continue;
        nlohmann::json state = page->SaveState();
        state["kind"] = page->Kind();
        if (first.is_null() && page->Kind() == TSessionTab::KindName)
            first = state;
        list.push_back(std::move(state));
    }
    nlohmann::json tabs = nlohmann::json::object();
    tabs["active"] = CurrentIndex();
    tabs["pages"] = std::move(list);
    // "session" as older versions read it: the first terminal tab and the
    // window's place.
    TSessionSettings s = TSessionSettings::FromJson(first.is_object() ? first : nlohmann::json::object());
    const QRect g = geometry();
    s.WindowX = g.x();
    s.WindowY = g.y();
    s.WindowWidth = g.width();
    s.WindowHeight = g.height();
    try {
        std::string tabsText = tabs.dump(2, ' ', false, nlohmann::json::error_handler_t::replace);
        for (std::size_t at = tabsText.find('\n'); at != std::string::npos; at = tabsText.find('\n', at + 3))
            tabsText.insert(at + 1, "  ");
        // Both members in one replacement of the file; every other member
        // stays as it stands. Not being able to is no reason to stop.
        ConfigFile::SaveMembers(I18n().SettingsFile(),
                                {{TSessionSettings::Member, s.MemberText()}, {kTabsMember, tabsText}},
                                ConfigFile::TUnusableFile::ufKeep);
    } catch (...) {
    }
}

// ---------------------------------------------------------------------------
// Closing

void TMainForm::closeEvent(QCloseEvent *event)
{
    for (int i = 0; i < TabCount(); ++i) {
        TTabPage *page = Page(i);
        if (!page || page->MayClose())
            continue;
        SetCurrentIndex(i);
        event->ignore();
        return;
    }
    // Openings under way and the curve windows end with the window; the
    // pages close their ports when the window goes.
    for (int i = 0; i < TabCount(); ++i)
        if (TSessionTab *t = Tab(i))
            t->WindowClosing();
    QWidget::closeEvent(event);
}

void TMainForm::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow() && !FDestroyed)
        if (TSessionTab *t = Tab(CurrentIndex()))
            t->PageShown();
}

void TMainForm::StartExitWatchdog()
{
    int delay;
    std::function<void(int)> exitFn;
    {
        auto &s = WatchdogSetting();
        std::lock_guard<std::mutex> lock(s.Lock);
        delay = s.DelayMs;
        exitFn = s.ExitFn;
    }
    if (!exitFn)
        return;
    // Touches nothing but the process's exit: a shutdown that hangs is ended.
    std::thread([delay, exitFn] {
        std::this_thread::sleep_for(std::chrono::milliseconds(delay));
        exitFn(1);
    }).detach();
}

// ---------------------------------------------------------------------------
// Language, about, errors

void TMainForm::ApplyLanguage()
{
    FApplyingLanguage = true;
    struct TClear {
        bool &Flag;
        ~TClear() { Flag = false; }
    } clear{FApplyingLanguage};

    setWindowTitle(Tr("MAINFORM_TITLE"));
    btnAbout->setText(Tr("ABOUT"));
    btnLanguage->setText(I18n().Language() == lgEnglish ? Tr("LANG_CHINESE") : Tr("LANG_ENGLISH"));
    btnNewTab->setToolTip(Tr("NEW_TAB_HINT"));
    mnuNewTab->clear();
    for (const auto &[kind, k] : PageKinds()) {
        QAction *a = mnuNewTab->addAction(Tr(k.MenuTextKey.c_str()));
        a->setObjectName(QStringLiteral("actNewTab_") + QString::fromStdString(kind));
        connect(a, &QAction::triggered, this, [this, kind = kind] { NewPage(kind); });
    }
    for (int i = 0; i < TabCount(); ++i) {
        if (TTabPage *page = Page(i)) {
            page->ApplyLanguage();
            ShowTabTitle(page);
        }
    }
}

void TMainForm::btnLanguageClick()
{
    if (FApplyingLanguage)
        return;
    I18n().SetLanguage(I18n().Language() == lgEnglish ? lgChinese : lgEnglish);
}

void TMainForm::AppException(const std::exception &e)
{
    AppExceptionText(TTarviApplication::TypeName(e), QString::fromUtf8(e.what()));
}

void TMainForm::AppExceptionText(const QString &typeName, const QString &message)
{
    // Titled with the application's title, which the program sets to "Tarvi".
    FDialogs->ShowError(this, typeName + QStringLiteral(": ") + message, QStringLiteral("Tarvi"));
}

void TMainForm::btnAboutClick()
{
    static const char *const kAboutEn =
        "Tarvi Serial Debug Tool v" TARVI_VERSION "\r\n\r\n"
        "A lightweight serial port debugging tool.\r\n\r\n"
        "Features:\r\n"
        "  \u00B7 ASCII / HEX send & receive\r\n"
        "  \u00B7 Command library & batch send\r\n"
        "  \u00B7 Real-time waveform display\r\n"
        "  \u00B7 Log recording & export";
    static const char *const kAboutZh =
        "Tarvi 串口调试工具 v" TARVI_VERSION "\r\n\r\n"
        "轻量级串口调试工具\r\n\r\n"
        "功能特性：\r\n"
        "  \u00B7 ASCII / HEX 数据收发\r\n"
        "  \u00B7 命令库管理与批量发送\r\n"
        "  \u00B7 实时波形曲线显示\r\n"
        "  \u00B7 日志记录与导出";
    const char *text = I18n().Language() == lgEnglish ? kAboutEn : kAboutZh;
    FDialogs->ShowMessage(this, QString::fromUtf8(text), Tr("ABOUT_TITLE"));
}

void TMainForm::OfferRecovery()
{
    if (FRecoveryOffered || FDestroyed)
        return;
    FRecoveryOffered = true;
    FRecoveryPending = true;
    FRecoveryCancel = std::make_shared<std::atomic<bool>>(false);
    auto recovery = std::make_shared<TStoreRecovery>();
    const std::vector<std::filesystem::path> dirs = TAppPaths::StoreDirs();
    FRecoveryScan = std::thread([this, recovery, dirs, cancel = FRecoveryCancel, hook = RecoveryScanHook] {
        if (hook)
            hook();
        bool complete = false;
        try {
            // Chart stores and import copies hold nothing worth offering;
            // those no running instance holds are a crash's leftovers.
            TStoreRecovery::RemoveUnheld(dirs, "tarvi_chart_");
            complete = recovery->Scan(dirs, "tarvi_session_", cancel.get());
        } catch (const std::exception &) {
            // A folder that cannot be read has nothing to offer.
        }
        if (!complete)
            return;
        // Dropped unread when the window is gone by then.
        QMetaObject::invokeMethod(
            this,
            [this, recovery] {
                if (FRecoveryScan.joinable())
                    FRecoveryScan.join();
                OfferFound(*recovery);
                FRecoveryPending = false;
            },
            Qt::QueuedConnection);
    });
}

void TMainForm::OfferFound(TStoreRecovery &recovery)
{
    if (FDestroyed)
        return;
    for (size_t i = 0; i < recovery.Found().size(); ++i) {
        const TStoreRecovery::TDeadStore &dead = recovery.Found()[i];
        const int answer =
            FDialogs->Choose(this, QString::fromStdString(I18n().TranslateFmt("MSG_SESSION_RECOVER", dead.ReceivedBytes)),
                             Tr("RECOVER_EXPORT"), Tr("RECOVER_DISCARD"));
        if (answer < 0) {
            // Undecided: the record stays and is offered at the next start.
            recovery.Release(i);
            continue;
        }
        if (answer == 0) {
            TExportStatus status = TExportStatus::Cancelled;
            try {
                // The scan's index: the export does not read the headers again.
                std::unique_ptr<TFileStore> store = recovery.Open(i);
                // Exported as a terminal page exports its own records.
                TSessionTab *tab = ActiveTerminal();
                if (!tab)
                    tab = NewTerminalTab();
                if (tab)
                    status = tab->ReceiveArea().ExportStore(*store);
            } catch (const std::exception &e) {
                AppException(e);
            }
            if (status != TExportStatus::Done) {
                // Not saved: nothing is removed.
                recovery.Release(i);
                continue;
            }
        }
        std::string error;
        if (!recovery.Remove(i, error)) {
            const std::u8string file = dead.File.u8string();
            FDialogs->ShowMessage(this, QString::fromStdString(I18n().TranslateFmt(
                                            "MSG_RECOVER_REMOVE_FAIL", std::string(file.begin(), file.end()), error)));
        }
    }
}

