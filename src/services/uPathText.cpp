#include "uPathText.h"

#include <QByteArray>

namespace fs = std::filesystem;

fs::path TPathText::ToPath(const QString &text)
{
#ifdef _WIN32
    return fs::path(text.toStdWString());
#else
    // A POSIX path is the bytes themselves; the core's bytes are UTF-8.
    return fs::path(text.toStdString());
#endif
}

QString TPathText::ToText(const fs::path &path)
{
#ifdef _WIN32
    return QString::fromStdWString(path.wstring());
#else
    return QString::fromStdString(path.native());
#endif
}

std::string TPathText::ToUtf8(const QString &text)
{
    return text.toStdString();
}

std::string TPathText::ToUtf8(const fs::path &path)
{
    const std::u8string u = path.u8string();
    return std::string(u.begin(), u.end());
}

QString TPathText::FromUtf8(const std::string &utf8)
{
    return QString::fromStdString(utf8);
}
