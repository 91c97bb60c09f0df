#include "uResponsePanel.h"

#include <QCheckBox>
#include <QComboBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScrollArea>
#include <QSignalBlocker>
#include <QSpinBox>
#include <QTimer>
#include <QTreeWidget>
#include <QVBoxLayout>
#include <QWidget>

#include <filesystem>

#include "uDialogs.h"
#include "uFramer.h"
#include "uI18nManager.h"
#include "uPathText.h"
#include "uResponder.h"
#include "uResponseRules.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

QString Q(const std::string &s)
{
    return QString::fromStdString(s);
}

enum TColumn { colOn, colName, colMatch, colReply, colDelay, colHits, colCount };

// The kinds in the order of their combo boxes.
const TMatchKind kMatchKinds[] = {TMatchKind::Text, TMatchKind::Hex, TMatchKind::Regex};
const TReplyKind kReplyKinds[] = {TReplyKind::Text, TReplyKind::Hex, TReplyKind::Command};

int MatchIndex(TMatchKind k)
{
    for (int i = 0; i < 3; ++i)
        if (kMatchKinds[i] == k)
            return i;
    return 0;
}

int ReplyIndex(TReplyKind k)
{
    for (int i = 0; i < 3; ++i)
        if (kReplyKinds[i] == k)
            return i;
    return 0;
}

QString MatchText(const TResponseRule &r)
{
    switch (r.matchKind) {
    case TMatchKind::Hex:
        return QStringLiteral("HEX ") + Q(r.match);
    case TMatchKind::Regex:
        return QStringLiteral("/") + Q(r.match) + QStringLiteral("/");
    case TMatchKind::Text:
        break;
    }
    return Q(r.match);
}

QString ReplyText(const TResponseRule &r)
{
    QString s;
    switch (r.replyKind) {
    case TReplyKind::Hex:
        s = QStringLiteral("HEX ") + Q(r.reply);
        break;
    case TReplyKind::Command:
        s = QStringLiteral("[") + Q(r.reply) + QStringLiteral("]");
        break;
    case TReplyKind::Text:
        s = Q(r.reply);
        if (r.newLine)
            s += QStringLiteral(" \u21B5");
        break;
    }
    if (r.appendCrc)
        s += QStringLiteral(" +CRC");
    return s;
}

QPushButton *MakeButton(QWidget *parent, const char *name)
{
    auto *b = new QPushButton(parent);
    b->setObjectName(QString::fromLatin1(name));
    return b;
}

} // namespace

TResponsePanel::TResponsePanel(TResponseRules &rules, TResponder &responder, const TCommandManager *library,
                               TDialogs &dialogs, QWidget *window, TResponsePanelLinks links)
    : FRules(rules), FResponder(responder), FLibrary(library), FDialogs(dialogs), FWindow(window),
      FLinks(std::move(links))
{
}

TResponsePanel::~TResponsePanel() = default;

void TResponsePanel::Build(QWidget *tabResponses)
{
    // In a window too low for the whole tab the page scrolls rather than
    // squeezing its boxes below what their texts need.
    auto *outer = new QVBoxLayout(tabResponses);
    outer->setContentsMargins(0, 0, 0, 0);
    auto *scroll = new QScrollArea(tabResponses);
    scroll->setObjectName(QStringLiteral("scrResponses"));
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidgetResizable(true);
    scroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    outer->addWidget(scroll);
    auto *tab = new QWidget;
    tab->setObjectName(QStringLiteral("pnlRspPage"));
    scroll->setWidget(tab);
    auto *layout = new QVBoxLayout(tab);
    layout->setContentsMargins(4, 4, 4, 4);

    auto *top = new QHBoxLayout;
    lblRspFraming = new QLabel(tab);
    lblRspFraming->setObjectName(QStringLiteral("lblRspFraming"));
    edtRspFraming = new QLineEdit(tab);
    edtRspFraming->setObjectName(QStringLiteral("edtRspFraming"));
    edtRspFraming->setToolTip(QStringLiteral("chunk | line | gap:20 | gap:3.5c | fixed:8 | delim:7E"));
    btnResponsesStart = MakeButton(tab, "btnResponsesStart");
    btnResponsesStop = MakeButton(tab, "btnResponsesStop");
    top->addWidget(lblRspFraming);
    top->addWidget(edtRspFraming, 1);
    top->addWidget(btnResponsesStart);
    top->addWidget(btnResponsesStop);
    layout->addLayout(top);

    lvResponses = new QTreeWidget(tab);
    lvResponses->setObjectName(QStringLiteral("lvResponses"));
    lvResponses->setColumnCount(colCount);
    lvResponses->setRootIsDecorated(false);
    lvResponses->setSelectionMode(QAbstractItemView::SingleSelection);
    lvResponses->setSelectionBehavior(QAbstractItemView::SelectRows);
    lvResponses->setEditTriggers(QAbstractItemView::NoEditTriggers);
    lvResponses->header()->setStretchLastSection(false);
    lvResponses->setColumnWidth(colOn, 40);
    lvResponses->setColumnWidth(colName, 70);
    lvResponses->setColumnWidth(colMatch, 90);
    lvResponses->setColumnWidth(colReply, 90);
    lvResponses->setColumnWidth(colDelay, 60);
    lvResponses->setColumnWidth(colHits, 50);
    lvResponses->setMinimumHeight(80);
    layout->addWidget(lvResponses, 1);

    auto *editor = new QGridLayout;
    lblRspName = new QLabel(tab);
    lblRspName->setObjectName(QStringLiteral("lblRspName"));
    edtRspName = new QLineEdit(tab);
    edtRspName->setObjectName(QStringLiteral("edtRspName"));
    chkRspEnabled = new QCheckBox(tab);
    chkRspEnabled->setObjectName(QStringLiteral("chkRspEnabled"));
    chkRspEnabled->setChecked(true);
    lblRspMatch = new QLabel(tab);
    lblRspMatch->setObjectName(QStringLiteral("lblRspMatch"));
    cmbRspMatchKind = new QComboBox(tab);
    cmbRspMatchKind->setObjectName(QStringLiteral("cmbRspMatchKind"));
    edtRspMatch = new QLineEdit(tab);
    edtRspMatch->setObjectName(QStringLiteral("edtRspMatch"));
    lblRspReply = new QLabel(tab);
    lblRspReply->setObjectName(QStringLiteral("lblRspReply"));
    cmbRspReplyKind = new QComboBox(tab);
    cmbRspReplyKind->setObjectName(QStringLiteral("cmbRspReplyKind"));
    edtRspReply = new QLineEdit(tab);
    edtRspReply->setObjectName(QStringLiteral("edtRspReply"));
    chkRspNewLine = new QCheckBox(tab);
    chkRspNewLine->setObjectName(QStringLiteral("chkRspNewLine"));
    chkRspCrc = new QCheckBox(tab);
    chkRspCrc->setObjectName(QStringLiteral("chkRspCrc"));
    lblRspDelay = new QLabel(tab);
    lblRspDelay->setObjectName(QStringLiteral("lblRspDelay"));
    spnRspDelay = new QSpinBox(tab);
    spnRspDelay->setObjectName(QStringLiteral("spnRspDelay"));
    spnRspDelay->setRange(0, TResponseRule::MaxDelayMs);
    for (int i = 0; i < 3; ++i) {
        cmbRspMatchKind->addItem(QString());
        cmbRspReplyKind->addItem(QString());
    }
    editor->addWidget(lblRspName, 0, 0);
    editor->addWidget(edtRspName, 0, 1);
    editor->addWidget(chkRspEnabled, 0, 2);
    editor->addWidget(lblRspMatch, 1, 0);
    editor->addWidget(cmbRspMatchKind, 1, 1);
    editor->addWidget(edtRspMatch, 2, 0, 1, 3);
    editor->addWidget(lblRspReply, 3, 0);
    editor->addWidget(cmbRspReplyKind, 3, 1);
    editor->addWidget(edtRspReply, 4, 0, 1, 3);
    editor->addWidget(chkRspNewLine, 5, 0);
    editor->addWidget(chkRspCrc, 5, 1, 1, 2);
    editor->addWidget(lblRspDelay, 6, 0);
    editor->addWidget(spnRspDelay, 6, 1);
    layout->addLayout(editor);

    auto *buttons = new QGridLayout;
    btnRspAdd = MakeButton(tab, "btnRspAdd");
    btnRspUpdate = MakeButton(tab, "btnRspUpdate");
    btnRspDelete = MakeButton(tab, "btnRspDelete");
    btnRspImport = MakeButton(tab, "btnRspImport");
    btnRspExport = MakeButton(tab, "btnRspExport");
    buttons->addWidget(btnRspAdd, 0, 0);
    buttons->addWidget(btnRspUpdate, 0, 1);
    buttons->addWidget(btnRspDelete, 0, 2);
    buttons->addWidget(btnRspImport, 1, 0);
    buttons->addWidget(btnRspExport, 1, 1);
    layout->addLayout(buttons);

    lblRspStatus = new QLabel(tab);
    lblRspStatus->setObjectName(QStringLiteral("lblRspStatus"));
    lblRspStatus->setWordWrap(true);
    layout->addWidget(lblRspStatus);

    // Hits are counted on the responder's thread; the table shows them a
    // few times a second while it runs.
    tmrRspRefresh = new QTimer(tab);
    tmrRspRefresh->setObjectName(QStringLiteral("tmrRspRefresh"));
    tmrRspRefresh->setInterval(250);

    connect(btnResponsesStart, &QPushButton::clicked, this, &TResponsePanel::btnResponsesStartClick);
    connect(btnResponsesStop, &QPushButton::clicked, this, &TResponsePanel::btnResponsesStopClick);
    connect(btnRspAdd, &QPushButton::clicked, this, &TResponsePanel::btnRspAddClick);
    connect(btnRspUpdate, &QPushButton::clicked, this, &TResponsePanel::btnRspUpdateClick);
    connect(btnRspDelete, &QPushButton::clicked, this, &TResponsePanel::btnRspDeleteClick);
    connect(btnRspImport, &QPushButton::clicked, this, &TResponsePanel::btnRspImportClick);
    connect(btnRspExport, &QPushButton::clicked, this, &TResponsePanel::btnRspExportClick);
    connect(edtRspFraming, &QLineEdit::editingFinished, this, &TResponsePanel::edtRspFramingDone);
    connect(lvResponses, &QTreeWidget::itemSelectionChanged, this, &TResponsePanel::lvResponsesSelectItem);
    connect(lvResponses, &QTreeWidget::itemChanged, this, &TResponsePanel::ItemChanged);
    connect(tmrRspRefresh, &QTimer::timeout, this, &TResponsePanel::UpdateStatus);
    // A hex reply has no line end of its own.
    connect(cmbRspReplyKind, &QComboBox::currentIndexChanged, this,
            [this](int i) { chkRspNewLine->setEnabled(i == 0); });

    edtRspFraming->setText(Q(FRules.Framing()));
    ApplyTexts();
    RefreshRuleList();
}

void TResponsePanel::ApplyTexts()
{
    if (!lvResponses)
        return;
    lblRspFraming->setText(Tr("RSP_FRAMING"));
    btnResponsesStart->setText(Tr("RSP_START"));
    btnResponsesStop->setText(Tr("RSP_STOP"));
    lvResponses->setHeaderLabels({Tr("RSP_COL_ON"), Tr("COL_NAME"), Tr("RSP_COL_MATCH"), Tr("RSP_COL_REPLY"),
                                  Tr("RSP_COL_DELAY"), Tr("RSP_COL_HITS")});
    lblRspName->setText(Tr("RSP_NAME"));
    chkRspEnabled->setText(Tr("RSP_ENABLED"));
    lblRspMatch->setText(Tr("RSP_MATCH"));
    lblRspReply->setText(Tr("RSP_REPLY"));
    lblRspDelay->setText(Tr("RSP_DELAY"));
    chkRspNewLine->setText(Tr("RSP_NEW_LINE"));
    chkRspCrc->setText(Tr("RSP_CRC"));
    cmbRspMatchKind->setItemText(0, Tr("RSP_KIND_TEXT"));
    cmbRspMatchKind->setItemText(1, Tr("RSP_KIND_HEX"));
    cmbRspMatchKind->setItemText(2, Tr("RSP_KIND_REGEX"));
    cmbRspReplyKind->setItemText(0, Tr("RSP_KIND_TEXT"));
    cmbRspReplyKind->setItemText(1, Tr("RSP_KIND_HEX"));
    cmbRspReplyKind->setItemText(2, Tr("RSP_KIND_COMMAND"));
    btnRspAdd->setText(Tr("RSP_ADD"));
    btnRspUpdate->setText(Tr("RSP_UPDATE"));
    btnRspDelete->setText(Tr("RSP_DELETE"));
    btnRspImport->setText(Tr("RSP_IMPORT"));
    btnRspExport->setText(Tr("RSP_EXPORT"));
    UpdateStatus();
}

void TResponsePanel::RefreshRuleList()
{
    if (!lvResponses)
        return;
    FUpdating = true;
    {
        QSignalBlocker block(lvResponses);
        lvResponses->clear();
        for (const TResponseRule &r : FRules.Rules()) {
            auto *item = new QTreeWidgetItem(lvResponses);
            item->setFlags(item->flags() | Qt::ItemIsUserCheckable);
            item->setCheckState(colOn, r.enabled ? Qt::Checked : Qt::Unchecked);
            item->setText(colName, Q(r.name));
            item->setText(colMatch, MatchText(r));
            item->setText(colReply, ReplyText(r));
            item->setText(colDelay, QString::number(r.delayMs));
            item->setText(colHits, QString());
        }
    }
    FUpdating = false;
    UpdateStatus();
}

void TResponsePanel::UpdateStatus()
{
    if (!lvResponses)
        return;
    const bool running = FResponder.Running();
    const int selected = SelectedRuleIndex();
    btnResponsesStart->setEnabled(!running && FRules.Count() > 0);
    btnResponsesStop->setEnabled(running);
    // The running set is the one started: it changes only while stopped.
    for (QWidget *w : {static_cast<QWidget *>(btnRspAdd), static_cast<QWidget *>(btnRspImport),
                       static_cast<QWidget *>(edtRspFraming)})
        w->setEnabled(!running);
    btnRspUpdate->setEnabled(!running && selected >= 0);
    btnRspDelete->setEnabled(!running && selected >= 0);
    lvResponses->setEnabled(true);
    // Hits of the last run stay in view until the next start.
    if (FResponder.RuleCount() == FRules.Count()) {
        QSignalBlocker block(lvResponses);
        for (int i = 0; i < lvResponses->topLevelItemCount(); ++i)
            lvResponses->topLevelItem(i)->setText(colHits, QString::number(FResponder.Hits(i)));
    }
    QString status;
    if (running)
        status = Q(TranslateFmt("RSP_STATUS_RUNNING", FResponder.Frames(), FResponder.Replies()));
    else
        status = Q(TranslateFmt("RSP_STATUS_IDLE", FRules.Count()));
    if (FResponder.Failures() > 0)
        status += QStringLiteral("\n") + Q(TranslateFmt("MSG_RESPONSE_SEND_FAIL", FResponder.LastError()));
    lblRspStatus->setText(status);
}

int TResponsePanel::SelectedRuleIndex() const
{
    if (!lvResponses)
        return -1;
    const QList<QTreeWidgetItem *> sel = lvResponses->selectedItems();
    return sel.isEmpty() ? -1 : lvResponses->indexOfTopLevelItem(sel.front());
}

void TResponsePanel::SelectRuleIndex(int index)
{
    if (!lvResponses)
        return;
    lvResponses->clearSelection();
    if (QTreeWidgetItem *item = lvResponses->topLevelItem(index)) {
        item->setSelected(true);
        lvResponses->setCurrentItem(item);
    }
}

TResponseRule TResponsePanel::EditorRule() const
{
    TResponseRule r;
    r.name = edtRspName->text().toStdString();
    r.enabled = chkRspEnabled->isChecked();
    r.matchKind = kMatchKinds[std::max(0, cmbRspMatchKind->currentIndex())];
    r.match = edtRspMatch->text().toStdString();
    r.replyKind = kReplyKinds[std::max(0, cmbRspReplyKind->currentIndex())];
    r.reply = edtRspReply->text().toStdString();
    r.newLine = r.replyKind == TReplyKind::Text && chkRspNewLine->isChecked();
    r.appendCrc = chkRspCrc->isChecked();
    r.delayMs = spnRspDelay->value();
    return r;
}

void TResponsePanel::LoadIntoEditor(const TResponseRule &r)
{
    edtRspName->setText(Q(r.name));
    chkRspEnabled->setChecked(r.enabled);
    cmbRspMatchKind->setCurrentIndex(MatchIndex(r.matchKind));
    edtRspMatch->setText(Q(r.match));
    cmbRspReplyKind->setCurrentIndex(ReplyIndex(r.replyKind));
    edtRspReply->setText(Q(r.reply));
    chkRspNewLine->setChecked(r.newLine);
    chkRspCrc->setChecked(r.appendCrc);
    spnRspDelay->setValue(r.delayMs);
}

bool TResponsePanel::CheckedEditorRule(TResponseRule &rule)
{
    rule = EditorRule();
    std::string error;
    if (!TResponseRules::Validate(rule, error)) {
        FDialogs.ShowError(FWindow, Q(error));
        return false;
    }
    return true;
}

bool TResponsePanel::SyncRules(bool selectionMatters)
{
    // Another instance may have saved the rules since this one read them:
    // they are read again first, so a change here never drops one made
    // there. An edit of a selected row stops then: it may be another rule.
    if (!FRules.ReloadIfChanged())
        return true;
    RefreshRuleList();
    edtRspFraming->setText(Q(FRules.Framing()));
    UpdateStatus();
    if (!selectionMatters)
        return true;
    FDialogs.ShowMessage(FWindow, Tr("MSG_RULES_RELOADED"));
    return false;
}

bool TResponsePanel::SaveRules()
{
    if (FRules.Save())
        return true;
    FDialogs.ShowError(FWindow, Q(TranslateFmt("MSG_RESPONSE_SAVE_FAIL", FRules.FileName())));
    return false;
}

QString TResponsePanel::RulesFolder() const
{
    return TPathText::ToText(std::filesystem::u8path(FRules.FileName()).parent_path());
}

void TResponsePanel::btnResponsesStartClick()
{
    if (FResponder.Running())
        return;
    std::string error;
    const double charUs = FLinks.CharTimeUs ? FLinks.CharTimeUs() : 0;
    if (!FResponder.Start(FRules.Rules(), FRules.Framing(), FLibrary, charUs, error))
        FDialogs.ShowError(FWindow, Q(error));
    else
        tmrRspRefresh->start();
    UpdateStatus();
}

void TResponsePanel::btnResponsesStopClick()
{
    FResponder.Stop();
    tmrRspRefresh->stop();
    UpdateStatus();
}

void TResponsePanel::btnRspAddClick()
{
    if (FResponder.Running())
        return;
    TResponseRule rule;
    if (!CheckedEditorRule(rule))
        return;
    SyncRules(false);
    FRules.Add(rule);
    SaveRules();
    RefreshRuleList();
    SelectRuleIndex(FRules.Count() - 1);
}

void TResponsePanel::btnRspUpdateClick()
{
    if (FResponder.Running() || !SyncRules(true))
        return;
    const int index = SelectedRuleIndex();
    if (index < 0) {
        FDialogs.ShowMessage(FWindow, Tr("MSG_RESPONSE_SELECT"));
        return;
    }
    TResponseRule rule;
    if (!CheckedEditorRule(rule))
        return;
    FRules.Update(index, rule);
    SaveRules();
    RefreshRuleList();
    SelectRuleIndex(index);
}

void TResponsePanel::btnRspDeleteClick()
{
    if (FResponder.Running())
        return;
    const int index = SelectedRuleIndex();
    if (index < 0)
        return;
    if (!FDialogs.Confirm(FWindow, Q(TranslateFmt("MSG_RESPONSE_DELETE", FRules.Get(index).name))) ||
        !SyncRules(true))
        return;
    FRules.Delete(index);
    SaveRules();
    RefreshRuleList();
}

void TResponsePanel::btnRspImportClick()
{
    if (FResponder.Running())
        return;
    TFileDialogRequest req;
    req.Filter = Tr("RSP_JSON_FILTER");
    req.DefaultExt = QStringLiteral("json");
    req.InitialDir = RulesFolder();
    QString fileName;
    if (!FDialogs.OpenFile(FWindow, req, fileName))
        return;
    TResponseRules imported(FRules.FileName());
    if (!imported.ImportFromFile(TPathText::ToUtf8(fileName))) {
        FDialogs.ShowError(FWindow, Tr("MSG_RESPONSE_IMPORT_FAIL"));
        return;
    }
    FRules.ReplaceAll(imported.Rules());
    FRules.SetFraming(imported.Framing());
    edtRspFraming->setText(Q(FRules.Framing()));
    SaveRules();
    RefreshRuleList();
}

void TResponsePanel::btnRspExportClick()
{
    TFileDialogRequest req;
    req.Filter = Tr("RSP_JSON_FILTER");
    req.DefaultExt = QStringLiteral("json");
    req.InitialDir = RulesFolder();
    req.ProposedName = QStringLiteral("responses.json");
    req.ConfirmOverwrite = false;
    QString fileName;
    if (!FDialogs.SaveFile(FWindow, req, fileName))
        return;
    if (!FRules.ExportToFile(TPathText::ToUtf8(fileName)))
        FDialogs.ShowError(FWindow, Q(TranslateFmt("MSG_RESPONSE_EXPORT_FAIL", TPathText::ToUtf8(fileName))));
}

void TResponsePanel::edtRspFramingDone()
{
    const std::string text = edtRspFraming->text().trimmed().toStdString();
    if (text == FRules.Framing())
        return;
    TFramingRule rule;
    std::string why;
    if (!TFramingRule::Parse(text, rule, why)) {
        // Put back what works before the box, so its closing does not ask again.
        edtRspFraming->setText(Q(FRules.Framing()));
        FDialogs.ShowError(FWindow, Q(TranslateFmt("MSG_RESPONSE_BAD_FRAMING", text, why)));
        return;
    }
    SyncRules(false);
    FRules.SetFraming(text);
    SaveRules();
}

void TResponsePanel::lvResponsesSelectItem()
{
    const int index = SelectedRuleIndex();
    if (index >= 0)
        LoadIntoEditor(FRules.Get(index));
    UpdateStatus();
}

void TResponsePanel::ItemChanged(QTreeWidgetItem *item, int column)
{
    if (FUpdating || column != colOn || !item)
        return;
    const int index = lvResponses->indexOfTopLevelItem(item);
    const bool on = item->checkState(colOn) == Qt::Checked;
    TResponseRule rule = FRules.Get(index);
    if (index < 0 || rule.enabled == on)
        return;
    if (FResponder.Running()) {
        // The running set is the one started: the mark springs back.
        QSignalBlocker block(lvResponses);
        item->setCheckState(colOn, rule.enabled ? Qt::Checked : Qt::Unchecked);
        return;
    }
    if (FRules.ChangedOnDisk()) {
        // The rows are rebuilt once the view is out of this item's own
        // change notification; the mark is not applied.
        QMetaObject::invokeMethod(this, [this] { SyncRules(true); }, Qt::QueuedConnection);
        return;
    }
    rule.enabled = on;
    FRules.Update(index, rule);
    SaveRules();
    if (SelectedRuleIndex() == index)
        chkRspEnabled->setChecked(on);
}
