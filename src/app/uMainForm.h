#pragma once
// The program's main window: a row of tabs, each one page (TTabPage) -- a
// terminal session on one port (TSessionTab), or a page of another kind
// built through the table of page kinds. The window knows its pages
// through TTabPage (and a terminal tab as the built-in kind, for the ports
// every one lists and the recovery export); what it owns is global: the dialog
// interface, the command library and response rules the terminal pages
// share, the language and about buttons, the exit watchdog, the start-up
// offer of what dead sessions left, and the list of tabs remembered in
// settings.json (member "tabs", beside "session", which keeps its meaning
// for older versions and is written from the first terminal tab).
//
// Keys: Ctrl+T a new terminal tab, Ctrl+W closes the current tab,
// Ctrl+Tab / Ctrl+Shift+Tab the next / previous tab. Closing the last tab
// leaves one fresh terminal tab: the window stays, so a key pressed once
// too often never ends the program.
#include <QPointer>
#include <QString>
#include <QWidget>

#include <atomic>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "uDialogs.h"

class QCloseEvent;
class QMenu;
class QPushButton;
class QTabWidget;
class QToolButton;

class TCommandManager;
class TResponseRules;
class TSessionTab;
class TStoreRecovery;
class TTabPage;
struct TSerialPortInfo;

class TMainForm : public QWidget {
    Q_OBJECT

public:
    // Builds a page of one kind for the window; it owns what it returns.
    using TPageFactory = std::function<TTabPage *(TDialogs &dialogs, QWidget *parent)>;
    // A kind of page the "+" menu offers (menuTextKey: its string-table
    // key) and that a remembered tab of that kind comes back as. "terminal"
    // is built in; a kind registered again replaces the earlier entry.
    static void RegisterPageKind(const std::string &kind, TPageFactory factory, const std::string &menuTextKey);
    static bool KnowsPageKind(const std::string &kind);

    // Null dialogs: the production Qt dialogs. Opens the remembered tabs (or
    // one terminal tab).
    explicit TMainForm(std::unique_ptr<TDialogs> dialogs = {}, QWidget *parent = nullptr);
    // Closes every page, keeps the tabs for the next run.
    ~TMainForm() override;

    TDialogs &Dialogs() { return *FDialogs; }
    TCommandManager &CmdManager() { return *FCmdManager; }

    // ---- the pages ----
    int TabCount() const;
    TTabPage *Page(int index) const;
    // The terminal page at index; null for a page of another kind.
    TSessionTab *Tab(int index) const;
    int CurrentIndex() const;
    void SetCurrentIndex(int index);
    // The current page when it is a terminal one, else the first terminal
    // page; null without any.
    TSessionTab *ActiveTerminal() const;
    // Opens a page of kind after the others and shows it; null for a kind
    // the table does not know.
    TTabPage *NewPage(const std::string &kind);
    TSessionTab *NewTerminalTab();
    // Closes the page at index when it may close (asks only when something
    // would be lost); false when it stays. The last one leaves a fresh
    // terminal tab.
    bool CloseTab(int index);
    void NextTab(int step);

    // Ports every terminal page lists first (the demo device's); the active
    // page selects the first of them.
    void SetExtraPorts(const std::vector<TSerialPortInfo> &ports);

    // The start-up recovery scan or its offer is still to come.
    bool RecoveryPending() const { return FRecoveryPending; }
    // Runs on the scan's worker before it scans (tests hold the scan there).
    std::function<void()> RecoveryScanHook;

    // Reports an error no handler caught: "Tarvi" error box with the error's
    // type name, ": " and its message. The program goes on.
    void AppException(const std::exception &e);
    void AppExceptionText(const QString &typeName, const QString &message);
    void ApplyLanguage();

    // The exit watchdog started when the window goes: a detached thread
    // that sleeps delayMs and then calls exitFn(1). The program installs
    // the real exit; without an installed function no watchdog starts (test
    // processes live on after their windows).
    static void SetExitWatchdog(int delayMs, std::function<void(int)> exitFn);
    // Whether windows created afterwards restore the last run's tabs and
    // settings and keep theirs at the end (on unless switched off; test
    // programs start each window from the design's settings).
    static void SetRememberSession(bool remember);

    // What the window writes at its end: "tabs" and "session" into the
    // settings file (read-modify-write of those two members only).
    void SaveTabs();

    QTabWidget *pgcSessions = nullptr;
    QToolButton *btnNewTab = nullptr;
    QMenu *mnuNewTab = nullptr;
    QPushButton *btnLanguage = nullptr;
    QPushButton *btnAbout = nullptr;

public slots:
    void btnLanguageClick();
    void btnAboutClick();
    // Offers, once per program, what sessions that died left in the store
    // folders: export each (through a terminal page's receive export) or
    // discard it. Called at start-up once the window is shown. The folders
    // are scanned on a worker and the offer comes when the scan has ended;
    // the window goes on meanwhile.
    void OfferRecovery();

protected:
    void closeEvent(QCloseEvent *event) override;
    // Coming back to the window shows the current page afresh.
    void changeEvent(QEvent *event) override;

private:
    void BuildFrame();
    void AddPage(TTabPage *page);
    void ShowTabTitle(TTabPage *page);
    void RestoreTabs();
    void StartExitWatchdog();
    void OfferFound(TStoreRecovery &recovery);
    void Destroy();

    std::unique_ptr<TDialogs> FDialogs;
    std::unique_ptr<TCommandManager> FCmdManager;
    std::unique_ptr<TResponseRules> FResponseRules;
    std::vector<TSerialPortInfo> FExtraPorts;
    bool FApplyingLanguage = false;
    bool FDestroyed = false;
    bool FRecoveryOffered = false;
    std::thread FRecoveryScan;
    std::shared_ptr<std::atomic<bool>> FRecoveryCancel;
    bool FRecoveryPending = false;
};
