#pragma once
// Curve frames written straight to CSV, without a window: received chunks
// go through a frame parser set up from a curve settings file (text or
// binary frames), and every valid frame becomes one row in the curve
// export's layout, led by the seconds since the start of the capture.
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "uProtocolParser.h"

class TCurveAcquisition {
public:
    TCurveAcquisition();
    ~TCurveAcquisition(); // closes the file
    TCurveAcquisition(const TCurveAcquisition &) = delete;
    TCurveAcquisition &operator=(const TCurveAcquisition &) = delete;

    // Reads the curve settings (configFile, UTF-8 path) and creates csvFile.
    // False with a readable reason when the settings cannot be read or are
    // not usable, or the file cannot be created.
    bool Open(const std::string &configFile, const std::string &csvFile, std::string &error);
    // The capture's start, the time origin of the rows (steady microseconds).
    void SetOrigin(uint64_t tickUs) { FOriginUs = tickUs; }
    // One received chunk, taken at stamp. False once the file cannot be written.
    bool Feed(const uint8_t *data, std::size_t length, const TCaptureStamp &stamp);
    // A frame left half-way is dropped, the header written if no frame came,
    // the file closed. False when writing failed.
    bool Finish(std::string &error);

    int64_t Rows() const { return FRows; }
    const TProtocolParser &Parser() const { return *FParser; }

private:
    bool WriteHeader(std::size_t values);
    bool WriteText(const std::string &text);

    std::unique_ptr<TProtocolParser> FParser;
    std::vector<std::string> FLabels; // the settings file's channel labels
    std::ofstream FOut;
    std::string FFileName;
    bool FHeaderDone = false;
    bool FFailed = false;
    uint64_t FOriginUs = 0;
    int64_t FRows = 0;
    std::string FLine;
    TParsedFrame FFrame;
};
