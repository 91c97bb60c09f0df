#include "uRecentPorts.h"

#include "uSettingsFile.h"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

json ReadObject(const fs::path &file)
{
    std::error_code ec;
    if (!fs::is_regular_file(file, ec))
        return json::object();
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return doc.is_object() ? doc : json(json::value_t::discarded);
}

} // namespace

std::vector<std::string> TRecentPorts::Read(const fs::path &settingsFile)
{
    std::vector<std::string> out;
    try {
        const json doc = ReadObject(settingsFile);
        if (!doc.is_object())
            return out;
        auto it = doc.find(Member);
        if (it == doc.end() || !it->is_array())
            return out;
        for (const json &item : *it) {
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
    fs::path tmp = settingsFile;
    tmp += ".tmp";
    try {
        json doc = ReadObject(settingsFile);
        // An unreadable settings file is not replaced: the language in it
        // matters more than this list.
        if (!doc.is_object())
            return false;
        std::vector<std::string> list = Read(settingsFile);
        std::vector<std::string> next{address};
        for (const std::string &s : list)
            if (s != address && next.size() < MaxCount)
                next.push_back(s);
        if (next == list)
            return true;
        doc[Member] = next;
        std::error_code ec;
        if (settingsFile.has_parent_path())
            fs::create_directories(settingsFile.parent_path(), ec);
        return SettingsFile::ReplaceVia(settingsFile, tmp, doc.dump(2, ' ', false, json::error_handler_t::replace));
    } catch (...) {
        std::error_code ec;
        fs::remove(tmp, ec);
        return false;
    }
}
