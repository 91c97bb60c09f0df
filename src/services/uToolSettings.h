#pragma once
// Settings of the control lines and of file sending, kept in the settings
// file as the members "dtr", "rts", "breakMs", "fileChunkBytes" and
// "fileChunkDelayMs". Files without them (or with a value of the wrong
// type) load the defaults; values out of range are brought within it; the
// file's other members are kept on rewrite.
#include <cstdint>
#include <filesystem>

struct TToolSettingsValues {
    bool Dtr = true;
    bool Rts = true;
    int32_t BreakMs = 250;
    int32_t FileChunkBytes = 1024;
    int32_t FileChunkDelayMs = 0;
    bool operator==(const TToolSettingsValues &) const = default;
};

class TToolSettings {
public:
    static constexpr int32_t MinBreakMs = 10, MaxBreakMs = 10000;
    static constexpr int32_t MinChunkBytes = 1, MaxChunkBytes = 1 << 20;
    static constexpr int32_t MinDelayMs = 0, MaxDelayMs = 60000;

    static TToolSettingsValues Read(const std::filesystem::path &settingsFile);
    // False when the file could not be written or is not a JSON object (it
    // then stays as it was: the language in it matters more).
    static bool Write(const std::filesystem::path &settingsFile, const TToolSettingsValues &values);
};
