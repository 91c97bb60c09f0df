#include "uToolSettings.h"

#include "uConfigFile.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

// A discarded value is not an object, so the callers' one is_object() check covers a failed read,
// too deep nesting, broken JSON and a top level such as [1].
json ReadObject(const fs::path &file, bool &exists)
{
    // Bounded and regular files only, like every settings file read.
    std::string text;
    const ConfigFile::TReadResult r = ConfigFile::Read(file, text);
    exists = r != ConfigFile::TReadResult::rrMissing;
    if (!exists)
        return json::object();
    if (r != ConfigFile::TReadResult::rrOk || !ConfigFile::DepthWithin(text))
        return json(json::value_t::discarded);
    json doc = json::parse(text, nullptr, /*allow_exceptions=*/false);
    return doc.is_object() ? doc : json(json::value_t::discarded);
}

void ReadBool(const json &doc, const char *name, bool &value)
{
    auto it = doc.find(name);
    if (it != doc.end() && it->is_boolean())
        value = it->get<bool>();
}

// Compares as double before the cast, because casting a double outside the int32_t range is
// undefined. With limits 10 and 10000, 1e300 gives 10000, -5 gives 10 and 12.7 gives 12.
void ReadInt(const json &doc, const char *name, int32_t lo, int32_t hi, int32_t &value)
{
    auto it = doc.find(name);
    if (it == doc.end() || !it->is_number())
        return;
    const double v = it->get<double>();
    value = v <= lo ? lo : v >= hi ? hi : static_cast<int32_t>(v);
}

} // namespace

TToolSettingsValues TToolSettings::Read(const fs::path &settingsFile)
{
    TToolSettingsValues v;
    try {
        bool exists = false;
        const json doc = ReadObject(settingsFile, exists);
        if (!doc.is_object())
            return v;
        ReadBool(doc, "dtr", v.Dtr);
        ReadBool(doc, "rts", v.Rts);
        ReadInt(doc, "breakMs", MinBreakMs, MaxBreakMs, v.BreakMs);
        ReadInt(doc, "fileChunkBytes", MinChunkBytes, MaxChunkBytes, v.FileChunkBytes);
        ReadInt(doc, "fileChunkDelayMs", MinDelayMs, MaxDelayMs, v.FileChunkDelayMs);
    } catch (...) {
        // Fresh defaults, not v, which may already be partly filled.
        return TToolSettingsValues{};
    }
    return v;
}

bool TToolSettings::Write(const fs::path &settingsFile, const TToolSettingsValues &values)
{
    try {
        // These members only; the rest of the file stays as it stands. An
        // unreadable file is not replaced: the language in it matters more.
        const auto number = [](int32_t v, int32_t lo, int32_t hi) { return std::to_string(std::clamp(v, lo, hi)); };
        return ConfigFile::SaveMembers(
            settingsFile,
            {{"dtr", values.Dtr ? "true" : "false"},
             {"rts", values.Rts ? "true" : "false"},
             {"breakMs", number(values.BreakMs, MinBreakMs, MaxBreakMs)},
             {"fileChunkBytes", number(values.FileChunkBytes, MinChunkBytes, MaxChunkBytes)},
             {"fileChunkDelayMs", number(values.FileChunkDelayMs, MinDelayMs, MaxDelayMs)}},
            ConfigFile::TUnusableFile::ufKeep);
    } catch (...) {
        // The file is replaced all or nothing: nothing to clean up.
        return false;
    }
}
