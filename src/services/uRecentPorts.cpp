#include "uRecentPorts.h"

#include "uConfigFile.h"
#include "uFileLock.h"

#include <system_error>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

std::vector<std::string> TRecentPorts::Read(const fs::path &settingsFile)
{
    std::vector<std::string> out;
    try {
        std::string raw;
        if (!ConfigFile::ReadMember(settingsFile, Member, raw))
            return out;
        const json list = json::parse(raw, nullptr, false);
        if (!list.is_array())
            return out;
        for (const json &item : list) {
            if (!item.is_string())
                continue;
            std::string s = item.get<std::string>();
            bool dup = false;
            for (const std::string &x : out)
                dup = dup || x == s;
            if (!s.empty() && !dup && out.size() < MaxCount)
                out.push_back(std::move(s));
        }
    } catch (...) {
        out.clear();
    }
    return out;
}

bool TRecentPorts::Remember(const fs::path &settingsFile, const std::string &address)
{
    if (address.empty())
        return false;
    try {
        // An unreadable settings file is not replaced: the language in it
        // matters more than this list. Read and saved under the lock: an
        // address another instance added meanwhile stays.
        const TFileLock lock(settingsFile);
        std::vector<std::string> list = Read(settingsFile);
        std::vector<std::string> next{address};
        for (const std::string &s : list)
            if (s != address && next.size() < MaxCount)
                next.push_back(s);
        if (next == list)
            return true;
        const std::string value = json(next).dump(-1, ' ', false, json::error_handler_t::replace);
        return ConfigFile::SaveMembers(settingsFile, {{Member, value}}, ConfigFile::TUnusableFile::ufKeep);
    } catch (...) {
        return false;
    }
}
