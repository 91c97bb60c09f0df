#include "uStartOptions.h"

#include <QComboBox>
#include <QTimer>

#include "uCmdLineOptions.h"
#include "uHardwareDiscovery.h"
#include "uMainForm.h"
#include "uSessionTab.h"

namespace {

// Selects the item whose text is text, or types text into the box.
void SetComboText(QComboBox *box, const QString &text)
{
    const int i = box->findText(text);
    if (i >= 0)
        box->setCurrentIndex(i);
    else
        box->setEditText(text);
}

} // namespace

void TStartOptions::Apply(TMainForm &window, const TCmdLineOptions &opts, const std::string &demoPortPath)
{
    if (!demoPortPath.empty()) {
        TSerialPortInfo info;
        info.PortName = demoPortPath;
        info.FriendlyName = "Tarvi demo device";
        // Every terminal tab lists it; the active one selects it.
        window.SetExtraPorts({info});
    }
    TSessionTab *tab = window.ActiveTerminal();
    if (!tab)
        tab = window.NewTerminalTab();
    if (!tab)
        return;
    TSessionTab &form = *tab;
    if (!opts.Port.isEmpty())
        form.SelectPort(opts.Port);
    if (opts.Baud)
        SetComboText(form.cmbBaud, QString::number(*opts.Baud));
    if (opts.DataBits)
        SetComboText(form.cmbDataBits, QString::number(*opts.DataBits));
    if (opts.StopBits)
        SetComboText(form.cmbStopBits, *opts.StopBits);
    if (opts.FlowIndex)
        form.cmbFlow->setCurrentIndex(*opts.FlowIndex);
    if (opts.ParityIndex)
        form.cmbParity->setCurrentIndex(*opts.ParityIndex);
    if (opts.Connect) {
        TSessionTab *w = &form;
        QTimer::singleShot(0, w, [w] { w->btnConnectClick(); });
    }
}
