#include "uCurveCsv.h"

#include "uAtomicFile.h"
#include "uFileStore.h"
#include "uRegularFile.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <stdexcept>

std::string_view TCurveCsv::Trim(std::string_view s)
{
    auto blank = [](char c) { return static_cast<unsigned char>(c) <= 32; };
    while (!s.empty() && blank(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && blank(s.back()))
        s.remove_suffix(1);
    return s;
}

bool TCurveCsv::StrToFloat(std::string_view text, double &value)
{
    static const TNumberFormat dot; // "." only, whatever the region
    return dot.ToDouble(text, value);
}

namespace {

// CR and LF are left out because outside quotes they end the row and must not pass as padding.
bool BlankByte(char c)
{
    return static_cast<unsigned char>(c) <= 32 && c != '\r' && c != '\n';
}

// Trims and converts just as Classify does, so HeaderLine can foresee how the reader would take a
// label.
bool ReadsAsNumber(std::string_view text)
{
    double v = 0;
    return TCurveCsv::StrToFloat(TCurveCsv::Trim(text), v);
}

} // namespace

// Quoted text is stored as it stands, unquoted text trimmed. FFields and FQuoted grow together, so
// one index serves both.
void TCurveCsv::EndField()
{
    if (FFieldQuoted) {
        FFields.push_back(FField);
    } else {
        FFields.emplace_back(Trim(FField));
    }
    FQuoted.push_back(FFieldQuoted);
    FField.clear();
    FFieldQuoted = false;
    FState = stFieldStart;
}

TCurveCsv::TLineKind TCurveCsv::Classify(std::vector<double> &values)
{
    values.clear();
    const bool anyQuoted = std::find(FQuoted.begin(), FQuoted.end(), true) != FQuoted.end();
    bool numeric = true;
    values.reserve(FFields.size());
    for (const std::string &f : FFields) {
        double v = 0;
        if (!StrToFloat(Trim(f), v)) {
            numeric = false;
            break;
        }
        values.push_back(v);
    }
    if (FChannels == 0) {
        // A quoted field is text: such a first row is a header.
        if (numeric && !anyQuoted) {
            FChannels = static_cast<int>(std::min<std::size_t>(FFields.size(), MaxChannels));
            return lkData;
        }
        values.clear();
        // A first label "time_s" names the time column, not a channel.
        FTimeColumn = FFields.size() > 1 && !FQuoted[0] && Trim(FFields[0]) == TimeLabel;
        const std::size_t labels = FFields.size() - (FTimeColumn ? 1 : 0);
        if (labels > static_cast<std::size_t>(MaxChannels))
            return lkBadFormat;
        FChannels = static_cast<int>(labels);
        FLabels.assign(FFields.begin() + (FTimeColumn ? 1 : 0), FFields.end());
        return lkHeader;
    }
    if (!numeric) {
        values.clear();
        return lkSkip;
    }
    return lkData;
}

bool TCurveCsv::EndRecord(const TOnRecord &onRecord)
{
    // Only a lone, empty, unquoted field is blank. A row of just "," has two empty fields, and a
    // row of just "" has a quoted one, so both are classified.
    const bool blank = FFields.size() == 1 && !FQuoted[0] && FFields[0].empty();
    bool go = true;
    if (!blank) {
        const TLineKind kind = Classify(FValues);
        // The callback comes first in this expression so that the caller hears of a bad format
        // before the reading stops.
        go = onRecord(kind, FValues) && kind != lkBadFormat;
    }
    FFields.clear();
    FQuoted.clear();
    FRecordBytes = 0;
    FState = stFieldStart;
    if (!go)
        FStopped = true;
    return go;
}

bool TCurveCsv::Byte(char c, const TOnRecord &onRecord)
{
    // Being a member, the flag joins a CR LF pair even when the two bytes arrive in different
    // pieces.
    if (FSkipLF) {
        FSkipLF = false;
        if (c == '\n')
            return true;
    }
    const bool lineEnd = c == '\r' || c == '\n';
    // Line breaks inside quotes count too; otherwise a quoted field made of line breaks could grow
    // without limit. Commas, quotes and dropped blanks count as well.
    if (!lineEnd || FState == stQuoted) {
        if (++FRecordBytes > MaxRecordBytes) {
            FStopped = true;
            onRecord(lkBadFormat, {});
            return false;
        }
    }
    // EndField has to run first, as the last field of a row has no comma to close it.
    auto endRow = [&] {
        EndField();
        FSkipLF = c == '\r';
        return EndRecord(onRecord);
    };
    // The text "a""b" shows the path: the first quote enters stQuoted, the one after a moves to
    // stQuoteSeen, the next adds a quote character and returns to stQuoted, and the last waits in
    // stQuoteSeen. A line end then stores a"b.
    switch (FState) {
    case stFieldStart:
        if (lineEnd)
            return endRow();
        if (c == ',') {
            EndField();
        } else if (c == '"') {
            FFieldQuoted = true;
            FState = stQuoted;
        } else if (!BlankByte(c)) {
            // Blanks before this point are dropped without leaving stFieldStart, so a quote after
            // them still opens a quoted field.
            FField += c;
            FState = stUnquoted;
        }
        return true;
    case stUnquoted:
        if (lineEnd)
            return endRow();
        if (c == ',') {
            EndField();
        } else if (c == '"') {
            FStopped = true; // a quote inside an unquoted field
            onRecord(lkBadFormat, {});
            return false;
        } else {
            FField += c;
        }
        return true;
    case stQuoted:
        if (c == '"')
            FState = stQuoteSeen;
        else
            FField += c;
        return true;
    case stQuoteSeen:
    case stAfterQuote:
        // A quote counts as doubled only directly after the first. In "a" "b" the blank has moved
        // the state to stAfterQuote, so the second opening quote is a bad format.
        if (c == '"' && FState == stQuoteSeen) {
            FField += '"';
            FState = stQuoted;
            return true;
        }
        if (lineEnd)
            return endRow();
        if (c == ',') {
            EndField();
            return true;
        }
        if (BlankByte(c)) {
            FState = stAfterQuote;
            return true;
        }
        FStopped = true; // text after a closing quote
        onRecord(lkBadFormat, {});
        return false;
    }
    return true;
}

bool TCurveCsv::Feed(std::string_view piece, const TOnRecord &onRecord)
{
    static constexpr char Bom[] = "\xEF\xBB\xBF";
    for (std::size_t i = 0; i < piece.size(); ++i) {
        if (FStopped)
            return false;
        const char c = piece[i];
        if (FBom >= 0) {
            // FBom is both the number of mark bytes matched and the index of the next one
            // expected, and it survives between pieces.
            if (c == Bom[FBom]) {
                if (++FBom == 3)
                    FBom = -1;
                continue;
            }
            // Not a mark after all: its bytes so far are text.
            const int seen = FBom;
            // Set before the replay. For EF BB 41, the two held bytes go through Byte first and 41
            // follows below, so the order is kept.
            FBom = -1;
            for (int k = 0; k < seen; ++k)
                if (!Byte(Bom[k], onRecord))
                    return false;
        }
        if (!Byte(c, onRecord))
            return false;
    }
    return !FStopped;
}

bool TCurveCsv::Finish(const TOnRecord &onRecord)
{
    if (FStopped)
        return false;
    // The text ended within a possible mark, so the one or two bytes held back are text after all.
    if (FBom > 0) {
        const int seen = FBom;
        FBom = -1;
        for (int k = 0; k < seen; ++k)
            if (!Byte("\xEF\xBB\xBF"[k], onRecord))
                return false;
    }
    if (FState == stQuoted) {
        FStopped = true; // the file ends inside a quoted field
        onRecord(lkBadFormat, {});
        return false;
    }
    // Something is pending if a field has begun or a comma was seen: "1," still yields a second,
    // empty field. After a finished row nothing is pending, and no extra row is told.
    if (FState != stFieldStart || FFieldQuoted || !FFields.empty()) {
        EndField();
        return EndRecord(onRecord);
    }
    return true;
}

TCurveCsv::TFileEnd TCurveCsv::ReadFile(const std::string &fileName, const TOnRecord &onRecord,
                                        const TOnProgress &progress, std::string &error)
{
    TRegularFile in;
    if (!in.Open(std::filesystem::u8path(fileName))) {
        error = in.ErrorText();
        return in.NotRegular() ? feNotRegular : feFailed;
    }
    std::vector<char> buf(64 * 1024);
    int64_t done = 0;
    for (;;) {
        // Also asked before the read that finds the end, so a cancel can still come after the last
        // byte, ahead of Finish.
        if (progress && !progress(done, in.Size()))
            return feCancelled;
        const int64_t n = in.Read(buf.data(), buf.size());
        if (n < 0) {
            error = in.ErrorText();
            return feFailed;
        }
        if (n == 0)
            break;
        done += n;
        if (!Feed(std::string_view(buf.data(), static_cast<std::size_t>(n)), onRecord))
            return feStopped;
    }
    return Finish(onRecord) ? feDone : feStopped;
}

std::string TCurveCsv::HeaderLine(const std::vector<std::string> &labels)
{
    // Labels 1 and 2 written bare would be read back as a data row; the quotes make Classify see a
    // header.
    const bool allNumbers =
        !labels.empty() && std::all_of(labels.begin(), labels.end(), [](const std::string &l) { return ReadsAsNumber(l); });
    std::string line;
    for (std::size_t i = 0; i < labels.size(); ++i) {
        const std::string &l = labels[i];
        if (i > 0)
            line += ',';
        // Blanks at either end need quotes because the reader trims unquoted fields.
        const bool quote = l.find_first_of(",\"\r\n") != std::string::npos ||
                           (!l.empty() && (static_cast<unsigned char>(l.front()) <= 32 ||
                                           static_cast<unsigned char>(l.back()) <= 32)) ||
                           allNumbers;
        if (!quote) {
            line += l;
            continue;
        }
        line += '"';
        for (char c : l) {
            if (c == '"')
                line += '"';
            line += c;
        }
        line += '"';
    }
    return line;
}

std::vector<uint8_t> TCurveCsv::EncodeRecord(const double *values, std::size_t count)
{
    if (count > 0xFFFF)
        count = 0xFFFF;
    std::vector<uint8_t> out(2 + 8 * count);
    out[0] = static_cast<uint8_t>(count & 0xFF);
    // A count of 258 is stored as the bytes 02 01.
    out[1] = static_cast<uint8_t>(count >> 8);
    for (std::size_t i = 0; i < count; ++i) {
        uint64_t bits;
        // Copies the bit pattern; the shifts then fix the byte order, whatever the machine's own
        // order is.
        std::memcpy(&bits, &values[i], 8);
        for (int b = 0; b < 8; ++b)
            out[2 + 8 * i + b] = static_cast<uint8_t>(bits >> (8 * b));
    }
    return out;
}

std::string TCurveCsv::FormatValue(double v)
{
    if (std::isnan(v))
        return "NAN";
    if (std::isinf(v))
        return v > 0 ? "INF" : "-INF";
    // The largest double needs 309 digits, a sign, the point and six decimals, 317 characters in
    // all, so 400 are enough.
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    if (ec != std::errc())
        return std::to_string(v);
    std::string s(buf, end);
    const std::size_t dot = s.find('.');
    if (dot != std::string::npos) {
        std::size_t last = s.size();
        // Stops right after the point, so zeros of the integer part stay: 1.500000 becomes 1.5,
        // and 100.000000 loses its point below and becomes 100.
        while (last > dot + 1 && s[last - 1] == '0')
            --last;
        if (last == dot + 1)
            last = dot;
        s.resize(last);
    }
    // Small negative values get here too: -0.0000001 rounds to -0.000000 and is cut to -0.
    if (s == "-0")
        s = "0";
    return s;
}

std::optional<std::string> TCurveCsv::RecordLine(const uint8_t *data, std::size_t length)
{
    if (data == nullptr || length < 2)
        return std::nullopt;
    const std::size_t n = static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8);
    std::string line;
    line.reserve(n * 10);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0)
            line += ',';
        const std::size_t off = 2 + 8 * i;
        // The comma is already written, so columns keep their place: a count of 3 with 18 bytes
        // gives two values and an empty third field.
        if (off + 8 > length)
            continue; // the record is short: an empty field
        uint64_t bits = 0;
        for (int b = 0; b < 8; ++b)
            bits |= static_cast<uint64_t>(data[off + b]) << (8 * b);
        double v;
        std::memcpy(&v, &bits, 8);
        line += FormatValue(v);
    }
    return line;
}

bool TCurveCsv::DecodeRecord(const uint8_t *data, std::size_t length, std::vector<double> &values)
{
    values.clear();
    if (data == nullptr || length < 2)
        return false;
    const std::size_t n = static_cast<std::size_t>(data[0]) | (static_cast<std::size_t>(data[1]) << 8);
    // Stricter than RecordLine: a count of 3 needs 26 bytes or the whole record is refused, with
    // values left empty. Extra bytes are ignored.
    if (length < 2 + 8 * n)
        return false;
    values.resize(n);
    for (std::size_t i = 0; i < n; ++i) {
        uint64_t bits = 0;
        for (int b = 0; b < 8; ++b)
            bits |= static_cast<uint64_t>(data[2 + 8 * i + b]) << (8 * b);
        std::memcpy(&values[i], &bits, 8);
    }
    return true;
}

std::string TCurveCsv::TimeField(int64_t us)
{
    // Whole microseconds, so the text gives back the stamp exactly.
    const int64_t whole = us / 1000000, frac = us % 1000000;
    char buf[48];
    std::snprintf(buf, sizeof buf, "%s%lld.%06lld", us < 0 && whole == 0 ? "-" : "", static_cast<long long>(whole),
                  static_cast<long long>(frac < 0 ? -frac : frac));
    return buf;
}

int64_t TCurveCsv::Export(TFileStore &store, int32_t recordCount, const std::string &fileName,
                          const std::string &header, std::atomic<int64_t> *done, const std::atomic<bool> *cancel,
                          const uint64_t *timeOriginUs)
{
    // A path built from a plain string would be read in the ANSI code page on
    // Windows; the name is UTF-8.
    const std::filesystem::path path = std::filesystem::u8path(fileName);
    // Written beside the file and renamed over it at the end: a failed or
    // cancelled export leaves an earlier file of that name as it was.
    TAtomicFile out;
    if (!out.Open(path))
        throw std::runtime_error("cannot create " + fileName);
    std::string buf = header + "\r\n";
    auto flush = [&] {
        if (!out.Write(buf.data(), buf.size()))
            throw std::runtime_error("cannot write " + fileName);
        buf.clear();
    };
    TStoreRecord rec;
    int64_t visited = 0;
    for (int32_t i = 0; i < recordCount; ++i) {
        if (cancel && cancel->load(std::memory_order_relaxed))
            return -1;
        if (store.GetRecord(i, rec)) {
            if (auto line = RecordLine(rec.Data.data(), rec.Data.size())) {
                if (timeOriginUs) {
                    buf += TimeField(static_cast<int64_t>(rec.TickUs - *timeOriginUs));
                    buf += ',';
                }
                buf += *line;
                buf += "\r\n";
            }
        }
        ++visited;
        if (done)
            done->store(visited, std::memory_order_relaxed);
        if (buf.size() >= 64 * 1024)
            flush();
    }
    flush();
    if (!out.Commit())
        throw std::runtime_error("cannot write " + fileName);
    return visited;
}
