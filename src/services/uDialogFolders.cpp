#include "uDialogFolders.h"

#include "uAppPaths.h"
#include "uAtomicFile.h"
#include "uFileLock.h"
#include "uConfigFile.h"

#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

bool IsFolder(const fs::path &p)
{
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

std::string Utf8(const fs::path &p)
{
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

fs::path FromUtf8(const std::string &s)
{
    return fs::path(std::u8string(s.begin(), s.end()));
}

} // namespace

fs::path TDialogFolders::StartFolder(const std::string &kind, const fs::path &fallback) const
{
    auto it = FFolders.find(kind);
    if (it != FFolders.end() && IsFolder(it->second))
        return it->second;
    if (IsFolder(fallback))
        return fallback;
    return TAppPaths::DocumentsDir();
}

bool TDialogFolders::Remember(const std::string &kind, const fs::path &chosenFile)
{
    const fs::path folder = chosenFile.parent_path();
    if (kind.empty() || folder.empty() || !folder.is_absolute())
        return true;
    auto it = FFolders.find(kind);
    if (it != FFolders.end() && it->second == folder)
        return true;
    FFolders[kind] = folder;
    if (FSettingsFile.empty())
        return true;
    try {
        // An unreadable settings file is not replaced: the language in it
        // matters more than these folders. Read, merged and saved under the
        // lock: kinds another instance remembers meanwhile stay.
        const TFileLock lock(FSettingsFile);
        std::string text;
        std::vector<ConfigFile::TRawMember> members;
        const ConfigFile::TReadResult r = ConfigFile::Read(FSettingsFile, text);
        if (r == ConfigFile::TReadResult::rrFailed ||
            (r == ConfigFile::TReadResult::rrOk && !ConfigFile::SplitObject(text, members)))
            return false;
        // Kinds another run remembered meanwhile stay; this run's win.
        std::map<std::string, fs::path> all = Read(FSettingsFile);
        for (const auto &[k, v] : FFolders)
            all[k] = v;
        json obj = json::object();
        for (const auto &[k, v] : all)
            obj[k] = Utf8(v);
        std::error_code ec;
        if (FSettingsFile.has_parent_path())
            fs::create_directories(FSettingsFile.parent_path(), ec);
        const std::string value = obj.dump(-1, ' ', false, json::error_handler_t::replace);
        return AtomicFile::Write(FSettingsFile, ConfigFile::JoinObject(members, Member, value));
    } catch (...) {
        return false;
    }
}

void TDialogFolders::SetSettingsFile(const fs::path &settingsFile)
{
    FSettingsFile = settingsFile;
    if (!settingsFile.empty())
        FFolders = Read(settingsFile);
}

std::map<std::string, fs::path> TDialogFolders::Read(const fs::path &settingsFile)
{
    std::map<std::string, fs::path> out;
    try {
        std::string raw;
        if (!ConfigFile::ReadMember(settingsFile, Member, raw))
            return out;
        const json obj = json::parse(raw, nullptr, false);
        if (!obj.is_object())
            return out;
        for (const auto &[k, v] : obj.items()) {
            if (k.empty() || !v.is_string())
                continue;
            fs::path p = FromUtf8(v.get<std::string>());
            if (p.is_absolute())
                out[k] = std::move(p);
        }
    } catch (...) {
        out.clear();
    }
    return out;
}
