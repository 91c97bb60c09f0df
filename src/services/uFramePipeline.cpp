#include "uFramePipeline.h"

TFramePipeline::TFramePipeline(const TFramingRule &rule, double charTimeUs, const TFrameRenderOptions &options)
{
    Configure(rule, charTimeUs, options);
}

void TFramePipeline::Configure(const TFramingRule &rule, double charTimeUs, const TFrameRenderOptions &options)
{
    FFramer.SetRule(rule, charTimeUs);
    FRenderer.SetOptions(options);
    FDone.clear();
    FFrames = 0;
}

void TFramePipeline::Reset()
{
    FFramer.Reset();
    FRenderer.Reset();
    FDone.clear();
    FFrames = 0;
}

void TFramePipeline::Emit(const TSink &sink)
{
    for (const TFrame &f : FDone) {
        ++FFrames;
        const std::string entry = FRenderer.Render(f);
        if (sink)
            sink(f, entry);
    }
    FDone.clear();
}

void TFramePipeline::Feed(const TStoreRecord &rec, int32_t index, const TSink &sink)
{
    FFramer.Feed(rec, FDone, index);
    Emit(sink);
}

void TFramePipeline::Feed(TDataDirection direction, const TCaptureStamp &stamp, const uint8_t *data, size_t count,
                          int32_t index, const TSink &sink)
{
    FFramer.Feed(direction, stamp.TickUs, stamp.WallUs, data, count, FDone, index);
    Emit(sink);
}

bool TFramePipeline::Idle(uint64_t nowUs, const TSink &sink)
{
    const bool closed = FFramer.Idle(nowUs, FDone);
    Emit(sink);
    FRenderer.Expire(nowUs);
    return closed;
}

void TFramePipeline::Flush(const TSink &sink)
{
    FFramer.Flush(FDone);
    Emit(sink);
}
