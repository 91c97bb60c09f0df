#include "uFileSendPanel.h"

#include <QFileInfo>
#include <QHBoxLayout>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QTimer>
#include <QWidget>

#include <string>

#include "uPathText.h"
#include "uDialogs.h"
#include "uI18nManager.h"
#include "uTerminalSession.h"
#include "uToolSettings.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(I18n().Translate(key));
}


} // namespace

TFileSendPanel::TFileSendPanel(TTerminalSession &session, TDialogs &dialogs, QWidget *window,
                               std::filesystem::path settingsFile, TFileSendLinks links)
    : QObject(window), FSession(session), FDialogs(dialogs), FWindow(window),
      FSettingsFile(std::move(settingsFile)), FLinks(std::move(links))
{
}

TFileSendPanel::~TFileSendPanel()
{
    // Null when Build never ran. Only the polling ends here; the session is not told to cancel.
    if (tmrSendFile)
        tmrSendFile->stop();
}

QWidget *TFileSendPanel::Build(QWidget *parent)
{
    pnlSendFile = new QWidget(parent);
    pnlSendFile->setObjectName(QStringLiteral("pnlSendFile"));
    auto *row = new QHBoxLayout(pnlSendFile);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(4);

    btnSendFile = new QPushButton(pnlSendFile);
    btnSendFile->setObjectName(QStringLiteral("btnSendFile"));
    lblChunk = new QLabel(pnlSendFile);
    lblChunk->setObjectName(QStringLiteral("lblChunk"));
    spnChunk = new QSpinBox(pnlSendFile);
    spnChunk->setObjectName(QStringLiteral("spnChunk"));
    spnChunk->setRange(TToolSettings::MinChunkBytes, TToolSettings::MaxChunkBytes);
    lblChunkDelay = new QLabel(pnlSendFile);
    lblChunkDelay->setObjectName(QStringLiteral("lblChunkDelay"));
    spnChunkDelay = new QSpinBox(pnlSendFile);
    spnChunkDelay->setObjectName(QStringLiteral("spnChunkDelay"));
    spnChunkDelay->setRange(TToolSettings::MinDelayMs, TToolSettings::MaxDelayMs);
    prgSendFile = new QProgressBar(pnlSendFile);
    prgSendFile->setObjectName(QStringLiteral("prgSendFile"));
    // Thousandths of the file, not bytes: the bar counts in int, while file sizes are 64-bit.
    prgSendFile->setRange(0, 1000);
    prgSendFile->setTextVisible(true);
    btnCancelSendFile = new QPushButton(pnlSendFile);
    btnCancelSendFile->setObjectName(QStringLiteral("btnCancelSendFile"));
    for (QWidget *w : std::initializer_list<QWidget *>{btnSendFile, lblChunk, spnChunk, lblChunkDelay, spnChunkDelay})
        row->addWidget(w);
    spnChunk->setMaximumWidth(90);
    spnChunkDelay->setMaximumWidth(80);
    row->addWidget(prgSendFile, 1);
    row->addWidget(btnCancelSendFile);
    row->addStretch(0);

    const TToolSettingsValues saved = TToolSettings::Read(FSettingsFile);
    // The ranges had to be set first: with QSpinBox's default of 0 to 99, a stored 1024 would be
    // cut to 99.
    spnChunk->setValue(saved.FileChunkBytes);
    spnChunkDelay->setValue(saved.FileChunkDelayMs);

    tmrSendFile = new QTimer(this);
    tmrSendFile->setObjectName(QStringLiteral("tmrSendFile"));
    // The session's writer paces the chunks; this only collects and shows.
    tmrSendFile->setInterval(ProgressIntervalMs);
    connect(tmrSendFile, &QTimer::timeout, this, &TFileSendPanel::tmrSendFileTimer);
    connect(btnSendFile, &QPushButton::clicked, this, &TFileSendPanel::btnSendFileClick);
    connect(btnCancelSendFile, &QPushButton::clicked, this, &TFileSendPanel::Cancel);

    ApplyTexts();
    // Hides the bar and Cancel unless the session is already sending.
    UpdateState();
    return pnlSendFile;
}

void TFileSendPanel::ApplyTexts()
{
    // Texts may be applied before Build; there is nothing to label yet.
    if (!pnlSendFile)
        return;
    btnSendFile->setText(Tr("SEND_FILE"));
    lblChunk->setText(Tr("SEND_FILE_CHUNK"));
    lblChunkDelay->setText(Tr("SEND_FILE_DELAY"));
    btnCancelSendFile->setText(Tr("SEND_FILE_CANCEL"));
    const QString pacing = Tr("HINT_SEND_FILE_PACING");
    for (QWidget *w : std::initializer_list<QWidget *>{lblChunk, spnChunk, lblChunkDelay, spnChunkDelay})
        w->setToolTip(pacing);
}

bool TFileSendPanel::Sending() const
{
    return FSession.FileSending();
}

void TFileSendPanel::btnSendFileClick()
{
    if (Sending())
        return;
    TFileDialogRequest req;
    req.Title = Tr("SEND_FILE_TITLE");
    req.Kind = QStringLiteral("fileSend");
    req.Filter = Tr("SEND_FILE_FILTER");
    QString fileName;
    if (!FDialogs.OpenFile(FWindow, req, fileName) || fileName.isEmpty())
        return;
    StartFile(fileName);
}

bool TFileSendPanel::StartFile(const QString &path)
{
    // The session's rule refuses beside a batch run or auto send.
    std::string error;
    if (!FSession.FileSendBegin(TPathText::ToPath(path), spnChunk->value(), error, spnChunkDelay->value())) {
        FDialogs.ShowMessage(FWindow, QString::fromStdString(error));
        return false;
    }
    SaveSettings();
    FSize = FSession.FileSendSize();
    FName = QFileInfo(path).fileName();
    prgSendFile->setValue(0);
    tmrSendFile->start();
    UpdateState();
    return true;
}

void TFileSendPanel::tmrSendFileTimer()
{
    std::string error;
    const TFileSendStep step = FSession.FileSendStep(error);
    const int64_t sent = FSession.FileSentBytes();
    // Multiplying before dividing keeps the fraction: 512 of 2048 bytes gives 512000 / 2048 = 250,
    // a quarter of the bar. The product is 64-bit, and an empty file skips the division and leaves
    // the bar at 0.
    if (FSize > 0)
        prgSendFile->setValue(static_cast<int>(sent * 1000 / FSize));
    prgSendFile->setFormat(QString::fromStdString(I18n().TranslateFmt(
        "SEND_FILE_PROGRESS", FName.toStdString(), std::to_string(sent),
        std::to_string(FSize))));
    // Both mean the send goes on, so the timer keeps running. Any other step ends it below.
    if (step == TFileSendStep::Sent || step == TFileSendStep::Busy)
        return;
    // Stopped before a message is shown: a modal box runs its own event loop, in which a running
    // timer would enter this slot again.
    tmrSendFile->stop();
    UpdateState();
    if (step == TFileSendStep::Failed)
        FDialogs.ShowMessage(FWindow, QString::fromStdString(error));
    else if (step == TFileSendStep::Finished && FLinks.ShowStatus)
        FLinks.ShowStatus(QString::fromStdString(I18n().TranslateFmt("STATUS_SEND_FILE_DONE", std::to_string(sent))));
}

void TFileSendPanel::Cancel()
{
    // Without a send there is nothing to report, so a second Cancel shows no status text.
    if (!Sending())
        return;
    FSession.FileSendCancel();
    tmrSendFile->stop();
    UpdateState();
    if (FLinks.ShowStatus)
        FLinks.ShowStatus(QString::fromStdString(
            I18n().TranslateFmt("STATUS_SEND_FILE_CANCELLED", std::to_string(FSession.FileSentBytes()))));
}

void TFileSendPanel::UpdateState()
{
    // Asked once, so that all five widgets are set from the same answer.
    const bool sending = Sending();
    btnSendFile->setEnabled(!sending);
    spnChunk->setEnabled(!sending);
    spnChunkDelay->setEnabled(!sending);
    btnCancelSendFile->setVisible(sending);
    prgSendFile->setVisible(sending);
}

void TFileSendPanel::SaveSettings()
{
    // The whole set is read again and only two fields are replaced, so the other values in the
    // file are written back as they were read.
    TToolSettingsValues v = TToolSettings::Read(FSettingsFile);
    v.FileChunkBytes = spnChunk->value();
    v.FileChunkDelayMs = spnChunkDelay->value();
    TToolSettings::Write(FSettingsFile, v);
}
