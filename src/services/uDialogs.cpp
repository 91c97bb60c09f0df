#include "uDialogs.h"

#include <QString>

#include <filesystem>

namespace {

// Paths cross as UTF-16 on both sides: no code page in between.
std::filesystem::path ToPath(const QString &s)
{
    try {
        return std::filesystem::path(s.toStdU16String());
    } catch (...) {
        return {};
    }
}

QString FromPath(const std::filesystem::path &p)
{
    try {
        return QString::fromStdU16String(p.u16string());
    } catch (...) {
        return {};
    }
}

} // namespace

bool TDialogs::OpenFile(QWidget *parent, const TFileDialogRequest &req, QString &fileName)
{
    return RunFileDialog(parent, req, fileName, false);
}

bool TDialogs::SaveFile(QWidget *parent, const TFileDialogRequest &req, QString &fileName)
{
    return RunFileDialog(parent, req, fileName, true);
}

bool TDialogs::RunFileDialog(QWidget *parent, const TFileDialogRequest &req, QString &fileName, bool save)
{
    TFileDialogRequest r = req;
    const std::string kind = req.Kind.toStdString();
    r.InitialDir = FromPath(FFolders.StartFolder(kind, ToPath(req.InitialDir)));
    const bool ok = save ? SaveFileIn(parent, r, fileName) : OpenFileIn(parent, r, fileName);
    if (ok && !fileName.isEmpty())
        FFolders.Remember(kind, ToPath(fileName));
    return ok;
}
