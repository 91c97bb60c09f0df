#pragma once
// Keeps the curve window alive during a long export or import: the window
// keeps painting and its timers keep running, user input is held back until
// a progress dialog appears (after ShowAfterMs), and from then on the dialog
// is modal and may offer Cancel.
#include <QElapsedTimer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>

class QProgressDialog;
class QWidget;

class TCurveProgress {
public:
    // How long work may run before the dialog is shown. Tests set 0.
    static int ShowAfterMs;

    TCurveProgress(QWidget *parent, const QString &label, int64_t total, bool cancellable);
    ~TCurveProgress();
    TCurveProgress(const TCurveProgress &) = delete;
    TCurveProgress &operator=(const TCurveProgress &) = delete;

    // Work done on the UI thread calls this often; it lets events through at
    // most every few tens of milliseconds. False once the user cancelled.
    bool Step(int64_t done);
    bool Cancelled() const { return FCancelled; }
    bool DialogShown() const { return FDialog != nullptr; }

    // Runs work on a worker thread and waits for it with events flowing.
    // work gets the done counter to advance and the cancel flag to watch.
    // Exceptions of work are rethrown here.
    void RunWorker(const std::function<void(std::atomic<int64_t> &done, std::atomic<bool> &cancel)> &work);

private:
    void Update(int64_t done);

    QWidget *FParent;
    QString FLabel;
    int64_t FTotal;
    bool FCancellable;
    bool FCancelled = false;
    QElapsedTimer FClock;
    qint64 FLastPump = 0;
    QProgressDialog *FDialog = nullptr;
};
