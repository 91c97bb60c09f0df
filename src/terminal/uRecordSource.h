#pragma once
// What the receive area shows and drives: a record store with its counters,
// the framing and render choices, and the idle handshake of the view's
// tick. A terminal session is one (TSessionRecordSource); a link monitor,
// whose store joins two ports, is another, so the one receive view, its
// search, export and frame log serve both.
#include <cstdint>
#include <string>

#include "uFrameRenderer.h"
#include "uFramer.h"
#include "uSerialEngine.h"
#include "uTerminalSession.h"

class TFileStore;

class TRecordSource {
public:
    virtual ~TRecordSource() = default;

    virtual TFileStore &Store() = 0;
    // Stores what waits; the received bytes stored since the last call.
    virtual int64_t DrainReceived() = 0;
    // As TTerminalSession::NoteViewIdle: true when the view's tick may stop
    // until the source's record grows again.
    virtual bool NoteViewIdle(int32_t storeCount) = 0;
    virtual void ClearRecord() = 0;
    virtual int64_t RxBytes() const = 0;
    virtual int64_t TxBytes() const = 0;
    virtual void AddTxBytes(int64_t n) = 0;
    virtual TLineErrorCounts LineErrors() const = 0;
    virtual TTerminalSession::TDropCounts Dropped() const = 0;
    // Something is being sent that keeps the tick going.
    virtual bool FileSending() const = 0;
    virtual void SetEncoding(const std::string &encoding) = 0;
    virtual void SetFrameFormat(const TFramingRule &rule, const TFrameRenderOptions &render) = 0;
    virtual const TFramingRule &FrameRule() const = 0;
    virtual const TFrameRenderOptions &FrameRender() const = 0;
    virtual double FrameCharTimeUs() const = 0;
};
