#include "uCurveProgress.h"

#include <QCoreApplication>
#include <QEventLoop>
#include <QProgressDialog>
#include <QTimer>

#include <algorithm>
#include <exception>
#include <thread>

int TCurveProgress::ShowAfterMs = 1000;

namespace {
constexpr qint64 PumpEveryMs = 40;
constexpr int Steps = 1000; // progress bar resolution
}

TCurveProgress::TCurveProgress(QWidget *parent, const QString &label, int64_t total, bool cancellable)
    : FParent(parent), FLabel(label), FTotal(total > 0 ? total : 1), FCancellable(cancellable)
{
    FClock.start();
}

TCurveProgress::~TCurveProgress()
{
    delete FDialog;
}

void TCurveProgress::Update(int64_t done)
{
    if (!FDialog && FClock.elapsed() >= ShowAfterMs) {
        FDialog = new QProgressDialog(FLabel, FCancellable ? QCoreApplication::translate("QProgressDialog", "Cancel")
                                                          : QString(),
                                      0, Steps, FParent);
        FDialog->setObjectName(QStringLiteral("dlgCurveProgress"));
        FDialog->setWindowModality(Qt::ApplicationModal);
        FDialog->setMinimumDuration(0);
        // Reaching Steps must neither hide nor reset the dialog; it stays until the destructor
        // deletes it.
        FDialog->setAutoClose(false);
        FDialog->setAutoReset(false);
        if (!FCancellable)
            FDialog->setCancelButton(nullptr);
        FDialog->show();
    }
    if (FDialog) {
        // FTotal is at least 1, so the division is defined. With a total of 400, done = 100 gives
        // 0.25 and a bar value of 250.
        const double f = static_cast<double>(std::clamp<int64_t>(done, 0, FTotal)) / static_cast<double>(FTotal);
        FDialog->setValue(static_cast<int>(f * Steps));
        if (FCancellable && FDialog->wasCanceled())
            FCancelled = true;
    }
}

bool TCurveProgress::Step(int64_t done)
{
    const qint64 now = FClock.elapsed();
    // FLastPump starts at 0, so calls in the first 40 ms also return here without touching events.
    if (now - FLastPump < PumpEveryMs)
        return !FCancelled;
    FLastPump = now;
    Update(done);
    // Before the dialog is up, nothing the user does may reach the window
    // in the middle of the work; the modal dialog takes over from then on.
    QCoreApplication::processEvents(FDialog ? QEventLoop::AllEvents : QEventLoop::ExcludeUserInputEvents);
    // The events just processed may include the click on Cancel, which Update ran too early to
    // see.
    if (FDialog && FCancellable && FDialog->wasCanceled())
        FCancelled = true;
    return !FCancelled;
}

void TCurveProgress::RunWorker(
    const std::function<void(std::atomic<int64_t> &done, std::atomic<bool> &cancel)> &work)
{
    std::atomic<int64_t> done{0};
    std::atomic<bool> cancel{false};
    std::atomic<bool> finished{false};
    std::exception_ptr error;
    std::thread worker([&] {
        try {
            work(done, cancel);
        } catch (...) {
            error = std::current_exception();
        }
        finished.store(true, std::memory_order_release);
    });

    QEventLoop loop;
    QTimer poll;
    poll.setInterval(30);
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (finished.load(std::memory_order_acquire)) {
            loop.quit();
            return;
        }
        const bool hadDialog = FDialog != nullptr;
        Update(done.load(std::memory_order_relaxed));
        if (FCancelled)
            cancel.store(true, std::memory_order_relaxed);
        if (!hadDialog && FDialog)
            loop.quit(); // go on with user input allowed, behind the modal dialog
    });
    poll.start();
    // First without user input; once the dialog shows, with it.
    if (!finished.load(std::memory_order_acquire))
        loop.exec(QEventLoop::ExcludeUserInputEvents);
    if (!finished.load(std::memory_order_acquire))
        loop.exec(QEventLoop::AllEvents);
    poll.stop();
    worker.join();
    // A Cancel pressed as the work ended still counts: the user asked for it.
    if (FDialog && FCancellable && FDialog->wasCanceled())
        FCancelled = true;
    if (FDialog)
        FDialog->setValue(Steps);
    if (error)
        std::rethrow_exception(error);
}
