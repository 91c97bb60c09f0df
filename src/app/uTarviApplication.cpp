/*
 * Wraps Qt's event delivery so that an exception ends the one event and not the program. notify
 * passes the delivery as a function to DeliverGuarded, which returns its result or reports the
 * exception's type and text and returns false.
 */
#include "uTarviApplication.h"

#include <QDebug>

#include <cstdio>
#include <cstdlib>
#include <typeinfo>

#if defined(__GNUG__)
#include <cxxabi.h>
#endif

TTarviApplication::TTarviApplication(int &argc, char **argv) : QApplication(argc, argv) {}

bool TTarviApplication::notify(QObject *receiver, QEvent *event)
{
    return DeliverGuarded([&] { return QApplication::notify(receiver, event); }, FHandler);
}

QString TTarviApplication::TypeName(const std::exception &e)
{
    const char *raw = typeid(e).name();
#if defined(__GNUG__)
    int status = 0;
    // The demangled name is allocated with malloc, so it needs free, which also accepts null. On
    // failure the raw name is returned.
    char *demangled = abi::__cxa_demangle(raw, nullptr, nullptr, &status);
    if (status == 0 && demangled) {
        QString name = QString::fromLatin1(demangled);
        std::free(demangled);
        return name;
    }
    std::free(demangled);
#endif
    return QString::fromLatin1(raw);
}

bool TTarviApplication::DeliverGuarded(const std::function<bool()> &deliver, const TExceptionHandler &handler)
{
    QString type;
    // Stays empty for an exception not derived from std::exception, which carries no text to read.
    QString message;
    try {
        return deliver();
    } catch (const std::exception &e) {
        type = TypeName(e);
        message = QString::fromUtf8(e.what());
    } catch (...) {
        type = QStringLiteral("unknown exception");
    }
    // Reported outside the catch block: the report opens a modal box whose
    // own events come through here again.
    if (handler)
        handler(type, message);
    else
        std::fprintf(stderr, "%s: %s\n", type.toLocal8Bit().constData(), message.toLocal8Bit().constData());
    return false;
}
