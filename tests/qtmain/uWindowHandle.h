#pragma once
// A main window as the tests hold it: the window itself, and its first tab
// (the terminal page the tests of one port drive) through ->, * and get().
// Assigning a new window replaces the old one; reset() closes it.
#include <memory>

#include "uMainForm.h"
#include "uSessionTab.h"

class TWindowHandle {
public:
    TWindowHandle() = default;
    TWindowHandle(std::unique_ptr<TMainForm> w) : FWindow(std::move(w)) {}
    TWindowHandle &operator=(std::unique_ptr<TMainForm> w)
    {
        FWindow = std::move(w);
        return *this;
    }
    TWindowHandle &operator=(std::nullptr_t)
    {
        FWindow.reset();
        return *this;
    }

    // The first tab; null without a window.
    TSessionTab *get() const { return FWindow ? FWindow->Tab(0) : nullptr; }
    TSessionTab *operator->() const { return get(); }
    TSessionTab &operator*() const { return *get(); }
    explicit operator bool() const { return FWindow != nullptr; }
    void reset() { FWindow.reset(); }

    TMainForm *Window() const { return FWindow.get(); }

private:
    std::unique_ptr<TMainForm> FWindow;
};
