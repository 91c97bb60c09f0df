#include "uCurveForm.h"

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QDateTime>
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
#include <QSplitter>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWheelEvent>

#include "uAppPaths.h"
#include "uCurveChart.h"
#include "uCurveConfig.h"
#include "uCurveCsv.h"
#include "uCurveProgress.h"
#include "uDialogs.h"
#include "uFileStore.h"
#include "uI18nManager.h"
#include "uMessageQueue.h"
#include "uProtocolParser.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

const uint32_t TCurveForm::ChannelPalette[MaxChannels] = {
    0x0000FF, 0xFF0000, 0x008000, 0xFF8000, 0xFF00FF, 0x808000, 0x000080, 0x800000,
    0x008080, 0x800080, 0x00BFFF, 0x32CD32, 0xFF69B4, 0xDAA520, 0x8B4513, 0x808080};

namespace {

constexpr int HistoryBlock = 4096;
// The frame queue holds 512 frames and the shortest frame that yields a
// value is two bytes (a digit and a one-byte end marker), so feeding a block
// in pieces of this size never lets the queue drop a frame of the file.
constexpr int HistoryPiece = 1024;
constexpr int ImportRefreshEvery = 256;

QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

template <class... A>
QString TrFmt(const char *key, A &&...args)
{
    return QString::fromStdString(TranslateFmt(key, std::forward<A>(args)...));
}

// A bound typed by the user: "2.5" always, and the user's own form ("2,5"
// in a comma locale); no grouping.
bool ToNumber(const QString &text, double &value)
{
    const TNumberFormat format{QLocale().decimalPoint().toStdString()};
    return format.ToDouble(text.trimmed().toStdString(), value);
}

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
                       TDialogs &dialogs)
    : QWidget(owner, Qt::Window), FParser(parser), FOnBeforeImport(std::move(beforeImport)), FDialogs(dialogs)
{
    setObjectName(QStringLiteral("CurveForm"));
    BuildControls();
    FormCreate();
}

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

    // Configuration panel: four rows.
    pnlConfig = new QWidget(this);
    name(pnlConfig, "pnlConfig");
    pnlConfig->setFixedHeight(120);
    auto *cfg = new QVBoxLayout(pnlConfig);
    cfg->setContentsMargins(4, 2, 4, 2);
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
    for (QWidget *w : std::initializer_list<QWidget *>{lblFrameStart, edtFrameStart, lblFrameEnd, edtFrameEnd,
                                                      lblValueSep, edtValueSep, btnApplyConfig, btnResetCounters,
                                                      btnClearChart, btnResetChannels, btnExportCSV})
        row1->addWidget(w);
    row1->addStretch(1);

    auto *row2 = new QHBoxLayout;
    row2->setSpacing(24);
    lblValidFrames = label(pnlConfig, "lblValidFrames");
    lblInvalidFrames = label(pnlConfig, "lblInvalidFrames");
    lblChannelCount = label(pnlConfig, "lblChannelCount");
    lblDroppedFrames = label(pnlConfig, "lblDroppedFrames");
    for (QWidget *w : std::initializer_list<QWidget *>{lblValidFrames, lblInvalidFrames, lblChannelCount,
                                                      lblDroppedFrames})
        row2->addWidget(w);
    row2->addStretch(1);

    auto *row3 = new QHBoxLayout;
    lblConfigHint = label(pnlConfig, "lblConfigHint");
    lblConfigHint->setStyleSheet(QStringLiteral("color: gray;"));
    chkYManual = new QCheckBox(pnlConfig);
    name(chkYManual, "chkYManual");
    connect(chkYManual, &QCheckBox::toggled, this, &TCurveForm::chkYManualChange);
    lblYMin = label(pnlConfig, "lblYMin");
    edtYMin = edit(pnlConfig, "edtYMin", QStringLiteral("0"), 70);
    edtYMin->setEnabled(false);
    lblYMax = label(pnlConfig, "lblYMax");
    edtYMax = edit(pnlConfig, "edtYMax", QStringLiteral("10"), 70);
    edtYMax->setEnabled(false);
    row3->addWidget(lblConfigHint);
    row3->addSpacing(16);
    for (QWidget *w : std::initializer_list<QWidget *>{chkYManual, lblYMin, edtYMin, lblYMax, edtYMax})
        row3->addWidget(w);
    row3->addStretch(1);

    auto *row4 = new QHBoxLayout;
    lblChannels = label(pnlConfig, "lblChannels");
    btnAddChannel = button(pnlConfig, "btnAddChannel", &TCurveForm::btnAddChannelClick);
    btnRemoveChannel = button(pnlConfig, "btnRemoveChannel", &TCurveForm::btnRemoveChannelClick);
    row4->addWidget(lblChannels);
    row4->addWidget(btnAddChannel);
    row4->addWidget(btnRemoveChannel);
    row4->addStretch(1);

    cfg->addLayout(row1);
    cfg->addLayout(row2);
    cfg->addLayout(row3);
    cfg->addLayout(row4);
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
    for (QWidget *w : std::initializer_list<QWidget *>{btnPauseChart, btnResumeScroll, btnSaveChartImage,
                                                      btnImportFile})
        tb->addWidget(w);
    tb->addStretch(1);
    chartBox->addWidget(pnlChartToolbar);

    pnlBottom = new QWidget(splBottom);
    name(pnlBottom, "pnlBottom");
    auto *bottom = new QVBoxLayout(pnlBottom);
    bottom->setContentsMargins(0, 2, 0, 0);
    bottom->setSpacing(2);
    lblChannelListTitle = label(pnlBottom, "lblChannelListTitle");
    lvChannels = new QTreeWidget(pnlBottom);
    name(lvChannels, "lvChannels");
    lvChannels->setColumnCount(TChannelTable::ColumnCount);
    lvChannels->setRootIsDecorated(false);
    lvChannels->setUniformRowHeights(true);
    lvChannels->setSelectionMode(QAbstractItemView::SingleSelection);
    lvChannels->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvChannels->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvChannels->setAllColumnsShowFocus(true);
    lvChannels->header()->setStretchLastSection(false);
    lvChannels->header()->setSectionsMovable(false);
    for (int c = 0; c < TChannelTable::ColumnCount; ++c) {
        if (TChannelTable::ColumnWidths[c] > 0)
            lvChannels->setColumnWidth(c, TChannelTable::ColumnWidths[c]);
    }
    lvChannels->viewport()->installEventFilter(this);
    bottom->addWidget(lblChannelListTitle);
    bottom->addWidget(lvChannels, 1);

    splBottom->addWidget(pnlChart);
    splBottom->addWidget(pnlBottom);
    splBottom->setStretchFactor(0, 1);
    splBottom->setStretchFactor(1, 0);
    splBottom->setSizes({600 - 120 - 180 - 16, 180});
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
        TFileStore::TimeStampedName(TAppPaths::TempDir().string(), "tarvi_chart_", std::time(nullptr)));

    FChart = new TCurveChart(pnlChart);
    FChart->setObjectName(QStringLiteral("FChart"));
    static_cast<QVBoxLayout *>(pnlChart->layout())->addWidget(FChart, 1);

    FLiveScroll = true;
    FPaused = false;

    FChartMenu = new QMenu(this);
    FChartMenu->setObjectName(QStringLiteral("FChartMenu"));
    FChartMenu->addAction(QString(), this, &TCurveForm::CopyChartImage);
    FChart->SetContextMenu(FChartMenu);

    FChart->OnWheel = [this](QWheelEvent *e) { WheelTurned(e); };
    pnlChart->installEventFilter(this);

    tmrPlot->setInterval(50);
    tmrPlot->start();

    LoadCurveConfig();

    I18n().AddListener(this, &TCurveForm::ApplyLanguage);
    ApplyLanguage();

    FParserThread = std::make_unique<TParserThread>(*FParser);
    FParserThread->Start();
}

void TCurveForm::FormDestroy()
{
    I18n().RemoveListener(this, &TCurveForm::ApplyLanguage);
    tmrPlot->stop();
    try {
        SaveCurveConfig();
    } catch (const std::exception &e) {
        // A destructor cannot hand the error on; the settings of this run are
        // lost, nothing else is.
        qWarning("Tarvi: curve settings not saved: %s", e.what());
    }
    if (FParserThread) {
        FParserThread->Terminate();
        FParserThread->WaitFor();
        FParserThread.reset();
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
    c.Visible = true;
    c.Label = label;
    c.Color = color;
    TChannelTable::ResetStatistics(c);
    ++FChannelCount;
    RefreshChannelList();
    UpdateCounterLabels();
}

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
}

void TCurveForm::AddFramePoint(int x, const std::vector<double> &values)
{
    EnsureChannels(static_cast<int>(std::min<std::size_t>(values.size(), MaxChannels)));
    const int n = std::min(static_cast<int>(std::min<std::size_t>(values.size(), MaxChannels)), FChannelCount);
    for (int i = 0; i < n; ++i) {
        TChannelInfo &c = FChannels[i];
        if (!c.Visible)
            continue;
        c.Series->Add(x, values[i]);
        TChannelTable::UpdateStatistics(c, values[i]);
    }
}

void TCurveForm::StoreFrame(const std::vector<double> &values)
{
    const std::vector<uint8_t> rec = TCurveCsv::EncodeRecord(values.data(), values.size());
    FChartStore->Append(GetTickCount64Ms(), ddRX, rec.data(), static_cast<int32_t>(rec.size()));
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
}

void TCurveForm::ResetPlotData()
{
    FSampleIndex = 0;
    for (int i = 0; i < FChannelCount; ++i) {
        if (FChannels[i].Series)
            FChannels[i].Series->Clear();
        TChannelTable::ResetStatistics(FChannels[i]);
    }
    FChart->Invalidate();
    RefreshChannelList();
}

void TCurveForm::RefreshChannelRow(int i)
{
    if (i < 0 || i >= lvChannels->topLevelItemCount() || i >= FChannelCount)
        return;
    QTreeWidgetItem *item = lvChannels->topLevelItem(i);
    const QStringList texts = TChannelTable::RowTexts(FChannels[i], i);
    for (int c = 0; c < texts.size(); ++c) {
        if (item->text(c) != texts[c])
            item->setText(c, texts[c]);
    }
}

void TCurveForm::RefreshChannelList()
{
    lvChannels->setUpdatesEnabled(false);
    lvChannels->clear();
    for (int i = 0; i < FChannelCount; ++i) {
        new QTreeWidgetItem(lvChannels);
        RefreshChannelRow(i);
    }
    lvChannels->setUpdatesEnabled(true);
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
    lblDroppedFrames->setText(TrFmt("CURVE_DROPPED_FRAMES", FParser->DroppedFrames()));
    lblChannelCount->setText(TrFmt("CURVE_CHANNEL_COUNT", FChannelCount));
}

void TCurveForm::UpdatePauseButtons()
{
    btnPauseChart->setText(Tr(FPaused ? "CURVE_RESUME_CHART" : "CURVE_PAUSE_CHART"));
    btnResumeScroll->setText(Tr("CURVE_RESUME_SCROLL"));
}

void TCurveForm::ApplyLanguage()
{
    setWindowTitle(Tr("CURVE_TITLE"));
    FChart->SetAxisTitles(Tr("CURVE_AXIS_SAMPLE_INDEX"), Tr("CURVE_AXIS_VALUE"));
    lblFrameStart->setText(Tr("CURVE_FRAME_START"));
    lblFrameEnd->setText(Tr("CURVE_FRAME_END"));
    lblValueSep->setText(Tr("CURVE_VALUE_SEP"));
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
    if (lvChannels->columnCount() >= TChannelTable::ColumnCount) {
        QStringList headers;
        for (const char *key : TChannelTable::ColumnKeys)
            headers << Tr(key);
        lvChannels->setHeaderLabels(headers);
    }
    if (!FChartMenu->actions().isEmpty())
        FChartMenu->actions().front()->setText(Tr("CURVE_COPY_IMAGE"));
    UpdateCounterLabels();
    UpdatePauseButtons();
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
        while (queue.Pop(frame)) {
            StoreFrame(frame.Values);
            ++FSampleIndex;
        }
        return;
    }

    bool drew = false;
    {
        TUpdateBracket bracket(FChart);
        while (queue.Pop(frame)) {
            AddFramePoint(FSampleIndex, frame.Values);
            StoreFrame(frame.Values);
            ++FSampleIndex;
            const int n = std::min(static_cast<int>(std::min<std::size_t>(frame.Values.size(), MaxChannels)),
                                   FChannelCount);
            for (int i = 0; i < n; ++i) {
                if (!FChannels[i].Visible)
                    continue;
                FChannels[i].Series->TrimTo(MaxSeriesPoints);
                drew = true;
            }
        }
        if (drew && FLiveScroll) {
            TChartExtent &e = FChart->Extent();
            e.XMin = std::max(0, FSampleIndex - LiveSamples);
            e.XMax = FSampleIndex;
            e.UseXMin = e.UseXMax = true;
            if (chkYManual->isChecked()) {
                e.UseYMin = e.UseYMax = true;
                double v;
                if (ToNumber(edtYMin->text(), v))
                    e.YMin = v;
                if (ToNumber(edtYMax->text(), v))
                    e.YMax = v;
            } else {
                e.UseYMin = e.UseYMax = false;
            }
        }
        if (drew)
            RefreshRowsWithData();
    }
    if (drew)
        FChart->Invalidate();
}

void TCurveForm::ChartMouseWheel(int delta)
{
    const QRectF r = FChart->CurrentExtent();
    const double f = delta > 0 ? 1.0 : -1.0;
    const double dx = r.width() * 0.15 * f;
    const double dy = r.height() * 0.15 * f;
    const double x0 = r.left() + dx, x1 = r.right() - dx;
    const double y0 = r.top() + dy, y1 = r.bottom() - dy;
    if (x1 - x0 < 0.1 || y1 - y0 < 0.001)
        return;
    FChart->SetFixedRange(QRectF(QPointF(x0, y0), QPointF(x1, y1)));
    if (FLiveScroll) {
        FLiveScroll = false;
        btnResumeScroll->setEnabled(true);
    }
}

void TCurveForm::WheelTurned(const QWheelEvent *e)
{
    constexpr int Notch = 120;
    FWheelRest += e->angleDelta().y();
    while (FWheelRest >= Notch || FWheelRest <= -Notch) {
        const int step = FWheelRest > 0 ? Notch : -Notch;
        FWheelRest -= step;
        ChartMouseWheel(step);
    }
}

void TCurveForm::btnPauseChartClick()
{
    FPaused = !FPaused;
    UpdatePauseButtons();
    if (!FPaused && !FLiveScroll)
        btnResumeScrollClick();
}

void TCurveForm::btnResumeScrollClick()
{
    FLiveScroll = true;
    btnResumeScroll->setEnabled(false);
    UpdatePauseButtons();
    FChart->SetAutoRange();
}

void TCurveForm::chkYManualChange()
{
    const bool on = chkYManual->isChecked();
    edtYMin->setEnabled(on);
    edtYMax->setEnabled(on);
}

QString TCurveForm::UnescapeMarker(const QString &text)
{
    QString s = text;
    s.replace(QStringLiteral("\\r\\n"), QStringLiteral("\r\n"));
    s.replace(QStringLiteral("\\r"), QStringLiteral("\r"));
    s.replace(QStringLiteral("\\n"), QStringLiteral("\n"));
    s.replace(QStringLiteral("\\t"), QStringLiteral("\t"));
    return s;
}

void TCurveForm::btnApplyConfigClick()
{
    TProtocolConfig cfg;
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
    ResetPlotData();
    UpdateCounterLabels();
}

// ---------------------------------------------------------------- table

bool TCurveForm::eventFilter(QObject *watched, QEvent *event)
{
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
        WheelTurned(static_cast<QWheelEvent *>(event));
        event->accept();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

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
        FDialogs.InputQuery(this, TrFmt("CURVE_MSG_RENAME_CHANNEL_TITLE", i), Tr("CURVE_MSG_RENAME_CHANNEL_LABEL"),
                            answer);
        if (!answer.isEmpty() && answer != c.Label) {
            c.Label = answer;
            ApplySeriesLook(i);
            RefreshChannelRow(i);
        }
    }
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
    SaveCurveConfig();
    UpdateCounterLabels();
}

// ---------------------------------------------------------------- settings file

QString TCurveForm::ConfigFileName()
{
    return QString::fromStdString(TCurveConfig::DefaultFile().string());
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
    for (int i = 0; i < FChannelCount; ++i)
        v.Channels.push_back({FChannels[i].Label.toStdString(), FChannels[i].Color, FChannels[i].Visible});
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
    req.Filter = Tr("CURVE_CSV_FILTER");
    req.DefaultExt = QStringLiteral("csv");
    req.ProposedName = NowStamp() + Tr("CURVE_CSV_DEFAULT_NAME");
    QString fileName;
    if (!FDialogs.SaveFile(this, req, fileName))
        return;

    QStringList labels;
    for (int i = 0; i < FChannelCount; ++i)
        labels << FChannels[i].Label;
    const std::string header = labels.join(QLatin1Char(',')).toStdString();
    // The records present now; frames that keep arriving meanwhile are stored
    // but belong to the next export.
    const int32_t count = FChartStore->Count();
    const std::string file = fileName.toStdString();
    TFileStore &store = *FChartStore;

    int64_t written = 0;
    {
        TBusyGuard busy(FBusy);
        TCurveProgress progress(this, Tr("CURVE_EXPORT_CSV"), count, true);
        // The store has its own lock, so the worker reads while the plot
        // timer goes on appending.
        progress.RunWorker([&](std::atomic<int64_t> &done, std::atomic<bool> &cancel) {
            written = TCurveCsv::Export(store, count, file, header, &done, &cancel);
        });
    }
    if (written < 0)
        return; // cancelled: the partial file is gone, nothing to report
    FDialogs.ShowMessage(this, TrFmt("CURVE_MSG_EXPORT_DONE", static_cast<int64_t>(count), file));
}

void TCurveForm::btnSaveChartImageClick()
{
    TFileDialogRequest req;
    req.Filter = Tr("CURVE_IMAGE_FILTER");
    req.DefaultExt = QStringLiteral("png");
    req.ProposedName = NowStamp() + Tr("CURVE_IMAGE_DEFAULT_NAME");
    QString fileName;
    if (!FDialogs.SaveFile(this, req, fileName))
        return;
    const QImage img = MakeChartBitmap();
    if (!img.save(fileName, "PNG"))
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
    return FChart->MakeImage();
}

// ---------------------------------------------------------------- import

void TCurveForm::btnImportFileClick()
{
    if (FBusy)
        return;
    TFileDialogRequest req;
    req.Filter = Tr("CURVE_IMPORT_FILTER");
    QString fileName;
    if (!FDialogs.OpenFile(this, req, fileName))
        return;
    if (FOnBeforeImport && !FOnBeforeImport())
        return;

    FPaused = false;
    FParser->ClearAll();
    FParser->ResetCounters();
    FChartStore->Clear();
    RemoveAllChannels();
    ResetPlotData();
    UpdatePauseButtons();

    QString error;
    const bool csv = QFileInfo(fileName).suffix().toLower() == QLatin1String("csv");
    const bool ok = csv ? ImportCSV(fileName, error) : ImportHistory(fileName, error);
    UpdateCounterLabels();
    if (!ok) {
        FDialogs.ShowMessage(this, TrFmt("CURVE_MSG_IMPORT_FAILED", error.toStdString()));
        return;
    }
    // Live scrolling would keep the range on samples the file does not have;
    // show the whole import instead (the next live frames fix it again).
    if (FLiveScroll)
        FChart->SetAutoRange();
}

bool TCurveForm::ImportCSV(const QString &fileName, QString &error)
{
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly)) {
        error = f.errorString();
        return false;
    }
    const QByteArray data = f.readAll();
    f.close();

    TBusyGuard busy(FBusy), importing(FImporting);
    TCurveCsv csv;
    std::vector<double> values;
    int x = 0;
    int64_t imported = 0;
    bool bad = false, layoutDone = false;
    const std::string_view text(data.constData(), static_cast<std::size_t>(data.size()));
    {
        TUpdateBracket bracket(FChart);
        TCurveProgress progress(this, Tr("CURVE_IMPORT_FILE"), static_cast<int64_t>(text.size()), true);
        TCurveCsv::SplitLines(text, [&](std::string_view line) {
            const TCurveCsv::TLineKind kind = csv.Line(line, values);
            if (kind == TCurveCsv::lkBadFormat) {
                bad = true;
                return false;
            }
            if (!layoutDone && csv.HasLayout()) {
                layoutDone = true;
                EnsureChannels(csv.ChannelCount());
                const auto &labels = csv.Labels();
                for (int j = 0; j < static_cast<int>(labels.size()) && j < FChannelCount; ++j) {
                    if (labels[j].empty())
                        continue; // the default label of its position stays
                    FChannels[j].Label = QString::fromStdString(labels[j]);
                    ApplySeriesLook(j);
                }
                RefreshChannelList();
            }
            if (kind == TCurveCsv::lkData) {
                AddFramePoint(x, values);
                StoreFrame(values);
                ++x;
                ++imported;
            }
            return progress.Step(static_cast<int64_t>(line.data() - text.data()));
        });
    }
    if (bad) {
        // The rows before the bad line stay plotted; their figures show too.
        RefreshRowsWithData();
        error = Tr("CURVE_MSG_IMPORT_CSV_BAD_FORMAT");
        return false;
    }
    if (imported == 0) {
        error = Tr("CURVE_MSG_IMPORT_NO_DATA");
        ResetPlotData();
        return false;
    }
    for (int i = 0; i < FChannelCount; ++i)
        RefreshChannelRow(i);
    FChart->Invalidate();
    return true;
}

void TCurveForm::DrainImportFrames(int &x, int &batch, bool &plotted)
{
    TParsedFrame frame;
    while (FParser->FrameQueue().Pop(frame)) {
        AddFramePoint(x, frame.Values);
        StoreFrame(frame.Values);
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

bool TCurveForm::ImportHistory(const QString &fileName, QString &error)
{
    int x = 0, batch = 0;
    bool plotted = false;
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly)) {
        error = f.errorString();
        return false;
    }
    std::vector<char> block(HistoryBlock);
    qint64 n = f.read(block.data(), HistoryBlock);
    if (n < 0) {
        error = f.errorString();
        return false;
    }
    if (n == 0) {
        error = Tr("CURVE_MSG_IMPORT_NO_DATA");
        return false;
    }

    TBusyGuard busy(FBusy), importing(FImporting);
    bool readFailed = false;
    {
        TUpdateBracket bracket(FChart);
        TCurveProgress progress(this, Tr("CURVE_IMPORT_FILE"), f.size(), true);
        int64_t pos = 0;
        while (n > 0) {
            for (qint64 off = 0; off < n; off += HistoryPiece) {
                const int len = static_cast<int>(std::min<qint64>(HistoryPiece, n - off));
                FParser->Feed(block.data() + off, len);
                FParser->ProcessPending();
                DrainImportFrames(x, batch, plotted);
            }
            pos += n;
            if (!progress.Step(pos))
                break; // cancelled: what was read so far stays plotted
            n = f.read(block.data(), HistoryBlock);
        }
        if (n < 0) {
            readFailed = true;
            error = f.errorString();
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

bool TCurveForm::RenderSample(TDialogs &dialogs, const QString &pngFile, int frames)
{
    TProtocolParser parser;
    TCurveForm form(nullptr, &parser, {}, dialogs);
    form.setAttribute(Qt::WA_DontShowOnScreen, true);
    form.show();
    // Text frames through the parser, as a device would send them, so the
    // counters show too.
    for (int i = 0; i < frames; ++i) {
        const double t = i * 0.1;
        const QByteArray line = QStringLiteral("%1,%2,%3\r\n")
                                    .arg(20 + 5 * std::sin(t), 0, 'f', 3)
                                    .arg(10 * std::cos(t * 0.7), 0, 'f', 3)
                                    .arg(3 * std::sin(t * 2.3) + 0.2 * (i % 7), 0, 'f', 3)
                                    .toLatin1();
        parser.Feed(line.constData(), static_cast<int32_t>(line.size()));
        parser.ProcessPending();
        if (parser.FrameQueue().Count() >= 400)
            form.tmrPlotTimer();
    }
    form.tmrPlotTimer();
    QApplication::processEvents();
    const bool ok = form.grab().save(pngFile, "PNG");
    form.hide();
    return ok;
}
