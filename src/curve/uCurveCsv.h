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
    // A record longer than this is not curve data (a program-written row of
    // the longest frame stays far below it); it keeps memory bounded.
    static constexpr std::size_t MaxRecordBytes = 4u << 20;

    enum TLineKind {
        lkSkip,      // a row with a field that is not a number: ignored
        lkHeader,    // the first row, taken as labels
        lkData,      // values filled in, as many as the row has fields
        lkBadFormat  // broken quoting, an over-long row, or a header of more than 16 labels
    };
    // Told every non-blank row; returning false stops the reading.
    using TOnRecord = std::function<bool(TLineKind kind, const std::vector<double> &values)>;

    TCurveCsv() = default;

    // Reads text handed over in pieces of any size; a row may span pieces.
    // Rows end at CR LF, LF or CR outside quotes. A field in double quotes
    // may hold commas, line breaks and doubled quotes ("" for one); blanks
    // around it are ignored. Unquoted fields are trimmed (codes of 32 or
    // less). Blank rows are skipped. The first row fixes the layout: all
    // fields unquoted numbers -> data with default labels, otherwise a
    // header (empty labels mean "default label"). Later rows are data of any
    // width, taken by position. A UTF-8 byte-order mark at the start is
    // dropped. False once the reading stopped (bad format or onRecord).
    bool Feed(std::string_view piece, const TOnRecord &onRecord);
    // The end of the text: the last row without a line break is told; an
    // unclosed quote is a bad format. False when stopped.
    bool Finish(const TOnRecord &onRecord);
    // Feed and Finish of a whole text.
    bool Read(std::string_view text, const TOnRecord &onRecord) { return Feed(text, onRecord) && Finish(onRecord); }

    bool HasLayout() const { return FChannels > 0; }
    // Channels the layout makes: the header's labels, or the first data
    // row's fields up to 16.
    int ChannelCount() const { return FChannels; }
    // Header labels; empty when the first row was data.
    const std::vector<std::string> &Labels() const { return FLabels; }
    // The header's first field is TimeLabel: every data row's first value
    // is the time in seconds, the channels' values follow it.
    bool HasTimeColumn() const { return FTimeColumn; }
    static constexpr const char *TimeLabel = "time_s";
    // Microseconds as seconds with six decimals ("12.000250").
    static std::string TimeField(int64_t us);

    enum TFileEnd {
        feDone,       // read to the end
        feStopped,    // bad format, or onRecord said stop
        feCancelled,  // progress said stop
        feNotRegular, // a FIFO, device or folder: not opened
        feFailed      // cannot be opened or read; error holds the system's text
    };
    // progress(bytes read, size) before every piece; false cancels.
    using TOnProgress = std::function<bool(int64_t done, int64_t total)>;
    // Streams a regular file (fileName UTF-8) through Feed and Finish.
    TFileEnd ReadFile(const std::string &fileName, const TOnRecord &onRecord, const TOnProgress &progress,
                      std::string &error);

    // The header line for labels: a label holding a comma, a quote, a line
    // break or blanks at either end is quoted; when every label reads as a
    // number they are quoted too, so the line stays a header. Other labels
    // are written as they are.
    static std::string HeaderLine(const std::vector<std::string> &labels);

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
    // The values of a chart record; false for a record shorter than its count.
    static bool DecodeRecord(const uint8_t *data, std::size_t length, std::vector<double> &values);

    // Writes header and one line per record 0 .. recordCount-1 of store to
    // fileName (replaced once complete), CR LF after each line. done
    // (optional) follows the records visited; a set cancel flag stops the
    // export. timeOriginUs (optional): each line starts with the record's
    // stamp less it, as TimeField (the header then names that column).
    // Returns the number of records visited, or -1 when cancelled.
    // fileName is UTF-8. Throws std::runtime_error or std::system_error when
    // the file cannot be written. Cancelled or failed, an earlier file of
    // that name stays untouched and no partial file is left.
    static int64_t Export(TFileStore &store, int32_t recordCount, const std::string &fileName,
                          const std::string &header, std::atomic<int64_t> *done = nullptr,
                          const std::atomic<bool> *cancel = nullptr, const uint64_t *timeOriginUs = nullptr);

private:
    enum TState { stFieldStart, stUnquoted, stQuoted, stQuoteSeen, stAfterQuote };
    bool Byte(char c, const TOnRecord &onRecord);
    void EndField();
    bool EndRecord(const TOnRecord &onRecord);
    TLineKind Classify(std::vector<double> &values);

    int FChannels = 0;
    std::vector<std::string> FLabels;
    bool FTimeColumn = false;
    // The row being read.
    TState FState = stFieldStart;
    std::string FField;
    bool FFieldQuoted = false;
    std::vector<std::string> FFields;
    std::vector<bool> FQuoted;
    std::size_t FRecordBytes = 0;
    bool FSkipLF = false;   // a CR ended the row; an LF right after belongs to it
    int FBom = 0;           // bytes of a leading byte-order mark seen; -1 once past
    bool FStopped = false;
    std::vector<double> FValues; // scratch
};
