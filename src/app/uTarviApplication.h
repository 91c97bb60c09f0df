#pragma once
// The program's application object. Every event, timer tick, signal-to-slot
// call and queued call is delivered through notify; an exception that
// escapes its handler is caught here and reported, and the program goes on.
#include <QApplication>

#include <exception>
#include <functional>

class TTarviApplication : public QApplication {
    Q_OBJECT

public:
    // Receives the error's type name and message.
    using TExceptionHandler = std::function<void(const QString &typeName, const QString &message)>;

    TTarviApplication(int &argc, char **argv);

    // The main window installs its report; without one the error goes to stderr.
    void SetExceptionHandler(TExceptionHandler handler) { FHandler = std::move(handler); }

    bool notify(QObject *receiver, QEvent *event) override;

    // Runs deliver and turns an exception escaping it into a call of
    // handler (or a line on stderr); false then. Used by notify.
    static bool DeliverGuarded(const std::function<bool()> &deliver, const TExceptionHandler &handler);
    // Readable type name of an exception ("std::runtime_error").
    static QString TypeName(const std::exception &e);

private:
    TExceptionHandler FHandler;
};
