#include "uLogPanel.h"

#include <QLabel>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "uI18nManager.h"
#include "uMainForm.h"

namespace {

QString Tr(const char *key)
{
    return QString::fromStdString(Translate(key));
}

} // namespace

TLogPanel::TLogPanel(TMainForm &form) : FForm(form) {}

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
    layout->addWidget(btnStartLog);
    layout->addWidget(btnOpenLogDir);
    layout->addWidget(lblLogFile);
    layout->addStretch(1);

    connect(btnStartLog, &QPushButton::clicked, this, &TLogPanel::btnStartLogClick);
    connect(btnOpenLogDir, &QPushButton::clicked, this, &TLogPanel::btnOpenLogDirClick);
    ApplyTexts();
    UpdateLogLabel();
}

void TLogPanel::ApplyTexts()
{
    if (btnOpenLogDir)
        btnOpenLogDir->setText(Tr("OPEN_LOG_DIR"));
}

void TLogPanel::UpdateLogLabel()
{
    btnStartLog->setText(Tr(FLogging ? "STOP_LOG" : "START_LOG"));
    lblLogFile->setText(Tr("LOG_FILE_DISABLED"));
}

void TLogPanel::UpdateOpenLogDirEnabled() {}

QString TLogPanel::LogFolder() const
{
    return {};
}

QString TLogPanel::LogPortName(const QString &portName)
{
    QString name = portName.isEmpty() ? QStringLiteral("COM") : portName;
    name.replace(QLatin1Char('\\'), QLatin1Char('_'));
    name.replace(QLatin1Char('/'), QLatin1Char('_'));
    return name;
}

void TLogPanel::btnStartLogClick() {}
void TLogPanel::btnOpenLogDirClick() {}
