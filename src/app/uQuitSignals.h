#pragma once
// Ending the program on SIGTERM, SIGINT and SIGHUP the way closing the
// window does: the signal only wakes the event loop, which then quits, so
// the window's normal shutdown runs (session store removed, logs flushed
// and closed, settings saved). Nothing happens on systems without them.
#include <QObject>

class QSocketNotifier;

class TQuitSignals : public QObject {
public:
    explicit TQuitSignals(QObject *parent = nullptr);
    // Puts the default handlers back.
    ~TQuitSignals() override;

private:
    void Woken();

    QSocketNotifier *FNotifier = nullptr;
};
