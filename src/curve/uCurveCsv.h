#pragma once
// Curve data as CSV: reading an imported file line by line, the chart
// record layout (u16 value count + little-endian doubles), the "0.######"
// value format and the streamed export from the chart store. No toolkit
// types here, so the reader can be fuzzed on its own.
//
// The file does not depend on the PC's region: numbers are written and read
// with "." as the decimal point, fields are cut at ",".
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "uProtocolParser.h" // TNumberFormat

class TFileStore;

class TCurveCsv {
public:
    static constexpr int MaxChannels = 16;

    // ---- reading
    enum TLineKind {
        lkSkip,      // blank, or a data line that does not fit: ignored
        lkHeader,    // the first line, taken as labels
        lkData,      // values filled in
        lkBadFormat  // a double quote, or a first line with 0 or more than 16 fields
    };

    TCurveCsv() = default;

    // Classifies one line (without its line break). The first non-blank line
    // fixes the layout: all fields numeric -> data with default labels,
    // otherwise a header. A UTF-8 byte-order mark in front of the first line
    // is dropped.
    TLineKind Line(std::string_view line, std::vector<double> &values);
    bool HasLayout() const { return FChannels > 0; }
    int ChannelCount() const { return FChannels; }
    // Header labels, trimmed; an empty entry means "default label". Empty
    // when the first line was data.
    const std::vector<std::string> &Labels() const { return FLabels; }

    // Calls onLine for every line of text; lines end at CR LF, LF or CR.
    // Stops early when onLine returns false. The last line is reported even
    // without a line break.
    static void SplitLines(std::string_view text, const std::function<bool(std::string_view)> &onLine);

    // A number as the file holds it: optional sign, digits with an optional
    // fraction after ".", optional exponent. The text is not trimmed here.
    static bool StrToFloat(std::string_view text, double &value);
    // Removes leading and trailing bytes with a code of 32 or less.
    static std::string_view Trim(std::string_view s);

    // ---- chart records and export
    // One chart record: the value count as u16 LE, then each value as an
    // IEEE double LE. More than 65535 values are cut to 65535.
    static std::vector<uint8_t> EncodeRecord(const double *values, std::size_t count);
    // "0.######": at most six decimals, no trailing zeros, at least one
    // integer digit, "." as the point; never "-0".
    static std::string FormatValue(double v);
    // The export line of one chart record (no line break), or nothing for a
    // record shorter than 2 bytes. Fields whose bytes are missing are empty.
    static std::optional<std::string> RecordLine(const uint8_t *data, std::size_t length);

    // Writes header and one line per record 0 .. recordCount-1 of store to
    // fileName (replaced once complete), CR LF after each line. done
    // (optional) follows the records visited; a set cancel flag stops the
    // export. Returns the number of records visited, or -1 when cancelled.
    // fileName is UTF-8. Throws std::runtime_error or std::system_error when
    // the file cannot be written. Cancelled or failed, an earlier file of
    // that name stays untouched and no partial file is left.
    static int64_t Export(TFileStore &store, int32_t recordCount, const std::string &fileName,
                          const std::string &header, std::atomic<int64_t> *done = nullptr,
                          const std::atomic<bool> *cancel = nullptr);

private:
    bool SplitFields(std::string_view line, std::vector<std::string_view> &fields) const;

    int FChannels = 0;
    bool FFirstLine = true;
    std::vector<std::string> FLabels;
    std::vector<std::string_view> FFields; // scratch
};
