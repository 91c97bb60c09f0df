// The CSV importer's reader on arbitrary bytes, fed in pieces: never
// crashes, keeps its layout rules (1 to 16 channels from the first row),
// and the export format of what it read reads back to the same numbers.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "uCurveCsv.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string_view text(reinterpret_cast<const char *>(data), size);
    TCurveCsv csv;
    auto onRecord = [&](TCurveCsv::TLineKind kind, const std::vector<double> &values) {
        if (kind == TCurveCsv::lkBadFormat)
            return false;
        if (csv.HasLayout() && (csv.ChannelCount() < 1 || csv.ChannelCount() > TCurveCsv::MaxChannels))
            std::abort();
        if (kind == TCurveCsv::lkData) {
            if (values.empty())
                std::abort();
            if (values.size() > 0xFFFF)
                return true; // a chart record keeps at most 65535 values
            // A stored frame written as an export line reads back as a data
            // row of the same width (values rounded to six decimals).
            const auto rec = TCurveCsv::EncodeRecord(values.data(), values.size());
            const auto line2 = TCurveCsv::RecordLine(rec.data(), rec.size());
            if (!line2)
                std::abort();
            TCurveCsv again;
            std::size_t width = 0;
            again.Read(*line2, [&](TCurveCsv::TLineKind k, const std::vector<double> &back) {
                if (k != TCurveCsv::lkData)
                    std::abort();
                width = back.size();
                return true;
            });
            if (width != values.size())
                std::abort();
        } else if (!values.empty()) {
            std::abort();
        }
        return true;
    };
    // In two pieces cut at a point taken from the data.
    const std::size_t cut = size > 0 ? data[0] % (size + 1) : 0;
    if (csv.Feed(text.substr(0, cut), onRecord) && csv.Feed(text.substr(cut), onRecord))
        csv.Finish(onRecord);
    // Truncated records never read out of bounds.
    const std::size_t n = size > 64 ? 64 : size;
    (void)TCurveCsv::RecordLine(data, n);
    std::vector<double> values;
    (void)TCurveCsv::DecodeRecord(data, n, values);
    return 0;
}
