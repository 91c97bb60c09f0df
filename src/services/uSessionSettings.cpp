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
    // The depth test comes before json::parse, so text it refuses never reaches the parser.
    if (r != ConfigFile::TReadResult::rrOk || !ConfigFile::DepthWithin(text))
        return json(json::value_t::discarded);
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    // Valid JSON that is not an object, such as [1], becomes the same discarded value as a parse
    // failure, so callers need only test is_object().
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

// Every member with its key, once, for reading and for writing.
template <class S, class F>
void TSessionSettings::ForEachMember(S &s, F &&f)
{
    f("port", s.Port);
    f("baud", s.Baud);
    f("dataBits", s.DataBits);
    f("parity", s.Parity);
    f("stopBits", s.StopBits);
    f("stopBitsText", s.StopBitsText);
    f("flowControl", s.FlowControl);
    f("reconnect", s.Reconnect);
    f("recvHex", s.RecvHex);
    f("timestamps", s.Timestamps);
    f("encoding", s.Encoding);
    f("sendHex", s.SendHex);
    f("sendNewLine", s.SendNewLine);
    f("newLine", s.NewLine);
    f("autoSendInterval", s.AutoSendInterval);
    f("windowX", s.WindowX);
    f("windowY", s.WindowY);
    f("windowWidth", s.WindowWidth);
    f("windowHeight", s.WindowHeight);
    f("rightPanelWidth", s.RightPanelWidth);
    f("framing", s.Framing);
    f("modbusDecode", s.ModbusDecode);
    f("frameDelta", s.FrameDelta);
    f("frameLog", s.FrameLog);
    f("rawLog", s.RawLog);
    f("exportAsShown", s.ExportAsShown);
    f("batchWait", s.BatchWait);
    f("batchExpect", s.BatchExpect);
    f("batchTimeoutMs", s.BatchTimeoutMs);
    f("batchStopOnTimeout", s.BatchStopOnTimeout);
    f("batchRounds", s.BatchRounds);
    f("hexRowBytes", s.HexRowBytes);
}

template <class J>
void TSessionSettings::FromObject(const J &o, TSessionSettings &s)
{
    ForEachMember(s, [&](const char *key, auto &value) { Get(o, key, value); });
}

template <class J>
void TSessionSettings::ToObject(const TSessionSettings &s, J &o)
{
    ForEachMember(s, [&](const char *key, const auto &value) { Put(o, key, value); });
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
