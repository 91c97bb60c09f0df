#pragma once
// Shared by the Qt benchmarks: one offscreen application for the process,
// and a dialog layer that is never asked anything (every answer is cancel).
#include <QApplication>
#include <QColor>
#include <QString>

#include "uDialogs.h"

inline QApplication &BenchApp()
{
    // QApplication keeps references to argc and argv, so these must live as long as it does.
    static int argc = 1;
    static char name[] = "tarvi_bench";
    static char *argv[] = {name, nullptr};
    static QApplication *app = [] {
        // Must come before the constructor, which picks the platform plugin; a value already set
        // in the environment wins.
        if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
            qputenv("QT_QPA_PLATFORM", "offscreen");
        return new QApplication(argc, argv);
    }();
    return *app;
}

class TNoDialogs : public TDialogs {
public:
    void ShowMessage(QWidget *, const QString &, const QString &) override {}
    void ShowError(QWidget *, const QString &, const QString &) override {}
    bool Confirm(QWidget *, const QString &, const QString &) override { return false; }
    int Choose(QWidget *, const QString &, const QString &, const QString &, const QString &) override { return -1; }
    bool InputQuery(QWidget *, const QString &, const QString &, QString &) override { return false; }
    bool PickColor(QWidget *, QColor &) override { return false; }
    bool ExportOptions(QWidget *, TExportOptions &) override { return false; }
    bool EditCommand(QWidget *, const QString &, TSerialCommand &) override { return false; }

protected:
    bool OpenFileIn(QWidget *, const TFileDialogRequest &, QString &) override { return false; }
    bool SaveFileIn(QWidget *, const TFileDialogRequest &, QString &) override { return false; }
};
