#pragma once
// Paths cross between the toolkit's text (file dialogs, labels) and the
// core here and only here. The core takes std::filesystem::path or UTF-8
// text on every system; going through the system's 8-bit code page
// instead would lose every name it cannot hold (on Windows, the ANSI code
// page holds few of the world's scripts: C:\Users\张伟 on a Western one).
#include <QString>

#include <filesystem>
#include <string>

class TPathText {
public:
    static std::filesystem::path ToPath(const QString &text);
    static QString ToText(const std::filesystem::path &path);
    // The core's UTF-8 text of a path (what its std::string paths are).
    static std::string ToUtf8(const QString &text);
    static std::string ToUtf8(const std::filesystem::path &path);
    static QString FromUtf8(const std::string &utf8);
};
