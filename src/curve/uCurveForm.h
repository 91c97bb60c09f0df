#pragma once
// The curve window: plots the frames of the frame parser, one line per
// channel against a running sample number, with pause, live scrolling over
// the newest samples (how many is the user's setting), zoom and pan by mouse
// drag and wheel, and an automatic or manual vertical range; shows the
// parser's counters, applies new frame markers, keeps every plotted frame in
// a record store of its own, and owns the channel table, the curve settings
// file and the export and import of curve data.
#include <QString>
#include <QWidget>

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "uAutoRange.h"
#include "uCaptureClock.h"
#include "uChannelTable.h"
#include "uSampleHistory.h"
#include "uStoreGuard.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QAction;
class QMenu;
class QPushButton;
class QSpinBox;
class QSplitter;
class QTimer;
class QTreeWidget;
class QWheelEvent;

class TCurveChart;
class TDialogs;
class TFileStore;
class TParserThread;
class TProtocolParser;
class TFftAmplitude;

class TCurveForm : public QWidget {
    Q_OBJECT
public:
    static constexpr int MaxChannels = 16;
    static constexpr int MaxSeriesPoints = 3600;
    static constexpr int DefaultLiveSamples = 60;
    // The 16 default line colours, 0x00BBGGRR.
    static const uint32_t ChannelPalette[MaxChannels];

    // owner: the main window (the curve window stays a window of its own);
    // parser: owned by the main window. beforeImport (may be empty) stops
    // the serial link before an import, false to abandon it; afterImport
    // (may be empty) lets it go on once an import that beforeImport allowed
    // has ended.
    TCurveForm(QWidget *owner, TProtocolParser *parser, std::function<bool()> beforeImport, TDialogs &dialogs,
               std::function<void()> afterImport = {});
    ~TCurveForm() override;

    // ---- operations used across the window (public for tests)
    void AddChannel(const QString &label, uint32_t color);
    void EnsureChannels(int n);
    void AddFramePoint(double x, const std::vector<double> &values);
    void StoreFrame(const std::vector<double> &values);
    // The same for a frame taken at stamp (its chart record keeps it).
    void StoreFrame(const std::vector<double> &values, const TCaptureStamp &stamp);
    // The step every plotted frame takes, live or imported: a gap mark
    // when frames were lost before it, its points, its chart record, and
    // the oldest points dropped beyond the series cap. True when a visible
    // series took a point.
    bool PlotFrame(int x, const std::vector<double> &values, bool gap);
    // The same for a frame taken at stamp: its x is the sample index or,
    // on the time axis, the seconds since the first frame of the store.
    bool PlotFrame(int index, const TCaptureStamp &stamp, const std::vector<double> &values, bool gap);
    void RemoveAllChannels();
    void RemoveChannel(int i);
    void ResetPlotData();
    void UpdateCounterLabels();
    void UpdatePauseButtons();
    void ApplyLanguage();
    void RefreshChannelRow(int i);
    void RefreshChannelList();

    static QString UnescapeMarker(const QString &text);
    static QString ConfigFileName();
    void LoadCurveConfig();
    void SaveCurveConfig();

    // The plotting of a history file into a cleared chart (the click
    // handler checks the file, stops the link and clears first).
    bool ImportHistory(const QString &fileName, QString &error);
    // Reads a history file through a parser of its own with the current
    // markers until a frame can be plotted: true when one can. false with
    // error empty: cancelled; else error says why (nothing is touched).
    bool CheckHistory(const QString &fileName, QString &error);
    QImage MakeChartBitmap() const;

    // Fills a window from synthetic frames of three channels and saves it as
    // PNG (for screenshots); the window is created and destroyed here.
    // channels: values per frame (1 to 16); zoomed: a drag zoom while the
    // frames keep streaming.
    static bool RenderSample(TDialogs &dialogs, const QString &pngFile, int frames = 300, int channels = 3,
                             bool zoomed = false);
    // The demo device's three channels (sine, cosine, sawtooth at its 50
    // frames a second, with capture stamps) in a view: "time" (the time
    // series against time), "xy" (sine against cosine) or "spectrum" (of
    // the sine, 4096 points). binary: its "binary on" frames instead of
    // text, read with the layout and channels of the curve settings file.
    // False when the frames were not all read (a settings file not set to
    // the demo's binary layout) or the file could not be written.
    static bool RenderDemoView(TDialogs &dialogs, const QString &pngFile, const QString &view, bool binary = false);

    // Newest samples shown while scrolling live (spnLiveSamples).
    int LiveSamples() const;
    // Time source of the automatic vertical range's delays (tests).
    void SetClock(std::function<uint64_t()> clock) { FClock = std::move(clock); }

    // The views of the chart area (cmbCurveView).
    enum TCurveView { cvSeries = 0, cvXY = 1, cvSpectrum = 2 };
    static constexpr int FftSizes[] = {256, 512, 1024, 2048, 4096, 8192, 16384};
    bool TimeAxis() const;
    TCurveView View() const;
    // The chart of the XY view and the spectrum (the time series has FChart).
    TCurveChart *ViewChart() const { return FViewChart; }
    // The chart the current view shows.
    TCurveChart *ShownChart() const;
    const TSampleHistory &History() const { return FHistory; }
    // Redraws the XY trace or the spectrum from the newest frames.
    void RefreshView();
    // The sample rate the spectrum uses: typed, else measured over the
    // spectrum's frames; 0 when neither tells.
    double SpectrumRate() const;
    // Stamp of the first frame of the chart store: the time axis' zero.
    std::optional<uint64_t> TimeOriginUs() const { return FTimeOriginUs; }

    // ---- state read by tests
    int ChannelCount() const { return FChannelCount; }
    const TChannelInfo &Channel(int i) const { return FChannels[i]; }
    int SampleIndex() const { return FSampleIndex; }
    bool LiveScroll() const { return FLiveScroll; }
    bool Paused() const { return FPaused; }
    TCurveChart *Chart() const { return FChart; }
    TFileStore *ChartStore() const { return FChartStore.get(); }
    bool StoreStopped() const { return FStoreGuard.Stopped(); }
    // The most points a series has held since the window was created.
    int PeakSeriesPoints() const { return static_cast<int>(FPeakSeriesPoints); }

    // ---- designed controls
    QWidget *pnlConfig = nullptr;
    QLabel *lblFrameStart = nullptr, *lblFrameEnd = nullptr, *lblValueSep = nullptr;
    QLineEdit *edtFrameStart = nullptr, *edtFrameEnd = nullptr, *edtValueSep = nullptr;
    QPushButton *btnApplyConfig = nullptr, *btnResetCounters = nullptr, *btnClearChart = nullptr;
    QPushButton *btnResetChannels = nullptr, *btnExportCSV = nullptr;
    QLabel *lblValidFrames = nullptr, *lblInvalidFrames = nullptr, *lblChannelCount = nullptr;
    QLabel *lblDroppedFrames = nullptr, *lblConfigHint = nullptr;
    // Frame format: text markers above, or a binary layout.
    QComboBox *cmbFrameFormat = nullptr; // 0 Text, 1 Binary
    QWidget *pnlTextFormat = nullptr, *pnlBinaryFormat = nullptr;
    QLabel *lblSync = nullptr, *lblFields = nullptr;
    QLineEdit *edtSync = nullptr, *edtFields = nullptr;
    QComboBox *cmbByteOrder = nullptr; // item data: "little", "big"
    QComboBox *cmbChecksum = nullptr;  // item data: the settings file's checksum names
    QLabel *lblBadChecksums = nullptr, *lblResyncs = nullptr;
    QCheckBox *chkYManual = nullptr;
    QLabel *lblYMin = nullptr, *lblYMax = nullptr;
    QLineEdit *edtYMin = nullptr, *edtYMax = nullptr;
    QLabel *lblLiveSamples = nullptr;
    QSpinBox *spnLiveSamples = nullptr;
    QLabel *lblChannels = nullptr;
    QPushButton *btnAddChannel = nullptr, *btnRemoveChannel = nullptr;
    QSplitter *splBottom = nullptr;
    QWidget *pnlBottom = nullptr;
    QLabel *lblChannelListTitle = nullptr;
    QTreeWidget *lvChannels = nullptr;
    QWidget *pnlChart = nullptr;
    QWidget *pnlChartToolbar = nullptr;
    // One line under the chart saying what the mouse does on it.
    QLabel *lblChartHint = nullptr;
    QPushButton *btnPauseChart = nullptr, *btnResumeScroll = nullptr;
    QPushButton *btnSaveChartImage = nullptr, *btnImportFile = nullptr;
    // Second toolbar row: the x axis and the views.
    QWidget *pnlViewToolbar = nullptr;
    QLabel *lblXAxis = nullptr, *lblCurveView = nullptr, *lblXYX = nullptr, *lblXYY = nullptr;
    QComboBox *cmbXAxis = nullptr, *cmbCurveView = nullptr, *cmbXYX = nullptr, *cmbXYY = nullptr;
    // The spectrum's size, rate and peak, in a row of their own.
    QWidget *pnlSpectrumBar = nullptr;
    QLabel *lblSpectrumChannel = nullptr, *lblFftSize = nullptr, *lblSampleRate = nullptr;
    QComboBox *cmbSpectrumChannel = nullptr, *cmbFftSize = nullptr;
    QLineEdit *edtSampleRate = nullptr;
    QLabel *lblSpectrumPeak = nullptr;
    QTimer *tmrPlot = nullptr;

public slots:
    void tmrPlotTimer();
    void btnApplyConfigClick();
    void btnResetCountersClick();
    void btnClearChartClick();
    void btnResetChannelsClick();
    void btnExportCSVClick();
    void btnPauseChartClick();
    void btnResumeScrollClick();
    void btnSaveChartImageClick();
    void btnImportFileClick();
    void chkYManualChange();
    // Shows the markers or the binary layout for the chosen format.
    void cmbFrameFormatChange();
    void btnAddChannelClick();
    void btnRemoveChannelClick();
    void CopyChartImage();
    // Wheel over the chart; delta > 0 zooms in (or pans towards earlier
    // samples with Shift). pos in chart pixels: the point that stays put.
    // Without a position the plot's centre is taken.
    void ChartMouseWheel(int delta);
    void ChartMouseWheel(int delta, const QPointF &pos, Qt::KeyboardModifiers modifiers);
    void spnLiveSamplesChange();
    void cmbXAxisChange();
    void cmbCurveViewChange();
    // Table clicks at viewport coordinates of lvChannels.
    void lvChannelsMouseUp(Qt::MouseButton button, const QPoint &pos);
    void lvChannelsDblClickAt(const QPoint &pos);
    void lvChannelsDblClick();

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    void BuildControls();
    void FormCreate();
    void FormDestroy();
    // The clean start of an import: unpaused, parser, store, channels and
    // plot emptied.
    void ClearForImport();
    // Pops every waiting frame, plots (x, values) and stores it.
    void DrainImportFrames(int &x, int &batch, bool &plotted);
    struct TCsvStage;
    // First phase of a CSV import, on a worker: the file read into a store
    // of its own; the chart is not touched. False when cancelled.
    bool StageCsv(const QString &fileName, TCsvStage &stage);
    // Second phase: the staged rows plotted and stored; cancellable, what
    // was plotted then stays.
    bool PlotCsv(TCsvStage &stage, QString &error);
    void RefreshRowsWithData();
    void ApplySeriesLook(int i);
    // Turns wheel events into notches of 120 eighths of a degree, so a
    // touchpad's many small steps zoom like a wheel and sideways scrolling
    // does not zoom at all. pos in chart pixels.
    void WheelTurned(const QWheelEvent *e, const QPointF &pos);
    // One notch; pointer in chart pixels, or null for the range's centre.
    void WheelNotch(int delta, const QPointF *pointer, Qt::KeyboardModifiers modifiers);
    // A user's zoom or pan: the range stays where the user puts it.
    void LeaveLiveScroll();
    // The live range: the newest samples, the vertical range manual or held
    // automatic.
    void ApplyLiveRange();
    // The manual vertical range, or the automatic one when not ticked, at once.
    void ApplyManualY();
    // Everything plotted, after an import.
    void ShowAllData();
    // The next point of every channel is not joined to the last one.
    void MarkGap();
    // Seconds since the time origin (set by the first frame after a clear).
    double StampSeconds(uint64_t tickUs);
    // Gap steps and the axis title of the chosen x axis.
    void ApplyAxisLook();
    // An import's own axis: time for a file with times, else the index.
    void UseAxisForImport(bool time);
    // The series drawn again from the history on the current x axis.
    void RebuildSeries();
    // The channel boxes of the views follow the channels' labels.
    void FillChannelBoxes();
    void ViewWheel(QWheelEvent *e);
    // Channel table column widths from their contents.
    void FitColumns();
    void GrowColumn(int column, const QString &text);
    // Puts the splitter at the remembered or default table height.
    void PlaceSplitter();
    int DefaultTableHeight() const;

    TProtocolParser *FParser;
    std::function<bool()> FOnBeforeImport;
    std::function<void()> FOnAfterImport;
    TDialogs &FDialogs;
    std::unique_ptr<TParserThread> FParserThread;
    TCurveChart *FChart = nullptr; // child of pnlChart
    QMenu *FChartMenu = nullptr;   // child of this window
    QAction *FCopyImageAction = nullptr, *FResetZoomAction = nullptr;
    std::array<TChannelInfo, MaxChannels> FChannels{};
    int FChannelCount = 0;
    int FSampleIndex = 0;
    std::size_t FPeakSeriesPoints = 0;
    TStoreGuard FStoreGuard; // a failed write stops storing until a clear
    bool FLiveScroll = true;
    bool FPaused = false;
    int FWheelRest = 0; // vertical wheel delta not yet a whole notch
    TAutoRange FAutoY;  // automatic vertical range while live
    std::function<uint64_t()> FClock;
    int FTableHeight = 0;     // remembered height of pnlBottom; 0: default
    bool FSplitterPlaced = false;
    bool FSaveSettings = true; // false for the sample windows of RenderSample
    // An export or import is running: the buttons that would change the
    // chart or the store wait for it.
    bool FBusy = false;
    // An import is running: it takes the frames itself, so the plot timer
    // waits. During an export the timer goes on plotting and storing.
    bool FImporting = false;
    std::unique_ptr<TFileStore> FChartStore;
    TSampleHistory FHistory;
    std::optional<uint64_t> FTimeOriginUs;
    TCurveChart *FViewChart = nullptr; // child of pnlChart
    bool FViewZoomed = false;          // the user zoomed or panned the view chart
    std::unique_ptr<TFftAmplitude> FSpectrum;
    std::vector<double> FViewScratch;
    // The view's channels from the settings file, kept while the channels
    // they name do not exist yet (the first frames create them).
    int FLoadedXYX = 0, FLoadedXYY = 1, FLoadedSpectrum = 0;
};
