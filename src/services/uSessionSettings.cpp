#include "uSessionSettings.h"

#include "uConfigFile.h"

#include <climits>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <system_error>
#include <type_traits>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// The file's object; an empty object when there is no file; discarded when
// it cannot be read as an object.
json ReadObject(const fs::path &file)
{
    // Bounded and regular files only, like every settings file read.
    std::string text;
    const ConfigFile::TReadResult r = ConfigFile::Read(file, text);
    if (r == ConfigFile::TReadResult::rrMissing)
        return json::object();
    if (r != ConfigFile::TReadResult::rrOk || !ConfigFile::DepthWithin(text))
        return json(json::value_t::discarded);
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return doc.is_object() ? doc : json(json::value_t::discarded);
}

template <class T>
void Get(const json &obj, const char *key, std::optional<T> &out)
{
    auto it = obj.find(key);
    if (it == obj.end())
        return;
    if constexpr (std::is_same_v<T, bool>) {
        if (it->is_boolean())
            out = it->template get<bool>();
    } else if constexpr (std::is_same_v<T, std::string>) {
        if (it->is_string())
            out = it->template get<std::string>();
    } else {
        if (it->is_number_integer()) {
            const int64_t v = it->template get<int64_t>();
            if (v >= INT32_MIN && v <= INT32_MAX)
                out = static_cast<T>(v);
        }
    }
}

template <class T>
void Put(json &obj, const char *key, const std::optional<T> &value)
{
    if (value)
        obj[key] = *value;
}

} // namespace

TSessionSettings TSessionSettings::Read(const fs::path &settingsFile)
{
    TSessionSettings s;
    try {
        const json doc = ReadObject(settingsFile);
        if (!doc.is_object())
            return s;
        auto it = doc.find(Member);
        if (it == doc.end() || !it->is_object())
            return s;
        const json &o = *it;
        Get(o, "port", s.Port);
        Get(o, "baud", s.Baud);
        Get(o, "dataBits", s.DataBits);
        Get(o, "parity", s.Parity);
        Get(o, "stopBits", s.StopBits);
        Get(o, "stopBitsText", s.StopBitsText);
        Get(o, "flowControl", s.FlowControl);
        Get(o, "reconnect", s.Reconnect);
        Get(o, "recvHex", s.RecvHex);
        Get(o, "timestamps", s.Timestamps);
        Get(o, "encoding", s.Encoding);
        Get(o, "sendHex", s.SendHex);
        Get(o, "sendNewLine", s.SendNewLine);
        Get(o, "newLine", s.NewLine);
        Get(o, "autoSendInterval", s.AutoSendInterval);
        Get(o, "windowX", s.WindowX);
        Get(o, "windowY", s.WindowY);
        Get(o, "windowWidth", s.WindowWidth);
        Get(o, "windowHeight", s.WindowHeight);
        Get(o, "rightPanelWidth", s.RightPanelWidth);
        Get(o, "framing", s.Framing);
        Get(o, "modbusDecode", s.ModbusDecode);
        Get(o, "frameDelta", s.FrameDelta);
        Get(o, "frameLog", s.FrameLog);
        Get(o, "rawLog", s.RawLog);
        Get(o, "exportAsShown", s.ExportAsShown);
    } catch (...) {
        s = TSessionSettings();
    }
    return s;
}

bool TSessionSettings::Write(const fs::path &settingsFile) const
{
    try {
        // An unreadable settings file is not replaced: the language in it
        // matters more than these.
        json o = json::object();
        Put(o, "port", Port);
        Put(o, "baud", Baud);
        Put(o, "dataBits", DataBits);
        Put(o, "parity", Parity);
        Put(o, "stopBits", StopBits);
        Put(o, "stopBitsText", StopBitsText);
        Put(o, "flowControl", FlowControl);
        Put(o, "reconnect", Reconnect);
        Put(o, "recvHex", RecvHex);
        Put(o, "timestamps", Timestamps);
        Put(o, "encoding", Encoding);
        Put(o, "sendHex", SendHex);
        Put(o, "sendNewLine", SendNewLine);
        Put(o, "newLine", NewLine);
        Put(o, "autoSendInterval", AutoSendInterval);
        Put(o, "windowX", WindowX);
        Put(o, "windowY", WindowY);
        Put(o, "windowWidth", WindowWidth);
        Put(o, "windowHeight", WindowHeight);
        Put(o, "rightPanelWidth", RightPanelWidth);
        Put(o, "framing", Framing);
        Put(o, "modbusDecode", ModbusDecode);
        Put(o, "frameDelta", FrameDelta);
        Put(o, "frameLog", FrameLog);
        Put(o, "rawLog", RawLog);
        Put(o, "exportAsShown", ExportAsShown);
        // Only this member is written: every other one stays as it stands
        // in the file, byte for byte.
        std::string value = o.dump(2, ' ', false, json::error_handler_t::replace);
        for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 3))
            value.insert(at + 1, "  ");
        return ConfigFile::SaveMembers(settingsFile, {{Member, value}}, ConfigFile::TUnusableFile::ufKeep);
    } catch (...) {
        // The file is replaced all or nothing: nothing to clean up.
        return false;
    }
}
