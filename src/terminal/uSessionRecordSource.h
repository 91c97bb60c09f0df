#pragma once
// A terminal session as the receive area's record source: every call goes
// to the session as it is.
#include "uRecordSource.h"
#include "uTerminalSession.h"

class TSessionRecordSource : public TRecordSource {
public:
    explicit TSessionRecordSource(TTerminalSession &session) : FSession(session) {}

    TTerminalSession &Session() { return FSession; }

    TFileStore &Store() override { return FSession.Store(); }
    int64_t DrainReceived() override { return FSession.DrainReceived(); }
    bool NoteViewIdle(int32_t storeCount) override { return FSession.NoteViewIdle(storeCount); }
    void ClearRecord() override { FSession.ClearRecord(); }
    int64_t RxBytes() const override { return FSession.RxBytes(); }
    int64_t TxBytes() const override { return FSession.TxBytes(); }
    void AddTxBytes(int64_t n) override { FSession.AddTxBytes(n); }
    TLineErrorCounts LineErrors() const override { return FSession.LineErrors(); }
    TTerminalSession::TDropCounts Dropped() const override { return FSession.Dropped(); }
    bool FileSending() const override { return FSession.FileSending(); }
    void SetEncoding(const std::string &encoding) override { FSession.SetEncoding(encoding); }
    void SetFrameFormat(const TFramingRule &rule, const TFrameRenderOptions &render) override
    {
        FSession.SetFrameFormat(rule, render);
    }
    const TFramingRule &FrameRule() const override { return FSession.FrameRule(); }
    const TFrameRenderOptions &FrameRender() const override { return FSession.FrameRender(); }
    double FrameCharTimeUs() const override { return FSession.FrameCharTimeUs(); }

private:
    TTerminalSession &FSession;
};
