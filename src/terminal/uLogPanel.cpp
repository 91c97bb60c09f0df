#include "uLogPanel.h"

#include <QCheckBox>
#include <QDesktopServices>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QUrl>
#include <QWidget>

#include <filesystem>
#include <system_error>

#include "uPathText.h"
#include "uAppPaths.h"
#include "uI18nManager.h"
#include "uLogManager.h"
#include "uSessionSettings.h"
#include "uDialogs.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

} // namespace

TLogPanel::TLogPanel(TLogManager &log, TDialogs &dialogs, QWidget *window, std::function<QString()> portName)
    : FLog(log), FDialogs(dialogs), FWindow(window), FPortName(std::move(portName))
{
}

TLogPanel::~TLogPanel() = default;

void TLogPanel::Build(QWidget *tabLog)
{
    auto *layout = new QVBoxLayout(tabLog);
    btnStartLog = new QPushButton(tabLog);
    btnStartLog->setObjectName(QStringLiteral("btnStartLog"));
    btnOpenLogDir = new QPushButton(tabLog);
    btnOpenLogDir->setObjectName(QStringLiteral("btnOpenLogDir"));
    btnOpenLogDir->setEnabled(false);
    lblLogFile = new QLabel(tabLog);
    lblLogFile->setObjectName(QStringLiteral("lblLogFile"));
    lblLogFile->setWordWrap(true);
    lblLogFile->setFixedSize(280, 80);
    lblLogFile->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    // Taken by the next session; a running one keeps its files.
    chkFrameLog = new QCheckBox(tabLog);
    chkFrameLog->setObjectName(QStringLiteral("chkFrameLog"));
    chkFrameLog->setChecked(FLog.Extras().FrameLog);
    chkRawLog = new QCheckBox(tabLog);
    chkRawLog->setObjectName(QStringLiteral("chkRawLog"));
    chkRawLog->setChecked(FLog.Extras().RawLog);
    connect(chkFrameLog, &QCheckBox::toggled, this, [this](bool on) { FLog.SetFrameLog(on); });
    connect(chkRawLog, &QCheckBox::toggled, this, [this](bool on) { FLog.SetRawLog(on); });
    layout->addWidget(btnStartLog);
    layout->addWidget(btnOpenLogDir);
    layout->addWidget(chkFrameLog);
    layout->addWidget(chkRawLog);
    layout->addWidget(lblLogFile);
    layout->addStretch(1);

    // The writer ends a session on its own when a write fails (a full disk);
    // the panel follows and says why.
    tmrLogWatch = new QTimer(tabLog);
    tmrLogWatch->setObjectName(QStringLiteral("tmrLogWatch"));
    tmrLogWatch->setInterval(500);
    connect(tmrLogWatch, &QTimer::timeout, this, &TLogPanel::CheckLogWriting);

    connect(btnStartLog, &QPushButton::clicked, this, &TLogPanel::btnStartLogClick);
    connect(btnOpenLogDir, &QPushButton::clicked, this, &TLogPanel::btnOpenLogDirClick);
    ApplyTexts();
    UpdateLogLabel();
    UpdateOpenLogDirEnabled();
}

void TLogPanel::ApplyTexts()
{
    if (btnOpenLogDir)
        btnOpenLogDir->setText(Tr("OPEN_LOG_DIR"));
    if (chkFrameLog)
        chkFrameLog->setText(Tr("LOG_FRAME_LOG"));
    if (chkRawLog)
        chkRawLog->setText(Tr("LOG_RAW_LOG"));
}

void TLogPanel::UpdateLogLabel()
{
    if (!btnStartLog)
        return;
    TLogManager *log = &FLog;
    if (FLogging) {
        btnStartLog->setText(Tr("STOP_LOG"));
        const std::string bin = TPathText::ToUtf8(std::filesystem::u8path(log->BinFileName()).filename());
        const std::string txt = TPathText::ToUtf8(std::filesystem::u8path(log->TxtFileName()).filename());
        QString text = QString::fromStdString(TranslateFmt("LOG_ACTIVE_FILES", bin, txt));
        for (const std::string *extra : {&log->FramesFileName(), &log->RawFileName()})
            if (!extra->empty())
                text += QLatin1Char('\n') +
                        QString::fromStdString(TPathText::ToUtf8(std::filesystem::u8path(*extra).filename()));
        lblLogFile->setText(text);
    } else {
        btnStartLog->setText(Tr("START_LOG"));
        lblLogFile->setText(FStopReason.isEmpty() ? Tr("LOG_FILE_DISABLED") : FStopReason);
    }
}

void TLogPanel::CheckLogWriting()
{
    if (!FLogging || !FLog.WriteFailed())
        return;
    const std::string file = TPathText::ToUtf8(std::filesystem::u8path(FLog.FailurePath()).filename());
    FStopReason = QString::fromStdString(TranslateFmt("LOG_STOPPED_WRITE_FAILED", file, FLog.FailureError()));
    FLog.Stop();
    FLogging = false;
    if (tmrLogWatch)
        tmrLogWatch->stop();
    UpdateLogLabel();
}

void TLogPanel::UpdateOpenLogDirEnabled()
{
    if (!btnOpenLogDir)
        return;
    // With an error_code a missing or unreadable folder gives false instead of an exception.
    std::error_code ec;
    // Enabled once a folder is there to open; nothing disables it again.
    if (std::filesystem::is_directory(TAppPaths::LogsDir(), ec))
        btnOpenLogDir->setEnabled(true);
}

namespace {
std::filesystem::path CurrentLogFolder(const TLogManager &log)
{
    std::filesystem::path folder = TAppPaths::LogsDir();
    // A file name of /a/b/x.bin gives /a/b; with no name, the default folder stands.
    if (!log.BinFileName().empty())
        folder = std::filesystem::u8path(log.BinFileName()).parent_path();
    return folder;
}
} // namespace

QString TLogPanel::LogFolder() const
{
    return TPathText::ToText(CurrentLogFolder(FLog));
}

QUrl TLogPanel::LogFolderUrl() const
{
#ifdef _WIN32
    return QUrl::fromLocalFile(LogFolder());
#else
    // A QString cannot hold bytes that are no UTF-8; the URL's percent
    // escapes can.
    const QByteArray bytes = QByteArray::fromStdString(CurrentLogFolder(FLog).string());
    // Slashes are exempt from escaping so that the path keeps its parts; a space becomes %20 and a
    // byte FF becomes %FF.
    return QUrl::fromEncoded("file://" + bytes.toPercentEncoding("/"));
#endif
}

QString TLogPanel::LogPortName(const QString &portName)
{
    return QString::fromStdString(TLogManager::FilePortName(portName.toStdString()));
}

void TLogPanel::btnStartLogClick()
{
    TLogManager *log = &FLog;
    if (FLogging) {
        CheckLogWriting();
        if (!FLogging)
            return; // it had already stopped; the label says why
        log->Stop();
        FLogging = false;
        if (tmrLogWatch)
            tmrLogWatch->stop();
        UpdateLogLabel();
        return;
    }
    if (log->Active())
        return;
    const std::filesystem::path folder = TAppPaths::LogsDir();
    const QString port = LogPortName(FPortName ? FPortName() : QString());
    if (!log->Start(folder, TPathText::ToUtf8(port))) {
        FDialogs.ShowMessage(FWindow, Tr("MSG_LOG_CREATE_FAIL"));
        return;
    }
    FLogging = true;
    FStopReason.clear();
    if (tmrLogWatch)
        tmrLogWatch->start();
    btnOpenLogDir->setEnabled(true);
    UpdateLogLabel();
}

// The folder is worked out at the click, so it follows the writer's file name at that moment.
void TLogPanel::btnOpenLogDirClick()
{
    // Handed to the desktop as a file URL: the folder name is never part
    // of a command line. A failure is not reported.
    QDesktopServices::openUrl(LogFolderUrl());
}

void TLogPanel::SaveSettings(TSessionSettings &s) const
{
    s.FrameLog = chkFrameLog->isChecked();
    s.RawLog = chkRawLog->isChecked();
}

void TLogPanel::RestoreSettings(const TSessionSettings &s)
{
    if (s.FrameLog)
        chkFrameLog->setChecked(*s.FrameLog);
    if (s.RawLog)
        chkRawLog->setChecked(*s.RawLog);
}
