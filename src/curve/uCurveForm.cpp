#include "uCurveForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QAbstractItemView>
#include <QComboBox>
#include <QClipboard>
#include <QComboBox>
#include <QDateTime>
#include <QBuffer>
#include <QFile>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLocale>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QIcon>
#include <QPainter>
#include <QPixmap>
#include <QShowEvent>
#include <QSpinBox>
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "uAppPaths.h"
#include "uAtomicFile.h"
#include "uCurveChart.h"
#include "uCurveConfig.h"
#include "uCurveCsv.h"
#include "uCurveProgress.h"
#include "uDialogs.h"
#include "uFileStore.h"
#include "uHistoryReader.h"
#include "uI18nManager.h"
#include "uMessageQueue.h"
#include "uProtocolParser.h"
#include "uRegularFile.h"
#include "uFftAmplitude.h"
#include "uStoreFile.h"
#include "uPathText.h"

#include <algorithm>
#include <bit>
#include <system_error>
#include <cmath>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <limits>
#include <stdexcept>
#include <system_error>

// Default colours, taken by channel position. Callers index with FChannelCount % MaxChannels, so
// even a request for one channel too many, which AddChannel then turns down, reads inside the
// array.
const uint32_t TCurveForm::ChannelPalette[MaxChannels] = {
    0x0000FF, 0xFF0000, 0x008000, 0xFF8000, 0xFF00FF, 0x808000, 0x000080, 0x800000,
    0x008080, 0x800080, 0x00BFFF, 0x32CD32, 0xFF69B4, 0xDAA520, 0x8B4513, 0x808080};

namespace {

constexpr int HistoryBlock = 4096;
// The frame queue holds far more than 512 frames and the shortest frame that
// yields a value is two bytes (a digit and a one-byte end marker), so feeding
// a block in pieces of this size never lets the queue drop a frame of the file.
constexpr int HistoryPiece = 1024;
static_assert(HistoryPiece / 2 <= TFrameQueue::Capacity, "an import piece's frames must fit the frame queue");
constexpr int ImportRefreshEvery = 256;

// Colour swatch in the channel table.
constexpr int SwatchWidth = 28;
constexpr int SwatchHeight = 10;
// Text margin of a table cell beyond its text width.
constexpr int CellPad = 14;
// Label column: sized to its content within these bounds.
constexpr int LabelColumnMin = 60;
constexpr int LabelColumnMax = 220;
// Table rows shown by default.
constexpr int DefaultTableRows = 3;
// Wheel: one notch keeps this share of the span (zoom in) or widens by 1.3;
// Shift+wheel pans by this share of the width.
constexpr double WheelZoomIn = 0.7;
// Not the inverse of WheelZoomIn: one notch in and one out leave 0.7 * 1.3 = 0.91 of the span.
constexpr double WheelZoomOut = 1.3;
constexpr double WheelPan = 0.1;

QPixmap Swatch(uint32_t color)
{
    QPixmap pm(SwatchWidth, SwatchHeight);
    pm.fill(TChannelTable::ToQColor(color));
    QPainter p(&pm);
    p.setPen(QColor(90, 90, 90));
    // A one-pixel outline covers one pixel more than the size given, so 27 by 9 frames the 28 by
    // 10 pixmap exactly.
    p.drawRect(0, 0, SwatchWidth - 1, SwatchHeight - 1);
    return pm;
}

// Looks the text up at the moment of the call. A widget keeps what it was given, so fixed captions
// have to be set again in ApplyLanguage when the language changes.
QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

// The arguments are forwarded unchanged to TranslateFmt, so callers hand file names and error
// texts over as std::string and not as QString.
template <class... A>
QString TrFmt(const char *key, A &&...args)
{
    return QString::fromStdString(TranslateFmt(key, std::forward<A>(args)...));
}

// A bound typed by the user: "2.5" always, and the user's own form ("2,5"
// in a comma locale); no grouping.
bool ToNumber(const QString &text, double &value)
{
    // The decimal sign is read from the locale on each call, and blanks around the number are
    // dropped. Callers must look at the result before they use value, as ApplyManualY does with
    // its scratch variable.
    const TNumberFormat format{QLocale().decimalPoint().toStdString()};
    return format.ToDouble(text.trimmed().toStdString(), value);
}

// The largest unit comes first, so the proposed file names sort by the time they were made.
QString NowStamp()
{
    return QDateTime::currentDateTime().toString(QStringLiteral("yyyyMMdd_HHmmss"));
}

// Suspends chart repaints for a scope, also when it is left by an error.
class TUpdateBracket {
public:
    explicit TUpdateBracket(TCurveChart *c) : FChart(c) { FChart->BeginUpdate(); }
    ~TUpdateBracket() { FChart->EndUpdate(); }

private:
    TCurveChart *FChart;
};

// Holds a flag true for a scope, also when that is left by an exception. The destructor writes
// false and not the earlier value, so two guards on one flag must not nest: the inner one would
// clear it for the outer one.
class TBusyGuard {
public:
    explicit TBusyGuard(bool &flag) : FFlag(flag) { FFlag = true; }
    ~TBusyGuard() { FFlag = false; }

private:
    bool &FFlag;
};

} // namespace

// ---------------------------------------------------------------- creation

TCurveForm::TCurveForm(QWidget *owner, TProtocolParser *parser, std::function<bool()> beforeImport,
                       TDialogs &dialogs, std::function<void()> afterImport)
    : QWidget(owner, Qt::Window), FParser(parser), FOnBeforeImport(std::move(beforeImport)),
      FOnAfterImport(std::move(afterImport)), FDialogs(dialogs)
{
    setObjectName(QStringLiteral("CurveForm"));
    BuildControls();
    FormCreate();
}

// This body runs before QWidget deletes the child widgets, so FormDestroy can still read the edits
// and the table's height for the settings.
TCurveForm::~TCurveForm()
{
    FormDestroy();
}

void TCurveForm::BuildControls()
{
    resize(960, 600);
    move(200, 100);

    auto name = [](QObject *o, const char *n) { o->setObjectName(QString::fromLatin1(n)); };
    auto label = [&](QWidget *parent, const char *n) {
        auto *l = new QLabel(parent);
        name(l, n);
        return l;
    };
    auto edit = [&](QWidget *parent, const char *n, const QString &text, int width) {
        auto *e = new QLineEdit(text, parent);
        name(e, n);
        e->setFixedWidth(width);
        return e;
    };
    auto button = [&](QWidget *parent, const char *n, void (TCurveForm::*slot)()) {
        auto *b = new QPushButton(parent);
        name(b, n);
        b->setAutoDefault(false);
        connect(b, &QPushButton::clicked, this, slot);
        return b;
    };

    auto *root = new QVBoxLayout(this);
    root->setContentsMargins(4, 4, 4, 4);
    root->setSpacing(4);

    // Configuration panel: markers and data buttons, then the counters and
    // the markers' hint. Kept to two rows so the plot gets the height.
    pnlConfig = new QWidget(this);
    name(pnlConfig, "pnlConfig");
    pnlConfig->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    auto *cfg = new QVBoxLayout(pnlConfig);
    cfg->setContentsMargins(2, 0, 2, 0);
    cfg->setSpacing(2);

    auto *row1 = new QHBoxLayout;
    lblFrameStart = label(pnlConfig, "lblFrameStart");
    edtFrameStart = edit(pnlConfig, "edtFrameStart", QString(), 80);
    lblFrameEnd = label(pnlConfig, "lblFrameEnd");
    edtFrameEnd = edit(pnlConfig, "edtFrameEnd", QStringLiteral("\\r\\n"), 80);
    lblValueSep = label(pnlConfig, "lblValueSep");
    edtValueSep = edit(pnlConfig, "edtValueSep", QStringLiteral(","), 50);
    btnApplyConfig = button(pnlConfig, "btnApplyConfig", &TCurveForm::btnApplyConfigClick);
    btnResetCounters = button(pnlConfig, "btnResetCounters", &TCurveForm::btnResetCountersClick);
    btnClearChart = button(pnlConfig, "btnClearChart", &TCurveForm::btnClearChartClick);
    btnResetChannels = button(pnlConfig, "btnResetChannels", &TCurveForm::btnResetChannelsClick);
    btnExportCSV = button(pnlConfig, "btnExportCSV", &TCurveForm::btnExportCSVClick);
    // The format choice leads the row (its tooltip names it, for room);
    // the markers and the binary layout share the place after it.
    cmbFrameFormat = new QComboBox(pnlConfig);
    name(cmbFrameFormat, "cmbFrameFormat");
    cmbFrameFormat->addItems({QString(), QString()});
    pnlTextFormat = new QWidget(pnlConfig);
    name(pnlTextFormat, "pnlTextFormat");
    auto *textRow = new QHBoxLayout(pnlTextFormat);
    textRow->setContentsMargins(0, 0, 0, 0);
    pnlBinaryFormat = new QWidget(pnlConfig);
    name(pnlBinaryFormat, "pnlBinaryFormat");
    auto *binRow = new QHBoxLayout(pnlBinaryFormat);
    binRow->setContentsMargins(0, 0, 0, 0);
    for (QWidget *w : std::initializer_list<QWidget *>{lblFrameStart, edtFrameStart, lblFrameEnd, edtFrameEnd,
                                                      lblValueSep, edtValueSep})
        textRow->addWidget(w);
    lblSync = label(pnlBinaryFormat, "lblSync");
    edtSync = edit(pnlBinaryFormat, "edtSync", QStringLiteral("AA 55"), 52);
    lblFields = label(pnlBinaryFormat, "lblFields");
    edtFields = edit(pnlBinaryFormat, "edtFields", QStringLiteral("f32, f32, f32"), 84);
    cmbByteOrder = new QComboBox(pnlBinaryFormat);
    name(cmbByteOrder, "cmbByteOrder");
    for (TByteOrder o : {TByteOrder::boLittle, TByteOrder::boBig})
        cmbByteOrder->addItem(QString(), QString::fromLatin1(TBinaryFormat::ByteOrderName(o)));
    cmbChecksum = new QComboBox(pnlBinaryFormat);
    name(cmbChecksum, "cmbChecksum");
    // The checksums' own names; only "none" is a word to translate.
    const std::pair<TChecksumKind, const char *> checksums[] = {
        {TChecksumKind::ckNone, ""},
        {TChecksumKind::ckSum8, "Sum-8"},
        {TChecksumKind::ckXor8, "XOR-8"},
        {TChecksumKind::ckCrc16Modbus, "CRC-16/MODBUS"},
        {TChecksumKind::ckCrc16CcittFalse, "CRC-16/CCITT-FALSE"},
        {TChecksumKind::ckCrc32, "CRC-32"}};
    for (const auto &[kind, text] : checksums)
        cmbChecksum->addItem(QString::fromLatin1(text), QString::fromLatin1(TBinaryFormat::ChecksumName(kind)));
    cmbChecksum->setCurrentIndex(cmbChecksum->findData(QStringLiteral("crc16-modbus")));
    // Narrow when closed and without labels of their own (their items say
    // what they are), so the layout takes no more width than the markers
    // it replaces; the list shows the names in full.
    cmbByteOrder->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cmbByteOrder->setMinimumContentsLength(4);
    cmbChecksum->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cmbChecksum->setMinimumContentsLength(7);
    cmbChecksum->view()->setMinimumWidth(cmbChecksum->view()->sizeHintForColumn(0) + 24);
    cmbByteOrder->view()->setMinimumWidth(120);
    for (QWidget *w : std::initializer_list<QWidget *>{lblSync, edtSync, lblFields, edtFields, cmbByteOrder,
                                                      cmbChecksum})
        binRow->addWidget(w);
    pnlBinaryFormat->setVisible(false);
    connect(cmbFrameFormat, qOverload<int>(&QComboBox::currentIndexChanged), this,
            &TCurveForm::cmbFrameFormatChange);
    for (QWidget *w : std::initializer_list<QWidget *>{cmbFrameFormat, pnlTextFormat, pnlBinaryFormat, btnApplyConfig, btnResetCounters,
                                                      btnClearChart, btnResetChannels, btnExportCSV})
        row1->addWidget(w);
    row1->addStretch(1);

    auto *row2 = new QHBoxLayout;
    row2->setSpacing(16);
    lblValidFrames = label(pnlConfig, "lblValidFrames");
    lblInvalidFrames = label(pnlConfig, "lblInvalidFrames");
    lblChannelCount = label(pnlConfig, "lblChannelCount");
    lblDroppedFrames = label(pnlConfig, "lblDroppedFrames");
    lblBadChecksums = label(pnlConfig, "lblBadChecksums");
    lblResyncs = label(pnlConfig, "lblResyncs");
    lblBadChecksums->setVisible(false);
    lblResyncs->setVisible(false);
    for (QWidget *w : std::initializer_list<QWidget *>{lblValidFrames, lblInvalidFrames, lblChannelCount,
                                                      lblDroppedFrames, lblBadChecksums, lblResyncs})
        row2->addWidget(w);
    lblConfigHint = label(pnlConfig, "lblConfigHint");
    lblConfigHint->setStyleSheet(QStringLiteral("color: gray;"));
    // The hint yields its width to the counters; the tooltip has all of it.
    lblConfigHint->setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
    lblConfigHint->setMinimumWidth(0);
    row2->addWidget(lblConfigHint, 1);

    // The x axis and the views sit beside the counters, where the markers'
    // hint yields its width, so the plot keeps its height.
    pnlViewToolbar = new QWidget(pnlConfig);
    name(pnlViewToolbar, "pnlViewToolbar");
    auto *vb = new QHBoxLayout(pnlViewToolbar);
    vb->setContentsMargins(0, 0, 0, 0);
    auto combo = [&](const char *n, void (TCurveForm::*slot)()) {
        auto *c = new QComboBox(pnlViewToolbar);
        name(c, n);
        connect(c, &QComboBox::currentIndexChanged, this, slot);
        return c;
    };
    lblCurveView = label(pnlViewToolbar, "lblCurveView");
    cmbCurveView = combo("cmbCurveView", &TCurveForm::cmbCurveViewChange);
    lblXAxis = label(pnlViewToolbar, "lblXAxis");
    cmbXAxis = combo("cmbXAxis", &TCurveForm::cmbXAxisChange);
    lblXYX = label(pnlViewToolbar, "lblXYX");
    cmbXYX = combo("cmbXYX", &TCurveForm::RefreshView);
    lblXYY = label(pnlViewToolbar, "lblXYY");
    cmbXYY = combo("cmbXYY", &TCurveForm::RefreshView);
    lblSpectrumChannel = label(pnlViewToolbar, "lblSpectrumChannel");
    cmbSpectrumChannel = combo("cmbSpectrumChannel", &TCurveForm::RefreshView);
    // The user's choice stays wanted while fewer channels exist.
    connect(cmbXYX, &QComboBox::currentIndexChanged, this, [this](int i) { FLoadedXYX = i >= 0 ? i : FLoadedXYX; });
    connect(cmbXYY, &QComboBox::currentIndexChanged, this, [this](int i) { FLoadedXYY = i >= 0 ? i : FLoadedXYY; });
    connect(cmbSpectrumChannel, &QComboBox::currentIndexChanged, this,
            [this](int i) { FLoadedSpectrum = i >= 0 ? i : FLoadedSpectrum; });
    // The spectrum's own row, under the chart's toolbar while it shows.
    pnlSpectrumBar = new QWidget(this);
    name(pnlSpectrumBar, "pnlSpectrumBar");
    pnlSpectrumBar->setFixedHeight(28);
    auto *sb = new QHBoxLayout(pnlSpectrumBar);
    sb->setContentsMargins(2, 1, 2, 1);
    lblFftSize = label(pnlSpectrumBar, "lblFftSize");
    cmbFftSize = combo("cmbFftSize", &TCurveForm::RefreshView);
    for (int n : FftSizes)
        cmbFftSize->addItem(QString::number(n), n);
    cmbFftSize->setCurrentIndex(4); // 4096
    lblSampleRate = label(pnlSpectrumBar, "lblSampleRate");
    edtSampleRate = edit(pnlSpectrumBar, "edtSampleRate", QString(), 90);
    connect(edtSampleRate, &QLineEdit::textChanged, this, &TCurveForm::RefreshView);
    lblSpectrumPeak = label(pnlSpectrumBar, "lblSpectrumPeak");
    for (QWidget *w : std::initializer_list<QWidget *>{lblCurveView, cmbCurveView, lblXAxis, cmbXAxis, lblXYX, cmbXYX,
                                                      lblXYY, cmbXYY, lblSpectrumChannel, cmbSpectrumChannel})
        vb->addWidget(w);
    for (QWidget *w : std::initializer_list<QWidget *>{lblFftSize, cmbFftSize, lblSampleRate, edtSampleRate})
        sb->addWidget(w);
    sb->addSpacing(16);
    sb->addWidget(lblSpectrumPeak, 1);
    // As low as the counters' line allows, so the row grows the panel little.
    const int low = std::max(18, lblValidFrames->sizeHint().height() + 2);
    for (QWidget *w : std::initializer_list<QWidget *>{cmbCurveView, cmbXAxis, cmbXYX, cmbXYY, cmbSpectrumChannel})
        w->setMaximumHeight(low);
    row2->insertWidget(row2->count() - 1, pnlViewToolbar);
    cfg->addLayout(row1);
    cfg->addLayout(row2);
    root->addWidget(pnlConfig);

    // Chart panel above, channel table below, a splitter between.
    splBottom = new QSplitter(Qt::Vertical, this);
    name(splBottom, "splBottom");
    splBottom->setChildrenCollapsible(false);

    pnlChart = new QWidget(splBottom);
    name(pnlChart, "pnlChart");
    auto *chartBox = new QVBoxLayout(pnlChart);
    chartBox->setContentsMargins(0, 0, 0, 0);
    chartBox->setSpacing(0);
    // Toolbar: what changes the view of the chart.
    pnlChartToolbar = new QWidget(pnlChart);
    name(pnlChartToolbar, "pnlChartToolbar");
    pnlChartToolbar->setFixedHeight(30);
    auto *tb = new QHBoxLayout(pnlChartToolbar);
    tb->setContentsMargins(2, 1, 2, 1);
    btnPauseChart = button(pnlChartToolbar, "btnPauseChart", &TCurveForm::btnPauseChartClick);
    btnResumeScroll = button(pnlChartToolbar, "btnResumeScroll", &TCurveForm::btnResumeScrollClick);
    btnResumeScroll->setEnabled(false);
    btnSaveChartImage = button(pnlChartToolbar, "btnSaveChartImage", &TCurveForm::btnSaveChartImageClick);
    btnImportFile = button(pnlChartToolbar, "btnImportFile", &TCurveForm::btnImportFileClick);
    chkYManual = new QCheckBox(pnlChartToolbar);
    name(chkYManual, "chkYManual");
    connect(chkYManual, &QCheckBox::toggled, this, &TCurveForm::chkYManualChange);
    lblYMin = label(pnlChartToolbar, "lblYMin");
    edtYMin = edit(pnlChartToolbar, "edtYMin", QStringLiteral("0"), 64);
    edtYMin->setEnabled(false);
    lblYMax = label(pnlChartToolbar, "lblYMax");
    edtYMax = edit(pnlChartToolbar, "edtYMax", QStringLiteral("10"), 64);
    edtYMax->setEnabled(false);
    // A typed bound shows at once, whatever the chart is doing.
    connect(edtYMin, &QLineEdit::textChanged, this, &TCurveForm::ApplyManualY);
    connect(edtYMax, &QLineEdit::textChanged, this, &TCurveForm::ApplyManualY);
    lblLiveSamples = label(pnlChartToolbar, "lblLiveSamples");
    spnLiveSamples = new QSpinBox(pnlChartToolbar);
    name(spnLiveSamples, "spnLiveSamples");
    spnLiveSamples->setRange(TCurveConfig::MinLiveSamples, TCurveConfig::MaxLiveSamples);
    spnLiveSamples->setValue(DefaultLiveSamples);
    spnLiveSamples->setAccelerated(true);
    connect(spnLiveSamples, &QSpinBox::valueChanged, this, &TCurveForm::spnLiveSamplesChange);
    for (QWidget *w : std::initializer_list<QWidget *>{btnPauseChart, btnResumeScroll, btnSaveChartImage,
                                                      btnImportFile})
        tb->addWidget(w);
    tb->addSpacing(16);
    for (QWidget *w : std::initializer_list<QWidget *>{chkYManual, lblYMin, edtYMin, lblYMax, edtYMax})
        tb->addWidget(w);
    tb->addSpacing(16);
    tb->addWidget(lblLiveSamples);
    tb->addWidget(spnLiveSamples);
    tb->addStretch(1);
    chartBox->addWidget(pnlChartToolbar);
    chartBox->addWidget(pnlSpectrumBar);


    pnlBottom = new QWidget(splBottom);
    name(pnlBottom, "pnlBottom");
    auto *bottom = new QVBoxLayout(pnlBottom);
    bottom->setContentsMargins(0, 2, 0, 0);
    bottom->setSpacing(2);
    auto *titleRow = new QHBoxLayout;
    titleRow->setContentsMargins(2, 0, 2, 0);
    lblChannelListTitle = label(pnlBottom, "lblChannelListTitle");
    lblChannels = label(pnlBottom, "lblChannels");
    btnAddChannel = button(pnlBottom, "btnAddChannel", &TCurveForm::btnAddChannelClick);
    btnRemoveChannel = button(pnlBottom, "btnRemoveChannel", &TCurveForm::btnRemoveChannelClick);
    titleRow->addWidget(lblChannelListTitle);
    titleRow->addStretch(1);
    titleRow->addWidget(lblChannels);
    titleRow->addWidget(btnAddChannel);
    titleRow->addWidget(btnRemoveChannel);
    lvChannels = new QTreeWidget(pnlBottom);
    name(lvChannels, "lvChannels");
    lvChannels->setColumnCount(TChannelTable::ColumnCount);
    lvChannels->setRootIsDecorated(false);
    lvChannels->setUniformRowHeights(true);
    lvChannels->setSelectionMode(QAbstractItemView::SingleSelection);
    lvChannels->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvChannels->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvChannels->setAllColumnsShowFocus(true);
    lvChannels->setIconSize(QSize(SwatchWidth, SwatchHeight));
    lvChannels->header()->setStretchLastSection(false);
    lvChannels->header()->setSectionsMovable(false);
    lvChannels->header()->setMinimumSectionSize(16);
    for (int c = 0; c < TChannelTable::ColumnCount; ++c) {
        if (TChannelTable::ColumnWidths[c] > 0)
            lvChannels->setColumnWidth(c, TChannelTable::ColumnWidths[c]);
    }
    lvChannels->viewport()->installEventFilter(this);
    bottom->addLayout(titleRow);
    bottom->addWidget(lvChannels, 1);

    splBottom->addWidget(pnlChart);
    splBottom->addWidget(pnlBottom);
    // A taller window gives its height to the chart; the table keeps its own.
    splBottom->setStretchFactor(0, 1);
    splBottom->setStretchFactor(1, 0);
    root->addWidget(splBottom, 1);

    tmrPlot = new QTimer(this);
    name(tmrPlot, "tmrPlot");
    tmrPlot->setInterval(50);
    connect(tmrPlot, &QTimer::timeout, this, &TCurveForm::tmrPlotTimer);
}

void TCurveForm::FormCreate()
{
    FChannelCount = 0;
    FSampleIndex = 0;

    // A name taken by an earlier run in the same second gets a suffix.
    FChartStore = TFileStore::CreateUnique(
        TFileStore::TimeStampedName(TPathText::ToUtf8(TAppPaths::TempDir()), "tarvi_chart_", std::time(nullptr)));

    FChart = new TCurveChart(pnlChart);
    FChart->setObjectName(QStringLiteral("FChart"));
    static_cast<QVBoxLayout *>(pnlChart->layout())->addWidget(FChart, 1);

    FLiveScroll = true;
    FPaused = false;

    FChartMenu = new QMenu(this);
    FChartMenu->setObjectName(QStringLiteral("FChartMenu"));
    FCopyImageAction = FChartMenu->addAction(QString(), this, &TCurveForm::CopyChartImage);
    FCopyImageAction->setObjectName(QStringLiteral("actCopyImage"));
    // Back from a zoom or pan, as the live-scroll button does.
    FResetZoomAction = FChartMenu->addAction(QString(), this, &TCurveForm::btnResumeScrollClick);
    FResetZoomAction->setObjectName(QStringLiteral("actResetZoom"));
    FChart->SetContextMenu(FChartMenu);
    // The XY trace and the spectrum: one series on a chart of their own,
    // drawn again from the newest frames on every tick that plots.
    FViewChart = new TCurveChart(pnlChart);
    FViewChart->setObjectName(QStringLiteral("FViewChart"));
    static_cast<QVBoxLayout *>(pnlChart->layout())->addWidget(FViewChart, 1);
    FViewChart->SetContextMenu(FChartMenu);
    FViewChart->AddSeries(QString(), Qt::red)->LineWidth = 1;
    FViewChart->hide();
    FViewChart->OnWheel = [this](QWheelEvent *e) { ViewWheel(e); };
    FViewChart->OnUserRange = [this] {
        FViewZoomed = true;
        btnResumeScroll->setEnabled(true);
    };
    lblChartHint = new QLabel(pnlChart);
    lblChartHint->setObjectName(QStringLiteral("lblChartHint"));
    lblChartHint->setForegroundRole(QPalette::PlaceholderText);
    lblChartHint->setContentsMargins(4, 0, 4, 1);
    static_cast<QVBoxLayout *>(pnlChart->layout())->addWidget(lblChartHint);

    FChart->OnWheel = [this](QWheelEvent *e) { WheelTurned(e, e->position()); };
    FChart->OnUserRange = [this] { LeaveLiveScroll(); };
    pnlChart->installEventFilter(this);
    FClock = [] { return GetTickCount64Ms(); };

    tmrPlot->setInterval(50);
    tmrPlot->start();

    I18n().AddListener(this, &TCurveForm::ApplyLanguage);
    ApplyLanguage();
    LoadCurveConfig();
    cmbCurveViewChange();

    // The window's own parser thread takes from now on (the main window
    // keeps the queue shut while no curve window does).
    FParser->InputQueue().Clear();
    FParserThread = std::make_unique<TParserThread>(*FParser);
    FParserThread->Start();
}

void TCurveForm::FormDestroy()
{
    I18n().RemoveListener(this, &TCurveForm::ApplyLanguage);
    tmrPlot->stop();
    try {
        if (FSaveSettings)
            SaveCurveConfig();
    } catch (const std::exception &e) {
        // A destructor cannot hand the error on: the user is told here that
        // the settings of this run are lost (nothing else is).
        const std::filesystem::path file = TCurveConfig::DefaultFile();
        int error = 0;
        const auto *system = dynamic_cast<const std::system_error *>(&e);
        FDialogs.ShowError(nullptr, AtomicFile::SaveTarget(file, error).empty()
                                        ? TrFmt("MSG_CONFIG_LINK_REFUSED", TPathText::ToUtf8(file))
                                        : TrFmt("MSG_CONFIG_SAVE_FAIL", TPathText::ToUtf8(file),
                                                system ? system->code().message() : std::string(e.what())));
    }
    if (FParserThread) {
        FParserThread->Terminate();
        FParserThread->WaitFor();
        FParserThread.reset();
        FParser->InputQueue().Shutdown();
    }
    if (FChartStore) {
        const std::string file = FChartStore->FileName();
        FChartStore.reset();
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::u8path(file), ignored); // the name is UTF-8
    }
}

// ---------------------------------------------------------------- channels

void TCurveForm::AddChannel(const QString &label, uint32_t color)
{
    if (FChannelCount >= MaxChannels)
        return;
    TChannelInfo &c = FChannels[FChannelCount];
    c.Series = FChart->AddSeries(label, TChannelTable::ToQColor(color));
    c.Series->LineWidth = 2;
    c.Series->GapStep = TimeAxis() ? std::numeric_limits<double>::infinity() : TCurveSeries::SampleStep;
    c.Visible = true;
    c.Label = label;
    c.Color = color;
    TChannelTable::ResetStatistics(c);
    ++FChannelCount;
    RefreshChannelList();
    UpdateCounterLabels();
    FillChannelBoxes();
}

// Adds channels but never removes any: with one present and n = 3 it creates the second and the
// third, labelled with the numbers 2 and 3. The test against MaxChannels is needed for the loop to
// end, since AddChannel refuses there and the count would stand still.
void TCurveForm::EnsureChannels(int n)
{
    while (FChannelCount < n && FChannelCount < MaxChannels)
        AddChannel(TrFmt("CURVE_CHANNEL_DEFAULT", FChannelCount + 1), ChannelPalette[FChannelCount % MaxChannels]);
}

void TCurveForm::ApplySeriesLook(int i)
{
    TChannelInfo &c = FChannels[i];
    if (!c.Series)
        return;
    c.Series->Title = c.Label;
    c.Series->Color = TChannelTable::ToQColor(c.Color);
    c.Series->Visible = c.Visible;
    FChart->Invalidate();
    FillChannelBoxes();
}

void TCurveForm::AddFramePoint(double x, const std::vector<double> &values)
{
    EnsureChannels(static_cast<int>(std::min<std::size_t>(values.size(), MaxChannels)));
    const int n = std::min(static_cast<int>(std::min<std::size_t>(values.size(), MaxChannels)), FChannelCount);
    for (int i = 0; i < n; ++i) {
        TChannelInfo &c = FChannels[i];
        if (!c.Visible)
            continue;
        c.Series->Add(x, values[i]);
        FPeakSeriesPoints = std::max(FPeakSeriesPoints, c.Series->Count());
        TChannelTable::UpdateStatistics(c, values[i]);
    }
}

void TCurveForm::StoreFrame(const std::vector<double> &values)
{
    StoreFrame(values, TCaptureClock::Now());
}

void TCurveForm::StoreFrame(const std::vector<double> &values, const TCaptureStamp &stamp)
{
    if (!FTimeOriginUs)
        FTimeOriginUs = stamp.TickUs;
    if (FStoreGuard.Run([&] {
            const std::vector<uint8_t> rec = TCurveCsv::EncodeRecord(values.data(), values.size());
            FChartStore->Append(stamp, ddRX, rec.data(), static_cast<int32_t>(rec.size()));
        }))
        return;
    // A full disk: the curve goes on (the caller keeps the sample index in
    // step), what is stored stays exportable, storing stops until the chart
    // is cleared. Told once, after the tick that found it.
    std::string error;
    if (!FStoreGuard.TakeFailureToTell(error))
        return;
    UpdateCounterLabels();
    QTimer::singleShot(0, this, [this, error] { FDialogs.ShowMessage(this, TrFmt("MSG_STORE_FAILED", error)); });
}

bool TCurveForm::PlotFrame(int x, const std::vector<double> &values, bool gap)
{
    return PlotFrame(x, TCaptureClock::Now(), values, gap);
}

double TCurveForm::StampSeconds(uint64_t tickUs)
{
    if (!FTimeOriginUs)
        FTimeOriginUs = tickUs;
    return double(int64_t(tickUs - *FTimeOriginUs)) / 1e6;
}

bool TCurveForm::PlotFrame(int index, const TCaptureStamp &stamp, const std::vector<double> &values, bool gap)
{
    if (gap)
        MarkGap();
    const double seconds = StampSeconds(stamp.TickUs);
    AddFramePoint(TimeAxis() ? seconds : index, values);
    StoreFrame(values, stamp);
    FHistory.Push(stamp.TickUs, index, values.data(), static_cast<int>(values.size()));
    bool drew = false;
    const int n = std::min(static_cast<int>(std::min<std::size_t>(values.size(), MaxChannels)), FChannelCount);
    for (int i = 0; i < n; ++i) {
        if (!FChannels[i].Visible)
            continue;
        FChannels[i].Series->TrimTo(MaxSeriesPoints);
        drew = true;
    }
    return drew;
}

void TCurveForm::RemoveAllChannels()
{
    for (int i = 0; i < FChannelCount; ++i) {
        if (FChannels[i].Series)
            FChart->RemoveSeries(FChannels[i].Series);
        FChannels[i] = TChannelInfo{};
    }
    FChannelCount = 0;
    RefreshChannelList();
    FillChannelBoxes();
}

void TCurveForm::RemoveChannel(int i)
{
    if (i < 0 || i >= FChannelCount)
        return;
    if (FChannels[i].Series)
        FChart->RemoveSeries(FChannels[i].Series);
    for (int k = i; k < FChannelCount - 1; ++k)
        FChannels[k] = FChannels[k + 1];
    --FChannelCount;
    FChannels[FChannelCount] = TChannelInfo{}; // no series, not visible
    RefreshChannelList();
    UpdateCounterLabels();
    FillChannelBoxes();
}

void TCurveForm::ResetPlotData()
{
    FSampleIndex = 0;
    FHistory.Clear();
    for (int i = 0; i < FChannelCount; ++i) {
        if (FChannels[i].Series)
            FChannels[i].Series->Clear();
        TChannelTable::ResetStatistics(FChannels[i]);
    }
    FChart->Invalidate();
    RefreshChannelList();
}

// Writes only the cells whose text has changed, as the plot timer can ask for each row every 50
// ms. An index outside the table or the channels is ignored.
void TCurveForm::RefreshChannelRow(int i)
{
    if (i < 0 || i >= lvChannels->topLevelItemCount() || i >= FChannelCount)
        return;
    QTreeWidgetItem *item = lvChannels->topLevelItem(i);
    const QStringList texts = TChannelTable::RowTexts(FChannels[i], i);
    for (int c = 0; c < texts.size(); ++c) {
        if (c == TChannelTable::colColor) {
            // A swatch; the stored $BBGGRR text is its tooltip.
            if (item->toolTip(c) != texts[c]) {
                // The tooltip doubles as a note of the colour last painted: a new item has none,
                // so its first refresh paints the swatch, and later ones leave the pixmap alone
                // until the colour changes.
                item->setToolTip(c, texts[c]);
                item->setIcon(c, QIcon(Swatch(FChannels[i].Color)));
            }
            continue;
        }
        if (item->text(c) != texts[c]) {
            item->setText(c, texts[c]);
            GrowColumn(c, texts[c]);
        }
    }
}

// Rebuilds the table from the channel array, row i for channel i, which lets the click handlers
// use a row's index as the channel's. Clearing deletes the old items and with them the selection,
// so no item pointer may be kept across this call.
void TCurveForm::RefreshChannelList()
{
    lvChannels->setUpdatesEnabled(false);
    lvChannels->clear();
    for (int i = 0; i < FChannelCount; ++i) {
        // The tree passed as parent takes the item in and owns it. The row has to be there before
        // RefreshChannelRow looks it up.
        new QTreeWidgetItem(lvChannels);
        RefreshChannelRow(i);
    }
    FitColumns();
    lvChannels->setUpdatesEnabled(true);
}

void TCurveForm::FitColumns()
{
    for (int c = 0; c < TChannelTable::ColumnCount; ++c) {
        lvChannels->resizeColumnToContents(c);
        // The swatch column is kept at least 28 + 14 = 42 pixels wide. The label column stays
        // between 60 and 220 pixels, so one long label cannot push the figures out of view.
        if (c == TChannelTable::colColor)
            lvChannels->setColumnWidth(c, std::max(lvChannels->columnWidth(c), SwatchWidth + CellPad));
        else if (c == TChannelTable::colLabel)
            lvChannels->setColumnWidth(c, std::clamp(lvChannels->columnWidth(c), LabelColumnMin, LabelColumnMax));
    }
}

void TCurveForm::GrowColumn(int column, const QString &text)
{
    // Figures only ever widen their column while they stream in, so the
    // table does not twitch; a rebuild fits the columns again.
    int need = lvChannels->fontMetrics().horizontalAdvance(text) + CellPad;
    if (column == TChannelTable::colLabel)
        need = std::min(need, LabelColumnMax);
    // A text 50 pixels wide needs 64 with its margin: a column of 60 grows, while one of 70 stays
    // and the costlier fitting below is skipped.
    if (need <= lvChannels->columnWidth(column))
        return;
    lvChannels->resizeColumnToContents(column);
    if (lvChannels->columnWidth(column) < need)
        lvChannels->setColumnWidth(column, need);
}

void TCurveForm::RefreshRowsWithData()
{
    for (int i = 0; i < FChannelCount; ++i) {
        if (FChannels[i].HasData)
            RefreshChannelRow(i);
    }
}

// ---------------------------------------------------------------- labels

void TCurveForm::UpdateCounterLabels()
{
    lblValidFrames->setText(TrFmt("CURVE_VALID_FRAMES", FParser->ValidFrames()));
    lblInvalidFrames->setText(TrFmt("CURVE_INVALID_FRAMES", FParser->InvalidFrames()));
    QString dropped = TrFmt("CURVE_DROPPED_FRAMES", FParser->DroppedFrames());
    if (FStoreGuard.Stopped())
        dropped += QStringLiteral(" | ") + Tr("STATUS_STORE_STOPPED");
    lblDroppedFrames->setText(dropped);
    lblChannelCount->setText(TrFmt("CURVE_CHANNEL_COUNT", FChannelCount));
    lblBadChecksums->setText(TrFmt("CURVE_BAD_CHECKSUMS", FParser->BadChecksums()));
    lblResyncs->setText(TrFmt("CURVE_RESYNCS", FParser->Resyncs()));
}

void TCurveForm::UpdatePauseButtons()
{
    btnPauseChart->setText(Tr(FPaused ? "CURVE_RESUME_CHART" : "CURVE_PAUSE_CHART"));
    btnResumeScroll->setText(Tr("CURVE_RESUME_SCROLL"));
}

void TCurveForm::ApplyLanguage()
{
    setWindowTitle(Tr("CURVE_TITLE"));
    FChart->SetAxisTitles(Tr(TimeAxis() ? "CURVE_AXIS_TIME" : "CURVE_AXIS_SAMPLE_INDEX"), Tr("CURVE_AXIS_VALUE"));
    auto items = [](QComboBox *c, std::initializer_list<const char *> keys) {
        const QSignalBlocker block(c);
        const int at = std::max(0, c->currentIndex());
        c->clear();
        for (const char *k : keys)
            c->addItem(Tr(k));
        c->setCurrentIndex(at);
    };
    items(cmbXAxis, {"CURVE_X_AXIS_INDEX", "CURVE_X_AXIS_TIME"});
    items(cmbCurveView, {"CURVE_VIEW_SERIES", "CURVE_VIEW_XY", "CURVE_VIEW_SPECTRUM"});
    lblXAxis->setText(Tr("CURVE_X_AXIS"));
    lblCurveView->setText(Tr("CURVE_VIEW"));
    lblXYX->setText(Tr("CURVE_XY_X"));
    lblXYY->setText(Tr("CURVE_XY_Y"));
    lblSpectrumChannel->setText(Tr("CURVE_SPECTRUM_CHANNEL"));
    lblFftSize->setText(Tr("CURVE_FFT_SIZE"));
    lblSampleRate->setText(Tr("CURVE_SAMPLE_RATE"));
    edtSampleRate->setPlaceholderText(Tr("CURVE_SAMPLE_RATE_AUTO"));
    edtSampleRate->setToolTip(Tr("CURVE_SAMPLE_RATE_HINT"));
    lblFrameStart->setText(Tr("CURVE_FRAME_START"));
    lblFrameEnd->setText(Tr("CURVE_FRAME_END"));
    lblValueSep->setText(Tr("CURVE_VALUE_SEP"));
    cmbFrameFormat->setToolTip(Tr("CURVE_FRAME_FORMAT"));
    cmbFrameFormat->setItemText(0, Tr("CURVE_FORMAT_TEXT"));
    cmbFrameFormat->setItemText(1, Tr("CURVE_FORMAT_BINARY"));
    lblSync->setText(Tr("CURVE_SYNC"));
    edtSync->setToolTip(Tr("CURVE_SYNC_HINT"));
    lblFields->setText(Tr("CURVE_FIELDS"));
    edtFields->setToolTip(Tr("CURVE_FIELDS_HINT"));
    cmbByteOrder->setToolTip(Tr("CURVE_BYTE_ORDER"));
    cmbByteOrder->setItemText(0, Tr("CURVE_BYTE_ORDER_LITTLE"));
    cmbByteOrder->setItemText(1, Tr("CURVE_BYTE_ORDER_BIG"));
    cmbChecksum->setToolTip(Tr("CURVE_CHECKSUM_HINT"));
    cmbChecksum->setItemText(0, Tr("CURVE_CHECKSUM_NONE"));
    pnlBinaryFormat->setToolTip(Tr("CURVE_BINARY_DEMO_HINT"));
    btnApplyConfig->setText(Tr("CURVE_APPLY_CONFIG"));
    btnResetCounters->setText(Tr("CURVE_RESET_COUNTERS"));
    btnClearChart->setText(Tr("CURVE_CLEAR_CHART"));
    btnResetChannels->setText(Tr("CURVE_RESET_CHANNELS"));
    btnExportCSV->setText(Tr("CURVE_EXPORT_CSV"));
    btnImportFile->setText(Tr("CURVE_IMPORT_FILE"));
    btnImportFile->setToolTip(Tr("CURVE_IMPORT_FILE_HINT"));
    btnSaveChartImage->setText(Tr("CURVE_SAVE_IMAGE"));
    lblConfigHint->setText(Tr("CURVE_CONFIG_HINT"));
    chkYManual->setText(Tr("CURVE_Y_MANUAL"));
    lblYMin->setText(Tr("CURVE_Y_MIN"));
    lblYMax->setText(Tr("CURVE_Y_MAX"));
    lblChannels->setText(Tr("CURVE_CHANNELS"));
    btnAddChannel->setText(Tr("CURVE_ADD_CHANNEL"));
    btnRemoveChannel->setText(Tr("CURVE_REMOVE_CHANNEL"));
    lblChannelListTitle->setText(Tr("CURVE_CHANNEL_LIST_TITLE"));
    lblConfigHint->setToolTip(lblConfigHint->text());
    lblLiveSamples->setText(Tr("CURVE_LIVE_SAMPLES"));
    spnLiveSamples->setToolTip(Tr("CURVE_LIVE_SAMPLES_HINT"));
    // The mouse gestures of the chart, where a tooltip does not cover it.
    pnlChartToolbar->setToolTip(Tr("CURVE_CHART_HINT"));
    btnResumeScroll->setToolTip(Tr("CURVE_CHART_HINT"));
    if (lvChannels->columnCount() >= TChannelTable::ColumnCount) {
        QStringList headers;
        for (const char *key : TChannelTable::ColumnKeys)
            headers << Tr(key);
        lvChannels->setHeaderLabels(headers);
        FitColumns();
    }
    FCopyImageAction->setText(Tr("CURVE_COPY_IMAGE"));
    FResetZoomAction->setText(Tr("CURVE_RESET_ZOOM"));
    lblChartHint->setText(Tr("CURVE_DRAG_HINT"));
    lblChartHint->setToolTip(Tr("CURVE_CHART_HINT"));
    UpdateCounterLabels();
    UpdatePauseButtons();
    if (View() != cvSeries)
        RefreshView();
}

// ---------------------------------------------------------------- plotting

void TCurveForm::tmrPlotTimer()
{
    if (FImporting)
        return; // the import owns the frame queue meanwhile
    UpdateCounterLabels();
    TParsedFrame frame;
    TFrameQueue &queue = FParser->FrameQueue();
    if (FPaused) {
        // The sample index moves on, so the curve resumes after a gap.
        while (queue.Pop(frame)) {
            StoreFrame(frame.Values, frame.Stamp);
            FHistory.Push(frame.Stamp.TickUs, FSampleIndex, frame.Values.data(), static_cast<int>(frame.Values.size()));
            ++FSampleIndex;
        }
        return;
    }

    bool drew = false;
    {
        TUpdateBracket bracket(FChart);
        while (queue.Pop(frame)) {
            if (PlotFrame(FSampleIndex, frame.Stamp, frame.Values, frame.Skipped > 0))
                drew = true;
            ++FSampleIndex;
        }
        if (drew && FLiveScroll)
            ApplyLiveRange();
        if (drew)
            RefreshRowsWithData();
    }
    if (drew)
        FChart->Invalidate();
    if (drew && View() != cvSeries)
        RefreshView();
}

int TCurveForm::LiveSamples() const
{
    return spnLiveSamples->value();
}

// Ends the current line of each curve, hidden ones included, so that points before and after lost
// samples are not joined. To be called before the first point behind the gap.
void TCurveForm::MarkGap()
{
    for (int i = 0; i < FChannelCount; ++i) {
        if (FChannels[i].Series)
            FChannels[i].Series->Break();
    }
}

void TCurveForm::ApplyLiveRange()
{
    TChartExtent &e = FChart->Extent();
    e.XMin = std::max(0, FSampleIndex - LiveSamples());
    e.XMax = FSampleIndex;
    if (TimeAxis() && FHistory.Count() > 0 && FTimeOriginUs) {
        // The span the newest samples cover, in seconds.
        const int n = FHistory.Count();
        auto at = [&](int i) { return double(int64_t(FHistory.TickUs(i) - *FTimeOriginUs)) / 1e6; };
        e.XMax = at(n - 1);
        e.XMin = at(std::max(0, n - LiveSamples()));
        if (e.XMax - e.XMin < 1e-3)
            e.XMin = e.XMax - 1e-3;
    }
    e.UseXMin = e.UseXMax = true;
    if (chkYManual->isChecked()) {
        ApplyManualY();
        return;
    }
    e.UseYMin = e.UseYMax = false;
    double lo, hi;
    if (FChart->DataYBounds(e.XMin, e.XMax, lo, hi)) {
        FAutoY.Update(lo, hi, FClock());
        FChart->HoldAutoY(FAutoY.Lo(), FAutoY.Hi());
    }
    FChart->Invalidate();
}

// Serves both states of the check box: on, it fixes Y to the typed bounds; off, it returns Y to
// automatic. ApplyLiveRange and this method call each other, but it comes here only with the box
// on and is called back only with the box off, so they do not loop.
void TCurveForm::ApplyManualY()
{
    TChartExtent &e = FChart->Extent();
    if (chkYManual->isChecked()) {
        // A bound that is not a number stays where it is shown now.
        const QRectF shown = FChart->CurrentExtent();
        // The shown value is taken only while the bound is not fixed yet; in data coordinates
        // top() is the smaller Y. With 0 to 8 in view, a typed minimum of 2 and an empty maximum
        // give 2 to 8.
        if (!e.UseYMin)
            e.YMin = shown.top();
        if (!e.UseYMax)
            e.YMax = shown.bottom();
        e.UseYMin = e.UseYMax = true;
        double v;
        if (ToNumber(edtYMin->text(), v))
            e.YMin = v;
        if (ToNumber(edtYMax->text(), v))
            e.YMax = v;
        FChart->ReleaseAutoY();
        FChart->Invalidate();
        return;
    }
    if (!e.UseYMin && !e.UseYMax)
        return; // already automatic
    e.UseYMin = e.UseYMax = false;
    if (FLiveScroll) {
        FAutoY.Reset();
        ApplyLiveRange();
    }
    FChart->Invalidate();
}

// The shown range is read and fixed before ReleaseAutoY lets go of the automatic Y range, so the
// picture does not move. Once live scrolling is off, further calls do nothing until
// btnResumeScrollClick turns it on again.
void TCurveForm::LeaveLiveScroll()
{
    if (!FLiveScroll)
        return;
    // Freeze what is shown; the user's zoom or pan starts from it.
    FChart->SetFixedRange(FChart->CurrentExtent());
    FChart->ReleaseAutoY();
    FLiveScroll = false;
    btnResumeScroll->setEnabled(true);
}

// Shows the full range in X, and in Y too unless manual bounds are on; those are put back after
// SetAutoRange. FLiveScroll is left as it is.
void TCurveForm::ShowAllData()
{
    FChart->SetAutoRange();
    FChart->ReleaseAutoY();
    FAutoY.Reset();
    if (chkYManual->isChecked())
        ApplyManualY();
}

// A notch without pointer or keys zooms X around the centre of the view.
void TCurveForm::ChartMouseWheel(int delta)
{
    WheelNotch(delta, nullptr, Qt::NoModifier);
}

void TCurveForm::ChartMouseWheel(int delta, const QPointF &pos, Qt::KeyboardModifiers modifiers)
{
    WheelNotch(delta, &pos, modifiers);
}

// Works out the new range n from the shown range r and sets it only at the end, so an early return
// leaves both the view and live scrolling as they were. Without a key it zooms X, with Control it
// zooms Y, and with Shift it pans X.
void TCurveForm::WheelNotch(int delta, const QPointF *pointer, Qt::KeyboardModifiers modifiers)
{
    const QRectF r = FChart->CurrentExtent();
    // Without a pointer the centre of the range stays put. A wheel over the
    // axes acts at the nearest edge of the plot.
    QPointF pos, at = r.center();
    if (pointer) {
        const QRect plot = FChart->PlotRect();
        pos = QPointF(std::clamp<double>(pointer->x(), plot.left(), plot.right()),
                      std::clamp<double>(pointer->y(), plot.top(), plot.bottom()));
        at = FChart->PixelToData(pos);
    }
    const bool forward = delta > 0;
    const bool pan = modifiers & Qt::ShiftModifier;
    // Shift wins when both keys are held.
    const bool vertical = !pan && (modifiers & Qt::ControlModifier);
    QRectF n = r;
    if (pan) {
        // Forward shows earlier samples, as a wheel scrolls a page up.
        n.translate(r.width() * WheelPan * (forward ? -1 : 1), 0);
    } else {
        // Both sides change by the same factor, so the point under the pointer keeps its share of
        // the range: 0 to 100 with the pointer at 25 and a factor of 0.7 becomes 7.5 to 77.5, and
        // 25 is still a quarter of the way in.
        const double k = forward ? WheelZoomIn : WheelZoomOut;
        if (vertical) {
            const double y0 = at.y() - (at.y() - r.top()) * k, y1 = at.y() + (r.bottom() - at.y()) * k;
            // A notch that would leave a Y span under 0.001 is dropped; for X the limit is a tenth
            // of a sample.
            if (y1 - y0 < 0.001)
                return;
            n.setTop(y0);
            n.setBottom(y1);
        } else {
            const double x0 = at.x() - (at.x() - r.left()) * k, x1 = at.x() + (r.right() - at.x()) * k;
            if (x1 - x0 < 0.1)
                return;
            n.setLeft(x0);
            n.setRight(x1);
        }
        // Tick labels of the new range may move the plot's edges by a few
        // pixels: place the range so the point stays under the pointer in
        // the plot as it will be drawn.
        for (int pass = 0; pointer && pass < 3; ++pass) {
            // Moving n can change its tick labels and with them the plot's edges again, hence the
            // repeated passes. The pointer is clamped to the new plot in case an edge has moved
            // past it.
            const QRect p = FChart->PlotRectFor(n);
            const QPointF q(std::clamp<double>(pos.x(), p.left(), p.right()),
                            std::clamp<double>(pos.y(), p.top(), p.bottom()));
            // Pixel rows count downwards while Y values grow upwards, so Y is measured from the
            // bottom. In a plot 200 pixels high with a span of 10, a pointer 50 pixels above the
            // bottom puts the lower bound 2.5 below the value under it.
            if (vertical)
                n.moveTop(at.y() - (p.bottom() - q.y()) * n.height() / std::max(1, p.height()));
            else
                n.moveLeft(at.x() - (q.x() - p.left()) * n.width() / std::max(1, p.width()));
        }
    }
    // One notch never leaves an empty plot where there were curves: the new
    // range moves just far enough to keep the nearest point in view, and a
    // notch that cannot is ignored.
    if (!FChart->ShowsData(n) && FChart->ShowsData(r)) {
        QPointF p;
        if (!FChart->NearestPoint(r, n.center(), !vertical, p))
            return;
        if (vertical) {
            const double m = n.height() * 0.1;
            if (p.y() < n.top())
                n.moveTop(p.y() - m);
            else if (p.y() > n.bottom())
                n.moveBottom(p.y() + m);
        } else {
            // With n at 200 to 300 and the nearest point at 150, m is 10 and the range becomes 140
            // to 240, which leaves the point a tenth of the width inside the edge.
            const double m = n.width() * 0.1;
            if (p.x() < n.left())
                n.moveLeft(p.x() - m);
            else if (p.x() > n.right())
                n.moveRight(p.x() + m);
        }
    }
    // Must come before SetFixedRange: it fixes the range shown until now and would overwrite n if
    // it came second.
    LeaveLiveScroll();
    FChart->SetFixedRange(n);
}

// Collects wheel angles until they make a full notch of 120, so finely stepping wheels zoom at the
// same pace as coarse ones. Three turns of 50 add up to 150: one notch is carried out and 30 stay
// in FWheelRest for the next event. A turn the other way uses up that rest first.
void TCurveForm::WheelTurned(const QWheelEvent *e, const QPointF &pos)
{
    constexpr int Notch = 120;
    const Qt::KeyboardModifiers mods = e->modifiers();
    int delta = e->angleDelta().y();
    // Some platforms turn Shift+wheel into sideways scrolling.
    if (delta == 0 && (mods & Qt::ShiftModifier))
        delta = e->angleDelta().x();
    FWheelRest += delta;
    while (FWheelRest >= Notch || FWheelRest <= -Notch) {
        const int step = FWheelRest > 0 ? Notch : -Notch;
        FWheelRest -= step;
        ChartMouseWheel(step, pos, mods);
    }
}

// Before the first live sample there is no window to move. The test also keeps the setValue in
// LoadCurveConfig from touching the view.
void TCurveForm::spnLiveSamplesChange()
{
    if (FLiveScroll && FSampleIndex > 0)
        ApplyLiveRange();
}

// ---------------------------------------------------------------- x axis and views

bool TCurveForm::TimeAxis() const
{
    return cmbXAxis && cmbXAxis->currentIndex() == 1;
}

TCurveForm::TCurveView TCurveForm::View() const
{
    const int i = cmbCurveView ? cmbCurveView->currentIndex() : 0;
    return i == cvXY ? cvXY : i == cvSpectrum ? cvSpectrum : cvSeries;
}

TCurveChart *TCurveForm::ShownChart() const
{
    return View() == cvSeries ? FChart : FViewChart;
}

void TCurveForm::cmbXAxisChange()
{
    if (!FChart)
        return;
    ApplyAxisLook();
    RebuildSeries();
    // A zoom in the other unit means nothing here: back to the newest.
    btnResumeScrollClick();
}

void TCurveForm::UseAxisForImport(bool time)
{
    if (TimeAxis() == time)
        return;
    // The chart is empty and its range stays as the user left it.
    const QSignalBlocker block(cmbXAxis);
    cmbXAxis->setCurrentIndex(time ? 1 : 0);
    ApplyAxisLook();
}

void TCurveForm::ApplyAxisLook()
{
    const double step = TimeAxis() ? std::numeric_limits<double>::infinity() : TCurveSeries::SampleStep;
    for (int i = 0; i < FChannelCount; ++i) {
        if (FChannels[i].Series)
            FChannels[i].Series->GapStep = step;
    }
    FChart->SetAxisTitles(Tr(TimeAxis() ? "CURVE_AXIS_TIME" : "CURVE_AXIS_SAMPLE_INDEX"), Tr("CURVE_AXIS_VALUE"));
}

void TCurveForm::RebuildSeries()
{
    const int n = FHistory.Count();
    const int first = std::max(0, n - MaxSeriesPoints);
    const bool timed = TimeAxis() && FTimeOriginUs;
    TUpdateBracket bracket(FChart);
    for (int c = 0; c < FChannelCount; ++c) {
        TCurveSeries *s = FChannels[c].Series;
        if (!s)
            continue;
        s->Clear();
        if (!FChannels[c].Visible || c >= TSampleHistory::Channels)
            continue;
        for (int i = first; i < n; ++i) {
            const double v = FHistory.Value(c, i);
            if (std::isnan(v))
                continue;
            const double x = timed ? double(int64_t(FHistory.TickUs(i) - *FTimeOriginUs)) / 1e6
                                   : double(FHistory.SampleIndex(i));
            s->Add(x, v);
        }
    }
    FChart->Invalidate();
}

void TCurveForm::FillChannelBoxes()
{
    if (!cmbXYX)
        return;
    auto fill = [&](QComboBox *box, int wanted) {
        const QSignalBlocker block(box);
        box->clear();
        for (int i = 0; i < FChannelCount; ++i)
            box->addItem(FChannels[i].Label);
        box->setCurrentIndex(std::min(wanted, FChannelCount - 1));
    };
    fill(cmbXYX, FLoadedXYX);
    fill(cmbXYY, FLoadedXYY);
    fill(cmbSpectrumChannel, FLoadedSpectrum);
    if (View() != cvSeries)
        RefreshView();
}

void TCurveForm::cmbCurveViewChange()
{
    if (!FViewChart)
        return;
    const TCurveView view = View();
    FChart->setVisible(view == cvSeries);
    FViewChart->setVisible(view != cvSeries);
    for (QWidget *w : std::initializer_list<QWidget *>{lblXAxis, cmbXAxis})
        w->setVisible(view == cvSeries);
    for (QWidget *w : std::initializer_list<QWidget *>{lblXYX, cmbXYX, lblXYY, cmbXYY})
        w->setVisible(view == cvXY);
    for (QWidget *w : std::initializer_list<QWidget *>{lblSpectrumChannel, cmbSpectrumChannel, pnlSpectrumBar})
        w->setVisible(view == cvSpectrum);
    FViewZoomed = false;
    FViewChart->SetAutoRange();
    btnResumeScroll->setEnabled(view == cvSeries && !FLiveScroll);
    RefreshView();
}

double TCurveForm::SpectrumRate() const
{
    double typed = 0;
    if (ToNumber(edtSampleRate->text(), typed) && typed > 0 && std::isfinite(typed))
        return typed;
    return FHistory.MeasuredRate(cmbFftSize->currentData().toInt());
}

void TCurveForm::RefreshView()
{
    if (!FViewChart)
        return;
    const TCurveView view = View();
    if (view == cvSeries)
        return;
    TCurveSeries *s = FViewChart->Series(0);
    s->Clear();
    s->GapStep = std::numeric_limits<double>::infinity();
    auto labelOf = [&](int i) { return i >= 0 && i < FChannelCount ? FChannels[i].Label : QString(); };
    if (view == cvXY) {
        s->Unordered = true;
        const int a = cmbXYX->currentIndex(), b = cmbXYY->currentIndex();
        if (a >= 0 && b >= 0 && a < TSampleHistory::Channels && b < TSampleHistory::Channels) {
            const int n = FHistory.Count();
            for (int i = std::max(0, n - LiveSamples()); i < n; ++i) {
                const double x = FHistory.Value(a, i), y = FHistory.Value(b, i);
                if (std::isfinite(x) && std::isfinite(y))
                    s->Add(x, y);
            }
            s->Color = TChannelTable::ToQColor(FChannels[b].Color);
        }
        s->Title = labelOf(b) + QStringLiteral(" / ") + labelOf(a);
        FViewChart->SetAxisTitles(labelOf(a), labelOf(b));
        if (!FViewZoomed)
            FViewChart->SetAutoRange();
    } else {
        s->Unordered = false;
        const int size = cmbFftSize->currentData().toInt();
        if (!FSpectrum || FSpectrum->Size() != size)
            FSpectrum = std::make_unique<TFftAmplitude>(size);
        const int ch = cmbSpectrumChannel->currentIndex();
        FHistory.Newest(ch, size, FViewScratch);
        const double measured = SpectrumRate();
        const double rate = measured > 0 ? measured : 1;
        FSpectrum->Compute(FViewScratch.data(), static_cast<int>(FViewScratch.size()), rate);
        const std::vector<double> &db = FSpectrum->Db();
        double top = TFftAmplitude::FloorDb;
        for (int k = 0; k < FSpectrum->Bins(); ++k) {
            s->Add(FSpectrum->Frequency(k), db[static_cast<std::size_t>(k)]);
            top = std::max(top, db[static_cast<std::size_t>(k)]);
        }
        if (ch >= 0 && ch < FChannelCount)
            s->Color = TChannelTable::ToQColor(FChannels[ch].Color);
        s->Title = labelOf(ch);
        FViewChart->SetAxisTitles(Tr(measured > 0 ? "CURVE_AXIS_FREQUENCY" : "CURVE_AXIS_FREQUENCY_SAMPLE"),
                                  Tr("CURVE_AXIS_AMPLITUDE_DB"));
        const TFftAmplitude::TPeak peak = FSpectrum->Peak();
        QLocale locale;
        locale.setNumberOptions(QLocale::OmitGroupSeparator);
        auto num = [&](double v, int decimals) { return locale.toString(v, 'f', decimals).toStdString(); };
        QString text = peak.Found ? TrFmt("CURVE_SPECTRUM_PEAK", num(peak.Frequency, 3), num(peak.Db, 1))
                                  : Tr("CURVE_SPECTRUM_PEAK_NONE");
        text += QStringLiteral("   ") +
                (measured > 0 ? TrFmt("CURVE_SPECTRUM_RATE", num(measured, 1)) : Tr("CURVE_SPECTRUM_RATE_UNKNOWN"));
        lblSpectrumPeak->setText(text);
        if (!FViewZoomed) {
            // Everything up to half the rate; 120 dB below the strongest bin.
            const double hi = std::ceil(top / 10) * 10 + 10;
            FViewChart->SetFixedRange(QRectF(QPointF(0, hi - 120), QPointF(rate / 2, hi)));
        }
    }
    FViewChart->Invalidate();
}

void TCurveForm::ViewWheel(QWheelEvent *e)
{
    const int delta = e->angleDelta().y();
    if (delta == 0)
        return;
    // Both axes around the point under the pointer.
    const double k = delta > 0 ? WheelZoomIn : WheelZoomOut;
    const QRectF r = FViewChart->CurrentExtent();
    const QPointF at = FViewChart->PixelToData(e->position());
    const QRectF n(QPointF(at.x() - (at.x() - r.left()) * k, at.y() - (at.y() - r.top()) * k),
                   QPointF(at.x() + (r.right() - at.x()) * k, at.y() + (r.bottom() - at.y()) * k));
    if (n.width() <= 0 || n.height() <= 0)
        return;
    FViewChart->SetFixedRange(n);
    FViewZoomed = true;
    btnResumeScroll->setEnabled(true);
}

// Ending a pause also brings back the newest samples if the user has zoomed or panned away.
// Starting one leaves the view alone.
void TCurveForm::btnPauseChartClick()
{
    FPaused = !FPaused;
    UpdatePauseButtons();
    if (!FPaused && !FLiveScroll)
        btnResumeScrollClick();
}

void TCurveForm::btnResumeScrollClick()
{
    if (FViewZoomed) {
        FViewZoomed = false;
        FViewChart->SetAutoRange();
        RefreshView();
    }
    FLiveScroll = true;
    btnResumeScroll->setEnabled(false);
    UpdatePauseButtons();
    FChart->SetAutoRange();
    FAutoY.Reset();
    // Back to the newest samples at once, also when none are arriving; with
    // no live samples yet (after an import) everything stays in view until
    // they come.
    if (FSampleIndex > 0)
        ApplyLiveRange();
    else
        ShowAllData();
}

void TCurveForm::chkYManualChange()
{
    const bool on = chkYManual->isChecked();
    edtYMin->setEnabled(on);
    edtYMax->setEnabled(on);
    ApplyManualY();
}

QString TCurveForm::UnescapeMarker(const QString &text)
{
    return QString::fromStdString(TCurveConfig::UnescapeMarker(text.toStdString()));
}

void TCurveForm::cmbFrameFormatChange()
{
    const bool binary = cmbFrameFormat->currentIndex() == 1;
    pnlTextFormat->setVisible(!binary);
    pnlBinaryFormat->setVisible(binary);
    // Counts of binary frames only: text frames have neither.
    lblBadChecksums->setVisible(binary);
    lblResyncs->setVisible(binary);
}

void TCurveForm::btnApplyConfigClick()
{
    TProtocolConfig cfg;
    if (cmbFrameFormat->currentIndex() == 1) {
        std::string key;
        if (!TCurveConfig::BinaryFormatFrom(edtSync->text().toStdString(), edtFields->text().toStdString(),
                                            cmbByteOrder->currentData().toString().toStdString(),
                                            cmbChecksum->currentData().toString().toStdString(), cfg.BinaryFormat,
                                            key)) {
            FDialogs.ShowMessage(this, Tr(key.c_str()));
            return;
        }
        cfg.Binary = true;
        FParser->SetConfig(cfg);
        FParser->ResetCounters();
        return;
    }
    cfg.FrameStart = edtFrameStart->text().toStdString();
    cfg.FrameEnd = UnescapeMarker(edtFrameEnd->text()).toStdString();
    cfg.ValueSep = UnescapeMarker(edtValueSep->text()).toStdString();
    if (cfg.FrameEnd.empty()) {
        FDialogs.ShowMessage(this, Tr("CURVE_MSG_FRAME_END_EMPTY"));
        return;
    }
    if (cfg.ValueSep.empty()) {
        FDialogs.ShowMessage(this, Tr("CURVE_MSG_VALUE_SEP_EMPTY"));
        return;
    }
    FParser->SetConfig(cfg);
    FParser->ResetCounters();
}

void TCurveForm::btnResetCountersClick()
{
    FSampleIndex = 0;
    FParser->ResetCounters();
    UpdateCounterLabels();
}

void TCurveForm::btnClearChartClick()
{
    if (FBusy)
        return;
    FSampleIndex = 0;
    FParser->ResetCounters();
    FChartStore->Clear();
    FTimeOriginUs.reset();
    // The space is free again: storing starts over.
    FStoreGuard.Rearm();
    ResetPlotData();
    FAutoY.Reset();
    FChart->ReleaseAutoY();
    UpdateCounterLabels();
}

// ---------------------------------------------------------------- table

bool TCurveForm::eventFilter(QObject *watched, QEvent *event)
{
    // Releases are looked at and passed on, so the tree handles them as usual; a left double click
    // is kept from it.
    if (watched == lvChannels->viewport()) {
        if (event->type() == QEvent::MouseButtonRelease) {
            auto *m = static_cast<QMouseEvent *>(event);
            lvChannelsMouseUp(m->button(), m->position().toPoint());
        } else if (event->type() == QEvent::MouseButtonDblClick) {
            auto *m = static_cast<QMouseEvent *>(event);
            if (m->button() == Qt::LeftButton) {
                lvChannelsDblClickAt(m->position().toPoint());
                return true;
            }
        }
    } else if (watched == pnlChart && event->type() == QEvent::Wheel) {
        auto *w = static_cast<QWheelEvent *>(event);
        // The position arrives in pnlChart's coordinates, while WheelNotch compares it with the
        // chart's own plot rectangle.
        WheelTurned(w, FChart->mapFrom(pnlChart, w->position()));
        event->accept();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

// The final heights are known only when the window is shown, so the split waits for that.
// PlaceSplitter sets the flag only when it had room to work with; otherwise the next show tries
// again. Once it is set, the user's own split survives hiding and showing.
void TCurveForm::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!FSplitterPlaced)
        PlaceSplitter();
}

// An empty table has no row to measure, so the font height plus 4 pixels takes its place.
int TCurveForm::DefaultTableHeight() const
{
    // The title row, the header and a few rows of the table.
    const int row = lvChannels->topLevelItemCount() > 0 ? lvChannels->sizeHintForRow(0)
                                                        : lvChannels->fontMetrics().height() + 4;
    const int header = lvChannels->header()->sizeHint().height();
    const int title = std::max(btnAddChannel->sizeHint().height(), lblChannelListTitle->sizeHint().height());
    return title + 2 + header + DefaultTableRows * row + 2 * lvChannels->frameWidth() + 4;
}

void TCurveForm::PlaceSplitter()
{
    layout()->activate();
    const int total = splBottom->height() - splBottom->handleWidth();
    if (total <= 0)
        return;
    // The chart keeps at least two thirds of the window's height, unless the
    // user has dragged the table taller before.
    const int chartMin = (height() * 2 + 2) / 3 + pnlChartToolbar->height() + lblChartHint->sizeHint().height();
    const int least = pnlBottom->minimumSizeHint().height();
    int table = FTableHeight > 0 ? FTableHeight : std::min(DefaultTableHeight(), total - chartMin);
    table = std::clamp(table, std::min(least, total / 2), std::max(least, total - 120));
    splBottom->setSizes({total - table, table});
    FSplitterPlaced = true;
}

// Only a left click in the visibility column acts. The flag is flipped in the channel record
// first, then the chart and the row are brought in line with it.
void TCurveForm::lvChannelsMouseUp(Qt::MouseButton button, const QPoint &pos)
{
    if (button != Qt::LeftButton)
        return;
    if (TChannelTable::ColumnAt(lvChannels, pos.x()) != TChannelTable::colVisible)
        return;
    QTreeWidgetItem *item = lvChannels->itemAt(pos);
    if (!item)
        return;
    const int i = lvChannels->indexOfTopLevelItem(item);
    if (i < 0 || i >= FChannelCount)
        return;
    FChannels[i].Visible = !FChannels[i].Visible;
    ApplySeriesLook(i);
    RefreshChannelRow(i);
}

void TCurveForm::lvChannelsDblClick()
{
    lvChannelsDblClickAt(lvChannels->viewport()->mapFromGlobal(QCursor::pos()));
}

// A double click on the colour cell picks a colour, one on any other column renames the channel.
// Where there is no row under the pointer, the selected row is used, if there is one.
void TCurveForm::lvChannelsDblClickAt(const QPoint &pos)
{
    QTreeWidgetItem *item = lvChannels->itemAt(pos);
    if (!item) {
        const QList<QTreeWidgetItem *> sel = lvChannels->selectedItems();
        if (!sel.isEmpty())
            item = sel.front();
    }
    if (!item)
        return;
    const int i = lvChannels->indexOfTopLevelItem(item);
    if (i < 0 || i >= FChannelCount)
        return;
    TChannelInfo &c = FChannels[i];
    const int column = TChannelTable::ColumnAt(lvChannels, pos.x());
    if (column == TChannelTable::colColor) {
        QColor colour = TChannelTable::ToQColor(c.Color);
        if (FDialogs.PickColor(this, colour)) {
            c.Color = TChannelTable::FromQColor(colour);
            ApplySeriesLook(i);
            RefreshChannelRow(i);
        }
    } else {
        QString answer = c.Label;
        // The result is not needed: a cancelled prompt hands back its preset, which equals the
        // label and so changes nothing.
        FDialogs.InputQuery(this, TrFmt("CURVE_MSG_RENAME_CHANNEL_TITLE", i), Tr("CURVE_MSG_RENAME_CHANNEL_LABEL"),
                            answer);
        if (!answer.isEmpty() && answer != c.Label) {
            c.Label = answer;
            ApplySeriesLook(i);
            RefreshChannelRow(i);
        }
    }
    // Looked up again by index, because a frame plotted while the dialog was open can add a
    // channel and rebuild the table, which deletes the item found above.
    if (QTreeWidgetItem *row = lvChannels->topLevelItem(i)) {
        lvChannels->setCurrentItem(row);
        row->setSelected(true);
        lvChannels->setFocus();
    }
}

void TCurveForm::btnAddChannelClick()
{
    QString answer = TrFmt("CURVE_CHANNEL_DEFAULT", FChannelCount + 1);
    // Cancel means no new channel, although the prompt hands back its preset.
    if (!FDialogs.InputQuery(this, Tr("CURVE_MSG_ADD_CHANNEL_TITLE"), Tr("CURVE_MSG_INPUT_CHANNEL_LABEL"), answer))
        return;
    if (!answer.isEmpty())
        AddChannel(answer, ChannelPalette[FChannelCount % MaxChannels]);
}

void TCurveForm::btnRemoveChannelClick()
{
    const QList<QTreeWidgetItem *> sel = lvChannels->selectedItems();
    if (sel.isEmpty())
        return;
    const int i = lvChannels->indexOfTopLevelItem(sel.front());
    if (i < 0)
        return;
    // The channels can change while the question is open; RemoveChannel checks the index against
    // the count again.
    if (FDialogs.Confirm(this, TrFmt("CURVE_MSG_DELETE_CHANNEL", i)))
        RemoveChannel(i);
}

void TCurveForm::btnResetChannelsClick()
{
    if (FBusy)
        return;
    if (!FDialogs.Confirm(this, Tr("CURVE_MSG_RESET_CHANNELS_BODY"), Tr("CURVE_MSG_RESET_CHANNELS_TITLE")))
        return;
    FSampleIndex = 0;
    RemoveAllChannels();
    FParser->ResetCounters();
    // Written now and not only on closing, so the emptied channel list holds even if the form's
    // destructor is never reached.
    SaveCurveConfig();
    UpdateCounterLabels();
}

// ---------------------------------------------------------------- settings file

QString TCurveForm::ConfigFileName()
{
    return TPathText::ToText(TCurveConfig::DefaultFile());
}

void TCurveForm::LoadCurveConfig()
{
    TCurveConfigRead r;
    if (!TCurveConfig::Load(TCurveConfig::DefaultFile(), r))
        return;
    auto q = [](const std::string &s) { return QString::fromStdString(s); };
    if (r.FrameStart)
        edtFrameStart->setText(q(*r.FrameStart));
    if (r.FrameEnd)
        edtFrameEnd->setText(q(*r.FrameEnd));
    if (r.ValueSep)
        edtValueSep->setText(q(*r.ValueSep));
    if (r.YManual) {
        chkYManual->setChecked(*r.YManual);
        chkYManualChange();
    }
    if (r.YMin)
        edtYMin->setText(q(*r.YMin));
    if (r.YMax)
        edtYMax->setText(q(*r.YMax));
    if (r.Binary)
        cmbFrameFormat->setCurrentIndex(*r.Binary ? 1 : 0);
    if (r.BinarySync)
        edtSync->setText(q(*r.BinarySync));
    if (r.BinaryFields)
        edtFields->setText(q(*r.BinaryFields));
    if (r.BinaryByteOrder)
        cmbByteOrder->setCurrentIndex(std::max(0, cmbByteOrder->findData(q(*r.BinaryByteOrder))));
    if (r.BinaryChecksum)
        cmbChecksum->setCurrentIndex(std::max(0, cmbChecksum->findData(q(*r.BinaryChecksum))));
    spnLiveSamples->setValue(r.LiveSamples);
    if (r.TimeAxis)
        cmbXAxis->setCurrentIndex(*r.TimeAxis ? 1 : 0);
    if (r.View)
        cmbCurveView->setCurrentIndex(*r.View == "xy" ? cvXY : *r.View == "spectrum" ? cvSpectrum : cvSeries);
    if (r.FftSize) {
        const int i = cmbFftSize->findData(*r.FftSize);
        if (i >= 0)
            cmbFftSize->setCurrentIndex(i);
    }
    if (r.SampleRate)
        edtSampleRate->setText(q(*r.SampleRate));
    if (r.TableHeight)
        FTableHeight = *r.TableHeight;
    if (r.ChannelCount) {
        EnsureChannels(static_cast<int>(std::min<int64_t>(*r.ChannelCount, MaxChannels)));
        for (int i = 0; i < static_cast<int>(r.Channels.size()) && i < FChannelCount; ++i) {
            const TCurveChannelSetting &s = r.Channels[i];
            if (!s.IsObject)
                continue;
            TChannelInfo &c = FChannels[i];
            if (s.Label)
                c.Label = q(*s.Label);
            if (s.Color)
                c.Color = *s.Color;
            c.Visible = s.Enabled;
            ApplySeriesLook(i);
        }
    }
    RefreshChannelList();
    FillChannelBoxes();
    // The channels a view looks at, once the channels exist.
    auto pick = [](QComboBox *c, const std::optional<int> &i) {
        if (i && *i < c->count())
            c->setCurrentIndex(*i);
    };
    FLoadedXYX = r.XYX.value_or(FLoadedXYX);
    FLoadedXYY = r.XYY.value_or(FLoadedXYY);
    FLoadedSpectrum = r.SpectrumChannel.value_or(FLoadedSpectrum);
    pick(cmbXYX, r.XYX);
    pick(cmbXYY, r.XYY);
    pick(cmbSpectrumChannel, r.SpectrumChannel);
}

void TCurveForm::SaveCurveConfig()
{
    TCurveConfigValues v;
    v.FrameStart = edtFrameStart->text().toStdString();
    v.FrameEnd = edtFrameEnd->text().toStdString();
    v.ValueSep = edtValueSep->text().toStdString();
    v.YManual = chkYManual->isChecked();
    v.YMin = edtYMin->text().toStdString();
    v.YMax = edtYMax->text().toStdString();
    v.LiveSamples = LiveSamples();
    v.Binary = cmbFrameFormat->currentIndex() == 1;
    v.BinarySync = edtSync->text().toStdString();
    v.BinaryFields = edtFields->text().toStdString();
    v.BinaryByteOrder = cmbByteOrder->currentData().toString().toStdString();
    v.BinaryChecksum = cmbChecksum->currentData().toString().toStdString();
    // The height the user left the table at; before the window was ever
    // shown, what was loaded.
    v.TableHeight = FSplitterPlaced ? pnlBottom->height() : FTableHeight;
    for (int i = 0; i < FChannelCount; ++i)
        v.Channels.push_back({FChannels[i].Label.toStdString(), FChannels[i].Color, FChannels[i].Visible});
    v.TimeAxis = TimeAxis();
    v.View = View() == cvXY ? "xy" : View() == cvSpectrum ? "spectrum" : "series";
    v.XYX = FLoadedXYX;
    v.XYY = FLoadedXYY;
    v.SpectrumChannel = FLoadedSpectrum;
    v.FftSize = cmbFftSize->currentData().toInt();
    v.SampleRate = edtSampleRate->text().toStdString();
    TCurveConfig::Save(TCurveConfig::DefaultFile(), v);
}

// ---------------------------------------------------------------- export

void TCurveForm::btnExportCSVClick()
{
    if (FBusy)
        return;
    if (FChannelCount == 0 && FChartStore->Count() == 0) {
        FDialogs.ShowMessage(this, Tr("CURVE_MSG_NO_EXPORT_DATA"));
        return;
    }
    TFileDialogRequest req;
    req.Kind = QStringLiteral("curveCsv");
    req.Filter = Tr("CURVE_CSV_FILTER");
    req.DefaultExt = QStringLiteral("csv");
    req.ProposedName = NowStamp() + Tr("CURVE_CSV_DEFAULT_NAME");
    QString fileName;
    if (!FDialogs.SaveFile(this, req, fileName))
        return;

    std::vector<std::string> labels;
    // On the time axis the first column is each frame's time since the first.
    const bool timed = TimeAxis();
    const uint64_t origin = FTimeOriginUs.value_or(0);
    if (timed)
        labels.push_back(TCurveCsv::TimeLabel);
    for (int i = 0; i < FChannelCount; ++i)
        labels.push_back(FChannels[i].Label.toStdString());
    const std::string header = TCurveCsv::HeaderLine(labels);
    // The records present now; frames that keep arriving meanwhile are stored
    // but belong to the next export.
    const int32_t count = FChartStore->Count();
    const std::string file = TPathText::ToUtf8(fileName);
    TFileStore &store = *FChartStore;

    int64_t written = 0;
    {
        TBusyGuard busy(FBusy);
        TCurveProgress progress(this, Tr("CURVE_EXPORT_CSV"), count, true);
        // The store has its own lock, so the worker reads while the plot
        // timer goes on appending.
        progress.RunWorker([&](std::atomic<int64_t> &done, std::atomic<bool> &cancel) {
            written = TCurveCsv::Export(store, count, file, header, &done, &cancel, timed ? &origin : nullptr);
        });
    }
    if (written < 0)
        return; // cancelled: the partial file is gone, nothing to report
    FDialogs.ShowMessage(this, TrFmt("CURVE_MSG_EXPORT_DONE", static_cast<int64_t>(count), file));
}

void TCurveForm::btnSaveChartImageClick()
{
    TFileDialogRequest req;
    req.Kind = QStringLiteral("curvePng");
    req.Filter = Tr("CURVE_IMAGE_FILTER");
    req.DefaultExt = QStringLiteral("png");
    req.ProposedName = NowStamp() + Tr("CURVE_IMAGE_DEFAULT_NAME");
    QString fileName;
    if (!FDialogs.SaveFile(this, req, fileName))
        return;
    const QImage img = MakeChartBitmap();
    // Encoded in memory and then replacing the file in one step: a full disk
    // never leaves a torn image in place of an earlier one.
    QByteArray png;
    QBuffer buf(&png);
    buf.open(QIODevice::WriteOnly);
    if (!img.save(&buf, "PNG") ||
        !AtomicFile::Write(TPathText::ToPath(fileName), std::string(png.constData(), static_cast<size_t>(png.size()))))
        throw std::runtime_error("Cannot write " + fileName.toStdString());
    FDialogs.ShowMessage(this, TrFmt("CURVE_MSG_SAVE_IMAGE_DONE", fileName.toStdString()));
}

void TCurveForm::CopyChartImage()
{
    QApplication::clipboard()->setImage(MakeChartBitmap());
    FDialogs.ShowMessage(this, Tr("CURVE_MSG_COPY_IMAGE_DONE"));
}

QImage TCurveForm::MakeChartBitmap() const
{
    return ShownChart()->MakeImage();
}

// ---------------------------------------------------------------- import

void TCurveForm::ClearForImport()
{
    FPaused = false;
    FParser->ClearAll();
    FParser->ResetCounters();
    FChartStore->Clear();
    FTimeOriginUs.reset();
    FStoreGuard.Rearm();
    RemoveAllChannels();
    ResetPlotData();
    UpdatePauseButtons();
    // The file's curves fill the view as they come in, whatever was zoomed.
    ShowAllData();
}

namespace {

// The rows of a CSV file between reading and plotting, in a file of their
// own that exists for one import only: written and read back in order, so
// memory holds one buffer, not one entry per row. Named and locked like a
// chart store, so the start-up scan removes one a crash left, and only then.
class TStagingFile {
public:
    static constexpr size_t BufferBytes = size_t(1) << 20;

    TStagingFile()
    {
        const std::string first =
            TFileStore::TimeStampedName(TPathText::ToUtf8(TAppPaths::TempDir()), "tarvi_chart_", std::time(nullptr));
        for (int n = 1;; ++n) {
            FName = TFileStore::NumberedName(first, n);
            try {
                FHandle = TFileStore::CreateLocked(FName);
                break;
            } catch (const std::system_error &e) {
                if (e.code() != std::errc::file_exists || n >= TFileStore::MaxNumberedNames)
                    throw;
            }
        }
        FBuffer.reserve(BufferBytes + 64);
    }
    ~TStagingFile()
    {
        StoreFile::Close(FHandle);
        std::error_code ignored;
        std::filesystem::remove(std::filesystem::u8path(FName), ignored);
    }
    TStagingFile(const TStagingFile &) = delete;
    TStagingFile &operator=(const TStagingFile &) = delete;

    // One row at the end. A failed write throws.
    void Append(const std::vector<uint8_t> &row)
    {
        const uint32_t n = static_cast<uint32_t>(row.size());
        const uint8_t len[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        FBuffer.insert(FBuffer.end(), len, len + 4);
        FBuffer.insert(FBuffer.end(), row.begin(), row.end());
        ++FRows;
        if (FBuffer.size() >= BufferBytes)
            Flush();
    }
    // Writes what waits; then rows are read from the first on.
    void Flush()
    {
        if (FBuffer.empty())
            return;
        StoreFile::WriteAt(FHandle, FEnd, FBuffer.data(), FBuffer.size(), nullptr, 0);
        FEnd += static_cast<int64_t>(FBuffer.size());
        FBuffer.clear();
        FWrittenRows = FRows;
    }
    // After a failed Flush: the rows that wait are given up.
    void DropUnwritten()
    {
        FBuffer.clear();
        FRows = FWrittenRows;
    }
    int32_t Rows() const { return FRows; }
    // The next row after Flush; false at the end. A failed read throws.
    bool Next(std::vector<uint8_t> &row)
    {
        uint8_t len[4];
        if (!Take(len, 4))
            return false;
        const uint32_t n = uint32_t(len[0]) | uint32_t(len[1]) << 8 | uint32_t(len[2]) << 16 | uint32_t(len[3]) << 24;
        row.resize(n);
        return Take(row.data(), n);
    }

private:
    bool Take(uint8_t *out, size_t n)
    {
        while (n > 0) {
            if (FReadAt == FBuffer.size()) {
                const int64_t left = FEnd - FReadPos;
                if (left <= 0)
                    return false;
                FBuffer.resize(static_cast<size_t>(std::min<int64_t>(left, BufferBytes)));
                StoreFile::ReadExact(FHandle, FReadPos, FBuffer.data(), FBuffer.size());
                FReadPos += static_cast<int64_t>(FBuffer.size());
                FReadAt = 0;
            }
            const size_t k = std::min(n, FBuffer.size() - FReadAt);
            std::memcpy(out, FBuffer.data() + FReadAt, k);
            FReadAt += k;
            out += k;
            n -= k;
        }
        return true;
    }

    StoreFile::THandle FHandle = StoreFile::InvalidHandle;
    std::string FName;
    std::vector<uint8_t> FBuffer;
    int64_t FEnd = 0;     // bytes written
    int64_t FReadPos = 0; // file offset of the next read
    size_t FReadAt = 0;   // next byte of FBuffer while reading
    int32_t FRows = 0;
    int32_t FWrittenRows = 0;
};

// Progress of the reading in steps of the bar, whatever the file's size.
constexpr int64_t ReadSteps = 1000;

// Lets the serial link go on when an import ends, however it ends.
class TImportResume {
public:
    explicit TImportResume(const std::function<void()> &resume) : FResume(resume) {}
    ~TImportResume() { Now(); }
    void Now()
    {
        if (FDone)
            return;
        FDone = true;
        if (FResume)
            FResume();
    }

private:
    const std::function<void()> &FResume;
    bool FDone = false;
};

} // namespace

struct TCurveForm::TCsvStage {
    TStagingFile Staged;
    TCurveCsv Csv;
    TCurveCsv::TFileEnd End = TCurveCsv::feDone;
    std::string ReadError, StoreError;

    // The error that ended the reading early; empty when it read to the end.
    QString Error() const
    {
        if (End == TCurveCsv::feNotRegular)
            return QString::fromStdString(Translate("MSG_NOT_REGULAR_FILE"));
        if (End == TCurveCsv::feFailed)
            return QString::fromStdString(ReadError);
        if (!StoreError.empty())
            return QString::fromStdString(StoreError);
        if (End == TCurveCsv::feStopped)
            return QString::fromStdString(Translate("CURVE_MSG_IMPORT_CSV_BAD_FORMAT"));
        return QString();
    }
};

void TCurveForm::btnImportFileClick()
{
    if (FBusy)
        return;
    TFileDialogRequest req;
    req.Kind = QStringLiteral("curveCsv");
    req.Filter = Tr("CURVE_IMPORT_FILTER");
    QString fileName;
    if (!FDialogs.OpenFile(this, req, fileName))
        return;

    // The file is checked before anything is stopped or cleared: a file
    // that cannot be plotted leaves the port and the chart as they were.
    QString error;
    const bool csv = QFileInfo(fileName).suffix().toLower() == QLatin1String("csv");
    std::unique_ptr<TCsvStage> stage;
    if (csv) {
        stage = std::make_unique<TCsvStage>();
        if (!StageCsv(fileName, *stage))
            return; // cancelled
        if (stage->Staged.Rows() == 0) {
            error = stage->Error();
            if (error.isEmpty())
                error = Tr("CURVE_MSG_IMPORT_NO_DATA");
            FDialogs.ShowMessage(this, TrFmt("CURVE_MSG_IMPORT_FAILED", error.toStdString()));
            return;
        }
    } else if (!CheckHistory(fileName, error)) {
        if (!error.isEmpty())
            FDialogs.ShowMessage(this, TrFmt("CURVE_MSG_IMPORT_FAILED", error.toStdString()));
        return;
    }
    if (FOnBeforeImport && !FOnBeforeImport())
        return;

    bool ok = false;
    {
        // No reconnection and no live frame until the file is in.
        TImportResume resume(FOnAfterImport);
        ClearForImport();
        ok = csv ? PlotCsv(*stage, error) : ImportHistory(fileName, error);
        // All that was imported, also after a cancel or a bad line; the next
        // live frames move a live view on again.
        ShowAllData();
        UpdateCounterLabels();
        resume.Now();
    }
    if (!ok && !error.isEmpty())
        FDialogs.ShowMessage(this, TrFmt("CURVE_MSG_IMPORT_FAILED", error.toStdString()));
}

bool TCurveForm::StageCsv(const QString &fileName, TCsvStage &stage)
{
    // The file is read into a store of its own, in pieces, on a worker
    // thread: until it has been read to the end the chart stays as it is,
    // so a cancel changes nothing. Each staged row is a gap flag (a row
    // that could not be read came before it) and the chart record.
    const std::string file = TPathText::ToUtf8(fileName);
    TBusyGuard busy(FBusy);
    TCurveProgress progress(this, Tr("CURVE_IMPORT_FILE"), ReadSteps, true);
    progress.RunWorker([&](std::atomic<int64_t> &done, std::atomic<bool> &cancel) {
        bool gap = false;
        std::vector<uint8_t> row;
        auto onRecord = [&](TCurveCsv::TLineKind kind, const std::vector<double> &values) {
            if (kind == TCurveCsv::lkSkip)
                gap = true; // a sample missing from the curve
            if (kind != TCurveCsv::lkData)
                return true;
            // A row of a timed file: the time first, then the channels.
            const bool timed = stage.Csv.HasTimeColumn();
            if (timed && values.size() < 2) {
                gap = true;
                return true;
            }
            const std::size_t skip = timed ? 1 : 0;
            const std::vector<uint8_t> rec = TCurveCsv::EncodeRecord(values.data() + skip, values.size() - skip);
            row.assign(1, uint8_t((gap ? 1 : 0) | (timed ? 2 : 0)));
            if (timed) {
                uint8_t t[8];
                std::memcpy(t, &values[0], 8);
                row.insert(row.end(), t, t + 8);
            }
            row.insert(row.end(), rec.begin(), rec.end());
            gap = false;
            try {
                stage.Staged.Append(row);
            } catch (const std::exception &e) {
                stage.StoreError = e.what();
                return false;
            }
            return true;
        };
        auto onProgress = [&](int64_t read, int64_t total) {
            done.store(total > 0 ? std::min<int64_t>(read, total) * ReadSteps / total : 0, std::memory_order_relaxed);
            return !cancel.load(std::memory_order_relaxed);
        };
        stage.End = stage.Csv.ReadFile(file, onRecord, onProgress, stage.ReadError);
        try {
            stage.Staged.Flush();
        } catch (const std::exception &e) {
            // The rows that could not be written are not counted.
            stage.StoreError = e.what();
            stage.Staged.DropUnwritten();
        }
    });
    return stage.End != TCurveCsv::feCancelled && !progress.Cancelled();
}

bool TCurveForm::PlotCsv(TCsvStage &stage, QString &error)
{
    error.clear();
    TBusyGuard busy(FBusy), importing(FImporting);
    if (stage.Csv.HasLayout()) {
        EnsureChannels(stage.Csv.ChannelCount());
        const auto &labels = stage.Csv.Labels();
        for (int j = 0; j < static_cast<int>(labels.size()) && j < FChannelCount; ++j) {
            if (labels[j].empty())
                continue; // the default label of its position stays
            FChannels[j].Label = QString::fromStdString(labels[j]);
            ApplySeriesLook(j);
        }
        RefreshChannelList();
    }
    // A timed file is plotted against its times, and its records keep them
    // (as stamps from an origin taken now), so an export gives them back.
    // A file without times has no stamps to plot against: its rows go by
    // their number.
    const TCaptureStamp base = TCaptureClock::Now();
    UseAxisForImport(stage.Csv.HasTimeColumn());
    if (stage.Csv.HasTimeColumn())
        FTimeOriginUs = base.TickUs;
    int x = 0;
    bool cancelled = false;
    {
        TUpdateBracket bracket(FChart);
        const int32_t rows = stage.Staged.Rows();
        TCurveProgress progress(this, Tr("CURVE_IMPORT_FILE"), rows, true);
        std::vector<uint8_t> row;
        std::vector<double> values;
        for (int32_t i = 0; i < rows; ++i) {
            if (!progress.Step(i)) {
                cancelled = true; // what was plotted so far stays
                break;
            }
            if (!stage.Staged.Next(row))
                break;
            if (row.empty())
                continue;
            const bool timed = row[0] & 2;
            const std::size_t at = timed ? 9 : 1;
            if (row.size() < at || !TCurveCsv::DecodeRecord(row.data() + at, row.size() - at, values))
                continue;
            TCaptureStamp stamp = timed ? base : TCaptureClock::Now();
            if (timed) {
                double t;
                std::memcpy(&t, row.data() + 1, 8);
                const double us = std::clamp(t * 1e6, -double(base.TickUs), 9e18 - double(base.TickUs));
                const int64_t d = std::llround(us);
                stamp.TickUs = base.TickUs + uint64_t(d);
                stamp.WallUs = base.WallUs + d;
            }
            // Rows wider or narrower than the header go by position.
            PlotFrame(x, stamp, values, row[0] & 1);
            ++x;
        }
    }
    if (!cancelled)
        error = stage.Error();
    // The rows before a failure or a cancel stay plotted; their figures show too.
    RefreshRowsWithData();
    if (x == 0) {
        ResetPlotData();
        if (!cancelled && error.isEmpty())
            error = Tr("CURVE_MSG_IMPORT_NO_DATA");
        return false;
    }
    FChart->Invalidate();
    return error.isEmpty();
}

void TCurveForm::DrainImportFrames(int &x, int &batch, bool &plotted)
{
    TParsedFrame frame;
    while (FParser->FrameQueue().Pop(frame)) {
        PlotFrame(x, frame.Stamp, frame.Values, frame.Skipped > 0);
        ++x;
        ++batch;
        plotted = true;
        if (batch >= ImportRefreshEvery) {
            RefreshRowsWithData();
            FChart->Invalidate();
            batch = 0;
        }
    }
}

bool TCurveForm::CheckHistory(const QString &fileName, QString &error)
{
    error.clear();
    // A FIFO or device is refused at once, never waited on or read without end.
    TRegularFile f;
    if (!f.Open(TPathText::ToPath(fileName))) {
        error = f.NotRegular() ? Tr("MSG_NOT_REGULAR_FILE") : QString::fromStdString(f.ErrorText());
        return false;
    }
    // A parser of its own with the markers the import will use: the shared
    // one keeps its counters and whatever is pending.
    TProtocolParser probe;
    const TProtocolConfig config = FParser->Config();
    probe.SetConfig(config);
    probe.SetNumberFormat(FParser->NumberFormat());
    enum class TResult { Plottable, Nothing, ReadFailed, Cancelled } result = TResult::Nothing;
    std::string readError;
    THistoryReader reader(config.FrameEnd);
    std::vector<char> block(HistoryBlock);
    std::string bytes;
    int64_t pos = 0;
    auto parse = [&] {
        probe.ProcessChunk(reinterpret_cast<const uint8_t *>(bytes.data()), static_cast<int32_t>(bytes.size()));
        bytes.clear();
        return probe.ValidFrames() > 0;
    };
    // A file with frames usually shows one in its first block: known at
    // once, with no worker and no dialog.
    {
        const int64_t n = f.Read(block.data(), HistoryBlock);
        if (n < 0) {
            error = QString::fromStdString(f.ErrorText());
            return false;
        }
        if (n == 0) {
            error = Tr("CURVE_MSG_IMPORT_NO_DATA");
            return false;
        }
        reader.Take(block.data(), static_cast<size_t>(n), bytes);
        if (parse())
            return true;
        pos = n;
    }
    {
        TBusyGuard busy(FBusy);
        TCurveProgress progress(this, Tr("CURVE_IMPORT_FILE"), f.Size(), true);
        progress.RunWorker([&](std::atomic<int64_t> &done, std::atomic<bool> &cancel) {
            for (;;) {
                if (cancel.load(std::memory_order_relaxed)) {
                    result = TResult::Cancelled;
                    return;
                }
                const int64_t n = f.Read(block.data(), HistoryBlock);
                if (n < 0) {
                    readError = f.ErrorText();
                    result = TResult::ReadFailed;
                    return;
                }
                if (n == 0)
                    break;
                reader.Take(block.data(), static_cast<size_t>(n), bytes);
                if (parse()) {
                    result = TResult::Plottable;
                    return;
                }
                pos += n;
                done.store(pos, std::memory_order_relaxed);
            }
            reader.Finish(bytes);
            if (parse())
                result = TResult::Plottable;
        });
        if (progress.Cancelled())
            result = TResult::Cancelled;
    }
    switch (result) {
    case TResult::Plottable:
        return true;
    case TResult::Cancelled:
        return false;
    case TResult::ReadFailed:
        error = QString::fromStdString(readError);
        return false;
    case TResult::Nothing:
        break;
    }
    error = Tr("CURVE_MSG_IMPORT_NO_DATA");
    return false;
}

bool TCurveForm::ImportHistory(const QString &fileName, QString &error)
{
    int x = 0, batch = 0;
    bool plotted = false;
    TRegularFile f;
    if (!f.Open(TPathText::ToPath(fileName))) {
        error = f.NotRegular() ? Tr("MSG_NOT_REGULAR_FILE") : QString::fromStdString(f.ErrorText());
        return false;
    }
    std::vector<char> block(HistoryBlock);
    int64_t n = f.Read(block.data(), HistoryBlock);
    if (n < 0) {
        error = QString::fromStdString(f.ErrorText());
        return false;
    }
    if (n == 0) {
        error = Tr("CURVE_MSG_IMPORT_NO_DATA");
        return false;
    }

    TBusyGuard busy(FBusy), importing(FImporting);
    // The bytes of a file carry no capture stamps.
    UseAxisForImport(false);
    bool readFailed = false;
    {
        TUpdateBracket bracket(FChart);
        TCurveProgress progress(this, Tr("CURVE_IMPORT_FILE"), f.Size(), true);
        // Tarvi's own receive exports give back what was received.
        THistoryReader reader(FParser->Config().FrameEnd);
        std::string bytes;
        auto feed = [&] {
            for (size_t off = 0; off < bytes.size(); off += HistoryPiece) {
                const int len = static_cast<int>(std::min<size_t>(HistoryPiece, bytes.size() - off));
                FParser->Feed(bytes.data() + off, len);
                FParser->ProcessPending();
                DrainImportFrames(x, batch, plotted);
            }
            bytes.clear();
        };
        int64_t pos = 0;
        bool cancelled = false;
        while (n > 0) {
            reader.Take(block.data(), static_cast<size_t>(n), bytes);
            feed();
            pos += n;
            if (!progress.Step(pos)) {
                cancelled = true; // what was read so far stays plotted
                break;
            }
            n = f.Read(block.data(), HistoryBlock);
        }
        if (n < 0) {
            readFailed = true;
            error = QString::fromStdString(f.ErrorText());
        }
        if (!cancelled && !readFailed) {
            reader.Finish(bytes);
            feed();
        }
        FParser->FlushPending();
        DrainImportFrames(x, batch, plotted);
    }
    if (readFailed) {
        RefreshRowsWithData();
        return false;
    }
    if (!plotted) {
        error = Tr("CURVE_MSG_IMPORT_NO_DATA");
        ResetPlotData();
        return false;
    }
    RefreshRowsWithData();
    FChart->Invalidate();
    return true;
}

// ---------------------------------------------------------------- screenshots

bool TCurveForm::RenderSample(TDialogs &dialogs, const QString &pngFile, int frames, int channels, bool zoomed)
{
    channels = std::clamp(channels, 1, MaxChannels);
    TProtocolParser parser;
    TCurveForm form(nullptr, &parser, {}, dialogs);
    // A clean window whatever the settings file holds, and the file is left
    // as it was.
    form.FSaveSettings = false;
    form.RemoveAllChannels();
    form.chkYManual->setChecked(false);
    form.cmbXAxis->setCurrentIndex(0);
    form.cmbCurveView->setCurrentIndex(cvSeries);
    form.spnLiveSamples->setValue(DefaultLiveSamples);
    form.FTableHeight = 0;
    form.setAttribute(Qt::WA_DontShowOnScreen, true);
    form.show();
    QApplication::processEvents();
    // Text frames through the parser, as a device would send them, so the
    // counters show too; the plot timer takes them as it would every 50 ms.
    int sent = 0;
    auto stream = [&](int count) {
        for (int k = 0; k < count; ++k, ++sent) {
            const double t = sent * 0.1;
            QStringList values;
            for (int c = 0; c < channels; ++c) {
                double v;
                if (channels <= 3) {
                    v = c == 0 ? 20 + 5 * std::sin(t) : c == 1 ? 10 * std::cos(t * 0.7)
                                                              : 3 * std::sin(t * 2.3) + 0.2 * (sent % 7);
                } else {
                    v = c * 12 + 5 * std::sin(t * (0.35 + 0.07 * c) + c);
                }
                values << QString::number(v, 'f', 3);
            }
            const QByteArray line = (values.join(QLatin1Char(',')) + QStringLiteral("\r\n")).toLatin1();
            parser.Feed(line.constData(), static_cast<int32_t>(line.size()));
            parser.ProcessPending();
            if (k % 5 == 4)
                form.tmrPlotTimer();
        }
        form.tmrPlotTimer();
    };
    stream(frames);
    if (zoomed) {
        // A drag over the middle of the plot, then the stream goes on.
        TCurveChart *chart = form.Chart();
        const QRect plot = chart->PlotRect();
        const QPointF a(plot.left() + plot.width() * 0.3, plot.top() + plot.height() * 0.15);
        const QPointF b(plot.left() + plot.width() * 0.7, plot.top() + plot.height() * 0.75);
        auto mouse = [&](QEvent::Type type, const QPointF &at, Qt::MouseButtons buttons) {
            QMouseEvent e(type, at, chart->mapToGlobal(at), Qt::LeftButton, buttons, Qt::NoModifier);
            QApplication::sendEvent(chart, &e);
        };
        mouse(QEvent::MouseButtonPress, a, Qt::LeftButton);
        mouse(QEvent::MouseMove, (a + b) / 2, Qt::LeftButton);
        mouse(QEvent::MouseMove, b, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, b, Qt::NoButton);
        stream(frames / 2);
    }
    QApplication::processEvents();
    const bool ok = form.grab().save(pngFile, "PNG");
    form.hide();
    return ok;
}

bool TCurveForm::RenderDemoView(TDialogs &dialogs, const QString &pngFile, const QString &view, bool binary)
{
    TProtocolParser parser;
    TCurveForm form(nullptr, &parser, {}, dialogs);
    form.FSaveSettings = false;
    if (binary) {
        // The layout and channels of the settings file, applied as the
        // Apply button would; a file that is not set to binary frames
        // renders nothing.
        if (form.cmbFrameFormat->currentIndex() != 1)
            return false;
        form.btnApplyConfigClick();
        if (!parser.Config().Binary)
            return false;
    } else {
        form.RemoveAllChannels();
    }
    form.chkYManual->setChecked(false);
    form.FTableHeight = 0;
    const bool spectrum = view == QLatin1String("spectrum"), xy = view == QLatin1String("xy");
    form.cmbXAxis->setCurrentIndex(1);
    form.spnLiveSamples->setValue(xy ? 101 : 300); // one turn of the XY trace; six seconds of time
    form.cmbCurveView->setCurrentIndex(spectrum ? cvSpectrum : xy ? cvXY : cvSeries);
    form.cmbFftSize->setCurrentIndex(form.cmbFftSize->findData(4096));
    form.setAttribute(Qt::WA_DontShowOnScreen, true);
    form.show();
    QApplication::processEvents();
    // As the demo device writes them: 50 frames a second, each read as a
    // chunk of its own a little after it was due. Binary frames are its
    // "binary on" layout: AA 55, three little-endian f32, CRC-16/MODBUS
    // over the floats, low byte first; now and then one is read in two
    // pieces, as a pty may hand it on.
    constexpr double Pi = 3.14159265358979323846;
    const TCaptureStamp start = TCaptureClock::Now();
    const int frames = spectrum ? 4200 : 600;
    double phase = 0;
    auto feed = [&](const uint8_t *data, int32_t n, int64_t atUs) {
        TCaptureStamp st = start;
        st.TickUs += uint64_t(atUs);
        st.WallUs += atUs;
        parser.ProcessChunk(data, n, st);
    };
    for (int k = 0; k < frames; ++k) {
        phase += 0.02;
        if (phase >= 4.0)
            phase -= 4.0;
        const double values[3] = {100.0 * std::sin(2 * Pi * phase / 2.0), 50.0 * std::cos(2 * Pi * phase / 2.0),
                                  25.0 * phase};
        const int64_t at = int64_t(k) * 20000 + (k % 3) * 300;
        if (binary) {
            uint8_t frame[16] = {0xAA, 0x55};
            for (int i = 0; i < 3; ++i) {
                const uint32_t bits = std::bit_cast<uint32_t>(static_cast<float>(values[i]));
                for (int b = 0; b < 4; ++b)
                    frame[2 + 4 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
            }
            const uint16_t crc = BinaryChecksum::Crc16Modbus(frame + 2, 12);
            frame[14] = static_cast<uint8_t>(crc & 0xFF);
            frame[15] = static_cast<uint8_t>(crc >> 8);
            const int32_t cut = k % 7 == 3 ? 5 : 16;
            feed(frame, cut, at);
            if (cut < 16)
                feed(frame + cut, 16 - cut, at + 150);
        } else {
            const QByteArray line = QStringLiteral("%1,%2,%3\r\n")
                                        .arg(values[0], 0, 'f', 3)
                                        .arg(values[1], 0, 'f', 3)
                                        .arg(values[2], 0, 'f', 3)
                                        .toLatin1();
            feed(reinterpret_cast<const uint8_t *>(line.constData()), static_cast<int32_t>(line.size()), at);
        }
        if (k % 5 == 4)
            form.tmrPlotTimer();
    }
    form.tmrPlotTimer();
    // A layout that does not read the frames would show an empty chart.
    if (parser.ValidFrames() != frames)
        return false;
    if (xy) {
        form.cmbXYX->setCurrentIndex(0);
        form.cmbXYY->setCurrentIndex(1);
    } else if (spectrum) {
        form.cmbSpectrumChannel->setCurrentIndex(0);
    }
    QApplication::processEvents();
    const bool ok = form.grab().save(pngFile, "PNG");
    form.hide();
    return ok;
}
