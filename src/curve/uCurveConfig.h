#pragma once
// The curve window's settings file, curve_protocol.json: the three marker
// texts as typed, the manual vertical range, the channels, and (added later,
// so older files lack them) the live window length and the channel table's
// height, then the frame format with the binary frame layout. Reading and
// writing are kept apart from the window so they can be tested and fuzzed
// without a display.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uProtocolParser.h"

// One element of "channels" as read. An element that is not an object leaves
// its channel as created (IsObject false, nothing else set).
struct TCurveChannelSetting {
    bool IsObject = false;
    std::optional<std::string> Label;   // only when "label" is a string
    std::optional<uint32_t> Color;      // only when "color" is a string holding a colour
    bool Enabled = true;                // "enabled" when true or false, else true
};

// What a file asks for. An absent key stays std::nullopt; a present key with
// the wrong type carries the control's designed default.
struct TCurveConfigRead {
    std::optional<std::string> FrameStart, FrameEnd, ValueSep;
    std::optional<bool> YManual;
    std::optional<std::string> YMin, YMax;
    // Present only when "channels" is an array; its element count (which may
    // exceed 16) and the settings of the first 16 elements.
    std::optional<int64_t> ChannelCount;
    std::vector<TCurveChannelSetting> Channels;
    // "live_samples": always set; DefaultLiveSamples when absent or not an
    // integer, else clamped to MinLiveSamples .. MaxLiveSamples.
    int LiveSamples = 60;
    // "table_height" in pixels; only when it is a positive integer.
    std::optional<int> TableHeight;
    // "format": true for "binary", false for "text" or anything else.
    std::optional<bool> Binary;
    // Members of "binary" as the window shows them: the sync text as typed,
    // the fields joined by ", ", the byte order and checksum names (a name
    // not known gives "little" and "none"). Only those present.
    std::optional<std::string> BinarySync, BinaryFields, BinaryByteOrder, BinaryChecksum;
    // "x_axis": "time" or "index" (the sample number, also when absent).
    std::optional<bool> TimeAxis;
    // "view": which view shows and what it looks at; each member only when
    // it is valid ("kind" "series", "xy" or "spectrum", channels 0 to 15,
    // "fft_size" a power of two from 256 to 16384, "sample_rate" a text).
    std::optional<std::string> View;
    std::optional<int> XYX, XYY, SpectrumChannel, FftSize;
    std::optional<std::string> SampleRate;
};

// What the window writes.
struct TCurveChannelSaved {
    std::string Label;
    uint32_t Color = 0;
    bool Enabled = true;
};
struct TCurveConfigValues {
    std::string FrameStart, FrameEnd = "\\r\\n", ValueSep = ",";
    bool YManual = false;
    std::string YMin = "0", YMax = "10";
    std::vector<TCurveChannelSaved> Channels;
    int LiveSamples = 60;
    int TableHeight = 0; // 0: not known, not written
    bool Binary = false;
    std::string BinarySync = "AA 55";
    std::string BinaryFields = "f32, f32, f32"; // written as an array of its names
    std::string BinaryByteOrder = "little";
    std::string BinaryChecksum = "crc16-modbus";
    bool TimeAxis = false;
    std::string View = "series";
    int XYX = 0, XYY = 1, SpectrumChannel = 0, FftSize = 4096;
    std::string SampleRate; // typed; empty: measured from the stamps
};

class TCurveConfig {
public:
    static constexpr int MaxChannels = 16;
    static constexpr const char *FileName = "curve_protocol.json";
    // Newest samples shown while the curve scrolls live.
    static constexpr int DefaultLiveSamples = 60;
    static constexpr int MinLiveSamples = 10;
    static constexpr int MaxLiveSamples = 3600; // what a series holds

    // <config folder>/curve_protocol.json, kept a path from end to end.
    static std::filesystem::path DefaultFile();

    // Parses the file's text. False (and out untouched) for invalid JSON or
    // a top level that is not an object.
    static bool Parse(std::string_view text, TCurveConfigRead &out);
    // The file's text: members in fixed order, 2-space indentation, CR LF at
    // the end. Labels that are not valid UTF-8 have the bad bytes replaced.
    static std::string Format(const TCurveConfigValues &values);

    // Reads and parses file; false when it is missing, unreadable or invalid.
    static bool Load(const std::filesystem::path &file, TCurveConfigRead &out);
    // Creates the folder if needed, sets an unusable old file aside (see
    // ConfigFile::KeepUnusable) and replaces the file. Throws
    // std::filesystem::filesystem_error or std::runtime_error on failure.
    static void Save(const std::filesystem::path &file, const TCurveConfigValues &values);

    // The binary layout from the window's texts. False with the string key
    // of what is wrong: CURVE_MSG_BAD_SYNC or CURVE_MSG_BAD_FIELDS.
    static bool BinaryFormatFrom(std::string_view sync, std::string_view fields, std::string_view byteOrder,
                                 std::string_view checksum, TBinaryFormat &format, std::string &errorKey);
    // What the parser is to use for a file's settings: the markers (escapes
    // \r \n \t resolved, the designed texts where absent) or the binary
    // layout. False with a string key: CURVE_MSG_FRAME_END_EMPTY,
    // CURVE_MSG_VALUE_SEP_EMPTY or one of BinaryFormatFrom's.
    static bool ProtocolConfigFrom(const TCurveConfigRead &read, TProtocolConfig &config, std::string &errorKey);
    // The escapes \r, \n and \t of a typed marker as control characters.
    static std::string UnescapeMarker(std::string_view text);

    // A colour text: a decimal integer from 0 to 0xFFFFFF, optional blanks
    // around it. Anything else gives std::nullopt.
    static std::optional<uint32_t> ParseColor(std::string_view text);
};
