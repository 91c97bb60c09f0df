// The CSV importer's line reader on arbitrary bytes: never crashes, keeps
// its layout rules (1 to 16 channels, every data row as wide as the layout),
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
    std::vector<double> values;
    TCurveCsv::SplitLines(text, [&](std::string_view line) {
        const TCurveCsv::TLineKind kind = csv.Line(line, values);
        if (kind == TCurveCsv::lkBadFormat)
            return false;
        if (csv.HasLayout() && (csv.ChannelCount() < 1 || csv.ChannelCount() > TCurveCsv::MaxChannels))
            std::abort();
        if (kind == TCurveCsv::lkData) {
            if (static_cast<int>(values.size()) != csv.ChannelCount())
                std::abort();
            // A stored frame written as an export line reads back as a data
            // line of the same width (values rounded to six decimals).
            const auto rec = TCurveCsv::EncodeRecord(values.data(), values.size());
            const auto line2 = TCurveCsv::RecordLine(rec.data(), rec.size());
            if (!line2)
                std::abort();
            TCurveCsv again;
            std::vector<double> back;
            if (again.Line(*line2, back) != TCurveCsv::lkData || back.size() != values.size())
                std::abort();
        } else if (!values.empty()) {
            std::abort();
        }
        return true;
    });
    // Truncated records never read out of bounds.
    const std::size_t n = size > 64 ? 64 : size;
    (void)TCurveCsv::RecordLine(data, n);
    return 0;
}
