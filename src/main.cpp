// Program start: reads the start options (before any window, so that --help,
// --version, bad options, a headless capture or script need no display), starts the
// demo device when asked, creates the main window and runs the event loop.
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QPushButton>
#include <QSize>
#include <QTimer>

#ifndef _WIN32
#include <csignal>
#endif

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <memory>

#include "uCmdLineOptions.h"
#include "uCurveForm.h"
#include "uDemoDevice.h"
#include "uFileStore.h"
#include "uHeadlessRun.h"
#include "uHeadlessScript.h"
#include "uI18nManager.h"
#include "uMainForm.h"
#include "uQtDialogs.h"
#include "uQuitSignals.h"
#include "uMonitorTab.h"
#include "uSendArea.h"
#include "uSessionTab.h"
#include "uStartOptions.h"
#include "uTarviApplication.h"
#include "uTerminalSession.h"
#include "uVersion.h"

namespace {

// Options for unattended runs (make run, make screenshot); not in the usage.
struct THiddenOptions {
    QString Screenshot;       // grab the main window into this PNG
    QString CurveScreenshot;  // also open the curve window and grab it
    QStringList CurveSamples; // "<channels>[z]=<png>": a synthetic curve window, zoomed with z
    QString MonitorSample;    // a link monitor's page decoding a played Modbus exchange, into this PNG
    int QuitAfterMs = -1;     // quit this long after the window is up
    QSize WindowSize;         // "--window-size WxH": the main window's size
    QStringList Send;         // "--send TEXT" (repeatable): sent in turn once the port is open, as the Send button does
    QString Received;         // "--received FILE": at --quit-after, write every received byte into it
    QStringList ExtraTabs;    // "--extra-tab PORT" (repeatable): one more terminal tab on PORT, opened with --connect
    bool Ok = true;
    QString Error;
};

// Takes the hidden options out of args and leaves the rest for the parser.
THiddenOptions TakeHiddenOptions(QStringList &args)
{
    THiddenOptions h;
    QStringList rest;
    for (int i = 0; i < args.size(); ++i) {
        const QString &a = args[i];
        auto value = [&](QString &out) {
            if (i + 1 >= args.size()) {
                h.Ok = false;
                h.Error = QStringLiteral("tarvi: %1: a value is required").arg(a);
                return;
            }
            out = args[++i];
        };
        if (i > 0 && a == QLatin1String("--screenshot")) {
            value(h.Screenshot);
        } else if (i > 0 && a == QLatin1String("--curve-screenshot")) {
            value(h.CurveScreenshot);
        } else if (i > 0 && a == QLatin1String("--curve-sample")) {
            QString v;
            value(v);
            h.CurveSamples << v;
        } else if (i > 0 && a == QLatin1String("--monitor-sample")) {
            value(h.MonitorSample);
        } else if (i > 0 && a == QLatin1String("--window-size")) {
            QString v;
            value(v);
            const QStringList wh = v.split(QLatin1Char('x'));
            bool okW = false, okH = false;
            if (wh.size() == 2)
                h.WindowSize = QSize(wh[0].toInt(&okW), wh[1].toInt(&okH));
            if (h.Ok && (!okW || !okH || h.WindowSize.width() <= 0 || h.WindowSize.height() <= 0)) {
                h.Ok = false;
                h.Error = QStringLiteral("tarvi: --window-size: '%1' is not WIDTHxHEIGHT").arg(v);
            }
        } else if (i > 0 && a == QLatin1String("--send")) {
            QString v;
            value(v);
            h.Send << v;
        } else if (i > 0 && a == QLatin1String("--extra-tab")) {
            QString v;
            value(v);
            h.ExtraTabs << v;
        } else if (i > 0 && a == QLatin1String("--received")) {
            value(h.Received);
        } else if (i > 0 && a == QLatin1String("--quit-after")) {
            QString v;
            value(v);
            bool ok = false;
            h.QuitAfterMs = v.toInt(&ok);
            if (h.Ok && (!ok || h.QuitAfterMs < 0)) {
                h.Ok = false;
                h.Error = QStringLiteral("tarvi: --quit-after: '%1' is not a number of milliseconds").arg(v);
            }
        } else {
            rest << a;
        }
    }
    args = rest;
    return h;
}

bool SaveGrab(QWidget *w, const QString &file)
{
    const QFileInfo info(file);
    QDir().mkpath(info.absolutePath());
    if (w->grab().save(file, "PNG"))
        return true;
    std::fprintf(stderr, "tarvi: could not write %s\n", qPrintable(file));
    return false;
}

// The session's received bytes, in order, as they came from the port.
bool SaveReceived(TSessionTab *w, const QString &file)
{
    QByteArray bytes;
    if (TFileStore *store = w ? w->Store() : nullptr) {
        for (int32_t i = 0; i < store->Count(); ++i) {
            TStoreRecord rec;
            if (store->GetRecord(i, rec) && rec.Direction == ddRX)
                bytes.append(reinterpret_cast<const char *>(rec.Data.data()), static_cast<qsizetype>(rec.Data.size()));
        }
    }
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    if (f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size())
        return true;
    std::fprintf(stderr, "tarvi: could not write %s\n", qPrintable(file));
    return false;
}

} // namespace

int main(int argc, char *argv[])
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const THiddenOptions hidden = TakeHiddenOptions(args);
    if (!hidden.Ok) {
        std::fprintf(stderr, "%s\n%s\n", qPrintable(hidden.Error), qPrintable(TCmdLineOptions::UsageLine()));
        return 2;
    }
    const TCmdLineOptions opts = TCmdLineOptions::Parse(args);
    if (!opts.Ok) {
        std::fprintf(stderr, "%s\n%s\n", qPrintable(opts.Error), qPrintable(TCmdLineOptions::UsageLine()));
        return 2;
    }
    if (opts.Help) {
        std::printf("%s\n", qPrintable(TCmdLineOptions::HelpText()));
        return 0;
    }
    if (opts.Version) {
        std::printf("%s\n", qPrintable(TCmdLineOptions::VersionText()));
        return 0;
    }

#ifndef _WIN32
    // A file size limit makes a write fail (and say so) instead of ending
    // the program with everything not yet saved.
    std::signal(SIGXFSZ, SIG_IGN);
#endif

    if (opts.Headless) {
        // No application object at all: the session core (and the script
        // engine) run on their own.
        if (opts.Language)
            I18n().SetLanguage(*opts.Language, false);
        if (opts.Script.isEmpty())
            return THeadlessRun::Run(opts.HeadlessOptions());
        std::unique_ptr<TDemoDevice> demo;
        if (opts.Demo) {
            demo = std::make_unique<TDemoDevice>();
            if (!demo->Start()) {
                std::fprintf(stderr, "tarvi: the demo device could not be started: %s\n", demo->LastError().c_str());
                return 1;
            }
        }
        return THeadlessScript::Run(opts.ScriptOptions(demo ? demo->PortPath() : std::string()));
    }

    TTarviApplication app(argc, argv);
    TTarviApplication::setApplicationName(QStringLiteral("Tarvi"));
    TTarviApplication::setApplicationVersion(QStringLiteral(TARVI_VERSION));

    // A stop request from outside ends the program as closing the window
    // does; one that comes before the event loop runs is taken up by it.
    TQuitSignals quitSignals;

    // A shutdown that hangs is ended after five seconds.
    TMainForm::SetExitWatchdog(5000, [](int code) { std::_Exit(code); });

    if (opts.Language)
        I18n().SetLanguage(*opts.Language, false);

    if (!hidden.MonitorSample.isEmpty()) {
        // Renders a link monitor's page and ends; no main window.
        TQtDialogs dialogs;
        try {
            return TMonitorTab::RenderSample(dialogs, hidden.MonitorSample) ? 0 : 1;
        } catch (const std::exception &e) {
            std::fprintf(stderr, "tarvi: %s\n", e.what());
            return 1;
        }
    }

    if (!hidden.CurveSamples.isEmpty()) {
        // Renders synthetic curve windows and ends; no main window, no port.
        TQtDialogs dialogs;
        bool ok = true;
        for (const QString &sample : hidden.CurveSamples) {
            const QString kind = sample.section(QLatin1Char('='), 0, 0);
            const QString file = sample.section(QLatin1Char('='), 1);
            // "binary-time" and so on: the demo's binary frames, read with
            // the layout of the curve settings file.
            const bool binary = kind.startsWith(QLatin1String("binary-"));
            const QString view = binary ? kind.mid(7) : kind;
            if (view == QLatin1String("time") || view == QLatin1String("xy") || view == QLatin1String("spectrum")) {
                QDir().mkpath(QFileInfo(file).absolutePath());
                if (file.isEmpty() || !TCurveForm::RenderDemoView(dialogs, file, view, binary)) {
                    std::fprintf(stderr, "tarvi: could not render the curve sample %s\n", qPrintable(sample));
                    ok = false;
                }
                continue;
            }
            const bool zoomed = kind.endsWith(QLatin1Char('z'));
            const int channels = (zoomed ? kind.chopped(1) : kind).toInt();
            QDir().mkpath(QFileInfo(file).absolutePath());
            if (file.isEmpty() || channels < 1 || !TCurveForm::RenderSample(dialogs, file, 300, channels, zoomed)) {
                std::fprintf(stderr, "tarvi: could not render the curve sample %s\n", qPrintable(sample));
                ok = false;
            }
        }
        return ok ? 0 : 1;
    }

    // The demo device outlives the window, whose engine may hold its port.
    std::unique_ptr<TDemoDevice> demo;
    if (opts.Demo) {
        demo = std::make_unique<TDemoDevice>();
        if (!demo->Start()) {
            std::fprintf(stderr, "tarvi: the demo device could not be started: %s\n", demo->LastError().c_str());
            return 1;
        }
    }

    std::unique_ptr<TMainForm> form;
    try {
        form = std::make_unique<TMainForm>();
    } catch (const EStoreUnavailable &e) {
        // Its text names every folder tried; the type name would add nothing.
        TQtDialogs().ShowError(nullptr, QString::fromUtf8(e.what()));
        return 1;
    } catch (const std::exception &e) {
        // No window to report through yet: the production dialogs directly.
        TQtDialogs().ShowError(nullptr, TTarviApplication::TypeName(e) + QStringLiteral(": ") +
                                            QString::fromUtf8(e.what()));
        return 1;
    }

    TStartOptions::Apply(*form, opts, demo ? demo->PortPath() : std::string());
    if (!hidden.ExtraTabs.isEmpty()) {
        const int first = form->CurrentIndex();
        for (const QString &port : hidden.ExtraTabs) {
            TSessionTab *tab = form->NewTerminalTab();
            if (!tab)
                continue;
            tab->SelectPort(port);
            if (opts.Connect)
                QTimer::singleShot(0, tab, [tab] { tab->btnConnectClick(); });
        }
        form->SetCurrentIndex(first);
    }

    if (hidden.WindowSize.isValid())
        form->resize(hidden.WindowSize);
    form->show();

    TMainForm *w = form.get();
    // What a session that died left behind is offered once the window is up.
    QTimer::singleShot(0, w, [w] { w->OfferRecovery(); });

    if (!hidden.Send.isEmpty()) {
        // Waits for the open that --connect asked for (it runs once the
        // event loop does), then sends as a click on Send would, one text
        // every quarter second, so that each gets its answer first.
        auto *wait = new QTimer(w);
        wait->setInterval(50);
        auto next = std::make_shared<int>(0);
        auto ticks = std::make_shared<int>(0);
        QObject::connect(wait, &QTimer::timeout, w, [w, wait, texts = hidden.Send, next, ticks] {
            TSessionTab *tab = w->ActiveTerminal();
            if (!tab || !tab->IsPortOpen() || (*next > 0 && ++*ticks % 5 != 0))
                return;
            tab->SendArea().SetSendText(texts[*next]);
            tab->SendArea().btnSend->click();
            if (++*next >= texts.size()) {
                wait->stop();
                wait->deleteLater();
            }
        });
        wait->start();
    }

    if (hidden.QuitAfterMs >= 0) {
        const QString shot = hidden.Screenshot;
        const QString curveShot = hidden.CurveScreenshot;
        const QString received = hidden.Received;
        QTimer::singleShot(hidden.QuitAfterMs, w, [w, shot, curveShot, received] {
            bool ok = shot.isEmpty() || SaveGrab(w, shot);
            ok = (received.isEmpty() || SaveReceived(w->ActiveTerminal(), received)) && ok;
            TSessionTab *tab = w->ActiveTerminal();
            if (!curveShot.isEmpty() && tab) {
                tab->btnOpenCurveClick();
                // Let the curve window lay itself out and plot what waits.
                QTimer::singleShot(600, w, [tab, curveShot, ok] {
                    bool done = ok;
                    if (tab->CurveForm())
                        done = SaveGrab(tab->CurveForm(), curveShot) && done;
                    QCoreApplication::exit(done ? 0 : 1);
                });
                return;
            }
            QCoreApplication::exit(ok ? 0 : 1);
        });
    }

    const int rc = app.exec();
    form.reset();
    if (demo)
        demo->Stop();
    return rc;
}
