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

template <class J, class T>
void Get(const J &obj, const char *key, std::optional<T> &out)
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

template <class J, class T>
void Put(J &obj, const char *key, const std::optional<T> &value)
{
    if (value)
        obj[key] = *value;
}

} // namespace

template <class J>
void TSessionSettings::FromObject(const J &o, TSessionSettings &s)
{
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
    Get(o, "batchWait", s.BatchWait);
    Get(o, "batchExpect", s.BatchExpect);
    Get(o, "batchTimeoutMs", s.BatchTimeoutMs);
    Get(o, "batchStopOnTimeout", s.BatchStopOnTimeout);
    Get(o, "batchRounds", s.BatchRounds);
    Get(o, "hexRowBytes", s.HexRowBytes);
}

template <class J>
void TSessionSettings::ToObject(const TSessionSettings &s, J &o)
{
    Put(o, "port", s.Port);
    Put(o, "baud", s.Baud);
    Put(o, "dataBits", s.DataBits);
    Put(o, "parity", s.Parity);
    Put(o, "stopBits", s.StopBits);
    Put(o, "stopBitsText", s.StopBitsText);
    Put(o, "flowControl", s.FlowControl);
    Put(o, "reconnect", s.Reconnect);
    Put(o, "recvHex", s.RecvHex);
    Put(o, "timestamps", s.Timestamps);
    Put(o, "encoding", s.Encoding);
    Put(o, "sendHex", s.SendHex);
    Put(o, "sendNewLine", s.SendNewLine);
    Put(o, "newLine", s.NewLine);
    Put(o, "autoSendInterval", s.AutoSendInterval);
    Put(o, "windowX", s.WindowX);
    Put(o, "windowY", s.WindowY);
    Put(o, "windowWidth", s.WindowWidth);
    Put(o, "windowHeight", s.WindowHeight);
    Put(o, "rightPanelWidth", s.RightPanelWidth);
    Put(o, "framing", s.Framing);
    Put(o, "modbusDecode", s.ModbusDecode);
    Put(o, "frameDelta", s.FrameDelta);
    Put(o, "frameLog", s.FrameLog);
    Put(o, "rawLog", s.RawLog);
    Put(o, "exportAsShown", s.ExportAsShown);
    Put(o, "batchWait", s.BatchWait);
    Put(o, "batchExpect", s.BatchExpect);
    Put(o, "batchTimeoutMs", s.BatchTimeoutMs);
    Put(o, "batchStopOnTimeout", s.BatchStopOnTimeout);
    Put(o, "batchRounds", s.BatchRounds);
    Put(o, "hexRowBytes", s.HexRowBytes);
}

TSessionSettings TSessionSettings::FromJson(const nlohmann::json &member)
{
    TSessionSettings s;
    try {
        if (member.is_object())
            FromObject(member, s);
    } catch (...) {
        s = TSessionSettings();
    }
    return s;
}

nlohmann::json TSessionSettings::ToJson() const
{
    nlohmann::json o = nlohmann::json::object();
    ToObject(*this, o);
    return o;
}

std::string TSessionSettings::MemberText() const
{
    json o = json::object();
    ToObject(*this, o);
    // Indented as a member of the file's top object.
    std::string value = o.dump(2, ' ', false, json::error_handler_t::replace);
    for (std::size_t at = value.find('\n'); at != std::string::npos; at = value.find('\n', at + 3))
        value.insert(at + 1, "  ");
    return value;
}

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
        FromObject(*it, s);
    } catch (...) {
        s = TSessionSettings();
    }
    return s;
}

bool TSessionSettings::Write(const fs::path &settingsFile) const
{
    try {
        // An unreadable settings file is not replaced: the language in it
        // matters more than these. Only this member is written: every
        // other one stays as it stands in the file, byte for byte.
        return ConfigFile::SaveMembers(settingsFile, {{Member, MemberText()}}, ConfigFile::TUnusableFile::ufKeep);
    } catch (...) {
        // The file is replaced all or nothing: nothing to clean up.
        return false;
    }
}
