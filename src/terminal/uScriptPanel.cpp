#include "uScriptPanel.h"

#include <QFileInfo>
#include <QFontDatabase>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTextBlock>
#include <QTextCursor>
#include <QTimer>
#include <QVBoxLayout>
#include <QWidget>

#include "uAtomicFile.h"
#include "uDialogs.h"
#include "uI18nManager.h"
#include "uPathText.h"
#include "uTerminalSession.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

} // namespace

TScriptPanel::TScriptPanel(TTerminalSession &session, TDialogs &dialogs, QWidget *window)
    : FSession(session), FDialogs(dialogs), FWindow(window)
{
    // The session is the UI thread's: the script's calls on it are queued
    // there. One that arrives after the panel is gone is dropped by Qt.
    FEngine = std::make_unique<TScriptEngine>(FSession, [this](std::function<void()> fn) {
        QMetaObject::invokeMethod(this, std::move(fn), Qt::QueuedConnection);
    });
    FEngine->SetOutput([this](const std::string &line) {
        std::lock_guard<std::mutex> guard(FOutputLock);
        if (FPending.size() >= MaxPendingLines) {
            ++FDroppedLines;
            return;
        }
        FPending.push_back(QString::fromUtf8(line.data(), static_cast<int>(line.size())));
    });
    FEngine->SetOnFinished([this](const TScriptResult &result) {
        const int run = FRun.load();
        QMetaObject::invokeMethod(this, [this, result, run] { Finished(result, run); }, Qt::QueuedConnection);
    });
}

TScriptPanel::~TScriptPanel()
{
    Shutdown();
}

void TScriptPanel::Shutdown()
{
    if (FEngine) {
        FEngine->Stop();
        FEngine->WaitFinished(5000);
        FEngine->Join();
    }
}

bool TScriptPanel::Running() const
{
    return FAwaitingEnd || (FEngine && FEngine->Running());
}

void TScriptPanel::Build(QWidget *tabScript)
{
    auto *layout = new QVBoxLayout(tabScript);
    auto *buttons = new QHBoxLayout;
    btnScriptOpen = new QPushButton(tabScript);
    btnScriptOpen->setObjectName(QStringLiteral("btnScriptOpen"));
    btnScriptSave = new QPushButton(tabScript);
    btnScriptSave->setObjectName(QStringLiteral("btnScriptSave"));
    btnScriptRun = new QPushButton(tabScript);
    btnScriptRun->setObjectName(QStringLiteral("btnScriptRun"));
    btnScriptStop = new QPushButton(tabScript);
    btnScriptStop->setObjectName(QStringLiteral("btnScriptStop"));
    for (QPushButton *b : {btnScriptOpen, btnScriptSave, btnScriptRun, btnScriptStop})
        buttons->addWidget(b);

    const QFont mono = QFontDatabase::systemFont(QFontDatabase::FixedFont);
    edtScript = new QPlainTextEdit(tabScript);
    edtScript->setObjectName(QStringLiteral("edtScript"));
    edtScript->setFont(mono);
    edtScript->setLineWrapMode(QPlainTextEdit::NoWrap);
    edtScript->setTabStopDistance(4 * QFontMetricsF(mono).horizontalAdvance(QLatin1Char(' ')));
    memScriptOutput = new QPlainTextEdit(tabScript);
    memScriptOutput->setObjectName(QStringLiteral("memScriptOutput"));
    memScriptOutput->setFont(mono);
    memScriptOutput->setReadOnly(true);
    memScriptOutput->setMaximumBlockCount(MaxOutputLines);
    lblScriptStatus = new QLabel(tabScript);
    lblScriptStatus->setObjectName(QStringLiteral("lblScriptStatus"));
    lblScriptStatus->setWordWrap(true);

    layout->addLayout(buttons);
    layout->addWidget(edtScript, 3);
    layout->addWidget(lblScriptStatus);
    layout->addWidget(memScriptOutput, 2);

    tmrScriptOutput = new QTimer(tabScript);
    tmrScriptOutput->setObjectName(QStringLiteral("tmrScriptOutput"));
    tmrScriptOutput->setInterval(50);
    connect(tmrScriptOutput, &QTimer::timeout, this, &TScriptPanel::FlushOutput);

    connect(btnScriptOpen, &QPushButton::clicked, this, &TScriptPanel::btnScriptOpenClick);
    connect(btnScriptSave, &QPushButton::clicked, this, &TScriptPanel::btnScriptSaveClick);
    connect(btnScriptRun, &QPushButton::clicked, this, &TScriptPanel::btnScriptRunClick);
    connect(btnScriptStop, &QPushButton::clicked, this, &TScriptPanel::btnScriptStopClick);
    UpdateButtons();
}

void TScriptPanel::ApplyTexts()
{
    if (!btnScriptOpen)
        return;
    btnScriptOpen->setText(Tr("SCRIPT_OPEN"));
    btnScriptSave->setText(Tr("SCRIPT_SAVE"));
    btnScriptRun->setText(Tr("SCRIPT_RUN"));
    btnScriptStop->setText(Tr("SCRIPT_STOP"));
    UpdateButtons();
}

QString TScriptPanel::OutcomeText() const
{
    if (Running())
        return QString::fromStdString(TranslateFmt("SCRIPT_RUNNING", FRunningName.toStdString()));
    if (!FHaveOutcome)
        return Tr("SCRIPT_IDLE");
    switch (FLastResult.End) {
    case TScriptEnd::Finished:
        return Tr("SCRIPT_FINISHED");
    case TScriptEnd::Exited:
        return QString::fromStdString(TranslateFmt("SCRIPT_EXITED", FLastResult.ExitCode));
    case TScriptEnd::Stopped:
        return Tr("SCRIPT_STOPPED");
    case TScriptEnd::Error:
        return QString::fromStdString(TranslateFmt("SCRIPT_ERROR", FLastResult.Line, FLastResult.Error));
    }
    return {};
}

void TScriptPanel::UpdateButtons()
{
    if (!btnScriptRun)
        return;
    const bool running = Running();
    btnScriptRun->setEnabled(!running);
    btnScriptStop->setEnabled(running);
    btnScriptOpen->setEnabled(!running);
    edtScript->setReadOnly(running);
    lblScriptStatus->setText(OutcomeText());
}

QString TScriptPanel::ChunkName() const
{
    return FFileName.isEmpty() ? QStringLiteral("script") : QFileInfo(FFileName).fileName();
}

void TScriptPanel::btnScriptOpenClick()
{
    if (Running())
        return;
    TFileDialogRequest req;
    req.Title = Tr("SCRIPT_OPEN_TITLE");
    req.Filter = Tr("SCRIPT_FILTER");
    req.DefaultExt = QStringLiteral("lua");
    if (!FFileName.isEmpty())
        req.InitialDir = QFileInfo(FFileName).absolutePath();
    QString fileName;
    if (!FDialogs.OpenFile(FWindow, req, fileName))
        return;
    std::string source, error;
    if (!TScriptEngine::ReadFile(TPathText::ToPath(fileName), source, error)) {
        FDialogs.ShowError(FWindow, QString::fromStdString(error));
        return;
    }
    edtScript->setPlainText(QString::fromUtf8(source.data(), static_cast<int>(source.size())));
    FFileName = fileName;
}

void TScriptPanel::btnScriptSaveClick()
{
    TFileDialogRequest req;
    req.Title = Tr("SCRIPT_SAVE_TITLE");
    req.Filter = Tr("SCRIPT_FILTER");
    req.DefaultExt = QStringLiteral("lua");
    if (!FFileName.isEmpty()) {
        req.InitialDir = QFileInfo(FFileName).absolutePath();
        req.ProposedName = QFileInfo(FFileName).fileName();
    }
    QString fileName;
    if (!FDialogs.SaveFile(FWindow, req, fileName))
        return;
    const QByteArray text = edtScript->toPlainText().toUtf8();
    if (!AtomicFile::Write(TPathText::ToPath(fileName), std::string(text.constData(), text.size()))) {
        FDialogs.ShowError(FWindow,
                           QString::fromStdString(TranslateFmt("MSG_SCRIPT_SAVE_FAIL", TPathText::ToUtf8(fileName))));
        return;
    }
    FFileName = fileName;
}

void TScriptPanel::btnScriptRunClick()
{
    if (Running())
        return;
    FlushOutput();
    memScriptOutput->clear();
    {
        std::lock_guard<std::mutex> guard(FOutputLock);
        FPending.clear();
        FDroppedLines = 0;
    }
    edtScript->setExtraSelections({});
    const QByteArray text = edtScript->toPlainText().toUtf8();
    FRunningName = ChunkName();
    ++FRun;
    if (!FEngine->Start(std::string(text.constData(), text.size()), FRunningName.toStdString()))
        return;
    FAwaitingEnd = true;
    tmrScriptOutput->start();
    UpdateButtons();
}

void TScriptPanel::btnScriptStopClick()
{
    // Returns at once; the end comes through Finished.
    FEngine->Stop();
}

void TScriptPanel::FlushOutput()
{
    QStringList lines;
    int dropped = 0;
    {
        std::lock_guard<std::mutex> guard(FOutputLock);
        lines.swap(FPending);
        dropped = FDroppedLines;
        FDroppedLines = 0;
    }
    if (!memScriptOutput || (lines.isEmpty() && dropped == 0))
        return;
    for (const QString &line : lines)
        memScriptOutput->appendPlainText(line);
    if (dropped > 0)
        memScriptOutput->appendPlainText(QString::fromStdString(TranslateFmt("SCRIPT_OUTPUT_DROPPED", dropped)));
}

void TScriptPanel::Finished(const TScriptResult &result, int run)
{
    if (run != FRun.load())
        return;
    FAwaitingEnd = false;
    FEngine->Join();
    FlushOutput();
    if (tmrScriptOutput)
        tmrScriptOutput->stop();
    FLastResult = result;
    FHaveOutcome = true;
    if (memScriptOutput && result.End == TScriptEnd::Error)
        memScriptOutput->appendPlainText(QString::fromStdString(result.Error));
    if (result.End == TScriptEnd::Error && result.Line > 0)
        ShowLine(result.Line);
    UpdateButtons();
}

void TScriptPanel::ShowLine(int line)
{
    if (!edtScript)
        return;
    const QTextBlock block = edtScript->document()->findBlockByNumber(line - 1);
    if (!block.isValid())
        return;
    QTextCursor cursor(block);
    edtScript->setTextCursor(cursor);
    QTextEdit::ExtraSelection mark;
    mark.cursor = cursor;
    mark.format.setBackground(QColor(255, 220, 220));
    mark.format.setProperty(QTextFormat::FullWidthSelection, true);
    edtScript->setExtraSelections({mark});
    edtScript->centerCursor();
}
