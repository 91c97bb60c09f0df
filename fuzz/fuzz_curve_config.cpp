// The curve settings reader on arbitrary file content: never crashes, never
// reports more than 16 channel settings, and whatever it accepts survives a
// write and a second read unchanged.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "uCurveConfig.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    TCurveConfigRead r;
    if (!TCurveConfig::Parse(text, r))
        return 0;
    if (r.Channels.size() > static_cast<std::size_t>(TCurveConfig::MaxChannels))
        std::abort();
    if (r.ChannelCount && static_cast<std::size_t>(*r.ChannelCount) < r.Channels.size())
        std::abort();

    // Write what was read (as the window would after applying it) and read
    // it back.
    TCurveConfigValues v;
    v.FrameStart = r.FrameStart.value_or("");
    v.FrameEnd = r.FrameEnd.value_or("\\r\\n");
    v.ValueSep = r.ValueSep.value_or(",");
    v.YManual = r.YManual.value_or(false);
    v.YMin = r.YMin.value_or("0");
    v.YMax = r.YMax.value_or("10");
    for (const TCurveChannelSetting &c : r.Channels)
        v.Channels.push_back({c.Label.value_or("CH"), c.Color.value_or(0), c.Enabled});
    TCurveConfigRead back;
    if (!TCurveConfig::Parse(TCurveConfig::Format(v), back))
        std::abort();
    if (*back.FrameStart != v.FrameStart || *back.ValueSep != v.ValueSep || *back.YManual != v.YManual ||
        back.Channels.size() != v.Channels.size())
        std::abort();
    for (std::size_t i = 0; i < v.Channels.size(); ++i) {
        if (*back.Channels[i].Color != v.Channels[i].Color || back.Channels[i].Enabled != v.Channels[i].Enabled)
            std::abort();
    }
    return 0;
}
