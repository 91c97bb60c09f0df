#include "uCommandPanel.h"

#include <QCheckBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include "uI18nManager.h"
#include "uMainForm.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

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

TCommandPanel::TCommandPanel(TMainForm &form) : FForm(form) {}

TCommandPanel::~TCommandPanel() = default;

void TCommandPanel::Build(QWidget *tabCommands)
{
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
    batch->addWidget(lblBatchStatus, 2, 0, 1, 2);
    batch->addWidget(lblBatchRounds, 3, 0, 1, 2);
    layout->addWidget(pnlBatchCtrl);

    tmrBatchSend = new QTimer(this);
    tmrBatchSend->setObjectName(QStringLiteral("tmrBatchSend"));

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
    if (lvCommands->columnCount() > 5)
        lvCommands->setHeaderLabels({Tr("COL_NAME"), Tr("COL_CONTENT"), Tr("COL_REMARK"), Tr("HEX"),
                                     Tr("NEW_LINE"), Tr("BATCH_ENABLE")});
}

void TCommandPanel::RefreshCommandList() {}
void TCommandPanel::UpdateBatchStatus() {}
int TCommandPanel::CountBatchCommands() const { return 0; }

int TCommandPanel::SelectedCommandIndex() const
{
    const auto items = lvCommands->selectedItems();
    return items.isEmpty() ? -1 : lvCommands->indexOfTopLevelItem(items.first());
}

void TCommandPanel::SelectCommandIndex(int index)
{
    QTreeWidgetItem *item = lvCommands->topLevelItem(index);
    if (item)
        lvCommands->setCurrentItem(item);
    else
        lvCommands->clearSelection();
}

void TCommandPanel::LoadCommandIntoSendArea(const TSerialCommand &) {}
void TCommandPanel::BatchStep() {}
void TCommandPanel::StopBatch() {}
void TCommandPanel::btnAddCmdClick() {}
void TCommandPanel::btnEditCmdClick() {}
void TCommandPanel::btnDelCmdClick() {}
void TCommandPanel::btnCmdMoveUpClick() {}
void TCommandPanel::btnCmdMoveDownClick() {}
void TCommandPanel::btnImportCmdsClick() {}
void TCommandPanel::btnExportCmdsClick() {}
void TCommandPanel::lvCommandsDblClick() {}
void TCommandPanel::lvCommandsItemChecked(QTreeWidgetItem *) {}
void TCommandPanel::lvCommandsSelectItem() {}
void TCommandPanel::btnBatchStartClick() {}
void TCommandPanel::btnBatchStopClick() {}
void TCommandPanel::tmrBatchSendTimer() {}
void TCommandPanel::ItemChanged(QTreeWidgetItem *, int) {}
bool TCommandPanel::SaveLibrary() { return true; }
QString TCommandPanel::LibraryFolder() const { return {}; }
