#pragma once
// A link monitor's page: two ports (A on the master's TX wire, B on the
// slave's) listening with shared line settings, nothing ever sent. What both
// see is joined in stamp order (TLinkMonitor) and shown by the receive area
// as the terminal's own view is, with its framing, Modbus decode, hex dump,
// search and export, A→B and B→A in two colours; the frame log beside it.
#include <QColor>
#include <QString>

#include <memory>

#include "uTabPage.h"

class QComboBox;
class QLabel;
class QPushButton;
class QTimer;
class QWidget;

class TDialogs;
class TLinkMonitor;
class TLogPanel;
class TReceiveArea;
class TStatusLamp;
struct TSerialConfig;

class TMonitorTab : public TTabPage {
    Q_OBJECT

public:
    // Throws EStoreUnavailable when no folder can take the records.
    explicit TMonitorTab(TDialogs &dialogs, QWidget *parent = nullptr);
    ~TMonitorTab() override;

    QString TabTitle() const override;
    QColor TabColour() const override;
    bool MayClose() override;
    void ClosePage() override;
    static constexpr const char *KindName = "monitor";
    std::string Kind() const override { return KindName; }
    nlohmann::json SaveState() const override;
    void RestoreState(const nlohmann::json &state) override;
    void ApplyLanguage() override;

    TLinkMonitor &Monitor() { return *FMonitor; }
    TReceiveArea &Receive() { return *FReceive; }
    // The line settings of the bar for the port in box.
    TSerialConfig ConfigFor(const QComboBox *box) const;
    // Fills both port boxes from the system's ports, keeping what is typed.
    void RefreshPorts();

    // Renders a page decoding a Modbus exchange that a peer plays into two
    // pseudo-terminals (a master's requests on A, its slave's answers on
    // B) into pngFile; false when the ports or the file could not be made.
    static bool RenderSample(TDialogs &dialogs, const QString &pngFile);

    // ---- controls (objectName = member name) ----
    QWidget *pnlConnection = nullptr;
    QLabel *lblPortA = nullptr;
    QComboBox *cmbPortA = nullptr;
    QLabel *lblPortB = nullptr;
    QComboBox *cmbPortB = nullptr;
    QPushButton *btnRefresh = nullptr;
    QLabel *lblBaud = nullptr;
    QComboBox *cmbBaud = nullptr;
    QLabel *lblDataBits = nullptr;
    QComboBox *cmbDataBits = nullptr;
    QLabel *lblParity = nullptr;
    QComboBox *cmbParity = nullptr;
    QLabel *lblStopBits = nullptr;
    QComboBox *cmbStopBits = nullptr;
    QPushButton *btnConnect = nullptr;
    TStatusLamp *shpStatus = nullptr;
    QLabel *lblStatus = nullptr;
    QLabel *lblCounts = nullptr;
    QWidget *pnlReceive = nullptr;
    QWidget *pnlLog = nullptr;
    // Supervision of both ports (loss, reconnection) and the byte counts.
    QTimer *tmrSupervise = nullptr;

public slots:
    void btnConnectClick();

private:
    enum class TState { Idle, Opening, On, Lost };
    void Build();
    void WireMonitor();
    void SetState(TState state, const QString &status = {});
    void UpdateCounts();
    QString PortText(const QComboBox *box) const;

    TDialogs &FDialogs;
    std::unique_ptr<TLinkMonitor> FMonitor;
    std::unique_ptr<TReceiveArea> FReceive;
    std::unique_ptr<TLogPanel> FLogPanel;
    // The receive area's own counters live here, unshown: the bar counts
    // by side instead.
    QWidget *FCounterHost = nullptr;
    TState FState = TState::Idle;
    int FLostSide = -1;
    QString FStatusText;
};
