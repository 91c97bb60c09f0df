/*
 * Turns termination signals into an orderly quit through a pipe: the handler writes a byte, the
 * socket notifier sees it in the event loop, and Woken empties the pipe and quits. The pipe is
 * global because a signal handler gets no object, so one instance at a time can hold it.
 */
#include "uQuitSignals.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#ifndef _WIN32
#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

#ifndef _WIN32
int g_wake[2] = {-1, -1};
constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

// Only what is safe inside a signal handler: one byte into a pipe.
void OnSignal(int)
{
    // The interrupted code may be about to read errno, so write must not change it.
    const int saved = errno;
    const char b = 1;
    [[maybe_unused]] const ssize_t r = ::write(g_wake[1], &b, 1);
    errno = saved;
}
#endif

} // namespace

TQuitSignals::TQuitSignals(QObject *parent) : QObject(parent)
{
#ifndef _WIN32
    // Non-blocking ends keep the handler from stalling on a full pipe and let the read loop in
    // Woken end once it is empty.
    if (g_wake[0] >= 0 || ::pipe2(g_wake, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    FNotifier = new QSocketNotifier(g_wake[0], QSocketNotifier::Read, this);
    connect(FNotifier, &QSocketNotifier::activated, this, &TQuitSignals::Woken);
    struct sigaction sa{};
    sa.sa_handler = OnSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int s : kSignals)
        ::sigaction(s, &sa, nullptr);
#endif
}

TQuitSignals::~TQuitSignals()
{
#ifndef _WIN32
    if (!FNotifier)
        return;
    // The handlers go first, so none can write to a closed descriptor; the notifier goes before
    // the descriptor it watches.
    for (int s : kSignals)
        ::signal(s, SIG_DFL);
    delete FNotifier;
    ::close(g_wake[0]);
    ::close(g_wake[1]);
    g_wake[0] = g_wake[1] = -1;
#endif
}

void TQuitSignals::Woken()
{
#ifndef _WIN32
    char buf[16];
    while (::read(g_wake[0], buf, sizeof buf) > 0) {
    }
#endif
    QCoreApplication::quit();
}
