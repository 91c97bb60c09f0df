#include "uCurveConfig.h"

#include <nlohmann/json.hpp>

#include "uAppPaths.h"
#include "uAtomicFile.h"
#include "uConfigFile.h"

#include <algorithm>
#include <charconv>
#include <stdexcept>
#include <system_error>

using nlohmann::ordered_json;

namespace {

// A present member's string, or the default when it has another type.
std::string StringOr(const nlohmann::json &v, const char *fallback)
{
    return v.is_string() ? v.get<std::string>() : std::string(fallback);
}

} // namespace

// Trims blanks, drops one leading plus, then wants decimal digits to the very end: " +255 " gives
// 255, while "-1", "0xFF" and "16777216" give nothing.
std::optional<uint32_t> TCurveConfig::ParseColor(std::string_view text)
{
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!text.empty() && blank(text.front()))
        text.remove_prefix(1);
    while (!text.empty() && blank(text.back()))
        text.remove_suffix(1);
    if (!text.empty() && text.front() == '+')
        text.remove_prefix(1);
    // Ten digits fit in 64 bits with room to spare, so the conversion below cannot overflow.
    // Leading zeros count towards the ten.
    if (text.empty() || text.size() > 10)
        return std::nullopt;
    uint64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v, 10);
    // from_chars succeeds on "12ab" and stops at the "a"; comparing end with the end of the text
    // is what rejects it.
    if (ec != std::errc() || end != text.data() + text.size() || v > 0xFFFFFF)
        return std::nullopt;
    return static_cast<uint32_t>(v);
}

bool TCurveConfig::Parse(std::string_view text, TCurveConfigRead &out)
{
    if (!ConfigFile::DepthWithin(text))
        return false;
    // Looked up by name only: a map keeps many-member files linear.
    const nlohmann::json j = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (j.is_discarded() || !j.is_object())
        return false;

    TCurveConfigRead r;
    if (auto it = j.find("frame_start"); it != j.end())
        r.FrameStart = StringOr(*it, "");
    if (auto it = j.find("frame_end"); it != j.end())
        r.FrameEnd = StringOr(*it, "\\r\\n");
    if (auto it = j.find("value_sep"); it != j.end())
        r.ValueSep = StringOr(*it, ",");
    if (auto it = j.find("y_manual"); it != j.end())
        r.YManual = it->is_boolean() ? it->get<bool>() : false;
    if (auto it = j.find("y_min"); it != j.end())
        r.YMin = StringOr(*it, "0");
    if (auto it = j.find("y_max"); it != j.end())
        r.YMax = StringOr(*it, "10");

    if (auto it = j.find("channels"); it != j.end() && it->is_array()) {
        r.ChannelCount = static_cast<int64_t>(it->size());
        for (const nlohmann::json &e : *it) {
            if (static_cast<int>(r.Channels.size()) >= MaxChannels)
                break;
            TCurveChannelSetting c;
            if (e.is_object()) {
                c.IsObject = true;
                if (auto l = e.find("label"); l != e.end() && l->is_string())
                    c.Label = l->get<std::string>();
                // A JSON number is not accepted: the file holds colours as text.
                if (auto col = e.find("color"); col != e.end() && col->is_string())
                    c.Color = ParseColor(col->get<std::string>());
                if (auto en = e.find("enabled"); en != e.end() && en->is_boolean())
                    c.Enabled = en->get<bool>();
            }
            r.Channels.push_back(std::move(c));
        }
    }
    if (auto it = j.find("live_samples"); it != j.end() && it->is_number_integer()) {
        const int64_t n = it->get<int64_t>();
        r.LiveSamples = static_cast<int>(std::clamp<int64_t>(n, MinLiveSamples, MaxLiveSamples));
    }
    if (auto it = j.find("table_height"); it != j.end() && it->is_number_integer()) {
        const int64_t h = it->get<int64_t>();
        if (h > 0 && h < 100000)
            r.TableHeight = static_cast<int>(h);
    }
    if (auto it = j.find("format"); it != j.end())
        r.Binary = it->is_string() && it->get<std::string>() == "binary";
    if (auto it = j.find("binary"); it != j.end() && it->is_object()) {
        const nlohmann::json &b = *it;
        if (auto m = b.find("sync"); m != b.end())
            r.BinarySync = StringOr(*m, "");
        if (auto m = b.find("fields"); m != b.end()) {
            std::string text;
            if (m->is_array()) {
                for (const nlohmann::json &f : *m) {
                    if (!text.empty())
                        text += ", ";
                    // A non-string element stays visible, so the user sees why it is refused.
                    text += f.is_string() ? f.get<std::string>() : f.dump();
                }
            }
            r.BinaryFields = text;
        }
        if (auto m = b.find("byteOrder"); m != b.end()) {
            const auto o = m->is_string() ? TBinaryFormat::ByteOrderFromName(m->get<std::string>()) : std::nullopt;
            r.BinaryByteOrder = TBinaryFormat::ByteOrderName(o.value_or(TByteOrder::boLittle));
        }
        if (auto m = b.find("checksum"); m != b.end()) {
            const auto k = m->is_string() ? TBinaryFormat::ChecksumFromName(m->get<std::string>()) : std::nullopt;
            r.BinaryChecksum = TBinaryFormat::ChecksumName(k.value_or(TChecksumKind::ckNone));
        }
    }
    if (auto it = j.find("x_axis"); it != j.end() && it->is_string())
        r.TimeAxis = it->get<std::string>() == "time";
    if (auto it = j.find("view"); it != j.end() && it->is_object()) {
        const auto &o = *it;
        auto channel = [&](const char *key, std::optional<int> &to) {
            if (auto c = o.find(key); c != o.end() && c->is_number_integer()) {
                const int64_t n = c->get<int64_t>();
                if (n >= 0 && n < MaxChannels)
                    to = static_cast<int>(n);
            }
        };
        if (auto k = o.find("kind"); k != o.end() && k->is_string()) {
            const std::string kind = k->get<std::string>();
            if (kind == "series" || kind == "xy" || kind == "spectrum")
                r.View = kind;
        }
        channel("xy_x", r.XYX);
        channel("xy_y", r.XYY);
        channel("spectrum_channel", r.SpectrumChannel);
        if (auto c = o.find("fft_size"); c != o.end() && c->is_number_integer()) {
            const int64_t n = c->get<int64_t>();
            if (n >= 256 && n <= 16384 && (n & (n - 1)) == 0)
                r.FftSize = static_cast<int>(n);
        }
        if (auto c = o.find("sample_rate"); c != o.end() && c->is_string())
            r.SampleRate = c->get<std::string>();
    }
    out = std::move(r);
    return true;
}

std::string TCurveConfig::Format(const TCurveConfigValues &v)
{
    ordered_json j = ordered_json::object();
    j["frame_start"] = v.FrameStart;
    j["frame_end"] = v.FrameEnd;
    j["value_sep"] = v.ValueSep;
    j["y_manual"] = v.YManual;
    j["y_min"] = v.YMin;
    j["y_max"] = v.YMax;
    ordered_json channels = ordered_json::array();
    for (const TCurveChannelSaved &c : v.Channels) {
        ordered_json e = ordered_json::object();
        e["label"] = c.Label;
        e["color"] = std::to_string(c.Color);
        e["enabled"] = c.Enabled;
        channels.push_back(std::move(e));
    }
    j["channels"] = std::move(channels);
    j["live_samples"] = v.LiveSamples;
    if (v.TableHeight > 0)
        j["table_height"] = v.TableHeight;
    j["format"] = v.Binary ? "binary" : "text";
    ordered_json binary = ordered_json::object();
    binary["sync"] = v.BinarySync;
    ordered_json fields = ordered_json::array();
    const std::string &ft = v.BinaryFields;
    for (size_t i = 0; i < ft.size();) {
        if (ft[i] == ',' || static_cast<unsigned char>(ft[i]) <= 32 || ft[i] == ';') {
            ++i;
            continue;
        }
        size_t e = i;
        while (e < ft.size() && ft[e] != ',' && ft[e] != ';' && static_cast<unsigned char>(ft[e]) > 32)
            ++e;
        fields.push_back(ft.substr(i, e - i));
        i = e;
    }
    binary["fields"] = std::move(fields);
    binary["byteOrder"] = v.BinaryByteOrder;
    binary["checksum"] = v.BinaryChecksum;
    j["binary"] = std::move(binary);
    j["x_axis"] = v.TimeAxis ? "time" : "index";
    ordered_json view = ordered_json::object();
    view["kind"] = v.View;
    view["xy_x"] = v.XYX;
    view["xy_y"] = v.XYY;
    view["spectrum_channel"] = v.SpectrumChannel;
    view["fft_size"] = v.FftSize;
    view["sample_rate"] = v.SampleRate;
    j["view"] = std::move(view);
    std::string text = j.dump(2, ' ', false, ordered_json::error_handler_t::replace);
    text.append("\r\n");
    return text;
}

bool TCurveConfig::BinaryFormatFrom(std::string_view sync, std::string_view fields, std::string_view byteOrder,
                                    std::string_view checksum, TBinaryFormat &format, std::string &errorKey)
{
    TBinaryFormat f;
    if (!TBinaryFormat::ParseSync(sync, f.Sync)) {
        errorKey = "CURVE_MSG_BAD_SYNC";
        return false;
    }
    if (!TBinaryFormat::ParseFields(fields, f.Fields)) {
        errorKey = "CURVE_MSG_BAD_FIELDS";
        return false;
    }
    f.ByteOrder = TBinaryFormat::ByteOrderFromName(byteOrder).value_or(TByteOrder::boLittle);
    f.Checksum = TBinaryFormat::ChecksumFromName(checksum).value_or(TChecksumKind::ckNone);
    format = std::move(f);
    return true;
}

std::string TCurveConfig::UnescapeMarker(std::string_view text)
{
    std::string s;
    s.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\\' && i + 1 < text.size()) {
            const char c = text[i + 1];
            if (c == 'r' || c == 'n' || c == 't') {
                s += c == 'r' ? '\r' : c == 'n' ? '\n' : '\t';
                ++i;
                continue;
            }
        }
        s += text[i];
    }
    return s;
}

bool TCurveConfig::ProtocolConfigFrom(const TCurveConfigRead &read, TProtocolConfig &config, std::string &errorKey)
{
    const TCurveConfigValues designed;
    TProtocolConfig c;
    c.FrameStart = read.FrameStart.value_or(designed.FrameStart);
    c.FrameEnd = UnescapeMarker(read.FrameEnd.value_or(designed.FrameEnd));
    c.ValueSep = UnescapeMarker(read.ValueSep.value_or(designed.ValueSep));
    c.Binary = read.Binary.value_or(false);
    if (c.Binary) {
        if (!BinaryFormatFrom(read.BinarySync.value_or(designed.BinarySync),
                              read.BinaryFields.value_or(designed.BinaryFields),
                              read.BinaryByteOrder.value_or(designed.BinaryByteOrder),
                              read.BinaryChecksum.value_or(designed.BinaryChecksum), c.BinaryFormat, errorKey))
            return false;
    } else if (c.FrameEnd.empty()) {
        errorKey = "CURVE_MSG_FRAME_END_EMPTY";
        return false;
    } else if (c.ValueSep.empty()) {
        errorKey = "CURVE_MSG_VALUE_SEP_EMPTY";
        return false;
    }
    config = std::move(c);
    return true;
}

std::filesystem::path TCurveConfig::DefaultFile()
{
    return TAppPaths::ConfigDir() / FileName;
}

bool TCurveConfig::Load(const std::filesystem::path &file, TCurveConfigRead &out)
{
    std::string text;
    if (ConfigFile::Read(file, text) != ConfigFile::TReadResult::rrOk)
        return false;
    return Parse(text, out);
}

void TCurveConfig::Save(const std::filesystem::path &file, const TCurveConfigValues &values)
{
    const std::string text = Format(values);
    // A file that could not be loaded is kept under another name, never
    // silently replaced by the defaults.
    if (!ConfigFile::KeepUnusable(file, [](const std::string &old) {
            TCurveConfigRead probe;
            return Parse(old, probe);
        }))
        throw std::runtime_error("cannot set aside " + file.string());
    TAtomicFile out;
    if (!out.Open(file) || !out.Write(text.data(), text.size()) || !out.Commit())
        throw std::system_error(out.Error(), std::system_category(), "cannot write " + file.string());
}
