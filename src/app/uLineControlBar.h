#pragma once
// The control lines of the connection bar in one row: the DTR and RTS check
// boxes, lamps for CTS, DSR, DCD and RI, and the Break button. The window
// places the row (pnlLines) and tells it when the port opens and closes.
//
// DTR and RTS keep the user's choice in the settings file; the session sets
// them on every open and a toggle applies at once. The lamps are polled
// every 100 ms while the port is open. A device without modem lines (a
// pseudo-terminal, raw TCP) shows grey lamps and disabled controls whose
// tooltip says so; it never raises an error box.
#include <QWidget>

#include <filesystem>

class QCheckBox;
class QLabel;
class QPushButton;
class QTimer;
class TStatusLamp;
class TTerminalSession;

class TLineControlBar : public QWidget {
    Q_OBJECT

public:
    static constexpr int PollIntervalMs = 100;

    // settingsFile: where "dtr", "rts" and "breakMs" are kept (and read now).
    TLineControlBar(TTerminalSession &session, std::filesystem::path settingsFile, QWidget *parent = nullptr);

    // The port opened (also by a reconnection) or closed.
    void PortOpened();
    void PortClosed();
    void ApplyTexts();
    // One poll of the lamps (the timer's work).
    void PollLines();
    // Whether the open device has modem lines (false while closed).
    bool LinesSupported() const { return FSupported; }

    QCheckBox *chkDTR = nullptr;
    QCheckBox *chkRTS = nullptr;
    QLabel *lblCTS = nullptr;
    QLabel *lblDSR = nullptr;
    QLabel *lblDCD = nullptr;
    QLabel *lblRI = nullptr;
    TStatusLamp *shpCTS = nullptr;
    TStatusLamp *shpDSR = nullptr;
    TStatusLamp *shpDCD = nullptr;
    TStatusLamp *shpRI = nullptr;
    QPushButton *btnBreak = nullptr;
    QTimer *tmrModemLines = nullptr;
    QTimer *tmrBreak = nullptr;

private:
    void UpdateEnabled();
    void SetLamps(bool known, uint32_t bits);
    void SaveLines();
    void btnBreakClick();
    void BreakEnded();

    TTerminalSession &FSession;
    std::filesystem::path FSettingsFile;
    bool FOpen = false;
    bool FSupported = false;
};
