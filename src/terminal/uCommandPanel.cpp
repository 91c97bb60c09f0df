#include "uCommandPanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QSpinBox>
#include <QSignalBlocker>
#include <QStyle>
#include <QFontMetrics>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QScrollArea>
#include <QTextDocument>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <algorithm>
#include <filesystem>

#include "uAtomicFile.h"
#include "uBatchWaiter.h"
#include "uPathText.h"
#include "uCommandManager.h"
#include "uDialogs.h"
#include "uI18nManager.h"
#include "uSendGrammar.h"
#include "uSessionSettings.h"
#include "uTerminalSession.h"

namespace {

// The name column: the design's width at least, and at most what leaves the
// content column room in the narrowest window.
constexpr int kNameColumnMin = 66;
constexpr int kNameColumnMax = 150;
// Cell margins and the gap between check box and text.
constexpr int kNameColumnPadding = 16;
// Room around a button's caption when the page is narrow.
constexpr int kButtonTextMargin = 12;

// A cell's whole text as its tool tip. A short plain text stays as it is;
// a long one, or one that Qt would read as markup, goes as escaped rich
// text, which the tip wraps instead of running off the screen.
QString CellToolTip(const QString &text)
{
    constexpr qsizetype kPlainTipChars = 80;
    if (text.size() <= kPlainTipChars && !Qt::mightBeRichText(text))
        return text;
    QString html = text.toHtmlEscaped();
    html.replace(QLatin1Char('\n'), QStringLiteral("<br>"));
    return QStringLiteral("<p style=\"white-space:pre-wrap\">") + html + QStringLiteral("</p>");
}

QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

// Leaves the caption empty; ApplyTexts sets it, so a change of language needs no new button.
QPushButton *MakeButton(QWidget *parent, const char *name)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

QLabel *MakeLabel(QWidget *parent, const char *name)
{
    auto *l = new QLabel(parent);
    l->setObjectName(QString::fromLatin1(name));
    return l;
}

} // namespace

// Creates no controls. The session and dialogs are held by reference and must outlive the panel.
TCommandPanel::TCommandPanel(TTerminalSession &session, TDialogs &dialogs, QWidget *window,
                             TCommandManager *library, TCommandPanelLinks links)
    : FSession(session), FDialogs(dialogs), FWindow(window), FLibrary(library), FLinks(std::move(links))
{
}

bool TCommandPanel::BatchRunning() const
{
    return FSession.BatchRunning();
}

int32_t TCommandPanel::BatchPos() const
{
    return FSession.BatchPos();
}

int32_t TCommandPanel::BatchRounds() const
{
    return FSession.BatchRounds();
}

const std::vector<int32_t> &TCommandPanel::BatchIndexes() const
{
    return FSession.BatchIndexes();
}

TCommandPanel::~TCommandPanel() = default;

void TCommandPanel::Build(QWidget *tabCommands)
{
    // In a window too low for the whole tab the page scrolls rather than
    // squeezing its buttons and boxes below what their texts need.
    auto *outer = new QVBoxLayout(tabCommands);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(tabCommands);
    scroll->setObjectName(QStringLiteral("scrCommands"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto *page = new QWidget;
    page->setObjectName(QStringLiteral("pnlCmdPage"));
    scroll->setWidget(page);
    tabCommands = page;
    auto *layout = new QVBoxLayout(tabCommands);
    layout->setContentsMargins(4, 4, 4, 4);

    pnlCmdTop = new QWidget(tabCommands);
    pnlCmdTop->setObjectName(QStringLiteral("pnlCmdTop"));
    pnlCmdTop->setFixedHeight(2);
    layout->addWidget(pnlCmdTop);

    pnlCmdButtons = new QWidget(tabCommands);
    pnlCmdButtons->setObjectName(QStringLiteral("pnlCmdButtons"));
    auto *buttons = new QGridLayout(pnlCmdButtons);
    buttons->setContentsMargins(0, 0, 0, 0);
    btnAddCmd = MakeButton(pnlCmdButtons, "btnAddCmd");
    btnEditCmd = MakeButton(pnlCmdButtons, "btnEditCmd");
    btnDelCmd = MakeButton(pnlCmdButtons, "btnDelCmd");
    btnCmdMoveUp = MakeButton(pnlCmdButtons, "btnCmdMoveUp");
    btnCmdMoveDown = MakeButton(pnlCmdButtons, "btnCmdMoveDown");
    btnImportCmds = MakeButton(pnlCmdButtons, "btnImportCmds");
    btnExportCmds = MakeButton(pnlCmdButtons, "btnExportCmds");
    buttons->addWidget(btnAddCmd, 0, 0);
    buttons->addWidget(btnEditCmd, 0, 1);
    buttons->addWidget(btnDelCmd, 0, 2);
    buttons->addWidget(btnCmdMoveUp, 1, 0);
    buttons->addWidget(btnCmdMoveDown, 1, 1);
    buttons->addWidget(btnImportCmds, 1, 2);
    buttons->addWidget(btnExportCmds, 1, 3);
    pnlCmdButtons->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(pnlCmdButtons);

    lvCommands = new QTreeWidget(tabCommands);
    lvCommands->setObjectName(QStringLiteral("lvCommands"));
    lvCommands->setColumnCount(6);
    lvCommands->setRootIsDecorated(false);
    lvCommands->setItemsExpandable(false);
    lvCommands->setUniformRowHeights(true);
    lvCommands->setSelectionMode(QAbstractItemView::SingleSelection);
    lvCommands->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvCommands->setEditTriggers(QAbstractItemView::NoEditTriggers);
    const int widths[6] = {66, 88, 66, 34, 56, 42};
    for (int i = 0; i < 6; ++i)
        lvCommands->setColumnWidth(i, widths[i]);
    // A name too long for its column keeps both ends; the whole name is in
    // the row's tool tip.
    lvCommands->setTextElideMode(Qt::ElideMiddle);
    // The content column takes whatever width the panel gains or loses.
    lvCommands->header()->setStretchLastSection(false);
    lvCommands->header()->setSectionResizeMode(1, QHeaderView::Stretch);
    // Room for a few rows; the list takes what height the tab has beyond that.
    lvCommands->setMinimumHeight(64);
    layout->addWidget(lvCommands, 1);

    pnlBatchCtrl = new QWidget(tabCommands);
    pnlBatchCtrl->setObjectName(QStringLiteral("pnlBatchCtrl"));
    auto *batch = new QGridLayout(pnlBatchCtrl);
    batch->setContentsMargins(0, 0, 0, 0);
    lblBatchInterval = MakeLabel(pnlBatchCtrl, "lblBatchInterval");
    edtBatchInterval = new QLineEdit(QStringLiteral("1000"), pnlBatchCtrl);
    edtBatchInterval->setObjectName(QStringLiteral("edtBatchInterval"));
    lblBatchMs = MakeLabel(pnlBatchCtrl, "lblBatchMs");
    chkBatchLoop = new QCheckBox(pnlBatchCtrl);
    chkBatchLoop->setObjectName(QStringLiteral("chkBatchLoop"));
    btnBatchStart = MakeButton(pnlBatchCtrl, "btnBatchStart");
    btnBatchStop = MakeButton(pnlBatchCtrl, "btnBatchStop");
    btnBatchStop->setEnabled(false);
    lblBatchStatus = MakeLabel(pnlBatchCtrl, "lblBatchStatus");
    lblBatchRounds = MakeLabel(pnlBatchCtrl, "lblBatchRounds");
    auto *intervalRow = new QHBoxLayout;
    intervalRow->addWidget(lblBatchInterval);
    intervalRow->addWidget(edtBatchInterval, 1);
    intervalRow->addWidget(lblBatchMs);
    intervalRow->addWidget(chkBatchLoop);
    batch->addLayout(intervalRow, 0, 0, 1, 2);
    batch->addWidget(btnBatchStart, 1, 0);
    batch->addWidget(btnBatchStop, 1, 1);
    // Narrow rows: the page must fit the right panel at its narrowest.
    lblBatchRoundsLimit = MakeLabel(pnlBatchCtrl, "lblBatchRoundsLimit");
    spnBatchRounds = new QSpinBox(pnlBatchCtrl);
    spnBatchRounds->setObjectName(QStringLiteral("spnBatchRounds"));
    spnBatchRounds->setRange(0, 1000000);
    spnBatchRounds->setValue(0);
    auto *roundsRow = new QHBoxLayout;
    roundsRow->addWidget(lblBatchRoundsLimit);
    roundsRow->addWidget(spnBatchRounds, 1);
    batch->addLayout(roundsRow, 1, 0, 1, 2);
    auto *waitRow = new QHBoxLayout;
    lblBatchWait = MakeLabel(pnlBatchCtrl, "lblBatchWait");
    cmbBatchWait = new QComboBox(pnlBatchCtrl);
    cmbBatchWait->setObjectName(QStringLiteral("cmbBatchWait"));
    for (int i = 0; i < 3; ++i)
        cmbBatchWait->addItem(QString());
    waitRow->addWidget(lblBatchWait);
    waitRow->addWidget(cmbBatchWait, 1);
    batch->addLayout(waitRow, 2, 0, 1, 2);
    auto *timeoutRow = new QHBoxLayout;
    lblBatchTimeout = MakeLabel(pnlBatchCtrl, "lblBatchTimeout");
    spnBatchTimeout = new QSpinBox(pnlBatchCtrl);
    spnBatchTimeout->setObjectName(QStringLiteral("spnBatchTimeout"));
    spnBatchTimeout->setRange(1, 3600 * 1000);
    spnBatchTimeout->setValue(1000);
    chkBatchStopOnTimeout = new QCheckBox(pnlBatchCtrl);
    chkBatchStopOnTimeout->setObjectName(QStringLiteral("chkBatchStopOnTimeout"));
    timeoutRow->addWidget(lblBatchTimeout);
    timeoutRow->addWidget(spnBatchTimeout, 1);
    batch->addLayout(timeoutRow, 3, 0, 1, 2);
    roundsRow->addWidget(chkBatchStopOnTimeout);
    auto *expectRow = new QHBoxLayout;
    lblBatchExpect = MakeLabel(pnlBatchCtrl, "lblBatchExpect");
    edtBatchExpect = new QLineEdit(pnlBatchCtrl);
    edtBatchExpect->setObjectName(QStringLiteral("edtBatchExpect"));
    expectRow->addWidget(lblBatchExpect);
    expectRow->addWidget(edtBatchExpect, 1);
    batch->addLayout(expectRow, 4, 0, 1, 2);
    batch->removeWidget(btnBatchStart);
    batch->removeWidget(btnBatchStop);
    batch->addWidget(btnBatchStart, 5, 0);
    batch->addWidget(btnBatchStop, 5, 1);
    lblBatchTimeouts = MakeLabel(pnlBatchCtrl, "lblBatchTimeouts");
    batch->addWidget(lblBatchStatus, 6, 0, 1, 2);
    batch->addWidget(lblBatchRounds, 7, 0);
    batch->addWidget(lblBatchTimeouts, 7, 1);
    connect(cmbBatchWait, &QComboBox::currentIndexChanged, this, [this] { UpdateBatchStatus(); });
    if (FLinks.Waiter)
        FLinks.Waiter->SetOnReply([this](unsigned token) { BatchReply(token); });
    pnlBatchCtrl->setSizePolicy(QSizePolicy::Preferred, QSizePolicy::Fixed);
    layout->addWidget(pnlBatchCtrl);

    tmrBatchSend = new QTimer(this);
    tmrBatchSend->setObjectName(QStringLiteral("tmrBatchSend"));
    tmrBatchSend->setTimerType(Qt::PreciseTimer);

    connect(btnAddCmd, &QPushButton::clicked, this, &TCommandPanel::btnAddCmdClick);
    connect(btnEditCmd, &QPushButton::clicked, this, &TCommandPanel::btnEditCmdClick);
    connect(btnDelCmd, &QPushButton::clicked, this, &TCommandPanel::btnDelCmdClick);
    connect(btnCmdMoveUp, &QPushButton::clicked, this, &TCommandPanel::btnCmdMoveUpClick);
    connect(btnCmdMoveDown, &QPushButton::clicked, this, &TCommandPanel::btnCmdMoveDownClick);
    connect(btnImportCmds, &QPushButton::clicked, this, &TCommandPanel::btnImportCmdsClick);
    connect(btnExportCmds, &QPushButton::clicked, this, &TCommandPanel::btnExportCmdsClick);
    connect(lvCommands, &QTreeWidget::itemDoubleClicked, this, [this] { lvCommandsDblClick(); });
    connect(lvCommands, &QTreeWidget::itemChanged, this, &TCommandPanel::ItemChanged);
    connect(lvCommands, &QTreeWidget::itemSelectionChanged, this, &TCommandPanel::lvCommandsSelectItem);
    connect(btnBatchStart, &QPushButton::clicked, this, &TCommandPanel::btnBatchStartClick);
    connect(btnBatchStop, &QPushButton::clicked, this, &TCommandPanel::btnBatchStopClick);
    connect(tmrBatchSend, &QTimer::timeout, this, &TCommandPanel::tmrBatchSendTimer);

    ApplyTexts();
}

void TCommandPanel::ApplyTexts()
{
    if (!btnAddCmd)
        return;
    btnAddCmd->setText(Tr("ADD"));
    btnEditCmd->setText(Tr("EDIT"));
    btnDelCmd->setText(Tr("DELETE"));
    btnCmdMoveUp->setText(Tr("MOVE_UP"));
    btnCmdMoveDown->setText(Tr("MOVE_DOWN"));
    btnImportCmds->setText(Tr("IMPORT"));
    btnExportCmds->setText(Tr("EXPORT"));
    lblBatchInterval->setText(Tr("BATCH_INTERVAL"));
    lblBatchMs->setText(Tr("UNIT_MS"));
    chkBatchLoop->setText(Tr("BATCH_LOOP"));
    btnBatchStart->setText(Tr("BATCH_START"));
    btnBatchStop->setText(Tr("BATCH_STOP"));
    lblBatchRoundsLimit->setText(Tr("BATCH_ROUNDS_LIMIT"));
    spnBatchRounds->setSpecialValueText(Tr("BATCH_ROUNDS_ENDLESS"));
    lblBatchWait->setText(Tr("BATCH_WAIT"));
    cmbBatchWait->setItemText(0, Tr("BATCH_WAIT_INTERVAL"));
    cmbBatchWait->setItemText(1, Tr("BATCH_WAIT_FRAME"));
    cmbBatchWait->setItemText(2, Tr("BATCH_WAIT_MATCH"));
    lblBatchTimeout->setText(Tr("BATCH_TIMEOUT"));
    lblBatchExpect->setText(Tr("BATCH_EXPECT"));
    chkBatchStopOnTimeout->setText(Tr("BATCH_STOP_ON_TIMEOUT"));
    // The buttons may be narrower than the style's wish, never narrower than
    // their captions: the page then fits beside its scroll bar.
    for (QPushButton *b : {btnAddCmd, btnEditCmd, btnDelCmd, btnCmdMoveUp, btnCmdMoveDown, btnImportCmds,
                           btnExportCmds, btnBatchStart, btnBatchStop})
        b->setMinimumWidth(b->fontMetrics().horizontalAdvance(b->text()) + kButtonTextMargin);
    edtBatchInterval->setMinimumWidth(edtBatchInterval->fontMetrics().horizontalAdvance(QStringLiteral("000000")));
    if (lvCommands->columnCount() > 5)
        lvCommands->setHeaderLabels({Tr("COL_NAME"), Tr("COL_CONTENT"), Tr("COL_REMARK"), Tr("HEX"),
                                     Tr("NEW_LINE"), Tr("BATCH_ENABLE")});
}

void TCommandPanel::RefreshCommandList()
{
    if (!lvCommands)
        return;
    FUpdatingCommandList = true;
    lvCommands->setUpdatesEnabled(false);
    {
        // Rebuilding fires item and selection signals that are not the user's.
        const QSignalBlocker blocker(lvCommands);
        lvCommands->clear();
        if (TCommandManager *lib = Library()) {
            const QString mark = QString(QChar(0x221A)); // √
            QList<QTreeWidgetItem *> rows;
            rows.reserve(lib->Count());
            for (int i = 0; i < lib->Count(); ++i) {
                const TSerialCommand cmd = lib->GetCommand(i);
                auto *item = new QTreeWidgetItem;
                item->setFlags(Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemIsUserCheckable);
                item->setText(0, QString::fromStdString(cmd.name));
                item->setText(1, QString::fromStdString(cmd.content));
                item->setText(2, QString::fromStdString(cmd.remark));
                // Name, content and remark are often cut by their columns.
                for (int c = 0; c < 3; ++c)
                    item->setToolTip(c, CellToolTip(item->text(c)));
                item->setText(3, cmd.isHex ? mark : QString());
                item->setText(4, cmd.sendNewLine && !cmd.isHex ? mark : QString());
                item->setText(5, cmd.batchEnabled ? mark : QString());
                item->setCheckState(0, cmd.batchEnabled ? Qt::Checked : Qt::Unchecked);
                rows.append(item);
            }
            lvCommands->addTopLevelItems(rows);
        }
        FitNameColumn();
        lvCommands->clearSelection();
        lvCommands->setCurrentItem(nullptr);
    }
    lvCommands->setUpdatesEnabled(true);
    FUpdatingCommandList = false;
}

// Runs on each rebuild, so the width follows names that were added, changed or deleted. The
// header's own wish is the starting value, which covers an empty list.
void TCommandPanel::FitNameColumn()
{
    // As wide as the longest name with its check box, never narrower than
    // the design's column and never so wide that the content column is
    // squeezed out.
    int want = lvCommands->header()->sectionSizeHint(0);
    const QFontMetrics fm(lvCommands->font());
    const int box = lvCommands->style()->pixelMetric(QStyle::PM_IndicatorWidth, nullptr, lvCommands);
    for (int i = 0, n = lvCommands->topLevelItemCount(); i < n; ++i)
        want = std::max(want, fm.horizontalAdvance(lvCommands->topLevelItem(i)->text(0)) + box + kNameColumnPadding);
    // With a 16 pixel check box and a small header hint, a 40 pixel name asks for 40 + 16 + 16 =
    // 72 and gets it. A 200 pixel name asks for 232 and is held at 150, and an empty list falls
    // back to 66.
    lvCommands->setColumnWidth(0, std::clamp(want, kNameColumnMin, kNameColumnMax));
}

void TCommandPanel::UpdateBatchStatus()
{
    if (!btnAddCmd)
        return;
    const bool running = FSession.BatchRunning();
    edtBatchInterval->setEnabled(!running);
    chkBatchLoop->setEnabled(!running);
    const int mode = WaitMode();
    cmbBatchWait->setEnabled(!running && FLinks.Waiter);
    spnBatchRounds->setEnabled(!running && chkBatchLoop->isChecked());
    spnBatchTimeout->setEnabled(!running && mode != 0);
    chkBatchStopOnTimeout->setEnabled(!running && mode != 0);
    edtBatchExpect->setEnabled(!running && mode == 2);
    lblBatchTimeouts->setText(QString::fromStdString(TranslateFmt("BATCH_TIMEOUTS", FSession.BatchTimeouts())));
    btnExportCmds->setEnabled(!running);
    if (running) {
        btnBatchStart->setEnabled(false);
        btnBatchStop->setEnabled(true);
        for (QPushButton *b : {btnAddCmd, btnEditCmd, btnDelCmd, btnImportCmds, btnCmdMoveUp, btnCmdMoveDown})
            b->setEnabled(false);
        // While the last command's reply is awaited the position is past the end.
        const int32_t count = static_cast<int32_t>(FSession.BatchIndexes().size());
        lblBatchStatus->setText(QString::fromStdString(
            TranslateFmt("BATCH_STATUS_RUNNING", std::min(FSession.BatchPos() + 1, count), count)));
    } else {
        const int count = CountBatchCommands();
        const int selected = SelectedCommandIndex();
        btnBatchStart->setEnabled(FSession.IsOpen() && count > 0);
        btnBatchStop->setEnabled(false);
        btnAddCmd->setEnabled(true);
        btnImportCmds->setEnabled(true);
        btnEditCmd->setEnabled(selected >= 0);
        btnDelCmd->setEnabled(selected >= 0);
        btnCmdMoveUp->setEnabled(selected > 0);
        btnCmdMoveDown->setEnabled(selected >= 0 && selected < lvCommands->topLevelItemCount() - 1);
        lblBatchStatus->setText(QString::fromStdString(TranslateFmt("BATCH_STATUS_IDLE", count)));
    }
    lblBatchRounds->setText(QString::fromStdString(TranslateFmt("BATCH_ROUNDS", FSession.BatchRounds())));
}

// Counts in the library and not in the check boxes, so a click still waiting in ItemChanged's
// queued call is not included yet.
int TCommandPanel::CountBatchCommands() const
{
    const TCommandManager *lib = Library();
    if (!lib)
        return 0;
    int n = 0;
    for (int i = 0; i < lib->Count(); ++i)
        if (lib->GetCommand(i).batchEnabled)
            ++n;
    return n;
}

// The result can be used directly as a library index, because RefreshCommandList adds the rows in
// library order.
int TCommandPanel::SelectedCommandIndex() const
{
    if (!lvCommands)
        return -1;
    const auto items = lvCommands->selectedItems();
    return items.isEmpty() ? -1 : lvCommands->indexOfTopLevelItem(items.first());
}

// Unlike the rebuild, this lets the selection signal through, so a changed selection also runs
// UpdateBatchStatus.
void TCommandPanel::SelectCommandIndex(int index)
{
    QTreeWidgetItem *item = lvCommands->topLevelItem(index);
    if (item) {
        lvCommands->setCurrentItem(item);
        item->setSelected(true);
    } else {
        lvCommands->clearSelection();
    }
}

void TCommandPanel::LoadCommandIntoSendArea(const TSerialCommand &cmd)
{
    if (FLinks.LoadIntoSendArea)
        FLinks.LoadIntoSendArea(cmd);
}

bool TCommandPanel::SyncLibrary(bool selectionMatters)
{
    // Another instance may have saved the library since this one read it:
    // the list is read again first, so a change here never drops one made
    // there. An edit of a selected row stops then: the row may hold another
    // command now.
    TCommandManager *lib = Library();
    if (!lib || !lib->ReloadIfChanged())
        return true;
    RefreshCommandList();
    UpdateBatchStatus();
    if (!selectionMatters)
        return true;
    FDialogs.ShowMessage(FWindow, Tr("MSG_LIBRARY_RELOADED"));
    return false;
}

bool TCommandPanel::SaveLibrary()
{
    TCommandManager *lib = Library();
    if (!lib)
        return false;
    if (lib->Save())
        return true;
    // The change stays in the list, but the user must know it is not on disk,
    // and why when the library is a link that no save may follow.
    int error = 0;
    const bool refused = AtomicFile::SaveTarget(std::filesystem::u8path(lib->FileName()), error).empty();
    FDialogs.ShowError(FWindow, QString::fromStdString(TranslateFmt(
                                    refused ? "MSG_CONFIG_LINK_REFUSED" : "MSG_EXPORT_CMD_FAIL", lib->FileName())));
    return false;
}

QString TCommandPanel::LibraryFolder() const
{
    const TCommandManager *lib = Library();
    if (!lib)
        return {};
    return TPathText::ToText(std::filesystem::u8path(lib->FileName()).parent_path());
}

TSerialCommand TCommandPanel::CommandFromSendArea() const
{
    return FLinks.CommandFromSendArea ? FLinks.CommandFromSendArea() : TSerialCommand{};
}

// cmd is both the dialog's starting content and its result. After a cancel it may hold rejected
// input, so callers must drop it when this returns false.
bool TCommandPanel::EditValidCommand(const QString &title, TSerialCommand &cmd)
{
    // A command that could never be sent is not stored: the dialog comes
    // back with what was typed until it is right or cancelled.
    while (FDialogs.EditCommand(FWindow, title, cmd)) {
        std::vector<uint8_t> bytes;
        std::string badToken;
        // The parse error is tested first, because the byte count means something only after a
        // successful parse. HEX text that parses to no bytes then counts as empty, as does plain
        // text of which TrimControls leaves nothing. The trimmed text serves only for this test;
        // the content is kept as typed.
        if (cmd.isHex && !TSendGrammar::ParseHexText(cmd.content, bytes, badToken))
            FDialogs.ShowError(FWindow, QString::fromStdString(TranslateFmt("MSG_INVALID_HEX", badToken)));
        else if (cmd.isHex ? bytes.empty() : TSendGrammar::TrimControls(cmd.content).empty())
            FDialogs.ShowError(FWindow, Tr("MSG_CMD_CONTENT_EMPTY"));
        else
            return true;
    }
    return false;
}

void TCommandPanel::btnAddCmdClick()
{
    TCommandManager *lib = Library();
    if (!lib || FSession.BatchRunning())
        return;
    TSerialCommand cmd = CommandFromSendArea();
    if (!EditValidCommand(Tr("ADD_CMD_TITLE"), cmd))
        return;
    SyncLibrary(false);
    lib->Add(cmd);
    SaveLibrary();
    RefreshCommandList();
    UpdateBatchStatus();
}

void TCommandPanel::btnEditCmdClick()
{
    TCommandManager *lib = Library();
    if (!lib || FSession.BatchRunning())
        return;
    if (!SyncLibrary(true))
        return;
    const int index = SelectedCommandIndex();
    if (index < 0) {
        FDialogs.ShowMessage(FWindow, Tr("MSG_SELECT_CMD"));
        return;
    }
    TSerialCommand cmd = lib->GetCommand(index);
    if (!EditValidCommand(Tr("EDIT_CMD_TITLE"), cmd) || !SyncLibrary(true))
        return;
    lib->Update(index, cmd);
    SaveLibrary();
    RefreshCommandList();
    SelectCommandIndex(index);
    UpdateBatchStatus();
}

void TCommandPanel::btnDelCmdClick()
{
    TCommandManager *lib = Library();
    if (!lib || FSession.BatchRunning())
        return;
    const int index = SelectedCommandIndex();
    if (index < 0)
        return;
    const TSerialCommand cmd = lib->GetCommand(index);
    if (!FDialogs.Confirm(FWindow, QString::fromStdString(TranslateFmt("MSG_DELETE_CMD", cmd.name))) ||
        !SyncLibrary(true))
        return;
    lib->Delete(index);
    SaveLibrary();
    RefreshCommandList();
    UpdateBatchStatus();
}

void TCommandPanel::MoveSelected(bool up)
{
    TCommandManager *lib = Library();
    if (!lib || FSession.BatchRunning())
        return;
    if (!SyncLibrary(true))
        return;
    const int index = SelectedCommandIndex();
    if (index < 0)
        return;
    const int moved = up ? lib->MoveUp(index) : lib->MoveDown(index);
    if (moved != index)
        SaveLibrary(); // an edge row does not move: nothing to save
    RefreshCommandList();
    SelectCommandIndex(moved);
    UpdateBatchStatus();
}

void TCommandPanel::btnCmdMoveUpClick()
{
    MoveSelected(true);
}

void TCommandPanel::btnCmdMoveDownClick()
{
    MoveSelected(false);
}

void TCommandPanel::btnImportCmdsClick()
{
    TCommandManager *lib = Library();
    if (!lib || FSession.BatchRunning())
        return;
    TFileDialogRequest req;
    req.Filter = Tr("CMD_JSON_FILTER");
    req.DefaultExt = QStringLiteral("json");
    // The library's folder until the user picks another.
    req.Kind = QStringLiteral("commands");
    req.InitialDir = LibraryFolder();
    QString fileName;
    if (!FDialogs.OpenFile(FWindow, req, fileName))
        return;
    // The file is read before the question, so a bad file is told at once.
    TCommandManager imported(lib->FileName());
    if (!imported.ImportFromFile(TPathText::ToUtf8(fileName))) {
        FDialogs.ShowError(FWindow, Tr("MSG_IMPORT_CMD_FAIL"));
        return;
    }
    const int choice =
        FDialogs.Choose(FWindow, Tr("MSG_IMPORT_REPLACE_OR_APPEND"), Tr("IMPORT_REPLACE"), Tr("IMPORT_APPEND"));
    if (choice >= 0)
        SyncLibrary(false);
    if (choice == 0) {
        // The library being replaced stays on disk beside the new one.
        if (!lib->KeepBackup()) {
            FDialogs.ShowError(FWindow,
                               QString::fromStdString(TranslateFmt("MSG_IMPORT_BACKUP_FAIL", lib->BackupFileName())));
            return;
        }
        lib->ReplaceAll(imported.Commands());
    } else if (choice == 1) {
        lib->AppendAll(imported.Commands());
    } else {
        return;
    }
    SaveLibrary();
    RefreshCommandList();
    UpdateBatchStatus();
}

void TCommandPanel::btnExportCmdsClick()
{
    TCommandManager *lib = Library();
    if (!lib || FSession.BatchRunning())
        return;
    TFileDialogRequest req;
    req.Filter = Tr("CMD_JSON_FILTER");
    req.DefaultExt = QStringLiteral("json");
    // The library's folder until the user picks another.
    req.Kind = QStringLiteral("commands");
    req.InitialDir = LibraryFolder();
    req.ProposedName = QStringLiteral("commands.json");
    // Exporting over an earlier export is the usual case: no question.
    req.ConfirmOverwrite = false;
    QString fileName;
    if (!FDialogs.SaveFile(FWindow, req, fileName))
        return;
    if (!lib->ExportToFile(TPathText::ToUtf8(fileName)))
        FDialogs.ShowError(FWindow,
                                  QString::fromStdString(TranslateFmt("MSG_EXPORT_CMD_FAIL", fileName.toStdString())));
}

void TCommandPanel::lvCommandsDblClick()
{
    TCommandManager *lib = Library();
    if (!lib || FSession.BatchRunning())
        return;
    const int index = SelectedCommandIndex();
    if (index < 0)
        return;
    // Loads only; a double click never sends.
    LoadCommandIntoSendArea(lib->GetCommand(index));
    UpdateBatchStatus();
}

// Decides whether a change notification is a real click on a check box and when to act on it.
// During a run the mark is put back at once; otherwise the work is queued.
void TCommandPanel::ItemChanged(QTreeWidgetItem *item, int column)
{
    if (FUpdatingCommandList || column != 0 || !item)
        return;
    TCommandManager *lib = Library();
    const int index = lvCommands->indexOfTopLevelItem(item);
    if (!lib || index < 0 || index >= lib->Count())
        return;
    const bool checked = item->checkState(0) == Qt::Checked;
    if (checked == lib->GetCommand(index).batchEnabled)
        return; // not a change of the mark (or the undo of one)
    if (FSession.BatchRunning()) {
        lvCommandsItemChecked(item); // undoes at once, the item survives
        return;
    }
    // Applying the change rebuilds the rows, which deletes this item; the
    // view is still inside the item's own change notification, so the
    // rebuild waits until that has returned.
    QMetaObject::invokeMethod(
        this,
        [this, index, checked] {
            // The row is looked up again by index, because a rebuild may have deleted the item
            // meanwhile. Its state is compared too: if a box is checked and unchecked before this
            // runs, the row no longer matches the captured true, and the call does nothing.
            QTreeWidgetItem *row = lvCommands->topLevelItem(index);
            if (row && (row->checkState(0) == Qt::Checked) == checked)
                lvCommandsItemChecked(row);
        },
        Qt::QueuedConnection);
}

void TCommandPanel::lvCommandsItemChecked(QTreeWidgetItem *item)
{
    if (FUpdatingCommandList || !item)
        return;
    TCommandManager *lib = Library();
    const int index = lvCommands->indexOfTopLevelItem(item);
    if (!lib)
        return;
    if (FSession.BatchRunning()) {
        // Marks cannot change during a run. The undo raises no further
        // change notification, so nothing can bounce back and forth.
        const bool was = index >= 0 && index < lib->Count() && lib->GetCommand(index).batchEnabled;
        const QSignalBlocker blocker(lvCommands);
        item->setCheckState(0, was ? Qt::Checked : Qt::Unchecked);
        return;
    }
    if (index < 0 || index >= lib->Count())
        return;
    const bool checked = item->checkState(0) == Qt::Checked;
    if (!SyncLibrary(true))
        return;
    TSerialCommand cmd = lib->GetCommand(index);
    if (cmd.batchEnabled == checked)
        return;
    cmd.batchEnabled = checked;
    lib->Update(index, cmd);
    SaveLibrary();
    RefreshCommandList();
    SelectCommandIndex(index);
    UpdateBatchStatus();
}

void TCommandPanel::lvCommandsSelectItem()
{
    UpdateBatchStatus();
}

void TCommandPanel::btnBatchStartClick()
{
    if (FSession.BatchRunning())
        return;
    // The session's rule: an open port, no auto send, no file being sent.
    std::string refused;
    if (!FSession.MaySend(TSender::Batch, refused)) {
        FDialogs.ShowMessage(FWindow, QString::fromStdString(refused));
        return;
    }
    if (CountBatchCommands() == 0) {
        FDialogs.ShowMessage(FWindow, Tr("MSG_BATCH_NO_CMD"));
        return;
    }
    const int32_t interval = TSendGrammar::BatchInterval(edtBatchInterval->text().toStdString());
    edtBatchInterval->setText(QString::number(interval));
    const int mode = WaitMode();
    if (mode != 0) {
        std::string error;
        const std::string framing = FLinks.Framing ? FLinks.Framing() : std::string("line");
        const double charUs = FLinks.CharTimeUs ? FLinks.CharTimeUs() : 0;
        if (!FLinks.Waiter->Begin(mode == 1 ? TBatchWaitMode::NextFrame : TBatchWaitMode::Match,
                                  edtBatchExpect->text().toStdString(), framing, charUs, error)) {
            FDialogs.ShowError(FWindow, QString::fromStdString(error));
            return;
        }
        // A step ends with its reply, or when its time-out runs out.
        tmrBatchSend->setInterval(spnBatchTimeout->value());
    } else {
        tmrBatchSend->setInterval(interval);
    }
    FSession.SetBatchHoldLast(mode != 0);
    FSession.SetBatchRoundLimit(spnBatchRounds->value());
    FWaitToken = 0;

    FSession.BatchBegin();
    // The first command goes out now, not one interval later.
    BatchStep();
    UpdateBatchStatus();
}

void TCommandPanel::btnBatchStopClick()
{
    StopBatch();
}

void TCommandPanel::tmrBatchSendTimer()
{
    if (WaitMode() != 0 && FSession.BatchRunning() && FWaitToken != 0) {
        BatchTimedOut();
        return;
    }
    BatchStep();
}

int TCommandPanel::WaitMode() const
{
    if (!FLinks.Waiter || !cmbBatchWait)
        return 0;
    return std::clamp(cmbBatchWait->currentIndex(), 0, 2);
}

void TCommandPanel::BatchReply(unsigned token)
{
    // A reply to a step no longer waiting (stopped, timed out) is ignored.
    if (!FSession.BatchRunning() || token == 0 || token != FWaitToken)
        return;
    FWaitToken = 0;
    BatchStep();
}

void TCommandPanel::BatchTimedOut()
{
    FWaitToken = 0;
    FLinks.Waiter->Disarm();
    FSession.BatchCountTimeout();
    // Shown now: the next step may have to wait for the last write to end.
    UpdateBatchStatus();
    if (chkBatchStopOnTimeout->isChecked()) {
        const TSerialCommand cmd = Library() ? Library()->GetCommand(FSession.BatchLastIndex()) : TSerialCommand{};
        StopBatch();
        FDialogs.ShowMessage(FWindow, QString::fromStdString(TranslateFmt(
                                          "MSG_BATCH_TIMEOUT_STOP", cmd.name.empty() ? cmd.content : cmd.name,
                                          spnBatchTimeout->value())));
        return;
    }
    BatchStep();
}

void TCommandPanel::StartStepTimer()
{
    // The next step comes one full interval (or time-out) after this send.
    tmrBatchSend->stop();
    tmrBatchSend->start();
}

void TCommandPanel::BatchStep()
{
    if (!FSession.BatchRunning())
        return;
    std::string error;
    // Armed before the command goes out, so a quick reply is not missed.
    const bool waits = WaitMode() != 0 && !FSession.BatchAwaitingLast();
    if (waits)
        FWaitToken = FLinks.Waiter->Arm();
    // The step's write ends on the sender thread; a failure stops the run
    // (the session has ended it already) and is shown then.
    QPointer<TCommandPanel> self(this);
    auto done = [self](const TSendResult &r) {
        if (!self)
            return;
        if (!r.Ok) {
            self->StopBatch();
            self->FDialogs.ShowMessage(self->FWindow, QString::fromStdString(r.Error));
            return;
        }
        // The next step comes one full interval after this send went out.
        if (self->FSession.BatchRunning()) {
            self->tmrBatchSend->stop();
            self->tmrBatchSend->start();
        }
    };
    switch (FSession.BatchStep(Library(), chkBatchLoop->isChecked(), error, done)) {
    case TBatchStepResult::Failed:
        // Stopped before the box shows, so no tick runs behind it.
        StopBatch();
        FDialogs.ShowMessage(FWindow, QString::fromStdString(error));
        return;
    case TBatchStepResult::NoCommands:
    case TBatchStepResult::Finished:
        if (FSession.BatchAwaitingLast()) {
            // The last command went out; its reply or time-out ends the run.
            UpdateBatchStatus();
            StartStepTimer();
            return;
        }
        StopBatch();
        return;
    case TBatchStepResult::Busy:
        // The last command is still going out on a slow line: the next tick
        // tries. A waiting step that sent nothing waits for nothing: it tries
        // again shortly rather than counting a time-out.
        if (waits) {
            FWaitToken = 0;
            FLinks.Waiter->Disarm();
            QTimer::singleShot(5, this, [this] { BatchStep(); });
        }
        return;
    case TBatchStepResult::Sent:
        break;
    }
    UpdateBatchStatus();
    StartStepTimer();
}

void TCommandPanel::StopBatch()
{
    if (tmrBatchSend)
        tmrBatchSend->stop();
    FWaitToken = 0;
    if (FLinks.Waiter)
        FLinks.Waiter->End();
    FSession.BatchStop();
    UpdateBatchStatus();
}

void TCommandPanel::SaveSettings(TSessionSettings &s) const
{
    s.BatchWait = cmbBatchWait->currentIndex();
    s.BatchExpect = edtBatchExpect->text().toStdString();
    s.BatchTimeoutMs = spnBatchTimeout->value();
    s.BatchStopOnTimeout = chkBatchStopOnTimeout->isChecked();
    s.BatchRounds = spnBatchRounds->value();
}

void TCommandPanel::RestoreSettings(const TSessionSettings &s)
{
    if (s.BatchWait && *s.BatchWait >= 0 && *s.BatchWait < cmbBatchWait->count())
        cmbBatchWait->setCurrentIndex(*s.BatchWait);
    if (s.BatchExpect)
        edtBatchExpect->setText(QString::fromStdString(*s.BatchExpect));
    if (s.BatchTimeoutMs)
        spnBatchTimeout->setValue(*s.BatchTimeoutMs);
    if (s.BatchStopOnTimeout)
        chkBatchStopOnTimeout->setChecked(*s.BatchStopOnTimeout);
    if (s.BatchRounds)
        spnBatchRounds->setValue(*s.BatchRounds);
    UpdateBatchStatus();
}
