#include "uCurveCsv.h"

#include "uAtomicFile.h"
#include "uFileStore.h"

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

void TCurveCsv::SplitLines(std::string_view text, const std::function<bool(std::string_view)> &onLine)
{
    std::size_t start = 0;
    const std::size_t n = text.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = text[i];
        if (c != '\r' && c != '\n')
            continue;
        if (!onLine(text.substr(start, i - start)))
            return;
        if (c == '\r' && i + 1 < n && text[i + 1] == '\n')
            ++i;
        start = i + 1;
    }
    if (start < n)
        onLine(text.substr(start));
}

bool TCurveCsv::StrToFloat(std::string_view text, double &value)
{
    static const TNumberFormat dot; // "." only, whatever the region
    return dot.ToDouble(text, value);
}

bool TCurveCsv::SplitFields(std::string_view line, std::vector<std::string_view> &fields) const
{
    fields.clear();
    if (line.find('"') != std::string_view::npos)
        return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t p = line.find(',', start);
        if (p == std::string_view::npos) {
            fields.push_back(Trim(line.substr(start)));
            break;
        }
        fields.push_back(Trim(line.substr(start, p - start)));
        start = p + 1;
    }
    return true;
}

TCurveCsv::TLineKind TCurveCsv::Line(std::string_view line, std::vector<double> &values)
{
    values.clear();
    if (FFirstLine && line.size() >= 3 && std::memcmp(line.data(), "\xEF\xBB\xBF", 3) == 0)
        line.remove_prefix(3);
    line = Trim(line);
    if (line.empty())
        return lkSkip;
    FFirstLine = false;
    if (!SplitFields(line, FFields))
        return lkBadFormat;

    if (FChannels == 0) {
        const int n = static_cast<int>(FFields.size());
        if (n < 1 || n > MaxChannels)
            return lkBadFormat;
        bool numeric = true;
        values.reserve(FFields.size());
        for (std::string_view f : FFields) {
            double v = 0;
            if (!StrToFloat(f, v)) {
                numeric = false;
                break;
            }
            values.push_back(v);
        }
        FChannels = n;
        if (numeric)
            return lkData;
        values.clear();
        FLabels.assign(FFields.begin(), FFields.end());
        return lkHeader;
    }

    if (static_cast<int>(FFields.size()) != FChannels)
        return lkSkip;
    values.reserve(FFields.size());
    for (std::string_view f : FFields) {
        double v = 0;
        if (!StrToFloat(f, v)) {
            values.clear();
            return lkSkip;
        }
        values.push_back(v);
    }
    return lkData;
}

std::vector<uint8_t> TCurveCsv::EncodeRecord(const double *values, std::size_t count)
{
    if (count > 0xFFFF)
        count = 0xFFFF;
    std::vector<uint8_t> out(2 + 8 * count);
    out[0] = static_cast<uint8_t>(count & 0xFF);
    out[1] = static_cast<uint8_t>(count >> 8);
    for (std::size_t i = 0; i < count; ++i) {
        uint64_t bits;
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
    char buf[400];
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 6);
    if (ec != std::errc())
        return std::to_string(v);
    std::string s(buf, end);
    const std::size_t dot = s.find('.');
    if (dot != std::string::npos) {
        std::size_t last = s.size();
        while (last > dot + 1 && s[last - 1] == '0')
            --last;
        if (last == dot + 1)
            last = dot;
        s.resize(last);
    }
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

int64_t TCurveCsv::Export(TFileStore &store, int32_t recordCount, const std::string &fileName,
                          const std::string &header, std::atomic<int64_t> *done, const std::atomic<bool> *cancel)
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
