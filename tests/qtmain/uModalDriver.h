#pragma once
// Drives a real modal dialog from a test:
//   WhenModalShown<QMessageBox>([](QMessageBox *box) { box->button(QMessageBox::Yes)->click(); });
//   bool yes = dialogs.Confirm(nullptr, "Sure?");
// The action runs once the dialog's own event loop shows it. If no dialog of
// that type appears within 5 s, or the action leaves it open, the modal
// dialog is rejected so that the test fails instead of hanging.
#include <QApplication>
#include <QDialog>
#include <QElapsedTimer>
#include <QPointer>
#include <QTimer>
#include <QWidget>

#include <functional>

template <class W>
void WhenModalShown(std::function<void(W *)> action, bool *found = nullptr)
{
    auto *timer = new QTimer(qApp);
    timer->setInterval(10);
    QElapsedTimer clock;
    clock.start();
    QObject::connect(timer, &QTimer::timeout, timer, [timer, clock, action, found] {
        QWidget *top = QApplication::activeModalWidget();
        W *w = qobject_cast<W *>(top);
        if (!w && clock.elapsed() < 5000)
            return;
        timer->stop();
        timer->deleteLater();
        if (!w) {
            if (auto *d = qobject_cast<QDialog *>(top))
                d->reject();
            return;
        }
        if (found)
            *found = true;
        QPointer<QDialog> dlg = qobject_cast<QDialog *>(top);
        action(w);
        if (dlg && dlg->isVisible())
            QTimer::singleShot(2000, dlg.data(), [dlg] {
                if (dlg)
                    dlg->reject();
            });
    });
    timer->start();
}
