#pragma once
// The responses tab: the auto-response rules as a checkable table (every
// change is saved at once), an editor for one rule, import and export of
// rule files, the framing the rules see, Start and Stop for the whole set,
// and each rule's hits while it runs.
#include <QObject>
#include <QString>

#include <functional>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QSpinBox;
class QTimer;
class QTreeWidget;
class QTreeWidgetItem;
class QWidget;

class TCommandManager;
class TDialogs;
class TResponder;
class TResponseRules;
struct TResponseRule;

struct TResponsePanelLinks {
    // One character's time on the line as set now, in microseconds.
    std::function<double()> CharTimeUs;
};

class TResponsePanel : public QObject {
    Q_OBJECT

public:
    // library: the window's command library, for replies by command name.
    TResponsePanel(TResponseRules &rules, TResponder &responder, const TCommandManager *library, TDialogs &dialogs,
                   QWidget *window, TResponsePanelLinks links);
    ~TResponsePanel() override;

    void Build(QWidget *tabResponses);
    void ApplyTexts();
    // Rebuilds the rows from the rules; the selection is lost.
    void RefreshRuleList();
    // Enabled states, the hits column and the status line.
    void UpdateStatus();
    int SelectedRuleIndex() const;
    void SelectRuleIndex(int index);
    // The editor's rule, and a rule shown in the editor.
    TResponseRule EditorRule() const;
    void LoadIntoEditor(const TResponseRule &rule);

    QLabel *lblRspFraming = nullptr;
    QLineEdit *edtRspFraming = nullptr;
    QPushButton *btnResponsesStart = nullptr;
    QPushButton *btnResponsesStop = nullptr;
    QTreeWidget *lvResponses = nullptr;
    QLabel *lblRspName = nullptr;
    QLineEdit *edtRspName = nullptr;
    QLabel *lblRspMatch = nullptr;
    QComboBox *cmbRspMatchKind = nullptr;
    QLineEdit *edtRspMatch = nullptr;
    QLabel *lblRspReply = nullptr;
    QComboBox *cmbRspReplyKind = nullptr;
    QLineEdit *edtRspReply = nullptr;
    QCheckBox *chkRspNewLine = nullptr;
    QCheckBox *chkRspCrc = nullptr;
    QLabel *lblRspDelay = nullptr;
    QSpinBox *spnRspDelay = nullptr;
    QCheckBox *chkRspEnabled = nullptr;
    QPushButton *btnRspAdd = nullptr;
    QPushButton *btnRspUpdate = nullptr;
    QPushButton *btnRspDelete = nullptr;
    QPushButton *btnRspImport = nullptr;
    QPushButton *btnRspExport = nullptr;
    QLabel *lblRspStatus = nullptr;
    QTimer *tmrRspRefresh = nullptr;

public slots:
    void btnResponsesStartClick();
    void btnResponsesStopClick();
    void btnRspAddClick();
    void btnRspUpdateClick();
    void btnRspDeleteClick();
    void btnRspImportClick();
    void btnRspExportClick();
    void edtRspFramingDone();
    void lvResponsesSelectItem();

private:
    void ItemChanged(QTreeWidgetItem *item, int column);
    // The editor's rule if it can work; else an error box and false.
    bool CheckedEditorRule(TResponseRule &rule);
    bool SaveRules();
    // Reads the rules again when another instance saved them meanwhile;
    // false (and told) when they were and the edit at hand is of a selected row.
    bool SyncRules(bool selectionMatters);
    QString RulesFolder() const;

    TResponseRules &FRules;
    TResponder &FResponder;
    const TCommandManager *FLibrary;
    TDialogs &FDialogs;
    QWidget *FWindow;
    TResponsePanelLinks FLinks;
    bool FUpdating = false;
};
