#pragma once
// The receive area of the main window: the toolbar above the receive view
// (display options, pause, clear, search, export), the view itself, the byte
// counters in the send options bar and the 50 ms timer that drains the
// window's receive queue into the session store and renders what is new.
//
// The store is the record of the session; the view shows only its newest part
// and is rebuilt from the store whenever a display option changes.
#include <QElapsedTimer>
#include <QObject>
#include <QPointer>
#include <QString>

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "uDialogs.h"
#include "uFrameRenderer.h"
#include "uFramer.h"

class QCheckBox;
class QComboBox;
class QIODevice;
class QKeyEvent;
class QLabel;
class QLineEdit;
class QPushButton;
class QTimer;
class QWidget;
class QColor;

class TDialogs;
class TFileStore;
class TFlowLayout;
class TRecordSource;
class TRecvView;
class TSessionRecordSource;
class TTerminalSession;
struct TStoreRecord;

// Outcome of one export run.
enum class TExportStatus { Done, Cancelled, WriteFailed };

struct TExportResult {
    TExportStatus Status = TExportStatus::Done;
    int32_t RecordsWritten = 0;
    int64_t BytesWritten = 0;
    QString Error;               // system message of a failed write
};

struct TSessionSettings;

class TReceiveArea : public QObject {
    Q_OBJECT

public:
    // session: the store, queue and counters the area shows; window: the
    // parent of its message boxes and dialogs.
    TReceiveArea(TTerminalSession &session, TDialogs &dialogs, QWidget *window);
    // The same for any record source (a link monitor's joined store).
    TReceiveArea(TRecordSource &source, TDialogs &dialogs, QWidget *window);
    ~TReceiveArea() override;

    // Builds the toolbar and the view inside pnlReceive and the two counter
    // labels inside pnlSendOptions (placed by the window), then initialises
    // the state and starts tmrUIRefresh.
    void Build(QWidget *pnlReceive, QWidget *pnlSendOptions);
    // Captions and hints of the area's own controls in the current language.
    void ApplyTexts();

    // ---- hand-over routines ----
    void UpdateCounters();
    // Shows the receive line errors since the port was opened, while any.
    void UpdateLineErrors();
    // Shows the chunks lost by any consumer of received data, while any.
    void UpdateDropped();
    void RenderNewRecords();
    void RebuildView();
    // A line of its own in the view (the link opened, was lost, came back)
    // between the records stored so far and the next: shown in every
    // rebuild, never stored, searched in the record or exported. A clear
    // removes it with the records.
    void AddMarker(const QString &text);
    int32_t MarkerCount() const { return int32_t(FMarkers.size()); }
    // Counts bytes written outside the send path and refreshes lblTxCount.
    void AddTxBytes(int64_t n);
    // Item text of cmbEncoding: "ASCII", "UTF-8" or "GBK".
    QString EncodingName() const;
    std::string EncodingNameStd() const;
    bool Paused() const { return FPaused; }
    // Sets btnPause's caption from the pause state.
    void UpdatePauseButton();
    // Forgets the partial characters held back from the last chunks (the
    // window calls this when the receive thread is released).
    void ResetPendingBytes()
    {
        FPendingBytes[0].clear();
        FPendingBytes[1].clear();
    }

    // ---- rendering steps ----
    void AppendToView(const QString &text, const QColor &colour, bool separateLines, bool directionChanged);
    // The two halves of AppendToView: cut text into FSplitLines (true when
    // it ends with a line break), then add those lines to the view.
    bool SplitLines(const QString &text);
    // AppendToView of the ASCII text of bytes (not separate lines), straight
    // from the bytes: the lines SplitLines would cut from FormatChunk's text.
    void AppendAsciiLines(const QColor &colour, bool directionChanged, const uint8_t *bytes, int32_t count);
    // What a run of text not in separate lines begins with: a first line,
    // and a line of its own after a change of direction.
    void StartRunOfText(const QColor &colour, bool directionChanged);
    void AppendSplitLines(const QColor &colour, bool separateLines, bool directionChanged, bool endsWithLf);
    QString FormatChunk(const uint8_t *bytes, int32_t count) const;
    static QString FormatChunk(const uint8_t *bytes, int32_t count, bool hex, const std::string &encoding);
    int32_t CompleteCharLength(const uint8_t *bytes, int32_t count) const;
    static int32_t CompleteCharLength(const uint8_t *bytes, int32_t count, const std::string &encoding);
    // The bytes of rec that complete characters, after what the last record
    // of its direction left in pending; the rest stays there for the next
    // (a character split across records is shown whole). joined: scratch.
    struct TCompleteChars {
        const uint8_t *Data;
        int32_t Length;
    };
    static TCompleteChars JoinSplitChars(const TStoreRecord &rec, std::vector<uint8_t> (&pending)[2],
                                         std::vector<uint8_t> &joined, const std::string &encoding);
    void TrimView();
    // "[yyyy-MM-dd hh:mm:ss.zzz] [RX] " for a record taken at wallUs (its
    // stored wall time, microseconds since 1970 UTC).
    static QString WallPrefix(int64_t wallUs, int direction);
    static QString TimestampPrefix(uint64_t tick, int direction, uint64_t nowTick, qint64 nowMsecsSinceEpoch);

    // ---- search ----
    void RefreshSearch();
    // After lines were added at the end (and maybe trimmed at the front):
    // counts only what is new, or all when no per-line count is kept.
    void UpdateSearchCount();
    // Finds in the view; past its last (first) match the search goes on in
    // the session record, and a record found there is brought into the view,
    // which then holds still (paused) until the user resumes it.
    void FindNext(bool backwards);
    // The record among from .. to-1 whose text, as the view would show it
    // with these options, holds term (ignoring letter case): the first one,
    // or the last one when backwards; -1 when none or cancelled. A match may
    // begin in the record before, as in the view, where records join lines.
    static int32_t FindInRecords(TFileStore &store, int32_t from, int32_t to, bool backwards, const QString &term,
                                 bool hex, bool timestamps, const std::string &encoding,
                                 const std::atomic<bool> *cancel = nullptr,
                                 const std::function<void(int32_t)> &progress = {});
    // First record that starts inside the view (records before it were
    // trimmed off or left out by a rebuild).
    int32_t ViewFirstRecord() const { return FViewFirstRecord; }
    // Non-overlapping occurrences of s in text, ignoring letter case by full
    // Unicode case folding.
    static int32_t CountMatches(const QString &text, const QString &s);

    // ---- frames ----
    // How the session's records are cut into frames and shown beyond the
    // display boxes: the framing rule, Modbus decoding and the time since
    // the frame before in the stamps. Kept in the session (the export "as
    // shown" and the frame log follow them).
    void SetFraming(const TFramingRule &rule);
    const TFramingRule &Framing() const;
    void SetModbusDecode(bool on);
    bool ModbusDecode() const;
    void SetFrameDelta(bool on);
    bool FrameDelta() const;
    // The session's render options brought in line with the display boxes.
    void UpdateFrameFormat();
    // Bytes per hex dump row chosen in cmbHexWidth; 0: follow the width.
    void SetHexRowBytes(int32_t bytes);
    int32_t HexRowBytesChoice() const;
    // Bytes per row the view's hex dump uses now.
    int32_t HexRowBytes() const;
    // Whether the view draws frames (a rule other than read chunks, a
    // decode or the gaps between frames) rather than flowing chunks.
    bool FrameView() const;
    // The rule the framing boxes describe; false (with the reason) when the
    // parameter does not make one.
    bool FramingFromControls(TFramingRule &rule, std::string &error) const;
    // The view's lines of one frame: the renderer's entry cut at its line
    // breaks, or with hex a dump (offset, hex, ASCII) of perRow bytes a row,
    // the first row behind the stamp and the decode on a line under them.
    static void FrameLines(const TFrameRenderer::TParts &parts, const TFrame &frame, bool hex, int32_t perRow,
                           std::vector<QString> &out);
    // The frame its rule has not closed yet, at the end of the view, and
    // taking it away again.
    void ShowProvisionalFrame();
    void DropProvisionalFrame();
    // FindInRecords for the frame view: the first record of the first (or,
    // backwards, the last) frame among those beginning in from .. to-1 whose
    // lines hold term; -1 when none or cancelled.
    static int32_t FindInFrames(TFileStore &store, int32_t from, int32_t to, bool backwards, const QString &term,
                                const TFramingRule &rule, double charTimeUs, const TFrameRenderOptions &render,
                                int32_t perRow, const std::atomic<bool> *cancel = nullptr,
                                const std::function<void(int32_t)> &progress = {});
    // The Modbus exchange counts of the frames the view has decoded.
    const TModbusMonitor &ViewMonitor() const { return FViewRenderer.Monitor(); }
    // The Modbus counts of the frames that end before record to, as a pass
    // over the whole store counts them. A frame that reaches into record to
    // is left out (the view that starts there shows its rest as a frame of
    // its own); a request whose response falls at or after to counts as a
    // request only, neither answered nor, unless it waited longer than
    // timeoutMs by record to, timed out. Empty stats when cancelled. Safe
    // on a worker thread.
    static TModbusMonitor::TStats CountModbus(TFileStore &store, int32_t to, const TFramingRule &rule,
                                              double charTimeUs, int32_t timeoutMs,
                                              const std::atomic<bool> *cancel = nullptr);
    // The status line's counts cover the session: a rebuild that drew only
    // the newest records counts the ones before them on a worker.
    bool CountingModbus() const { return FModbusCountRunning; }
    TModbusMonitor::TStats SessionModbusStats() const;

    // ---- export ----
    // Whether the export dialog offers "as shown" checked (remembered).
    // The view's remembered options (display boxes, frames, export form):
    // into s, and back from what s holds (members it lacks stay as they are).
    void SaveSettings(TSessionSettings &s) const;
    void RestoreSettings(const TSessionSettings &s);

    void SetExportAsShown(bool on) { FExportAsShown = on; }
    bool ExportAsShown() const { return FExportAsShown; }
    bool ShowExportOptions(bool &includeTimestamps, bool &hex);
    bool ShowExportOptions(TExportOptions &opts);
    // Writes records 0 .. count-1 of store to file, one CR LF-terminated
    // entry per record. Stops early when cancel becomes true; progress (may be
    // empty) is called with the number of records done now and then.
    static TExportResult ExportRecords(TFileStore &store, int32_t count, QIODevice &file,
                                       const std::string &encoding, bool includeTimestamps, bool hex,
                                       const std::atomic<bool> *cancel = nullptr,
                                       const std::function<void(int32_t)> &progress = {});
    // Writes records 0 .. count-1 of store as frames, one CR LF-terminated
    // entry per frame as the renderer writes it (rule and render options:
    // those of the view), in render.Encoding: UTF-8 with its byte order
    // mark, GBK, or for ASCII the entries as they are (ASCII, but for a
    // decode's own text in UTF-8). The frame open after the last record is
    // written too.
    static TExportResult ExportFrames(TFileStore &store, int32_t count, QIODevice &file, const TFramingRule &rule,
                                      double charTimeUs, const TFrameRenderOptions &render,
                                      const std::atomic<bool> *cancel = nullptr,
                                      const std::function<void(int32_t)> &progress = {});
    // The render options of an export as shown: the view's, with the
    // export's choices of stamps and hex.
    TFrameRenderOptions ExportRenderOptions(const TExportOptions &opts) const;
    // Writes the data of the received records among 0 .. count-1, in order,
    // with nothing added or converted: byte for byte what the device sent.
    static TExportResult ExportRawRecords(TFileStore &store, int32_t count, QIODevice &file,
                                          const std::atomic<bool> *cancel = nullptr,
                                          const std::function<void(int32_t)> &progress = {});
    // Runs an export on a worker thread with a cancellable progress dialog.
    // A file is written beside the target and takes its place only once
    // complete, so a cancelled or failed export leaves an existing file as
    // it was and no partial file behind.
    TExportResult RunExport(const QString &fileName, bool includeTimestamps, bool hex);
    TExportResult RunExport(const QString &fileName, const TExportOptions &opts);
    // The same for any store (one a dead session left, say).
    TExportResult RunExport(TFileStore &store, const QString &fileName, const TExportOptions &opts);
    // The whole export as the export button runs it: options, file name,
    // progress and the closing message or error box.
    TExportStatus ExportStore(TFileStore &store);
    // Waits in a nested event loop, with a cancellable progress dialog, until
    // a worker sets finished; false when this area went away meanwhile.
    bool WaitForWorker(const QString &label, const QString &title, const QString &name, int32_t total,
                       const std::atomic<int32_t> &done, const std::atomic<bool> &finished,
                       std::atomic<bool> &cancel);

    // Test seam: called on the export worker with the number of records done.
    std::function<void(int32_t)> ExportProgressHook;
    bool Exporting() const { return FExporting; }

    // ---- state, for the window and for tests ----
    int64_t RxBytes() const;
    int64_t TxBytes() const;
    int32_t RenderedCount() const { return FRenderedCount; }
    int32_t LastDirection() const { return FLastDirection; }
    bool ViewTruncated() const { return FViewTruncated; }
    int32_t SearchMatchCount() const { return FSearchMatchCount; }
    int32_t SearchIndex() const { return FSearchIndex; }
    // The partial character held back from the last chunk of one direction.
    const std::vector<uint8_t> &PendingBytes(int direction = 0) const { return FPendingBytes[direction == 1 ? 1 : 0]; }

    // ---- controls (objectName = member name) ----
    QWidget *pnlRecvToolbar = nullptr;
    QLabel *lblRecv = nullptr;
    QCheckBox *chkHexRecv = nullptr;
    QCheckBox *chkTimestamp = nullptr;
    QLabel *lblEncoding = nullptr;
    QComboBox *cmbEncoding = nullptr;
    QLabel *lblDecode = nullptr;
    QComboBox *cmbDecode = nullptr;
    QLabel *lblFraming = nullptr;
    QComboBox *cmbFraming = nullptr;
    QLineEdit *edtFramingParam = nullptr;
    QCheckBox *chkFrameGap = nullptr;
    QLabel *lblHexWidth = nullptr;
    QComboBox *cmbHexWidth = nullptr;
    QLabel *lblModbusStatus = nullptr;
    QPushButton *btnPause = nullptr;
    QPushButton *btnClearRecv = nullptr;
    QLineEdit *edtSearch = nullptr;
    QPushButton *btnSearchPrev = nullptr;
    QPushButton *btnSearchNext = nullptr;
    QLabel *lblSearchResult = nullptr;
    QLabel *lblLineErrors = nullptr;
    QLabel *lblDropped = nullptr;
    QPushButton *btnExportRecv = nullptr;
    TRecvView *memoRecv = nullptr;
    QLabel *lblRxCount = nullptr;
    QLabel *lblTxCount = nullptr;
    QTimer *tmrUIRefresh = nullptr;

    // Starts the refresh tick again after it stopped on a silent line (the
    // session's OnRecordGrew, a send): it stops after a tick that found
    // nothing to do.
    // A frame is open that only the line's silence will close: the tick goes on.
    bool FrameClosesBySilence() const;
    void ResumeRefresh();

public slots:
    void tmrUIRefreshTimer();
    void btnPauseClick();
    void btnClearRecvClick();
    void chkHexRecvChange();
    void chkTimestampChange();
    void cmbEncodingChange();
    void cmbFramingChange();
    void edtFramingParamChange();
    void cmbDecodeChange();
    void chkFrameGapChange();
    void cmbHexWidthChange();
    void edtSearchChange();
    // Enter (Shift+Enter backwards) finds, Escape empties the box; true when consumed.
    bool edtSearchKeyDown(QKeyEvent *event);
    void btnSearchPrevClick();
    void btnSearchNextClick();
    void btnExportRecvClick();
    // Ctrl+A on a view that lacks older records tells the user so first.
    void memoRecvKeyDown(QKeyEvent *event);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    TFileStore *Store() const;
    TDialogs &Dialogs() const { return FDialogs; }
    QWidget *Window() const { return FWindow; }
    // Display settings read once per rendering pass.
    struct TRenderOptions {
        bool Hex = false;
        bool Timestamps = false;
        std::string Encoding;
    };
    TRenderOptions CurrentRenderOptions() const;
    static void FitButton(QPushButton *button, const QString &text);
    // Sets the toolbar's height to what its rows need at its width.
    void FitToolbarHeight();
    TFlowLayout *FToolbarFlow = nullptr;
    // Goes on with a rendering that stopped at its time limit.
    QTimer *FRenderMore = nullptr;
    void RenderRecord(const TStoreRecord &rec, const TRenderOptions &opt);
    // The frame view: the framer and renderer set up anew from the session's
    // choices, frames completed since the last call drawn, the new records
    // of the store taken (ending the frames gone quiet once all are in).
    void ResetViewFrames();
    void ShowFrames(int32_t hitRecord = -1, int *hitFirst = nullptr, int *hitEnd = nullptr);
    void RenderNewFrames();
    void UpdateModbusStatus();
    // The records markers may be shown before: n, or less while a frame
    // begun before n is still open.
    int32_t MarkersBefore(int32_t n) const;
    // The framing boxes set to rule, without the change handlers.
    void ShowFraming(const TFramingRule &rule);
    void ApplyFramingControls();
    // Where record index begins in the view (kept per line, for the trim).
    void NoteRecordStart(int32_t index);
    void ForgetRecordStarts(int32_t first);
    // Marker lines: the next to show is the first placed at or after first;
    // RenderMarkers shows those placed before record index (or at it).
    void SeekMarkers(int32_t first);
    void RenderMarkers(int32_t index);
    // Searches records from .. to-1 on a worker with a cancellable progress
    // dialog; the record found or -1.
    int32_t SearchRecord(int32_t from, int32_t to, bool backwards, const QString &term);
    // Renders the records around index into the view, the view paused, and
    // selects the first match of term in that record (backwards: the last).
    void ShowRecordInView(int32_t index, const QString &term, bool backwards = false);

    // The session's own source when built on a session.
    std::unique_ptr<TSessionRecordSource> FOwnSource;
    TRecordSource &FSession;
    TDialogs &FDialogs;
    QWidget *FWindow;

    bool FPaused = false;
    // When the counters were last shown during a burst (invalid: none is
    // going on); whether they lag behind the counts.
    QElapsedTimer FCountersShown;
    bool FCountersStale = false;
    // When the tick last painted new records while data flowed (invalid
    // after a quiet tick).
    QElapsedTimer FViewShown;
    bool FFloodTick = false; // the last tick brought a flood's worth
    uint64_t FShownLineErrors[4] = {0, 0, 0, 0};
    int64_t FShownDropped[3] = {0, 0, 0};
    int32_t FRenderedCount = 0;
    int32_t FLastDirection = -1;
    // Per direction (received, sent): a character split across two received
    // chunks is completed by the next received chunk, never by a sent one.
    std::vector<uint8_t> FPendingBytes[2];
    bool FViewTruncated = false;
    int32_t FViewFirstRecord = 0;
    // Lines trimmed off the top since the last rebuild, and (absolute line,
    // first record starting on it) for the lines in the view.
    int64_t FLinesDropped = 0;
    std::deque<std::pair<int64_t, int32_t>> FLineStarts;
    bool FSearchingRecord = false;
    std::atomic<bool> FSearchCancel{false};
    std::thread FSearchThread;
    std::vector<QString> FSplitLines;
    int32_t FSearchMatchCount = 0;
    int32_t FSearchIndex = -1;
    // Matches per view line for every line but the last (which may still
    // grow), so a tick counts only the lines it added; empty when the term
    // spans lines or no count is kept.
    std::deque<int32_t> FLineMatches;
    int64_t FLineMatchSum = 0;
    bool FLineMatchesValid = false;
    QString FFoldedSearch;
    bool FFoldedSearchAscii = false;
    bool FExporting = false;
    bool FExportAsShown = false;
    std::atomic<bool> FExportCancel{false};
    std::thread FExportThread;
    std::vector<uint8_t> FJoined;
    // The frame view's own framer and renderer (the store is read in
    // order once; a rebuild starts them over).
    TFramer FViewFramer;
    TFrameRenderer FViewRenderer;
    // EncodingNameStd's last answer, for the box's index then.
    mutable int FEncodingIndex = -2;
    mutable std::string FEncodingName;
    // Lines at the end of the view that show the frame still open, taken
    // away when more of it comes or it closes.
    int FProvisionalLines = 0;
    std::vector<TFrame> FFramesDone;
    std::vector<QString> FFrameLines;
    int32_t FViewRowBytes = 16;
    // The controls set by the program, not the user: their handlers do nothing.
    bool FSyncingControls = false;
    void SyncControls(const std::function<void()> &set);
    // Starts the frame view over and frames the records start..end-1 into
    // FFramesDone; the last frame stays open to the line's silence when
    // they are the newest, else it is closed.
    void FrameViewRecords(TFileStore &store, int32_t start, int32_t end, bool newest);
    // Changes the session's render options and follows them in the view's format.
    void ChangeFrameRender(const std::function<void(TFrameRenderOptions &)> &change);
    bool FFrameShown = false; // ShowFrames added a frame since this was cleared
    std::string FShownModbusStatus;
    // The Modbus counts of the records before the rebuilt view, from a
    // worker (FEarlierModbus is valid once FHaveEarlierModbus is set). A
    // new rebuild, a clear or the destructor cancels and joins it; its
    // result reaches the window through a queued call that names its
    // generation, so a cancelled pass's result is dropped.
    void StartModbusCount(int32_t to);
    void StopModbusCount();
    std::thread FModbusCountThread;
    std::atomic<bool> FModbusCountCancel{false};
    uint64_t FModbusCountGeneration = 0;
    bool FModbusCountRunning = false;
    bool FHaveEarlierModbus = false;
    TModbusMonitor::TStats FEarlierModbus;
    // (records stored before it, text), in order, and the next not shown.
    std::vector<std::pair<int32_t, QString>> FMarkers;
    size_t FNextMarker = 0;
};
