#pragma once
// Starts the program itself, offscreen, connected to its demo device, with
// its settings and temporary files in folder: for tests of what happens to
// a running Tarvi from outside (signals, a kill).
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

inline void StartDemoProgram(QProcess &p, const QString &program, const QString &folder)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("TARVI_HOME"), folder);
    env.insert(QStringLiteral("TARVI_TEMP"), folder);
    p.setProcessEnvironment(env);
    p.start(program, {QStringLiteral("--demo"), QStringLiteral("--connect"), QStringLiteral("--lang"),
                      QStringLiteral("en")});
}
