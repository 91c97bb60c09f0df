#include "uReceiveArea.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileDevice>
#include <QFontMetrics>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QPointer>
#include <QProgressDialog>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <limits>
#include <thread>

#include "uPathText.h"
#include "uAtomicFile.h"
#include "uDialogs.h"
#include "uCaptureClock.h"
#include "uCountLabel.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uFlowLayout.h"
#include "uFramePipeline.h"
#include "uMessageQueue.h"
#include "uRecvView.h"
#include "uSessionRecordSource.h"
#include "uSessionSettings.h"
#include "uStampClock.h"
#include "uTerminalSession.h"
#include "uToolkit.h"

namespace {

const QColor kRxColour(0, 128, 0);
const QColor kTxColour(0, 0, 255);
const QColor kMarkerColour(128, 128, 128);
constexpr int kMaxViewLines = 50000;
constexpr int kLineErrorsMaxWidth = 220;
constexpr int64_t kRebuildWindowBytes = 0x40000;
// Received bytes one rendering turns into view lines at most.
constexpr int64_t kRenderBytesPerTick = 2 << 20;
// One rendering stops taking records after this long (once it has rendered
// kRenderBytesSure), so the event loop never waits long; what is left follows
// after a pause in which the window answers and the threads that store the
// data get the processor (on a small machine a window that rendered without
// a break could starve them into losing chunks).
constexpr std::chrono::milliseconds kRenderSlice(8);
constexpr int64_t kRenderBytesSure = 0x40000;
constexpr int kRenderPauseMs = 12;
// Shortest time between two updates of the byte counters while data flows.
constexpr qint64 kCountersIntervalMs = 250;
// Shortest time between two paints of new records by the tick while data
// flows: each paint moves the whole picture, and twice a tick's worth of
// lines reads no worse than one.
constexpr qint64 kViewPaintIntervalMs = 100;
// A view this far behind the store (a flood, a long stall) starts over from
// the newest records, as a rebuild does: the lines in between would only be
// laid out to be trimmed away again.
constexpr int64_t kCatchUpBacklogBytes = 4 * kRenderBytesPerTick;
// Export output is collected and written in blocks of this size.
constexpr size_t kExportBlock = 1 << 20;
// Dark red: the lines of a frame whose Modbus CRC does not match.
const QColor kCrcBadColour(192, 0, 0);

// The items of cmbFraming, in order, and the rule text each stands for
// (a parameter follows the colon where the text ends in one).
constexpr int kFramingItems = 9;
const char *const kFramingKeys[kFramingItems] = {
    "FRAMING_CHUNK",     "FRAMING_LINE_ANY",  "FRAMING_LINE_CR", "FRAMING_LINE_LF",  "FRAMING_LINE_CRLF",
    "FRAMING_GAP_MS",    "FRAMING_GAP_CHARS", "FRAMING_FIXED",   "FRAMING_DELIMITER"};
const char *const kFramingRules[kFramingItems] = {"chunk", "line:any", "line:cr", "line:lf", "line:crlf",
                                                  "gap:",  "gap:",     "fixed:",  "delim:"};
const char *const kFramingHints[kFramingItems] = {nullptr, nullptr, nullptr, nullptr, nullptr,
                                                  "HINT_FRAMING_GAP_MS", "HINT_FRAMING_GAP_CHARS",
                                                  "HINT_FRAMING_FIXED", "HINT_FRAMING_DELIMITER"};
// What a parameter box starts with when its item is first chosen.
const char *const kFramingDefaults[kFramingItems] = {"", "", "", "", "", "20", "3.5", "8", "7E"};
constexpr int kFramingGapChars = 6;
// Characters of the stamp in front of a frame's first hex row: the date and
// time and the direction, and the time since the frame before.
constexpr int kStampChars = 31;
constexpr int kDeltaChars = 16;

QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

// Calls line(from, to) for each line of text[0, size): CR LF, a lone CR and
// a lone LF each end one, and an unended rest is a line too. True when the
// text ends with a line break.
template <class Unit, class F>
bool CutLines(const Unit *text, qsizetype size, F &&line)
{
    qsizetype from = 0;
    for (qsizetype i = 0; i < size; ++i) {
        const auto u = text[i];
        if (u != Unit('\n') && u != Unit('\r'))
            continue;
        line(from, i);
        if (u == Unit('\r') && i + 1 < size && text[i + 1] == Unit('\n'))
            ++i;
        from = i + 1;
    }
    if (from < size)
        line(from, size);
    return from == size;
}

// Only printable ASCII, TAB, CR and LF.
bool PlainAscii(const uint8_t *bytes, int32_t count)
{
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (uint8_t(b - 0x20) >= 0x5F && b != '\t' && b != '\r' && b != '\n')
            return false;
    }
    return true;
}

// Ends a bulk update of the view however the rendering leaves.
class TViewUpdate {
public:
    explicit TViewUpdate(TRecvView *view) : FView(view) { FView->BeginUpdate(); }
    ~TViewUpdate() { FView->EndUpdate(); }
    TViewUpdate(const TViewUpdate &) = delete;
    TViewUpdate &operator=(const TViewUpdate &) = delete;

private:
    TRecvView *FView;
};

// "#,##0": groups of three digits with the system's group separator.
QString GroupThousands(int64_t value)
{
    QString sep = QLocale::system().groupSeparator();
    if (sep.isEmpty())
        sep = QStringLiteral(",");
    const bool negative = value < 0;
    // Integer digits: a double would round counts above 2^53.
    const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(value) : static_cast<uint64_t>(value);
    const QString digits = QString::number(magnitude);
    QString out;
    const int n = int(digits.size());
    for (int i = 0; i < n; ++i) {
        if (i > 0 && (n - i) % 3 == 0)
            out += sep;
        out += digits[i];
    }
    return negative ? QStringLiteral("-") + out : out;
}

// Time stamp prefixes for a long run of records: records of the same second
// share the formatted date and time, only the milliseconds differ.
class TStampCache {
public:
    std::string Prefix(int64_t wallUs, int direction)
    {
        const qint64 t = TStampClock::WallMs(wallUs);
        const qint64 second = t >= 0 ? t / 1000 : (t - 999) / 1000;
        if (second != FSecond) {
            FSecond = second;
            FText = "[" + QDateTime::fromMSecsSinceEpoch(second * 1000)
                              .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                              .toStdString() + ".";
        }
        const int ms = int(t - second * 1000);
        std::string out = FText;
        out += char('0' + ms / 100);
        out += char('0' + ms / 10 % 10);
        out += char('0' + ms % 10);
        out += direction == ddTX ? "] [TX] " : "] [RX] ";
        return out;
    }

private:
    qint64 FSecond = std::numeric_limits<qint64>::min();
    std::string FText;
};

} // namespace

TReceiveArea::TReceiveArea(TTerminalSession &session, TDialogs &dialogs, QWidget *window)
    : FOwnSource(std::make_unique<TSessionRecordSource>(session)), FSession(*FOwnSource), FDialogs(dialogs),
      FWindow(window)
{
}

TReceiveArea::TReceiveArea(TRecordSource &source, TDialogs &dialogs, QWidget *window)
    : FSession(source), FDialogs(dialogs), FWindow(window)
{
}

TReceiveArea::~TReceiveArea()
{
    FExportCancel.store(true);
    if (FExportThread.joinable())
        FExportThread.join();
    FSearchCancel.store(true);
    if (FSearchThread.joinable())
        FSearchThread.join();
    StopModbusCount();
}

TFileStore *TReceiveArea::Store() const
{
    return &FSession.Store();
}

int64_t TReceiveArea::RxBytes() const
{
    return FSession.RxBytes();
}

int64_t TReceiveArea::TxBytes() const
{
    return FSession.TxBytes();
}

// ---------------------------------------------------------------------------
// Construction

void TReceiveArea::Build(QWidget *pnlReceive, QWidget *pnlSendOptions)
{
    auto named = [](QWidget *w, const char *name) {
        w->setObjectName(QString::fromLatin1(name));
        return w;
    };
    auto *layout = qobject_cast<QVBoxLayout *>(pnlReceive->layout());
    if (!layout) {
        layout = new QVBoxLayout(pnlReceive);
        layout->setContentsMargins(0, 0, 0, 0);
        layout->setSpacing(2);
    }

    // The toolbar wraps onto further rows when the receive area is narrow;
    // a group keeps what belongs together on one row.
    pnlRecvToolbar = named(new QWidget(pnlReceive), "pnlRecvToolbar");
    FToolbarFlow = new TFlowLayout(pnlRecvToolbar, 8, 2);
    FToolbarFlow->setContentsMargins(4, 2, 4, 2);
    auto group = [&](const char *name) {
        auto *g = named(new QWidget(pnlRecvToolbar), name);
        auto *l = new QHBoxLayout(g);
        l->setContentsMargins(0, 0, 0, 0);
        l->setSpacing(4);
        FToolbarFlow->addWidget(g);
        return g;
    };
    QWidget *gView = group("pnlRecvViewGroup");
    QWidget *gEncoding = group("pnlRecvEncodingGroup");
    QWidget *gButtons = group("pnlRecvButtonsGroup");
    lblRecv = static_cast<QLabel *>(named(new QLabel(gView), "lblRecv"));
    QFont bold = lblRecv->font();
    bold.setBold(true);
    lblRecv->setFont(bold);
    chkHexRecv = static_cast<QCheckBox *>(named(new QCheckBox(gView), "chkHexRecv"));
    chkTimestamp = static_cast<QCheckBox *>(named(new QCheckBox(gView), "chkTimestamp"));
    lblEncoding = static_cast<QLabel *>(named(new QLabel(gEncoding), "lblEncoding"));
    cmbEncoding = static_cast<QComboBox *>(named(new QComboBox(gEncoding), "cmbEncoding"));
    cmbEncoding->setEditable(false);
    cmbEncoding->addItems({QStringLiteral("ASCII"), QStringLiteral("UTF-8"), QStringLiteral("GBK")});
    cmbEncoding->setCurrentIndex(0);
    btnPause = static_cast<QPushButton *>(named(new QPushButton(gButtons), "btnPause"));
    btnClearRecv = static_cast<QPushButton *>(named(new QPushButton(gButtons), "btnClearRecv"));
    for (QWidget *w : std::initializer_list<QWidget *>{lblRecv, chkHexRecv, chkTimestamp})
        gView->layout()->addWidget(w);
    // Groups small enough to share a row of a narrow toolbar.
    QWidget *gDecode = group("pnlRecvDecodeGroup");
    lblDecode = static_cast<QLabel *>(named(new QLabel(gDecode), "lblDecode"));
    cmbDecode = static_cast<QComboBox *>(named(new QComboBox(gDecode), "cmbDecode"));
    cmbDecode->setEditable(false);
    cmbDecode->addItems({QString(), QString()});
    cmbDecode->setCurrentIndex(0);
    for (QWidget *w : std::initializer_list<QWidget *>{lblEncoding, cmbEncoding})
        gEncoding->layout()->addWidget(w);
    for (QWidget *w : std::initializer_list<QWidget *>{lblDecode, cmbDecode})
        gDecode->layout()->addWidget(w);
    QWidget *gFraming = group("pnlRecvFramingGroup");
    lblFraming = static_cast<QLabel *>(named(new QLabel(gFraming), "lblFraming"));
    cmbFraming = static_cast<QComboBox *>(named(new QComboBox(gFraming), "cmbFraming"));
    cmbFraming->setEditable(false);
    for (int i = 0; i < kFramingItems; ++i)
        cmbFraming->addItem(QString());
    cmbFraming->setCurrentIndex(0);
    edtFramingParam = static_cast<QLineEdit *>(named(new QLineEdit(gFraming), "edtFramingParam"));
    edtFramingParam->setFixedWidth(64);
    edtFramingParam->hide();
    QWidget *gFrameView = group("pnlRecvFrameViewGroup");
    chkFrameGap = static_cast<QCheckBox *>(named(new QCheckBox(gFrameView), "chkFrameGap"));
    lblHexWidth = static_cast<QLabel *>(named(new QLabel(gFrameView), "lblHexWidth"));
    cmbHexWidth = static_cast<QComboBox *>(named(new QComboBox(gFrameView), "cmbHexWidth"));
    cmbHexWidth->setEditable(false);
    cmbHexWidth->addItems({QString(), QStringLiteral("8"), QStringLiteral("16"), QStringLiteral("32")});
    cmbHexWidth->setCurrentIndex(0);
    for (QWidget *w : std::initializer_list<QWidget *>{lblFraming, cmbFraming, edtFramingParam})
        gFraming->layout()->addWidget(w);
    for (QWidget *w : std::initializer_list<QWidget *>{chkFrameGap, lblHexWidth, cmbHexWidth})
        gFrameView->layout()->addWidget(w);
    for (QWidget *w : std::initializer_list<QWidget *>{btnPause, btnClearRecv})
        gButtons->layout()->addWidget(w);

    // Red, and never wider than its cap: the whole text is in its tool tip.
    lblLineErrors = static_cast<QLabel *>(named(new QLabel(pnlRecvToolbar), "lblLineErrors"));
    lblLineErrors->setStyleSheet(QStringLiteral("color: #C00000"));
    lblLineErrors->setMaximumWidth(kLineErrorsMaxWidth);
    lblLineErrors->hide();
    FToolbarFlow->addWidget(lblLineErrors);

    QWidget *gSearch = group("pnlRecvSearchGroup");
    edtSearch = static_cast<QLineEdit *>(named(new QLineEdit(gSearch), "edtSearch"));
    edtSearch->setFixedWidth(150);
    btnSearchPrev = static_cast<QPushButton *>(named(new QPushButton(QStringLiteral("↑"), gSearch), "btnSearchPrev"));
    btnSearchNext = static_cast<QPushButton *>(named(new QPushButton(QStringLiteral("↓"), gSearch), "btnSearchNext"));
    for (QPushButton *b : {btnSearchPrev, btnSearchNext}) {
        b->setFlat(true);
        b->setFixedWidth(24);
    }
    // Fixed width (set with the texts): the box and arrows keep their place
    // whatever the result says.
    lblSearchResult = static_cast<QLabel *>(named(new QLabel(gSearch), "lblSearchResult"));
    for (QWidget *w : std::initializer_list<QWidget *>{edtSearch, btnSearchPrev, btnSearchNext, lblSearchResult})
        gSearch->layout()->addWidget(w);
    btnExportRecv = static_cast<QPushButton *>(named(new QPushButton(pnlRecvToolbar), "btnExportRecv"));
    lblDropped = static_cast<QLabel *>(named(new QLabel(pnlRecvToolbar), "lblDropped"));
    lblDropped->setStyleSheet(QStringLiteral("color: #C00000"));
    lblDropped->setMaximumWidth(kLineErrorsMaxWidth);
    lblDropped->hide();
    FToolbarFlow->addWidget(lblDropped);
    FToolbarFlow->addWidget(btnExportRecv);
    // The toolbar is as high as its rows at its width.
    pnlRecvToolbar->installEventFilter(this);
    layout->addWidget(pnlRecvToolbar);

    memoRecv = new TRecvView(pnlReceive);
    memoRecv->setObjectName(QStringLiteral("memoRecv"));
    memoRecv->OnKeyDown = [this](QKeyEvent *e) { memoRecvKeyDown(e); };
    layout->addWidget(memoRecv, 1);
    // Under the view, while frames are decoded.
    lblModbusStatus = static_cast<QLabel *>(named(new QLabel(pnlReceive), "lblModbusStatus"));
    lblModbusStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblModbusStatus->hide();
    layout->addWidget(lblModbusStatus);
    // An automatic hex row width follows the view's.
    memoRecv->installEventFilter(this);

    lblRxCount = static_cast<QLabel *>(named(new TCountLabel(pnlSendOptions), "lblRxCount"));
    lblTxCount = static_cast<QLabel *>(named(new TCountLabel(pnlSendOptions), "lblTxCount"));
    for (QLabel *l : {lblRxCount, lblTxCount}) {
        // The counts change several times a second while data flows. A
        // fixed size: a new count lays nothing out again. Their own opaque
        // background: a new count repaints only the label, not the bar and
        // the tab page beneath it.
        l->setFixedSize(130, 18);
        l->move(l->x(), 6);
        l->setAutoFillBackground(true);
        l->show();
    }

    tmrUIRefresh = new QTimer(this);
    tmrUIRefresh->setObjectName(QStringLiteral("tmrUIRefresh"));
    tmrUIRefresh->setInterval(50);

    connect(tmrUIRefresh, &QTimer::timeout, this, &TReceiveArea::tmrUIRefreshTimer);
    FRenderMore = new QTimer(this);
    FRenderMore->setSingleShot(true);
    FRenderMore->setInterval(kRenderPauseMs);
    connect(FRenderMore, &QTimer::timeout, this, [this] {
        // Not once the window has stopped its refresh (closing).
        if (!FPaused && tmrUIRefresh->isActive())
            RenderNewRecords();
    });
    connect(chkHexRecv, &QCheckBox::toggled, this, &TReceiveArea::chkHexRecvChange);
    connect(chkTimestamp, &QCheckBox::toggled, this, &TReceiveArea::chkTimestampChange);
    connect(cmbEncoding, &QComboBox::currentIndexChanged, this, &TReceiveArea::cmbEncodingChange);
    connect(cmbFraming, &QComboBox::currentIndexChanged, this, &TReceiveArea::cmbFramingChange);
    connect(edtFramingParam, &QLineEdit::editingFinished, this, &TReceiveArea::edtFramingParamChange);
    connect(cmbDecode, &QComboBox::currentIndexChanged, this, &TReceiveArea::cmbDecodeChange);
    connect(chkFrameGap, &QCheckBox::toggled, this, &TReceiveArea::chkFrameGapChange);
    connect(cmbHexWidth, &QComboBox::currentIndexChanged, this, &TReceiveArea::cmbHexWidthChange);
    connect(btnPause, &QPushButton::clicked, this, &TReceiveArea::btnPauseClick);
    connect(btnClearRecv, &QPushButton::clicked, this, &TReceiveArea::btnClearRecvClick);
    connect(edtSearch, &QLineEdit::textChanged, this, &TReceiveArea::edtSearchChange);
    connect(btnSearchPrev, &QPushButton::clicked, this, &TReceiveArea::btnSearchPrevClick);
    connect(btnSearchNext, &QPushButton::clicked, this, &TReceiveArea::btnSearchNextClick);
    connect(btnExportRecv, &QPushButton::clicked, this, &TReceiveArea::btnExportRecvClick);
    edtSearch->installEventFilter(this);

    FPaused = false;
    FRenderedCount = 0;
    FLastDirection = -1;
    ResetPendingBytes();
    FViewTruncated = false;
    FSearchMatchCount = 0;
    FSearchIndex = -1;

    FSession.SetEncoding(EncodingNameStd());
    ShowFraming(FSession.FrameRule());
    UpdateFrameFormat();
    ApplyTexts();
    UpdateCounters();
    tmrUIRefresh->start();
}

void TReceiveArea::ApplyTexts()
{
    if (!lblRecv)
        return;
    lblRecv->setText(Tr("RECV_AREA"));
    chkHexRecv->setText(Tr("HEX_DISPLAY"));
    chkTimestamp->setText(Tr("TIMESTAMP"));
    lblEncoding->setText(Tr("ENCODING_LABEL"));
    SyncControls([&] {
        lblDecode->setText(Tr("DECODE_LABEL"));
        cmbDecode->setItemText(0, Tr("DECODE_NONE"));
        cmbDecode->setItemText(1, Tr("DECODE_MODBUS_RTU"));
        lblFraming->setText(Tr("FRAMING_LABEL"));
        cmbFraming->setToolTip(Tr("HINT_FRAMING"));
        for (int i = 0; i < kFramingItems; ++i)
            cmbFraming->setItemText(i, Tr(kFramingKeys[i]));
        chkFrameGap->setText(Tr("FRAME_GAP"));
        chkFrameGap->setToolTip(Tr("HINT_FRAME_GAP"));
        lblHexWidth->setText(Tr("HEX_WIDTH_LABEL"));
        cmbHexWidth->setItemText(0, Tr("HEX_WIDTH_AUTO"));
        cmbHexWidth->setToolTip(Tr("HINT_HEX_WIDTH"));
    });
    ApplyFramingControls();
    UpdateModbusStatus();
    btnClearRecv->setText(Tr("CLEAR"));
    edtSearch->setPlaceholderText(Tr("SEARCH_PLACEHOLDER"));
    edtSearch->setToolTip(Tr("SEARCH_PLACEHOLDER"));
    btnExportRecv->setText(Tr("EXPORT_RECV"));
    UpdatePauseButton();
    std::fill(std::begin(FShownLineErrors), std::end(FShownLineErrors), UINT64_MAX);
    UpdateLineErrors();
    std::fill(std::begin(FShownDropped), std::end(FShownDropped), -1);
    UpdateDropped();
    // The toolbar shares its row with the search box: buttons as wide as
    // their captions need, not the style's generous default.
    for (QPushButton *b : {btnClearRecv, btnExportRecv})
        FitButton(b, b->text());
    FitButton(btnPause, QString());
    {
        const QFontMetrics fm(lblSearchResult->font());
        int w = fm.horizontalAdvance(QStringLiteral("99999/99999 ") + Tr("SEARCH_WRAPPED"));
        for (const char *key : {"SEARCH_NO_MATCH"})
            w = std::max(w, fm.horizontalAdvance(Tr(key)));
        lblSearchResult->setFixedWidth(w + 4);
    }
    UpdateCounters();
    FitToolbarHeight();
    // The result label holds either a count or a translated text.
    if (!edtSearch->text().isEmpty() && FSearchMatchCount == 0)
        lblSearchResult->setText(Tr("SEARCH_NO_MATCH"));
}

void TReceiveArea::UpdatePauseButton()
{
    if (btnPause)
        btnPause->setText(Tr(FPaused ? "RESUME" : "PAUSE"));
}

void TReceiveArea::FitButton(QPushButton *button, const QString &text)
{
    // Empty text: wide enough for both captions of the pause button.
    const QFontMetrics fm(button->font());
    int w = fm.horizontalAdvance(text);
    if (text.isEmpty())
        w = std::max(fm.horizontalAdvance(Tr("PAUSE")), fm.horizontalAdvance(Tr("RESUME")));
    button->setFixedWidth(std::max(48, w + 24));
}

QString TReceiveArea::EncodingName() const
{
    return cmbEncoding ? cmbEncoding->currentText() : QStringLiteral("ASCII");
}

std::string TReceiveArea::EncodingNameStd() const
{
    // Asked at every tick; the box's items never change, so its index says
    // whether the name did (reading the text cost more than the tick's own
    // rendering at low rates).
    const int index = cmbEncoding ? cmbEncoding->currentIndex() : -1;
    if (index != FEncodingIndex || FEncodingName.empty()) {
        FEncodingIndex = index;
        FEncodingName = EncodingName().toStdString();
    }
    return FEncodingName;
}

void TReceiveArea::UpdateCounters()
{
    if (!lblRxCount)
        return;
    FCountersStale = false;
    lblRxCount->setText(QString::fromStdString(TranslateFmt("RX_COUNT", GroupThousands(FSession.RxBytes()).toStdString())));
    lblTxCount->setText(QString::fromStdString(TranslateFmt("TX_COUNT", GroupThousands(FSession.TxBytes()).toStdString())));
}

void TReceiveArea::UpdateLineErrors()
{
    if (!lblLineErrors)
        return;
    const TLineErrorCounts c = FSession.LineErrors();
    const uint64_t now[4] = {c.Framing, c.Parity, c.Overrun, c.RxOverflow};
    if (std::equal(now, now + 4, FShownLineErrors) && !lblLineErrors->isHidden() == c.Any())
        return;
    std::copy(now, now + 4, FShownLineErrors);
    if (!c.Any()) {
        lblLineErrors->hide();
        return;
    }
    const QString text = QString::fromStdString(TranslateFmt("STATUS_LINE_ERRORS", c.Framing, c.Parity, c.Overrun, c.RxOverflow));
    lblLineErrors->setText(text);
    lblLineErrors->setToolTip(text + QStringLiteral("\n") + Tr("HINT_LINE_ERRORS"));
    lblLineErrors->show();
}

void TReceiveArea::UpdateDropped()
{
    if (!lblDropped)
        return;
    const TTerminalSession::TDropCounts d = FSession.Dropped();
    const int64_t now[3] = {d.Record, d.Log, d.Consumers};
    if (std::equal(now, now + 3, FShownDropped))
        return;
    std::copy(now, now + 3, FShownDropped);
    if (!d.Any()) {
        lblDropped->hide();
        return;
    }
    const QString text = QString::fromStdString(TranslateFmt("STATUS_DROPPED", d.Record, d.Log, d.Consumers));
    lblDropped->setText(text);
    lblDropped->setToolTip(text + QStringLiteral("\n") + Tr("HINT_DROPPED"));
    lblDropped->show();
}

void TReceiveArea::AddTxBytes(int64_t n)
{
    FSession.AddTxBytes(n);
    UpdateCounters();
}

// ---------------------------------------------------------------------------
// Pipeline

void TReceiveArea::tmrUIRefreshTimer()
{
    UpdateLineErrors();
    UpdateDropped();
    // While data flows the counters would change at every tick; a few
    // updates a second are all anyone can read. The first tick of a burst
    // shows it at once, and the first tick after it the exact counts.
    const int64_t freshBytes = FSession.DrainReceived();
    const bool fresh = freshBytes > 0;
    // The same for the picture: the first tick of a burst paints its lines at
    // once, the ticks after it at most every kViewPaintIntervalMs (the view
    // holds the rest, and its scroll bar with it), the first quiet one all
    // that is left. A flood's tick and the one after it are not held: their
    // own work dwarfs a paint, and the end of the flood is shown at once.
    const bool flood = freshBytes >= kRenderBytesSure;
    const bool hold = fresh && !flood && !FFloodTick && FViewShown.isValid() &&
                      FViewShown.elapsed() < kViewPaintIntervalMs;
    FFloodTick = flood;
    // A new count goes with a paint of the view, which then paints the
    // label in the same pass instead of one of its own.
    if (fresh) {
        if (!hold && (!FCountersShown.isValid() || FCountersShown.elapsed() >= kCountersIntervalMs)) {
            UpdateCounters();
            FCountersShown.start();
        } else {
            FCountersStale = true;
        }
    } else {
        FCountersShown.invalidate();
        if (FCountersStale)
            UpdateCounters();
    }
    if (memoRecv)
        memoRecv->HoldPaint(hold);
    // Also goes on with what a bounded earlier tick left to render.
    if (!FPaused)
        RenderNewRecords();
    if (memoRecv) {
        memoRecv->HoldPaint(false);
        if (!hold)
            memoRecv->PaintHeldChanges();
    }
    if (!fresh)
        FViewShown.invalidate();
    else if (!hold)
        FViewShown.start();
    // A silent line costs no tick: it stops once everything is shown, and
    // the session starts it again when something is stored.
    TFileStore *store = Store();
    const int32_t stored = store ? store->Count() : 0;
    if (!fresh && !FCountersStale && !FRenderMore->isActive() && (FPaused || FRenderedCount >= stored) &&
        !(memoRecv && memoRecv->PaintWaiting()) &&
        !FSession.FileSending() && !FrameClosesBySilence() && FSession.NoteViewIdle(stored))
        tmrUIRefresh->stop();
}

bool TReceiveArea::FrameClosesBySilence() const
{
    // A burst under the gap rule (or a CR that may yet be followed by LF)
    // is closed by the tick that finds the line quiet, not by more data.
    if (!FrameView() || !FViewFramer.Pending())
        return false;
    const TFramingRule &rule = FViewFramer.Rule();
    return rule.Kind == TFrameKind::Gap || (rule.Kind == TFrameKind::Line && rule.LineEnd == TLineEnd::Any);
}

void TReceiveArea::ResumeRefresh()
{
    if (!tmrUIRefresh || tmrUIRefresh->isActive())
        return;
    tmrUIRefresh->start();
    // What woke it is shown now, not a whole interval later.
    tmrUIRefreshTimer();
}

QString TReceiveArea::TimestampPrefix(uint64_t tick, int direction, uint64_t nowTick, qint64 nowMsecsSinceEpoch)
{
    // A stamp from the future cannot come from this clock; show it as now.
    const uint64_t age = nowTick >= tick ? nowTick - tick : 0;
    const QDateTime t = QDateTime::fromMSecsSinceEpoch(nowMsecsSinceEpoch - static_cast<qint64>(age));
    return QLatin1Char('[') + t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz")) +
           (direction == ddTX ? QStringLiteral("] [TX] ") : QStringLiteral("] [RX] "));
}

QString TReceiveArea::WallPrefix(int64_t wallUs, int direction)
{
    // Cut to the millisecond by the program's one rule (as the export and
    // the log): age 0 against that very moment.
    return TimestampPrefix(0, direction, 0, TStampClock::WallMs(wallUs));
}

int32_t TReceiveArea::CompleteCharLength(const uint8_t *bytes, int32_t n, const std::string &encoding)
{
    // Runs of ASCII are single-byte units in both encodings: step over them a
    // word at a time, the unit walk only matters around other bytes.
    auto skipAscii = [bytes, n](int32_t i) {
        while (i + 8 <= n) {
            uint64_t w;
            std::memcpy(&w, bytes + i, 8);
            if (w & 0x8080808080808080ull)
                break;
            i += 8;
        }
        return i;
    };
    if (encoding == "UTF-8") {
        int32_t i = 0;
        while (i < n) {
            if (bytes[i] < 0x80) {
                i = skipAscii(i + 1);
                continue;
            }
            const uint8_t b = bytes[i];
            int32_t unit = 1;
            if ((b & 0xE0) == 0xC0)
                unit = 2;
            else if ((b & 0xF0) == 0xE0)
                unit = 3;
            else if ((b & 0xF8) == 0xF0)
                unit = 4;
            if (i + unit > n)
                return i;
            i += unit;
        }
        return n;
    }
    if (encoding == "GBK")
        return TToolkit::GbkCompleteLength(bytes, n); // the decoder's own unit walk
    return n;
}

TReceiveArea::TCompleteChars TReceiveArea::JoinSplitChars(const TStoreRecord &rec, std::vector<uint8_t> (&pending)[2],
                                                        std::vector<uint8_t> &joined, const std::string &encoding)
{
    std::vector<uint8_t> &carried = pending[rec.Direction == ddTX ? 1 : 0];
    const uint8_t *data = rec.Data.data();
    int32_t n = int32_t(rec.Data.size());
    if (!carried.empty()) {
        joined.assign(carried.begin(), carried.end());
        joined.insert(joined.end(), rec.Data.begin(), rec.Data.end());
        data = joined.data();
        n = int32_t(joined.size());
    }
    const int32_t k = CompleteCharLength(data, n, encoding);
    carried.assign(data + k, data + n);
    return {data, k};
}

int32_t TReceiveArea::CompleteCharLength(const uint8_t *bytes, int32_t count) const
{
    return CompleteCharLength(bytes, count, EncodingNameStd());
}

QString TReceiveArea::FormatChunk(const uint8_t *bytes, int32_t count) const
{
    return FormatChunk(bytes, count, chkHexRecv && chkHexRecv->isChecked(), EncodingNameStd());
}

QString TReceiveArea::FormatChunk(const uint8_t *bytes, int32_t count, bool hex, const std::string &encoding)
{
    if (count <= 0)
        return {};
    if (hex) {
        static const char16_t digits[] = u"0123456789ABCDEF";
        QString s;
        s.reserve(count * 3 + (count / 16) * 2);
        for (int32_t i = 0; i < count; ++i) {
            if (i > 0)
                s += (i % 16 == 0) ? QStringLiteral("\r\n") : QStringLiteral(" ");
            s += QChar(digits[bytes[i] >> 4]);
            s += QChar(digits[bytes[i] & 0x0F]);
        }
        return s;
    }
    return QString::fromStdString(TToolkit::BytesToString(bytes, count, encoding));
}

void TReceiveArea::AppendToView(const QString &text, const QColor &colour, bool separateLines, bool directionChanged)
{
    if (text.isEmpty() || !memoRecv)
        return;
    AppendSplitLines(colour, separateLines, directionChanged, SplitLines(text));
}

bool TReceiveArea::SplitLines(const QString &text)
{
    FSplitLines.clear();
    return CutLines(reinterpret_cast<const char16_t *>(text.constData()), text.size(),
                    [&](qsizetype from, qsizetype to) { FSplitLines.push_back(text.mid(from, to - from)); });
}

void TReceiveArea::StartRunOfText(const QColor &colour, bool directionChanged)
{
    if (memoRecv->LineCount() == 0)
        memoRecv->AddLine(QString(), colour);
    // A change of direction starts a line of its own, in its colour.
    if (directionChanged) {
        const int last = memoRecv->LineCount() - 1;
        if (memoRecv->LineLength(last) != 0)
            memoRecv->AddLine(QString(), colour);
        else
            memoRecv->SetLineColor(last, colour);
    }
}

void TReceiveArea::AppendAsciiLines(const QColor &colour, bool directionChanged, const uint8_t *bytes, int32_t count)
{
    StartRunOfText(colour, directionChanged);
    // Printable ASCII goes to the view as bytes; a byte outside printable
    // ASCII, TAB, CR and LF shows as '.', and a line with a TAB (not one
    // cell wide) as text.
    std::string dotted;
    bool first = true;
    auto piece = [&](int32_t from, int32_t to, bool odd, bool tab) {
        const char *at = reinterpret_cast<const char *>(bytes + from);
        const int n = int(to - from);
        if (odd) {
            dotted.assign(at, size_t(n));
            for (char &ch : dotted)
                if (!TToolkit::AsciiShowsAsIs(uint8_t(ch)))
                    ch = '.';
            at = dotted.data();
        }
        if (tab) {
            const QString text = QString::fromLatin1(at, n);
            first ? memoRecv->AppendToLastLine(text) : memoRecv->AddLine(text, colour);
        } else {
            first ? memoRecv->AppendAsciiToLastLine(at, n) : memoRecv->AddAsciiLine(at, n, colour);
        }
        first = false;
    };
    int32_t from = 0;
    bool odd = false, tab = false;
    for (int32_t i = 0; i < count; ++i) {
        const uint8_t b = bytes[i];
        if (uint8_t(b - 0x20) < 0x5F)
            continue;
        if (b == '\r' || b == '\n') {
            piece(from, i, odd, tab);
            if (b == '\r' && i + 1 < count && bytes[i + 1] == '\n')
                ++i;
            from = i + 1;
            odd = tab = false;
        } else if (b == '\t') {
            tab = true;
        } else {
            odd = true;
        }
    }
    if (from < count)
        piece(from, count, odd, tab);
    else
        memoRecv->AddLine(QString(), colour);
}

void TReceiveArea::AppendSplitLines(const QColor &colour, bool separateLines, bool directionChanged, bool endsWithLf)
{
    if (separateLines) {
        for (QString &piece : FSplitLines)
            memoRecv->AddLine(std::move(piece), colour);
        return;
    }
    StartRunOfText(colour, directionChanged);
    if (!FSplitLines.empty()) {
        const bool hex = chkHexRecv && chkHexRecv->isChecked();
        if (hex && memoRecv->LineLength(memoRecv->LineCount() - 1) != 0)
            memoRecv->AppendToLastLine(QStringLiteral(" ") + FSplitLines.front());
        else
            memoRecv->AppendToLastLine(FSplitLines.front());
        for (size_t i = 1; i < FSplitLines.size(); ++i)
            memoRecv->AddLine(std::move(FSplitLines[i]), colour);
    }
    if (endsWithLf)
        memoRecv->AddLine(QString(), colour);
}

void TReceiveArea::RenderRecord(const TStoreRecord &rec, const TRenderOptions &opt)
{
    const QColor &colour = rec.Direction == ddTX ? kTxColour : kRxColour;
    const bool changed = FLastDirection >= 0 && int32_t(rec.Direction) != FLastDirection;
    FLastDirection = int32_t(rec.Direction);
    QString text;
    if (opt.Hex) {
        text = FormatChunk(rec.Data.data(), int32_t(rec.Data.size()), true, opt.Encoding);
    } else {
        const TCompleteChars c = JoinSplitChars(rec, FPendingBytes, FJoined, opt.Encoding);
        if (!opt.Timestamps && (opt.Encoding == "ASCII" || PlainAscii(c.Data, c.Length))) {
            // The common case goes from the bytes straight to the view's lines
            // (printable ASCII, TAB, CR and LF read alike in every encoding).
            if (c.Length > 0 && memoRecv)
                AppendAsciiLines(colour, changed, c.Data, c.Length);
            return;
        }
        text = FormatChunk(c.Data, c.Length, false, opt.Encoding);
    }
    if (opt.Timestamps)
        AppendToView(WallPrefix(rec.WallUs, rec.Direction) + text, colour, true, false);
    else
        AppendToView(text, colour, false, changed);
}

TReceiveArea::TRenderOptions TReceiveArea::CurrentRenderOptions() const
{
    TRenderOptions opt;
    opt.Hex = chkHexRecv && chkHexRecv->isChecked();
    opt.Timestamps = chkTimestamp && chkTimestamp->isChecked();
    opt.Encoding = EncodingNameStd();
    return opt;
}

void TReceiveArea::RenderNewRecords()
{
    TFileStore *store = Store();
    if (!store || !memoRecv)
        return;
    if (FrameView()) {
        RenderNewFrames();
        return;
    }
    const int32_t n = store->Count();
    if (FRenderedCount >= n) {
        if (FNextMarker < FMarkers.size()) {
            TViewUpdate update(memoRecv);
            RenderMarkers(n);
            TrimView();
            memoRecv->CaretToLastLine();
        }
        return;
    }
    int64_t backlog = 0;
    for (int32_t i = n - 1; i >= FRenderedCount && backlog <= kCatchUpBacklogBytes; --i)
        backlog += store->GetRecordLength(i);
    if (backlog > kCatchUpBacklogBytes) {
        RebuildView();
        return;
    }
    {
        TViewUpdate update(memoRecv);
        const TRenderOptions opt = CurrentRenderOptions();
        TStoreRecord rec;
        // A bounded share per call keeps the window answering after a long
        // stall or in a flood; FRenderMore goes on where this one stopped.
        const auto deadline = std::chrono::steady_clock::now() + kRenderSlice;
        int64_t done = 0;
        int32_t i = FRenderedCount;
        while (i < n && done < kRenderBytesPerTick) {
            RenderMarkers(i);
            if (store->GetRecord(i, rec)) {
                done += int64_t(rec.Data.size());
                NoteRecordStart(i);
                RenderRecord(rec, opt);
            }
            ++i;
            if (done >= kRenderBytesSure && std::chrono::steady_clock::now() >= deadline)
                break;
        }
        FRenderedCount = i;
        RenderMarkers(i);
        TrimView();
        // Inside the bracket, so that the tick paints once, at the end.
        if (!edtSearch->text().isEmpty())
            UpdateSearchCount();
        memoRecv->CaretToLastLine();
    }
    if (FRenderedCount < n && FRenderMore)
        FRenderMore->start();
}

void TReceiveArea::RebuildView()
{
    TFileStore *store = Store();
    if (!store || !memoRecv)
        return;
    // The counts of the last rebuild belong to its window.
    StopModbusCount();
    const int32_t count = store->Count();
    int32_t start = count;
    int64_t total = 0;
    while (start > 0 && total < kRebuildWindowBytes) {
        --start;
        total += store->GetRecordLength(start);
    }
    FViewTruncated = start > 0;
    {
        TViewUpdate update(memoRecv);
        memoRecv->Clear();
        FProvisionalLines = 0;
        FLineMatchesValid = false;
        ResetPendingBytes();
        FLastDirection = -1;
        // Records stored after this point are left to the next rendering.
        FRenderedCount = count;
        const TRenderOptions opt = CurrentRenderOptions();
        TStoreRecord rec;
        ForgetRecordStarts(start);
        SeekMarkers(start);
        if (FrameView()) {
            FrameViewRecords(*store, start, count, true);
            ShowFrames();
            FViewRenderer.Expire(TCaptureClock::Now().TickUs);
        } else {
            for (int32_t i = start; i < count; ++i) {
                RenderMarkers(i);
                if (store->GetRecord(i, rec)) {
                    NoteRecordStart(i);
                    RenderRecord(rec, opt);
                }
            }
        }
        RenderMarkers(MarkersBefore(count));
        if (FrameView())
            ShowProvisionalFrame();
        if (!edtSearch->text().isEmpty())
            RefreshSearch();
        memoRecv->CaretToLastLine();
    }
    if (start > 0 && FrameView() && FViewRenderer.Options().Modbus)
        StartModbusCount(start);
    UpdateModbusStatus();
}

void TReceiveArea::FrameViewRecords(TFileStore &store, int32_t start, int32_t end, bool newest)
{
    ResetViewFrames();
    TStoreRecord rec;
    for (int32_t i = start; i < end; ++i)
        if (store.GetRecord(i, rec))
            FViewFramer.Feed(rec, FFramesDone, i);
    // The newest frame may still grow; one before later records cannot.
    if (newest)
        FViewFramer.Idle(TCaptureClock::Now().TickUs, FFramesDone);
    else
        FViewFramer.Flush(FFramesDone);
}

TModbusMonitor::TStats TReceiveArea::CountModbus(TFileStore &store, int32_t to, const TFramingRule &rule,
                                                 double charTimeUs, int32_t timeoutMs,
                                                 const std::atomic<bool> *cancel)
{
    to = std::min<int32_t>(to, store.Count());
    // Only the framer and the monitor: the decode text is not wanted here.
    TFramer framer(rule, charTimeUs);
    TModbusMonitor monitor(timeoutMs > 0 ? timeoutMs : 1000);
    std::vector<TFrame> frames;
    const auto take = [&]() {
        for (const TFrame &f : frames)
            if (f.LastRecord < to)
                monitor.Take(TModbusDecoder::Decode(f.Data.data(), f.Data.size(),
                                                    f.Direction == ddTX ? TModbusRole::Request
                                                                        : TModbusRole::Response),
                             int64_t(f.TickUs));
        frames.clear();
    };
    TStoreRecord rec;
    for (int32_t i = 0; i < to; ++i) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return {};
        if (!store.GetRecord(i, rec))
            continue;
        framer.Feed(rec, frames, i);
        take();
    }
    // The first record of the view closes the frame before it as a pass over
    // the whole store does (Idle would wait a margin longer); only frames
    // that end before it count here, and a request still waiting by then
    // counts as timed out if it waited too long.
    if (to > 0 && to < store.Count() && store.GetRecord(to, rec)) {
        framer.Feed(rec, frames, to);
        take();
        monitor.Expire(int64_t(rec.TickUs));
    }
    return monitor.Stats();
}

void TReceiveArea::StartModbusCount(int32_t to)
{
    TFileStore *store = Store();
    const TFramingRule rule = FSession.FrameRule();
    const double charTimeUs = FSession.FrameCharTimeUs();
    const int32_t timeoutMs = FViewRenderer.Options().ModbusTimeoutMs;
    const uint64_t generation = ++FModbusCountGeneration;
    FModbusCountCancel.store(false);
    FModbusCountRunning = true;
    std::atomic<bool> *cancel = &FModbusCountCancel;
    QPointer<TReceiveArea> self(this);
    // A session of gigabytes takes a while: the window goes on meanwhile.
    FModbusCountThread = std::thread([=]() {
        TModbusMonitor::TStats stats;
        try {
            stats = CountModbus(*store, to, rule, charTimeUs, timeoutMs, cancel);
        } catch (...) {
            return;
        }
        if (cancel->load())
            return;
        // Queued to this object: dropped with it should it go first (the
        // destructor joins this thread, so the object is alive while posting).
        QMetaObject::invokeMethod(
            self.data(),
            [self, generation, stats]() {
                if (!self || generation != self->FModbusCountGeneration || !self->FModbusCountRunning)
                    return;
                self->FModbusCountRunning = false;
                if (self->FModbusCountThread.joinable())
                    self->FModbusCountThread.join();
                self->FEarlierModbus = stats;
                self->FHaveEarlierModbus = true;
                self->FShownModbusStatus.clear();
                self->UpdateModbusStatus();
            },
            Qt::QueuedConnection);
    });
}

void TReceiveArea::StopModbusCount()
{
    // Cancelled between two records: the join is short.
    FModbusCountCancel.store(true);
    if (FModbusCountThread.joinable())
        FModbusCountThread.join();
    ++FModbusCountGeneration;
    const bool had = FModbusCountRunning || FHaveEarlierModbus;
    FModbusCountRunning = false;
    FHaveEarlierModbus = false;
    FEarlierModbus = {};
    if (had)
        FShownModbusStatus.clear();
}

TModbusMonitor::TStats TReceiveArea::SessionModbusStats() const
{
    TModbusMonitor::TStats stats = FViewRenderer.Monitor().Stats();
    if (FHaveEarlierModbus) {
        // The earlier records come first: their counts, then the view's.
        TModbusMonitor::TStats all = FEarlierModbus;
        all.Add(stats);
        return all;
    }
    return stats;
}

int32_t TReceiveArea::MarkersBefore(int32_t n) const
{
    // In the frame view a marker waits behind the frame still open before it.
    const TFrame *open = FrameView() ? FViewFramer.Pending() : nullptr;
    return open && open->FirstRecord >= 0 ? std::min(n, open->FirstRecord) : n;
}

bool TReceiveArea::FrameView() const
{
    const TFrameRenderOptions &r = FSession.FrameRender();
    // A link monitor's records are always frames: each carries its side.
    return FSession.FrameRule().Kind != TFrameKind::Chunk || r.Modbus || (r.TimeDelta && r.Timestamps) ||
           r.LinkLabels;
}

int32_t TReceiveArea::HexRowBytesChoice() const
{
    return cmbHexWidth && cmbHexWidth->currentIndex() > 0 ? cmbHexWidth->currentText().toInt() : 0;
}

int32_t TReceiveArea::HexRowBytes() const
{
    const int32_t fixed = HexRowBytesChoice();
    if (fixed > 0 || !memoRecv)
        return fixed > 0 ? fixed : 16;
    // The rows fit beside the stamp without wrapping.
    const TFrameRenderOptions &r = FSession.FrameRender();
    int columns = memoRecv->viewport()->width() / std::max(1, memoRecv->CharWidth()) - 1;
    if (r.Timestamps)
        columns -= kStampChars + (r.TimeDelta ? kDeltaChars : 0);
    return TFrameRenderer::HexDumpBytesPerRow(columns);
}

void TReceiveArea::SetHexRowBytes(int32_t bytes)
{
    if (!cmbHexWidth)
        return;
    const int i = cmbHexWidth->findText(QString::number(bytes));
    cmbHexWidth->setCurrentIndex(bytes > 0 && i > 0 ? i : 0);
}

void TReceiveArea::FrameLines(const TFrameRenderer::TParts &parts, const TFrame &frame, bool hex, int32_t perRow,
                              std::vector<QString> &out)
{
    out.clear();
    const QString prefix = QString::fromStdString(parts.Prefix);
    const QString decode =
        parts.Decode.empty() ? QString() : QLatin1String(TFrameRenderer::DecodeSeparator) + QString::fromStdString(parts.Decode);
    if (hex) {
        const std::vector<std::string> rows = TFrameRenderer::HexDumpRows(frame.Data.data(), frame.Data.size(), perRow);
        const QString indent(prefix.size(), QLatin1Char(' '));
        for (size_t i = 0; i < rows.size(); ++i)
            out.push_back((i == 0 ? prefix : indent) + QString::fromLatin1(rows[i].data(), qsizetype(rows[i].size())));
        if (out.empty())
            out.push_back(prefix);
        // The decode on a line of its own under the rows, so that the rows
        // keep their width and the columns stay aligned; a short indent
        // leaves it most of the width.
        if (!parts.Decode.empty())
            out.push_back(QStringLiteral("    | ") + QString::fromStdString(parts.Decode));
        return;
    }
    const QString entry = prefix + QString::fromStdString(parts.Body) + decode;
    CutLines(reinterpret_cast<const char16_t *>(entry.constData()), entry.size(),
             [&](qsizetype from, qsizetype to) { out.push_back(entry.mid(from, to - from)); });
    if (out.empty() || entry.endsWith(QLatin1Char('\n')) || entry.endsWith(QLatin1Char('\r')))
        out.push_back(QString());
}

void TReceiveArea::ResetViewFrames()
{
    TFrameRenderOptions r = FSession.FrameRender();
    r.OneLine = false;
    FViewFramer.SetRule(FSession.FrameRule(), FSession.FrameCharTimeUs());
    FViewRenderer.SetOptions(r);
    FFramesDone.clear();
    FViewRowBytes = HexRowBytes();
    FShownModbusStatus.clear();
}

void TReceiveArea::ShowFrames(int32_t hitRecord, int *hitFirst, int *hitEnd)
{
    const bool hex = FViewRenderer.Options().Hex;
    for (const TFrame &f : FFramesDone) {
        if (f.FirstRecord >= 0)
            RenderMarkers(f.FirstRecord);
        const TFrameRenderer::TParts parts = FViewRenderer.RenderParts(f);
        FrameLines(parts, f, hex, FViewRowBytes, FFrameLines);
        const QColor &colour = parts.CrcBad ? kCrcBadColour : f.Direction == ddTX ? kTxColour : kRxColour;
        if (hitFirst && hitRecord >= 0 && *hitFirst < 0 && f.FirstRecord >= hitRecord)
            *hitFirst = memoRecv->LineCount();
        if (f.FirstRecord >= 0) {
            const int64_t line = FLinesDropped + memoRecv->LineCount();
            if (FLineStarts.empty() || (FLineStarts.back().first != line && FLineStarts.back().second < f.FirstRecord))
                FLineStarts.emplace_back(line, f.FirstRecord);
        }
        for (QString &l : FFrameLines)
            memoRecv->AddLine(std::move(l), colour);
        if (hitEnd && hitRecord >= 0 && f.FirstRecord <= hitRecord)
            *hitEnd = memoRecv->LineCount();
        FFrameShown = true;
    }
    FFramesDone.clear();
}

void TReceiveArea::ShowProvisionalFrame()
{
    const TFrame *open = FViewFramer.Pending();
    if (!open || FProvisionalLines > 0)
        return;
    const bool hex = FViewRenderer.Options().Hex;
    FrameLines(FViewRenderer.PendingParts(*open), *open, hex, FViewRowBytes, FFrameLines);
    const QColor &colour = open->Direction == ddTX ? kTxColour : kRxColour;
    for (QString &l : FFrameLines)
        memoRecv->AddLine(std::move(l), colour);
    FProvisionalLines = int(FFrameLines.size());
}

void TReceiveArea::DropProvisionalFrame()
{
    if (FProvisionalLines <= 0)
        return;
    memoRecv->DeleteLastLines(FProvisionalLines);
    FProvisionalLines = 0;
    // The search's counts of the lines that went go with them.
    const size_t lines = size_t(memoRecv->LineCount());
    while (FLineMatches.size() > lines) {
        FLineMatchSum -= FLineMatches.back();
        FLineMatches.pop_back();
    }
}

void TReceiveArea::RenderNewFrames()
{
    TFileStore *store = Store();
    const int32_t n = store->Count();
    int64_t backlog = 0;
    for (int32_t i = n - 1; i >= FRenderedCount && backlog <= kCatchUpBacklogBytes; --i)
        backlog += store->GetRecordLength(i);
    if (backlog > kCatchUpBacklogBytes) {
        RebuildView();
        return;
    }
    const uint64_t now = TCaptureClock::Now().TickUs;
    {
        TViewUpdate update(memoRecv);
        TStoreRecord rec;
        const auto deadline = std::chrono::steady_clock::now() + kRenderSlice;
        int64_t done = 0;
        int32_t i = FRenderedCount;
        const bool fed = i < n;
        while (i < n && done < kRenderBytesPerTick) {
            if (store->GetRecord(i, rec)) {
                done += int64_t(rec.Data.size());
                FViewFramer.Feed(rec, FFramesDone, i);
            }
            ++i;
            if (done >= kRenderBytesSure && std::chrono::steady_clock::now() >= deadline)
                break;
        }
        FRenderedCount = i;
        // A frame its rule ends by silence, once everything stored is in.
        if (i == n && FViewFramer.Pending())
            FViewFramer.Idle(now, FFramesDone);
        // The open frame shown last time grew or closed: it is shown anew.
        const bool provisional = fed || !FFramesDone.empty();
        if (provisional)
            DropProvisionalFrame();
        const size_t markers = FNextMarker;
        FFrameShown = false;
        ShowFrames();
        if (i == n)
            RenderMarkers(MarkersBefore(n));
        if (provisional && i == n)
            ShowProvisionalFrame();
        if (FFrameShown || markers != FNextMarker || provisional) {
            FFrameShown = false;
            TrimView();
            if (!edtSearch->text().isEmpty())
                UpdateSearchCount();
            memoRecv->CaretToLastLine();
        }
    }
    if (FViewRenderer.Options().Modbus) {
        FViewRenderer.Expire(now);
        UpdateModbusStatus();
    }
    if (FRenderedCount < n && FRenderMore)
        FRenderMore->start();
}

void TReceiveArea::UpdateModbusStatus()
{
    if (!lblModbusStatus)
        return;
    const bool on = FSession.FrameRender().Modbus;
    if (!on) {
        lblModbusStatus->hide();
        FShownModbusStatus.clear();
        return;
    }
    std::string text = TModbusMonitor::StatusLine(SessionModbusStats());
    if (FModbusCountRunning)
        text = TranslateFmt("MB_STATUS_COUNTING", text);
    if (text != FShownModbusStatus || lblModbusStatus->isHidden()) {
        FShownModbusStatus = text;
        lblModbusStatus->setText(QString::fromStdString(text));
        lblModbusStatus->show();
    }
}

void TReceiveArea::TrimView()
{
    if (!memoRecv || memoRecv->LineCount() <= kMaxViewLines)
        return;
    FViewTruncated = true;
    const int n = memoRecv->LineCount() / 2;
    // The counts of the removed lines leave the search count with them.
    if (FLineMatchesValid && size_t(n) <= FLineMatches.size()) {
        for (int i = 0; i < n; ++i) {
            FLineMatchSum -= FLineMatches.front();
            FLineMatches.pop_front();
        }
    } else {
        FLineMatchesValid = false;
    }
    TViewUpdate update(memoRecv);
    const int dropped = n;
    memoRecv->DeleteFirstLines(dropped);
    // A record that began on a line now gone is only partly shown: the
    // search of the session record covers it.
    FLinesDropped += dropped;
    while (!FLineStarts.empty() && FLineStarts.front().first < FLinesDropped)
        FLineStarts.pop_front();
    FViewFirstRecord = FLineStarts.empty() ? FRenderedCount : FLineStarts.front().second;
}

void TReceiveArea::AddMarker(const QString &text)
{
    TFileStore *store = Store();
    if (!store)
        return;
    // What arrived before the event is stored first, so the line lands
    // after it; the counters catch up at the next tick.
    if (FSession.DrainReceived() > 0)
        FCountersStale = true;
    FMarkers.emplace_back(store->Count(), text);
    if (!FPaused)
        RenderNewRecords();
}

void TReceiveArea::SeekMarkers(int32_t first)
{
    FNextMarker = 0;
    while (FNextMarker < FMarkers.size() && FMarkers[FNextMarker].first < first)
        ++FNextMarker;
}

void TReceiveArea::RenderMarkers(int32_t index)
{
    if (!memoRecv)
        return;
    for (; FNextMarker < FMarkers.size() && FMarkers[FNextMarker].first <= index; ++FNextMarker) {
        const int last = memoRecv->LineCount() - 1;
        if (last >= 0 && memoRecv->Line(last).isEmpty()) {
            memoRecv->AppendToLastLine(FMarkers[FNextMarker].second);
            memoRecv->SetLineColor(last, kMarkerColour);
        } else {
            memoRecv->AddLine(FMarkers[FNextMarker].second, kMarkerColour);
        }
        // The next record starts a line of its own, in its own colour.
        FLastDirection = 2;
    }
}

void TReceiveArea::NoteRecordStart(int32_t index)
{
    // The line the record's text begins on, or an earlier one: never later,
    // so a record counted as shown has really kept its start.
    const int64_t line = FLinesDropped + std::max(0, memoRecv->LineCount() - 1);
    if (FLineStarts.empty() || FLineStarts.back().first != line)
        FLineStarts.emplace_back(line, index);
}

void TReceiveArea::ForgetRecordStarts(int32_t first)
{
    FLineStarts.clear();
    FLinesDropped = 0;
    FViewFirstRecord = first;
}

// ---------------------------------------------------------------------------
// Toolbar handlers

void TReceiveArea::btnPauseClick()
{
    FPaused = !FPaused;
    UpdatePauseButton();
    if (!FPaused)
        RebuildView();
}

void TReceiveArea::btnClearRecvClick()
{
    // An export in progress reads the store; clearing it now would mix
    // sessions. Refused, and said so.
    if (FExporting) {
        Dialogs().ShowMessage(Window(), Tr("MSG_CLEAR_DURING_EXPORT"));
        return;
    }
    // The count of the earlier records reads the store being cleared.
    StopModbusCount();
    {
        TViewUpdate update(memoRecv);
        memoRecv->Clear();
        FProvisionalLines = 0;
    }
    FLineMatchesValid = false;
    FSession.ClearRecord();
    FRenderedCount = 0;
    FMarkers.clear();
    FNextMarker = 0;
    ForgetRecordStarts(0);
    FLastDirection = -1;
    FViewTruncated = false;
    ResetPendingBytes();
    ResetViewFrames();
    UpdateModbusStatus();
    FSearchMatchCount = 0;
    FSearchIndex = -1;
    if (!edtSearch->text().isEmpty())
        lblSearchResult->setText(Tr("SEARCH_NO_MATCH"));
    UpdateCounters();
}

void TReceiveArea::chkHexRecvChange()
{
    ApplyFramingControls();
    UpdateFrameFormat();
    RebuildView();
}

void TReceiveArea::chkTimestampChange()
{
    ApplyFramingControls();
    UpdateFrameFormat();
    RebuildView();
}

void TReceiveArea::cmbEncodingChange()
{
    // The one setting governs sent text too.
    FSession.SetEncoding(EncodingNameStd());
    UpdateFrameFormat();
    if (!chkHexRecv->isChecked())
        RebuildView();
}

void TReceiveArea::ShowFraming(const TFramingRule &rule)
{
    if (!cmbFraming)
        return;
    const std::string text = rule.ToString();
    int item = 0;
    std::string param;
    for (int i = 1; i < kFramingItems; ++i) {
        const std::string head = kFramingRules[i];
        if (text.compare(0, head.size(), head) != 0 || (head.back() != ':' && text != head))
            continue;
        item = i;
        param = head.back() == ':' ? text.substr(head.size()) : std::string();
        if (rule.Kind == TFrameKind::Gap) {
            const bool chars = !param.empty() && param.back() == 'c';
            item = chars ? kFramingGapChars : kFramingGapChars - 1;
            if (chars)
                param.pop_back();
        }
        break;
    }
    SyncControls([&] {
        cmbFraming->setCurrentIndex(item);
        if (!param.empty())
            edtFramingParam->setText(QString::fromStdString(param));
    });
    ApplyFramingControls();
}

void TReceiveArea::ApplyFramingControls()
{
    if (!cmbFraming)
        return;
    const int item = cmbFraming->currentIndex();
    const bool param = item >= 0 && item < kFramingItems && kFramingHints[item];
    edtFramingParam->setVisible(param);
    edtFramingParam->setToolTip(param ? Tr(kFramingHints[item]) : QString());
    edtFramingParam->setStyleSheet(QString());
    // The gap between frames goes with the stamps, the row width with hex:
    // shown only where they count, so a narrow toolbar keeps its rows.
    const bool stamps = chkTimestamp && chkTimestamp->isChecked();
    const bool hex = chkHexRecv && chkHexRecv->isChecked();
    chkFrameGap->setVisible(stamps);
    lblHexWidth->setVisible(hex);
    cmbHexWidth->setVisible(hex);
    if (QWidget *g = chkFrameGap->parentWidget())
        g->setVisible(stamps || hex);
    FitToolbarHeight();
}

bool TReceiveArea::FramingFromControls(TFramingRule &rule, std::string &error) const
{
    const int item = std::clamp(cmbFraming ? cmbFraming->currentIndex() : 0, 0, kFramingItems - 1);
    std::string text = kFramingRules[item];
    if (text.back() == ':') {
        text += edtFramingParam->text().trimmed().toStdString();
        if (item == kFramingGapChars)
            text += 'c';
    }
    return TFramingRule::Parse(text, rule, error);
}

void TReceiveArea::cmbFramingChange()
{
    if (FSyncingControls)
        return;
    const int item = cmbFraming->currentIndex();
    // A parameter left from another kind means nothing here.
    if (item >= 0 && item < kFramingItems && kFramingHints[item]) {
        TFramingRule probe;
        std::string why;
        if (!FramingFromControls(probe, why) || item == kFramingGapChars || item == kFramingGapChars - 1)
            edtFramingParam->setText(QString::fromLatin1(kFramingDefaults[item]));
    }
    ApplyFramingControls();
    edtFramingParamChange();
}

void TReceiveArea::edtFramingParamChange()
{
    if (FSyncingControls)
        return;
    TFramingRule rule;
    std::string why;
    if (!FramingFromControls(rule, why)) {
        // The rule in force stays; the box says what is wrong with its text.
        edtFramingParam->setStyleSheet(QStringLiteral("color: #C00000"));
        edtFramingParam->setToolTip(QString::fromStdString(TranslateFmt("MSG_FRAMING_PARAM_INVALID", why)));
        return;
    }
    ApplyFramingControls();
    if (rule == FSession.FrameRule())
        return;
    FSession.SetFrameFormat(rule, FSession.FrameRender());
    RebuildView();
}

void TReceiveArea::cmbDecodeChange()
{
    if (FSyncingControls)
        return;
    TFrameRenderOptions r = FSession.FrameRender();
    r.Modbus = cmbDecode->currentIndex() == 1;
    FSession.SetFrameFormat(FSession.FrameRule(), r);
    RebuildView();
}

void TReceiveArea::chkFrameGapChange()
{
    if (FSyncingControls)
        return;
    TFrameRenderOptions r = FSession.FrameRender();
    r.TimeDelta = chkFrameGap->isChecked();
    FSession.SetFrameFormat(FSession.FrameRule(), r);
    RebuildView();
}

void TReceiveArea::cmbHexWidthChange()
{
    if (FSyncingControls)
        return;
    if (FrameView() && FSession.FrameRender().Hex && HexRowBytes() != FViewRowBytes)
        RebuildView();
}

void TReceiveArea::memoRecvKeyDown(QKeyEvent *event)
{
    const Qt::KeyboardModifiers mods =
        event->modifiers() & (Qt::ControlModifier | Qt::ShiftModifier | Qt::AltModifier | Qt::MetaModifier);
    if (event->key() == Qt::Key_A && mods == Qt::ControlModifier && FViewTruncated)
        Dialogs().ShowMessage(Window(), Tr("SELECT_ALL_TRUNCATED"));
}

// ---------------------------------------------------------------------------
// Search

namespace {

bool IsAscii(QStringView v)
{
    for (QChar c : v)
        if (c.unicode() >= 0x80)
            return false;
    return true;
}

// Occurrences of an already folded term in text, not overlapping.
int32_t CountFolded(QStringView text, const QString &ft, bool termAscii)
{
    const qsizetype m = ft.size();
    if (text.size() < m || m == 0)
        return 0;
    int32_t count = 0;
    if (termAscii && IsAscii(text)) {
        // ASCII against ASCII: full folding is ASCII case folding; compare in
        // place instead of building a folded copy.
        const char16_t *d = reinterpret_cast<const char16_t *>(text.utf16());
        const char16_t *t = reinterpret_cast<const char16_t *>(ft.utf16());
        const qsizetype last = text.size() - m;
        auto low = [](char16_t c) { return (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c; };
        for (qsizetype i = 0; i <= last;) {
            if (low(d[i]) == t[0]) {
                qsizetype k = 1;
                while (k < m && low(d[i + k]) == t[k])
                    ++k;
                if (k == m) {
                    ++count;
                    i += m;
                    continue;
                }
            }
            ++i;
        }
        return count;
    }
    const QString f = TRecvView::FoldCase(text);
    for (qsizetype p = f.indexOf(ft); p >= 0; p = f.indexOf(ft, p + m))
        ++count;
    return count;
}

} // namespace

int32_t TReceiveArea::CountMatches(const QString &text, const QString &s)
{
    if (text.isEmpty() || s.isEmpty())
        return 0;
    const QString ft = TRecvView::FoldCase(s);
    return CountFolded(text, ft, IsAscii(ft));
}

void TReceiveArea::RefreshSearch()
{
    const QString s = edtSearch->text();
    if (s.isEmpty()) {
        FLineMatchesValid = false;
        memoRecv->SetHighlightTerm(QString());
        lblSearchResult->clear();
        FSearchMatchCount = 0;
        FSearchIndex = -1;
        return;
    }
    memoRecv->SetHighlightTerm(s);
    FLineMatches.clear();
    FLineMatchSum = 0;
    FLineMatchesValid = false;
    int64_t count = 0;
    if (s.contains(QLatin1Char('\n'))) {
        count = CountMatches(memoRecv->Text(), s);
    } else {
        // A term without a line break never spans lines: count line by line
        // and skip joining the whole view; keep the counts so that later
        // ticks count only their new lines.
        FFoldedSearch = TRecvView::FoldCase(s);
        FFoldedSearchAscii = IsAscii(FFoldedSearch);
        FLineMatchesValid = true;
        UpdateSearchCount();
        return;
    }
    FSearchMatchCount = int32_t(count);
    FSearchIndex = -1;
    lblSearchResult->setText(count > 0 ? QString::number(count) + QLatin1Char(' ') : Tr("SEARCH_NO_MATCH"));
}

void TReceiveArea::UpdateSearchCount()
{
    const int lines = memoRecv->LineCount();
    if (!FLineMatchesValid || memoRecv->HighlightTerm() != edtSearch->text() ||
        int(FLineMatches.size()) > std::max(0, lines - 1)) {
        RefreshSearch();
        return;
    }
    const int n = lines;
    // Lines before the last no longer change; the last one may still grow.
    while (int(FLineMatches.size()) < n - 1) {
        const int32_t c = CountFolded(memoRecv->Line(int(FLineMatches.size())), FFoldedSearch, FFoldedSearchAscii);
        FLineMatches.push_back(c);
        FLineMatchSum += c;
    }
    int64_t count = FLineMatchSum;
    if (n > 0)
        count += CountFolded(memoRecv->Line(n - 1), FFoldedSearch, FFoldedSearchAscii);
    FSearchMatchCount = int32_t(count);
    FSearchIndex = -1;
    lblSearchResult->setText(count > 0 ? QString::number(count) + QLatin1Char(' ') : Tr("SEARCH_NO_MATCH"));
}

int32_t TReceiveArea::FindInRecords(TFileStore &store, int32_t from, int32_t to, bool backwards, const QString &term,
                                    bool hex, bool timestamps, const std::string &encoding,
                                    const std::atomic<bool> *cancel, const std::function<void(int32_t)> &progress)
{
    from = std::max<int32_t>(from, 0);
    to = std::min<int32_t>(to, store.Count());
    if (term.isEmpty() || from >= to)
        return -1;
    const QString ft = TRecvView::FoldCase(term);
    const bool ascii = IsAscii(ft);
    // Records are read forwards, so that characters split across records
    // are put together as the view does. Backwards takes blocks from the
    // end and the last match within one; each block is read from a few
    // records before its first, so that a match reaching into it from the
    // block before is still seen.
    constexpr int32_t kBlock = 4096;
    const int64_t lead = 4 * int64_t(term.size()) + 16;
    TStoreRecord rec;
    std::vector<uint8_t> pendingOf[2];
    std::vector<uint8_t> joined;
    int32_t done = 0;
    const int32_t blocks = backwards ? (to - from + kBlock - 1) / kBlock : 1;
    for (int32_t b = 0; b < blocks; ++b) {
        const int32_t first = backwards ? std::max(from, to - (b + 1) * kBlock) : from;
        const int32_t last = backwards ? to - b * kBlock : to;
        int32_t begin = first;
        for (int64_t bytes = 0; backwards && begin > from && bytes < lead;)
            bytes += store.GetRecordLength(--begin);
        pendingOf[0].clear();
        pendingOf[1].clear();
        QString carry; // the end of the record before, when it shares the line
        int32_t lastDirection = -1;
        int32_t hit = -1;
        for (int32_t i = begin; i < last; ++i) {
            if (cancel && cancel->load(std::memory_order_relaxed))
                return -1;
            if (progress && i >= first && (++done % 256) == 0)
                progress(done);
            if (!store.GetRecord(i, rec))
                continue;
            QString text;
            if (hex) {
                text = FormatChunk(rec.Data.data(), int32_t(rec.Data.size()), true, encoding);
            } else {
                const TCompleteChars c = JoinSplitChars(rec, pendingOf, joined, encoding);
                text = FormatChunk(c.Data, c.Length, false, encoding);
            }
            if (timestamps)
                text.prepend(WallPrefix(rec.WallUs, rec.Direction));
            text.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
            text.replace(QLatin1Char('\r'), QLatin1Char('\n'));
            // Only the text's last line can join the next record's first.
            const bool joins = !timestamps && !hex && int32_t(rec.Direction) == lastDirection;
            QString window = joins ? carry + text : text;
            const qsizetype carried = joins ? carry.size() : 0;
            bool found = false;
            bool firstLine = true;
            for (const QStringView line : QStringView(window).split(QLatin1Char('\n'))) {
                if (firstLine && carried > 0) {
                    // A match only in the record before is that record's.
                    std::vector<int> origin;
                    const QString f = TRecvView::FoldCase(line, &origin);
                    for (qsizetype p = f.indexOf(ft); p >= 0 && !found; p = f.indexOf(ft, p + 1))
                        found = origin[size_t(p + ft.size() - 1)] >= carried;
                } else {
                    found = CountFolded(line, ft, ascii) > 0;
                }
                firstLine = false;
                if (found)
                    break;
            }
            if (found && i >= first) {
                if (!backwards)
                    return i;
                hit = i;
            }
            const qsizetype lf = text.lastIndexOf(QLatin1Char('\n'));
            carry = (joins && lf < 0 ? carry + text : text.mid(lf + 1)).right(std::max<qsizetype>(0, term.size() * 2));
            lastDirection = int32_t(rec.Direction);
        }
        if (hit >= 0)
            return hit;
    }
    return -1;
}

int32_t TReceiveArea::FindInFrames(TFileStore &store, int32_t from, int32_t to, bool backwards, const QString &term,
                                   const TFramingRule &rule, double charTimeUs, const TFrameRenderOptions &render,
                                   int32_t perRow, const std::atomic<bool> *cancel,
                                   const std::function<void(int32_t)> &progress)
{
    from = std::max<int32_t>(from, 0);
    to = std::min<int32_t>(to, store.Count());
    if (term.isEmpty() || from >= to)
        return -1;
    const QString ft = TRecvView::FoldCase(term);
    const bool ascii = IsAscii(ft);
    // The frames as the view draws them, read forwards once: backwards
    // keeps the last hit.
    TFramer framer(rule, charTimeUs);
    TFrameRenderOptions opt = render;
    opt.OneLine = false;
    TFrameRenderer renderer(opt);
    std::vector<TFrame> frames;
    std::vector<QString> lines;
    int32_t hit = -1;
    auto look = [&]() {
        for (const TFrame &f : frames) {
            const TFrameRenderer::TParts parts = renderer.RenderParts(f);
            if (f.FirstRecord < from || hit == f.FirstRecord)
                continue;
            FrameLines(parts, f, opt.Hex, perRow, lines);
            for (const QString &l : lines)
                if (CountFolded(l, ft, ascii) > 0) {
                    hit = f.FirstRecord;
                    break;
                }
            if (hit >= 0 && !backwards)
                break;
        }
        frames.clear();
    };
    TStoreRecord rec;
    for (int32_t i = from; i < to; ++i) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return -1;
        if (progress && ((i - from + 1) % 256) == 0)
            progress(i - from + 1);
        if (!store.GetRecord(i, rec))
            continue;
        framer.Feed(rec, frames, i);
        look();
        if (hit >= 0 && !backwards)
            return hit;
    }
    framer.Flush(frames);
    look();
    return hit;
}

// A window-modal progress dialog over a nested event loop until the worker
// says finished; Cancel sets cancel. The dialog lives on the heap and
// everything is guarded: the window or this area may go away while the loop
// runs (false then; the destructor cancelled and joined the worker).
bool TReceiveArea::WaitForWorker(const QString &label, const QString &title, const QString &name, int32_t total,
                                 const std::atomic<int32_t> &done, const std::atomic<bool> &finished,
                                 std::atomic<bool> &cancel)
{
    QPointer<TReceiveArea> self(this);
    QPointer<QProgressDialog> dlg = new QProgressDialog(label, Tr("CANCEL"), 0, std::max(1, total), Window());
    dlg->setObjectName(name);
    if (!title.isEmpty())
        dlg->setWindowTitle(title);
    dlg->setWindowModality(Qt::WindowModal);
    dlg->setMinimumDuration(500);
    dlg->setAutoClose(false);
    dlg->setAutoReset(false);
    QEventLoop loop;
    QTimer poll;
    poll.setInterval(30);
    connect(&poll, &QTimer::timeout, &loop, [&]() {
        if (!self || finished.load()) {
            loop.quit();
            return;
        }
        if (dlg && dlg->wasCanceled())
            cancel.store(true);
        if (dlg)
            dlg->setValue(std::min(done.load(), total));
    });
    connect(dlg.data(), &QProgressDialog::canceled, &loop, [&cancel, self]() {
        if (self)
            cancel.store(true);
    });
    poll.start();
    if (!finished.load())
        loop.exec();
    poll.stop();
    delete dlg.data();
    return !self.isNull();
}

int32_t TReceiveArea::SearchRecord(int32_t from, int32_t to, bool backwards, const QString &term)
{
    TFileStore *store = Store();
    if (!store || from >= to || FSearchingRecord)
        return -1;
    const TRenderOptions opt = CurrentRenderOptions();
    const bool frames = FrameView();
    const TFramingRule rule = FSession.FrameRule();
    const double charTimeUs = FSession.FrameCharTimeUs();
    const TFrameRenderOptions render = FViewRenderer.Options();
    const int32_t perRow = FViewRowBytes;
    FSearchingRecord = true;
    FSearchCancel.store(false);
    auto done = std::make_shared<std::atomic<int32_t>>(0);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto hit = std::make_shared<std::atomic<int32_t>>(-1);
    // The store is read on a worker: a long session must not stop the window.
    std::atomic<bool> *cancel = &FSearchCancel;
    FSearchThread = std::thread([=]() {
        try {
            const auto step = [&done](int32_t n) { done->store(n); };
            hit->store(frames ? FindInFrames(*store, from, to, backwards, term, rule, charTimeUs, render, perRow,
                                             cancel, step)
                              : FindInRecords(*store, from, to, backwards, term, opt.Hex, opt.Timestamps,
                                              opt.Encoding, cancel, step));
        } catch (...) {
            hit->store(-1);
        }
        finished->store(true);
    });
    const bool alive = WaitForWorker(Tr("SEARCH_IN_RECORD"), QString(), QStringLiteral("dlgSearchProgress"),
                                     to - from, *done, *finished, FSearchCancel);
    if (!alive)
        return -1; // the destructor cancelled and joined the worker
    FSearchThread.join();
    FSearchingRecord = false;
    return hit->load();
}

void TReceiveArea::ShowRecordInView(int32_t index, const QString &term, bool backwards)
{
    TFileStore *store = Store();
    if (!store || !memoRecv)
        return;
    const int32_t count = store->Count();
    // About half the rebuild's share before the record and the rest after it.
    int32_t start = index;
    int64_t total = store->GetRecordLength(index);
    while (start > 0 && total < kRebuildWindowBytes / 2)
        total += store->GetRecordLength(--start);
    int32_t end = index + 1;
    while (end < count && total < kRebuildWindowBytes)
        total += store->GetRecordLength(end++);

    // The view around a found record counts only what it shows.
    StopModbusCount();
    // The view holds still on what was found; Resume goes back to the newest.
    FPaused = true;
    UpdatePauseButton();
    FViewTruncated = start > 0 || end < count;
    int64_t hitLine = 0;
    // Where the record's text ends in the view: a backwards search takes the
    // last match that reaches into the record, from there.
    TRecvView::TPos hitEnd;
    {
        TViewUpdate update(memoRecv);
        memoRecv->Clear();
        FProvisionalLines = 0;
        ResetPendingBytes();
        FLastDirection = -1;
        FRenderedCount = end;
        ForgetRecordStarts(start);
        const TRenderOptions opt = CurrentRenderOptions();
        TStoreRecord rec;
        SeekMarkers(start);
        if (FrameView()) {
            FrameViewRecords(*store, start, end, end == count);
            int first = -1, after = -1;
            ShowFrames(index, &first, &after);
            hitLine = std::max(0, first);
            const int last = std::max(0, (after > 0 ? after : memoRecv->LineCount()) - 1);
            hitEnd = TRecvView::TPos{last, int(memoRecv->LineCount() > 0 ? memoRecv->Line(last).size() : 0)};
            UpdateModbusStatus();
        } else {
            for (int32_t i = start; i < end; ++i) {
                RenderMarkers(i);
                // A stamped record starts a line of its own.
                if (i == index)
                    hitLine = opt.Timestamps ? memoRecv->LineCount() : std::max(0, memoRecv->LineCount() - 1);
                if (store->GetRecord(i, rec)) {
                    NoteRecordStart(i);
                    RenderRecord(rec, opt);
                }
                if (i == index && memoRecv->LineCount() > 0) {
                    const int last = memoRecv->LineCount() - 1;
                    hitEnd = TRecvView::TPos{last, int(memoRecv->Line(last).size())};
                }
            }
        }
    }
    RefreshSearch();
    // The first match that reaches into the record: from the line it
    // begins on (a match may start in the record before, on that line);
    // backwards the last one, from where the record ends.
    memoRecv->SetCaret(backwards ? hitEnd : TRecvView::TPos{int(hitLine), 0});
    if (!memoRecv->Find(term, backwards))
        return;
    // Its number among the view's matches.
    const QString ft = TRecvView::FoldCase(term);
    const bool ascii = IsAscii(ft);
    const TRecvView::TPos at = memoRecv->SelStart();
    int32_t before = 0;
    for (int i = 0; i < at.Line; ++i)
        before += CountFolded(memoRecv->Line(i), ft, ascii);
    before += CountFolded(QStringView(memoRecv->Line(at.Line)).left(at.Col), ft, ascii);
    FSearchIndex = before;
}

void TReceiveArea::FindNext(bool backwards)
{
    const QString s = edtSearch->text();
    if (s.isEmpty() || FSearchingRecord)
        return;
    bool wrapped = false;
    bool fromRecord = false;
    TFileStore *store = Store();
    const bool foundInView = memoRecv->Find(s, backwards);
    if (!foundInView && store && !s.contains(QLatin1Char('\n'))) {
        // Past the view's last (first) match: the session record on that
        // side of the view, then, wrapping, the other side.
        const int32_t count = store->Count();
        const int32_t first = std::min(FViewFirstRecord, FRenderedCount);
        int32_t hit = backwards ? SearchRecord(0, first, true, s) : SearchRecord(FRenderedCount, count, false, s);
        if (hit < 0) {
            hit = backwards ? SearchRecord(FRenderedCount, count, true, s) : SearchRecord(0, first, false, s);
            wrapped = hit >= 0;
        }
        if (hit >= 0) {
            ShowRecordInView(hit, s, backwards);
            fromRecord = FSearchIndex >= 0;
        }
    }
    if (fromRecord) {
        QString text = QString::fromStdString(TranslateFmt("SEARCH_MATCH_FMT", FSearchIndex + 1, FSearchMatchCount));
        if (wrapped)
            text += QLatin1Char(' ') + Tr("SEARCH_WRAPPED");
        text += QLatin1Char(' ') + Tr("SEARCH_FROM_RECORD");
        lblSearchResult->setText(text);
        lblSearchResult->setToolTip(text);
        return;
    }
    if (!foundInView) {
        if (FSearchMatchCount <= 0 || memoRecv->LineCount() == 0)
            return;
        // Past the last match: go on from the other end, and say so.
        const int last = memoRecv->LineCount() - 1;
        memoRecv->SetCaret(backwards ? TRecvView::TPos{last, int(memoRecv->Line(last).size())} : TRecvView::TPos{0, 0});
        if (!memoRecv->Find(s, backwards))
            return;
        wrapped = true;
        FSearchIndex = backwards ? FSearchMatchCount : -1;
    }
    if (!backwards) {
        if (++FSearchIndex >= FSearchMatchCount)
            FSearchIndex = 0;
    } else {
        if (--FSearchIndex < 0)
            FSearchIndex = FSearchMatchCount - 1;
    }
    QString text = QString::fromStdString(TranslateFmt("SEARCH_MATCH_FMT", FSearchIndex + 1, FSearchMatchCount));
    if (wrapped)
        text += QLatin1Char(' ') + Tr("SEARCH_WRAPPED");
    lblSearchResult->setText(text);
    lblSearchResult->setToolTip(text);
}

void TReceiveArea::edtSearchChange()
{
    RefreshSearch();
}

bool TReceiveArea::edtSearchKeyDown(QKeyEvent *event)
{
    if (event->key() == Qt::Key_Return || event->key() == Qt::Key_Enter) {
        FindNext((event->modifiers() & Qt::ShiftModifier) != 0);
        return true;
    }
    if (event->key() == Qt::Key_Escape) {
        edtSearch->clear();
        return true;
    }
    return false;
}

void TReceiveArea::btnSearchPrevClick()
{
    FindNext(true);
}

void TReceiveArea::btnSearchNextClick()
{
    FindNext(false);
}

bool TReceiveArea::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == edtSearch && event->type() == QEvent::KeyPress)
        return edtSearchKeyDown(static_cast<QKeyEvent *>(event));
    if (watched == pnlRecvToolbar && (event->type() == QEvent::Resize || event->type() == QEvent::LayoutRequest))
        FitToolbarHeight();
    if (watched == memoRecv && event->type() == QEvent::Resize && FrameView() && FSession.FrameRender().Hex &&
        HexRowBytesChoice() == 0 && HexRowBytes() != FViewRowBytes)
        QTimer::singleShot(0, this, [this] {
            if (FrameView() && FSession.FrameRender().Hex && HexRowBytes() != FViewRowBytes)
                RebuildView();
        });
    return QObject::eventFilter(watched, event);
}

void TReceiveArea::FitToolbarHeight()
{
    if (!pnlRecvToolbar || !FToolbarFlow)
        return;
    const int h = FToolbarFlow->heightForWidth(pnlRecvToolbar->width());
    if (h != pnlRecvToolbar->height())
        pnlRecvToolbar->setFixedHeight(h);
}

// ---------------------------------------------------------------------------
// Export

bool TReceiveArea::ShowExportOptions(bool &includeTimestamps, bool &hex)
{
    TExportOptions opts;
    if (!ShowExportOptions(opts))
        return false;
    includeTimestamps = opts.IncludeTimestamps;
    hex = opts.Hex;
    return true;
}

bool TReceiveArea::ShowExportOptions(TExportOptions &opts)
{
    opts = TExportOptions{};
    opts.IncludeTimestamps = chkTimestamp->isChecked();
    opts.Hex = chkHexRecv->isChecked();
    opts.AsShown = FExportAsShown;
    if (!Dialogs().ExportOptions(Window(), opts))
        return false;
    if (!opts.Raw)
        FExportAsShown = opts.AsShown;
    return true;
}

// ---------------------------------------------------------------------------
// Frames

void TReceiveArea::UpdateFrameFormat()
{
    TFrameRenderOptions r = FSession.FrameRender();
    r.Hex = chkHexRecv && chkHexRecv->isChecked();
    r.Timestamps = chkTimestamp && chkTimestamp->isChecked();
    r.Encoding = EncodingNameStd();
    r.OneLine = false;
    FSession.SetFrameFormat(FSession.FrameRule(), r);
}

void TReceiveArea::SetFraming(const TFramingRule &rule)
{
    FSession.SetFrameFormat(rule, FSession.FrameRender());
    UpdateFrameFormat();
    ShowFraming(rule);
    RebuildView();
}

const TFramingRule &TReceiveArea::Framing() const
{
    return FSession.FrameRule();
}

void TReceiveArea::SyncControls(const std::function<void()> &set)
{
    const bool was = FSyncingControls;
    FSyncingControls = true;
    set();
    FSyncingControls = was;
}

void TReceiveArea::ChangeFrameRender(const std::function<void(TFrameRenderOptions &)> &change)
{
    TFrameRenderOptions r = FSession.FrameRender();
    change(r);
    FSession.SetFrameFormat(FSession.FrameRule(), r);
    UpdateFrameFormat();
}

void TReceiveArea::SetModbusDecode(bool on)
{
    ChangeFrameRender([on](TFrameRenderOptions &r) { r.Modbus = on; });
    if (cmbDecode)
        SyncControls([&] { cmbDecode->setCurrentIndex(on ? 1 : 0); });
    RebuildView();
}

bool TReceiveArea::ModbusDecode() const
{
    return FSession.FrameRender().Modbus;
}

void TReceiveArea::SetFrameDelta(bool on)
{
    ChangeFrameRender([on](TFrameRenderOptions &r) { r.TimeDelta = on; });
    if (chkFrameGap)
        SyncControls([&] { chkFrameGap->setChecked(on); });
    RebuildView();
}

bool TReceiveArea::FrameDelta() const
{
    return FSession.FrameRender().TimeDelta;
}

namespace {

// The export worker's writes go through the file-replacement layer: to a
// temporary file beside the target, which Commit renames over it.
class TAtomicDevice : public QIODevice {
public:
    bool OpenTarget(const QString &fileName)
    {
        if (!FFile.Open(TPathText::ToPath(fileName))) {
            setErrorString(QString::fromLocal8Bit(std::strerror(FFile.Error())));
            return false;
        }
        return open(QIODevice::WriteOnly | QIODevice::Unbuffered);
    }
    bool Commit()
    {
        if (FFile.Commit())
            return true;
        setErrorString(QString::fromLocal8Bit(std::strerror(FFile.Error())));
        return false;
    }

protected:
    qint64 readData(char *, qint64) override { return -1; }
    qint64 writeData(const char *data, qint64 len) override
    {
        if (FFile.Write(data, size_t(len)))
            return len;
        setErrorString(QString::fromLocal8Bit(std::strerror(FFile.Error())));
        return -1;
    }

private:
    TAtomicFile FFile; // removes its temporary file unless committed
};

// A device or pipe the user named cannot be replaced by renaming; it is
// written in place, as before.
bool IsSpecialFile(const QString &fileName)
{
    std::error_code ec;
    const std::filesystem::file_status st = std::filesystem::status(TPathText::ToPath(fileName), ec);
    return !ec && std::filesystem::exists(st) && !std::filesystem::is_regular_file(st) &&
           !std::filesystem::is_directory(st);
}

// Writes out whole to file and empties it; false (with the status and error
// in result) when the file takes no more.
bool WriteBlock(QIODevice &file, std::string &out, TExportResult &result)
{
    const char *p = out.data();
    qint64 left = qint64(out.size());
    while (left > 0) {
        const qint64 w = file.write(p, left);
        if (w <= 0) {
            result.Status = TExportStatus::WriteFailed;
            result.Error = file.errorString();
            return false;
        }
        p += w;
        left -= w;
        result.BytesWritten += w;
    }
    out.clear();
    return true;
}

// Writes the first count records of store to file in blocks: append adds a
// record to the block (false: the record is left out). A cancel, and a file
// that takes no more (its last flush included), end it as the result says.
template <class TAppend>
TExportResult ExportEach(TFileStore &store, int32_t count, QIODevice &file, const std::atomic<bool> *cancel,
                         const std::function<void(int32_t)> &progress, const char *preamble, TAppend append,
                         const std::function<void(std::string &)> &finish = {})
{
    TExportResult result;
    std::string out;
    out.reserve(kExportBlock + 64 * 1024);
    out += preamble;
    TStoreRecord rec;
    for (int32_t i = 0; i < count; ++i) {
        if (cancel && cancel->load(std::memory_order_relaxed)) {
            result.Status = TExportStatus::Cancelled;
            return result;
        }
        if (progress && (i % 256) == 0)
            progress(i);
        if (!store.GetRecord(i, rec) || !append(rec, out))
            continue;
        ++result.RecordsWritten;
        if (out.size() >= kExportBlock && !WriteBlock(file, out, result))
            return result;
    }
    if (finish)
        finish(out);
    if (!WriteBlock(file, out, result))
        return result;
    if (auto *fd = qobject_cast<QFileDevice *>(&file); fd && !fd->flush()) {
        result.Status = TExportStatus::WriteFailed;
        result.Error = fd->errorString();
        return result;
    }
    if (progress)
        progress(count);
    return result;
}

} // namespace

TExportResult TReceiveArea::ExportRawRecords(TFileStore &store, int32_t count, QIODevice &file,
                                             const std::atomic<bool> *cancel,
                                             const std::function<void(int32_t)> &progress)
{
    return ExportEach(store, count, file, cancel, progress, "", [](const TStoreRecord &rec, std::string &out) {
        if (rec.Direction == ddTX)
            return false;
        out.append(reinterpret_cast<const char *>(rec.Data.data()), rec.Data.size());
        return true;
    });
}

TExportResult TReceiveArea::ExportRecords(TFileStore &store, int32_t count, QIODevice &file, const std::string &encoding,
                                          bool includeTimestamps, bool hex, const std::atomic<bool> *cancel,
                                          const std::function<void(int32_t)> &progress)
{
    std::vector<uint8_t> pendingOf[2]; // per direction, as in the view
    std::vector<uint8_t> joined;
    TStampCache stamps;
    const bool utf8 = encoding == "UTF-8";
    return ExportEach(store, count, file, cancel, progress, utf8 ? "\xEF\xBB\xBF" : "",
                      [&](const TStoreRecord &rec, std::string &out) {
        std::string text;
        if (hex) {
            text = TToolkit::BytesToHex(rec.Data);
        } else {
            const TCompleteChars c = JoinSplitChars(rec, pendingOf, joined, encoding);
            if (c.Length > 0)
                text = TToolkit::BytesToString(c.Data, c.Length, encoding);
        }
        if (includeTimestamps)
            text = stamps.Prefix(rec.WallUs, rec.Direction) + text;
        text += "\r\n";
        if (utf8) {
            out += text;   // already UTF-8: the conversion would copy it unchanged
        } else {
            const TBytes bytes = TToolkit::StringToBytes(text, encoding);
            out.append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
        }
        return true;
    });
}

TExportResult TReceiveArea::ExportFrames(TFileStore &store, int32_t count, QIODevice &file, const TFramingRule &rule,
                                         double charTimeUs, const TFrameRenderOptions &render,
                                         const std::atomic<bool> *cancel,
                                         const std::function<void(int32_t)> &progress)
{
    TFrameRenderOptions opts = render;
    opts.OneLine = false;
    TFramePipeline frames(rule, charTimeUs, opts);
    const std::string &encoding = opts.Encoding;
    const bool utf8 = encoding == "UTF-8";
    // ASCII bodies are ASCII already; a decode's own text (its separators,
    // the Chinese texts) stays UTF-8, of which ASCII is the plain part.
    const bool asIs = encoding != "GBK";
    std::string *target = nullptr;
    const TFramePipeline::TSink sink = [&](const TFrame &, const std::string &entry) {
        if (asIs) {
            *target += entry;
            *target += "\r\n";
            return;
        }
        const TBytes bytes = TToolkit::StringToBytes(entry + "\r\n", encoding);
        target->append(reinterpret_cast<const char *>(bytes.data()), bytes.size());
    };
    int32_t index = 0;
    return ExportEach(
        store, count, file, cancel, progress, utf8 ? "\xEF\xBB\xBF" : "",
        [&](const TStoreRecord &rec, std::string &out) {
            target = &out;
            frames.Feed(rec, index++, sink);
            return true;
        },
        [&](std::string &out) {
            target = &out;
            frames.Flush(sink);
        });
}

TFrameRenderOptions TReceiveArea::ExportRenderOptions(const TExportOptions &opts) const
{
    TFrameRenderOptions r = FSession.FrameRender();
    r.Timestamps = opts.IncludeTimestamps;
    r.Hex = opts.Hex;
    r.Encoding = EncodingNameStd();
    r.OneLine = false;
    return r;
}

TExportResult TReceiveArea::RunExport(const QString &fileName, bool includeTimestamps, bool hex)
{
    TExportOptions opts;
    opts.IncludeTimestamps = includeTimestamps;
    opts.Hex = hex;
    return RunExport(fileName, opts);
}

TExportResult TReceiveArea::RunExport(const QString &fileName, const TExportOptions &opts)
{
    if (TFileStore *store = Store())
        return RunExport(*store, fileName, opts);
    TExportResult result;
    result.Status = TExportStatus::Cancelled;
    return result;
}

TExportResult TReceiveArea::RunExport(TFileStore &storeRef, const QString &fileName, const TExportOptions &opts)
{
    const bool includeTimestamps = opts.IncludeTimestamps;
    const bool hex = opts.Hex;
    const bool raw = opts.Raw;
    const bool asShown = opts.AsShown && !raw;
    const TFramingRule rule = FSession.FrameRule();
    const double charUs = FSession.FrameCharTimeUs();
    const TFrameRenderOptions render = ExportRenderOptions(opts);
    TExportResult result;
    TFileStore *store = &storeRef;
    if (FExporting) {
        // Nothing was written: never let the caller report it as done.
        result.Status = TExportStatus::Cancelled;
        return result;
    }
    const int32_t count = store->Count();
    const std::string encoding = EncodingNameStd();

    // A regular file is replaced only once the export is complete.
    const bool inPlace = IsSpecialFile(fileName);
    std::shared_ptr<QIODevice> file;
    if (inPlace) {
        auto f = std::make_shared<QFile>(fileName);
        if (!f->open(QIODevice::WriteOnly | QIODevice::Unbuffered)) {
            result.Status = TExportStatus::WriteFailed;
            result.Error = f->errorString();
            return result;
        }
        file = f;
    } else {
        // The folder is the user's choice: one that is not there is an
        // error, not something to create.
        std::error_code ec;
        const std::filesystem::path target = TPathText::ToPath(fileName);
        if (!std::filesystem::is_directory(target.has_parent_path() ? target.parent_path() : std::filesystem::path("."), ec)) {
            result.Status = TExportStatus::WriteFailed;
            result.Error = QString::fromLocal8Bit(std::strerror(ENOENT));
            return result;
        }
        auto f = std::make_shared<TAtomicDevice>();
        if (!f->OpenTarget(fileName)) {
            result.Status = TExportStatus::WriteFailed;
            result.Error = f->errorString();
            return result;
        }
        file = f;
    }

    FExporting = true;
    btnClearRecv->setEnabled(false);
    btnExportRecv->setEnabled(false);
    FExportCancel.store(false);
    auto done = std::make_shared<std::atomic<int32_t>>(0);
    auto finished = std::make_shared<std::atomic<bool>>(false);
    auto shared = std::make_shared<TExportResult>();
    std::function<void(int32_t)> hook = ExportProgressHook;
    FExportThread = std::thread([=, this]() {
        // Whatever goes wrong in here (a store read error, no memory) ends
        // as a failed export with its text, never as the end of the process.
        try {
            auto progress = [&](int32_t n) {
                done->store(n);
                if (hook)
                    hook(n);
            };
            if (raw)
                *shared = ExportRawRecords(*store, count, *file, &FExportCancel, progress);
            else if (asShown)
                *shared = ExportFrames(*store, count, *file, rule, charUs, render, &FExportCancel, progress);
            else
                *shared = ExportRecords(*store, count, *file, encoding, includeTimestamps, hex, &FExportCancel,
                                        progress);
            if (shared->Status == TExportStatus::Done && !inPlace) {
                auto *atomic = static_cast<TAtomicDevice *>(file.get());
                if (!atomic->Commit()) {
                    shared->Status = TExportStatus::WriteFailed;
                    shared->Error = atomic->errorString();
                }
            }
        } catch (const std::exception &e) {
            shared->Status = TExportStatus::WriteFailed;
            shared->Error = QString::fromStdString(e.what());
        } catch (...) {
            shared->Status = TExportStatus::WriteFailed;
            shared->Error = QStringLiteral("unknown error");
        }
        file->close();
        finished->store(true);
    });

    // Reception, storing and rendering go on while the worker writes.
    const bool alive = WaitForWorker(QDir::toNativeSeparators(fileName), Tr("EXPORT_RECV_TITLE"),
                                     QStringLiteral("dlgExportProgress"), count, *done, *finished, FExportCancel);
    if (!alive) {
        // The destructor cancelled and joined the worker; an export that
        // had already been committed stays, since it is complete.
        result = *shared;
        if (result.Status == TExportStatus::Done)
            result.Status = TExportStatus::Cancelled;
        return result;
    }
    FExportThread.join();
    FExporting = false;
    btnClearRecv->setEnabled(true);
    btnExportRecv->setEnabled(true);

    // An unfinished temporary file goes with its device.
    file.reset();
    result = *shared;
    return result;
}

void TReceiveArea::btnExportRecvClick()
{
    // One export at a time: a second request (the button is disabled, but a
    // nested event loop can still deliver one) is not answered with dialogs.
    if (FExporting)
        return;
    TFileStore *store = Store();
    if (!store || store->Count() == 0) {
        Dialogs().ShowMessage(Window(), Tr("EXPORT_RECV_NO_DATA"));
        return;
    }
    ExportStore(*store);
}

TExportStatus TReceiveArea::ExportStore(TFileStore &store)
{
    if (FExporting)
        return TExportStatus::Cancelled;
    TExportOptions opts;
    if (!ShowExportOptions(opts))
        return TExportStatus::Cancelled;
    // Raw bytes are no text: a binary file is proposed for them.
    const QString ext = opts.Raw ? QStringLiteral(".bin") : QStringLiteral(".txt");
    TFileDialogRequest req;
    req.Title = Tr("EXPORT_RECV_TITLE");
    req.Kind = QStringLiteral("export");
    req.Filter = Tr(opts.Raw ? "EXPORT_RAW_FILTER" : "EXPORT_RECV_FILTER");
    req.DefaultExt = ext;
    req.ProposedName = QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss")) + ext;
    QString fileName;
    if (!Dialogs().SaveFile(Window(), req, fileName))
        return TExportStatus::Cancelled;
    const TExportResult r = RunExport(store, fileName, opts);
    switch (r.Status) {
    case TExportStatus::Done:
        Dialogs().ShowMessage(Window(), QString::fromStdString(TranslateFmt("EXPORT_RECV_DONE", fileName.toStdString())));
        break;
    case TExportStatus::WriteFailed:
        // Shown as the application's error report would show it.
        Dialogs().ShowError(Window(), QStringLiteral("EWriteError: %1: %2").arg(QDir::toNativeSeparators(fileName), r.Error));
        break;
    case TExportStatus::Cancelled:
        break;
    }
    return r.Status;
}

void TReceiveArea::SaveSettings(TSessionSettings &s) const
{
    s.RecvHex = chkHexRecv->isChecked();
    s.Timestamps = chkTimestamp->isChecked();
    s.Encoding = cmbEncoding->currentText().toStdString();
    s.Framing = Framing().ToString();
    s.ModbusDecode = ModbusDecode();
    s.FrameDelta = FrameDelta();
    s.ExportAsShown = ExportAsShown();
    s.HexRowBytes = HexRowBytesChoice();
}

void TReceiveArea::RestoreSettings(const TSessionSettings &s)
{
    if (s.Encoding && cmbEncoding->findText(QString::fromStdString(*s.Encoding)) >= 0)
        cmbEncoding->setCurrentText(QString::fromStdString(*s.Encoding));
    if (s.RecvHex)
        chkHexRecv->setChecked(*s.RecvHex);
    if (s.Timestamps)
        chkTimestamp->setChecked(*s.Timestamps);
    // A rule this version cannot read leaves the default (read chunks).
    TFramingRule rule;
    std::string why;
    if (s.Framing && TFramingRule::Parse(*s.Framing, rule, why))
        SetFraming(rule);
    if (s.ModbusDecode)
        SetModbusDecode(*s.ModbusDecode);
    if (s.FrameDelta)
        SetFrameDelta(*s.FrameDelta);
    if (s.ExportAsShown)
        SetExportAsShown(*s.ExportAsShown);
    if (s.HexRowBytes)
        SetHexRowBytes(*s.HexRowBytes);
}
