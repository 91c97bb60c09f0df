#include "uCurveAcquisition.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "uCurveConfig.h"
#include "uCurveCsv.h"
#include "uI18nManager.h"

namespace {

// Chunks are parsed in pieces this small, so the frames of one piece always
// fit the frame queue (a frame takes at least one byte) and none is lost
// between two takes.
constexpr std::size_t kPiece = 256;

} // namespace

TCurveAcquisition::TCurveAcquisition() : FParser(std::make_unique<TProtocolParser>()) {}

TCurveAcquisition::~TCurveAcquisition() = default;

bool TCurveAcquisition::Open(const std::string &configFile, const std::string &csvFile, std::string &error)
{
    TCurveConfigRead read;
    std::error_code ec;
    const std::filesystem::path config = std::filesystem::u8path(configFile);
    if (!std::filesystem::is_regular_file(config, ec)) {
        error = configFile + ": " + Translate("MSG_CURVE_CONFIG_MISSING");
        return false;
    }
    if (!TCurveConfig::Load(config, read)) {
        error = configFile + ": " + Translate("MSG_CURVE_CONFIG_INVALID");
        return false;
    }
    TProtocolConfig cfg;
    std::string key;
    if (!TCurveConfig::ProtocolConfigFrom(read, cfg, key)) {
        error = configFile + ": " + Translate(key);
        return false;
    }
    FParser->SetConfig(cfg);
    for (const TCurveChannelSetting &c : read.Channels)
        FLabels.push_back(c.IsObject && c.Label ? *c.Label : std::string());

    errno = 0;
    FOut.open(std::filesystem::u8path(csvFile), std::ios::binary | std::ios::trunc);
    if (!FOut) {
        error = csvFile + ": " + std::strerror(errno);
        return false;
    }
    FFileName = csvFile;
    return true;
}

bool TCurveAcquisition::WriteText(const std::string &text)
{
    if (FFailed)
        return false;
    if (!FOut.write(text.data(), static_cast<std::streamsize>(text.size())))
        FFailed = true;
    return !FFailed;
}

// The curve export's header: the channels' labels (a channel the file does
// not name gets its default label), here led by the time column.
bool TCurveAcquisition::WriteHeader(std::size_t values)
{
    FHeaderDone = true;
    const std::size_t n = std::min<std::size_t>(std::max(values, FLabels.size()), TCurveCsv::MaxChannels);
    std::vector<std::string> labels{TCurveCsv::TimeLabel};
    for (std::size_t i = 0; i < n; ++i) {
        const std::string label = i < FLabels.size() ? FLabels[i] : std::string();
        labels.push_back(label.empty() ? "CH" + std::to_string(i + 1) : label);
    }
    return WriteText(TCurveCsv::HeaderLine(labels) + "\r\n");
}

bool TCurveAcquisition::Feed(const uint8_t *data, std::size_t length, const TCaptureStamp &stamp)
{
    if (!FOut.is_open() || FFailed)
        return false;
    for (std::size_t at = 0; at < length; at += kPiece) {
        FParser->ProcessChunk(data + at, static_cast<int32_t>(std::min(kPiece, length - at)), stamp);
        while (FParser->FrameQueue().Pop(FFrame)) {
            if (!FHeaderDone && !WriteHeader(FFrame.Values.size()))
                return false;
            // The time column as the curve export writes it.
            const uint64_t tick = FFrame.Stamp.TickUs;
            FLine = TCurveCsv::TimeField(tick >= FOriginUs ? static_cast<int64_t>(tick - FOriginUs) : 0);
            for (double v : FFrame.Values) {
                FLine += ',';
                FLine += TCurveCsv::FormatValue(v);
            }
            FLine += "\r\n";
            if (!WriteText(FLine))
                return false;
            ++FRows;
        }
    }
    // Rows reach the disk as they come: a capture cut off keeps them.
    if (!FOut.flush())
        FFailed = true;
    return !FFailed;
}

bool TCurveAcquisition::Finish(std::string &error)
{
    if (!FOut.is_open())
        return !FFailed;
    if (!FHeaderDone)
        WriteHeader(0);
    FOut.close();
    if (FFailed || FOut.fail()) {
        FFailed = true;
        error = FFileName + ": " + Translate("MSG_CURVE_CSV_WRITE_FAILED");
        return false;
    }
    return true;
}
