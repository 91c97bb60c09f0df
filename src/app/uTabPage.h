#pragma once
// One page of the main window's tabs: a terminal session on one port, or a
// link monitor listening on two. The window knows its pages only through
// this: what the tab shows, whether it may close, and what it remembers.
#include <QColor>
#include <QString>
#include <QWidget>

#include <nlohmann/json.hpp>

#include <string>

class TTabPage : public QWidget {
    Q_OBJECT

public:
    using QWidget::QWidget;
    ~TTabPage() override = default;

    // The tab's title (its port, or both ports of a monitor) and the colour
    // of its connection lamp. TitleChanged tells when either changes.
    virtual QString TabTitle() const = 0;
    virtual QColor TabColour() const = 0;

    // Asked before the tab closes; asks the user only when something would
    // be lost (a file being sent, a batch run, unsaved rules...). False:
    // the user keeps the tab.
    virtual bool MayClose() = 0;
    // Closes the page's ports and stops its threads; the page is deleted next.
    virtual void ClosePage() = 0;

    // What the page remembers across runs: one object of the settings
    // file's list of tabs, whose member "kind" (Kind()) says which page
    // reads it back. Members a page does not know are ignored.
    virtual std::string Kind() const = 0;
    virtual nlohmann::json SaveState() const = 0;
    virtual void RestoreState(const nlohmann::json &state) = 0;

    // The language changed: every text of the page is set again.
    virtual void ApplyLanguage() = 0;

signals:
    void TitleChanged();
};
