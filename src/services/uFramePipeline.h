#pragma once
// Records in, entries out: a framer and a renderer driven together, the
// way every reader of the session turns records into what the user reads
// (the export "as shown", the frame log, the headless output, the view).
//
//   TFramePipeline p(rule, TFramer::CharTimeUs(...), renderOptions);
//   p.Feed(rec, i, sink);        // sink(frame, entry) per completed frame
//   p.Idle(nowTickUs, sink);     // a frame its rule closes by silence
//   p.Flush(sink);               // end of the records
//
// The entry is the renderer's (UTF-8, no line end).
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "uFrameRenderer.h"
#include "uFramer.h"

class TFramePipeline {
public:
    using TSink = std::function<void(const TFrame &frame, const std::string &entry)>;

    TFramePipeline() = default;
    TFramePipeline(const TFramingRule &rule, double charTimeUs, const TFrameRenderOptions &options);

    // New rule or options: everything starts over.
    void Configure(const TFramingRule &rule, double charTimeUs, const TFrameRenderOptions &options);
    void Reset();

    void Feed(const TStoreRecord &rec, int32_t index, const TSink &sink);
    void Feed(TDataDirection direction, const TCaptureStamp &stamp, const uint8_t *data, size_t count,
              int32_t index, const TSink &sink);
    // Closes a quiet frame and counts unanswered Modbus requests by the
    // steady time nowUs. True when a frame was completed.
    bool Idle(uint64_t nowUs, const TSink &sink);
    void Flush(const TSink &sink);

    TFramer &Framer() { return FFramer; }
    const TFramer &Framer() const { return FFramer; }
    TFrameRenderer &Renderer() { return FRenderer; }
    const TFrameRenderer &Renderer() const { return FRenderer; }
    // Frames completed so far.
    int64_t FrameCount() const { return FFrames; }

private:
    void Emit(const TSink &sink);

    TFramer FFramer;
    TFrameRenderer FRenderer;
    std::vector<TFrame> FDone;
    int64_t FFrames = 0;
};
