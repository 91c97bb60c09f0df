#pragma once
// A link monitor: two ports listening on the two wires of one link (two
// adapters whose RX lines tap a master's TX and its slave's TX). Nothing is
// ever sent.
//
// Each port is a terminal session of its own, used through its public
// calls: it keeps its engine, receive and capture threads, its store,
// supervision and reconnection. The monitor joins what the two stores take
// into one store in the order of the capture stamps (TStampMerger), where
// what A's adapter sees is stored as sent (TX, shown "A→B") and what B's
// sees as received (RX, "B→A"). The joined store is a record source like a
// session's, so the receive view, its framing, Modbus decode, search,
// export and frame log read it unchanged: a change of side ends a frame,
// and a Modbus request seen on A is paired with the response seen on B.
// A is the master's side by convention: tap the master's TX with A. When
// the roles are the other way round the decoder still takes each frame by
// the form its bytes fit, so frames decode; only the pairing and the
// response times need the master on A.
//
// Plain C++ with no display; called from one thread (the window's UI
// thread, or the headless run's loop), which also runs the joining
// (Join, from DrainReceived).
#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uRecordSource.h"
#include "uSerialEngine.h"
#include "uStampMerger.h"
#include "uTerminalSession.h"

class TFileStore;
class TLogManager;

class TLinkMonitor : public TRecordSource {
public:
    static constexpr int SideA = 0;
    static constexpr int SideB = 1;

    struct TEvents {
        // Both ports are open (Open or BeginOpen).
        std::function<void()> OnOpened;
        // An opening failed on side (the other was closed again): the port
        // layer's text.
        std::function<void(int side, const std::string &error)> OnOpenFailed;
        // The port of side was found closed; reconnecting: it will be tried again.
        std::function<void(int side, bool reconnecting)> OnLost;
        std::function<void(int side)> OnReconnected;
        // The receive thread of side ended on its own (failure: its text).
        std::function<void(int side, const std::string &failure)> OnReceiveEnded;
        // Something was stored after the view went idle (NoteViewIdle).
        std::function<void()> OnRecordGrew;
    };

    // Both sessions' stores and the joined store go to the first of
    // storeDirs that takes them (TAppPaths::StoreDirs). engineA/B: engines
    // to use (tests), null for the system's ports. Throws EStoreUnavailable
    // (or the store's error) when no folder can take them.
    explicit TLinkMonitor(const std::vector<std::filesystem::path> &storeDirs,
                          std::unique_ptr<TSerialEngine> engineA = {}, std::unique_ptr<TSerialEngine> engineB = {});
    ~TLinkMonitor() override;
    TLinkMonitor(const TLinkMonitor &) = delete;
    TLinkMonitor &operator=(const TLinkMonitor &) = delete;

    TEvents &Events() { return FEvents; }
    // As TTerminalSession::SetPoster, for both sessions.
    void SetPoster(TTerminalSession::TPoster poster);
    TTerminalSession &Session(int side) { return *FSessions[side == SideA ? 0 : 1]; }
    const TTerminalSession &Session(int side) const { return *FSessions[side == SideA ? 0 : 1]; }
    TStampMerger &Merger() { return FMerger; }

    // ---- connection ----
    // Opens A, then B, and waits for both; a failure closes what opened.
    // False with the port layer's text, and in failedSide the side.
    bool Open(const TSerialConfig &a, const TSerialConfig &b, std::string &error, int *failedSide = nullptr);
    // Opens both on workers (TTerminalSession::BeginOpen); the outcome
    // comes as OnOpened or OnOpenFailed once both have answered. False
    // while an opening is under way.
    bool BeginOpen(const TSerialConfig &a, const TSerialConfig &b);
    bool Opening() const { return FOpening; }
    void CancelOpen();
    // Both ports are open.
    bool IsOpen() const { return FSessions[0]->IsOpen() && FSessions[1]->IsOpen(); }
    // A connection is kept on either side.
    bool Kept() const { return FSessions[0]->Kept() || FSessions[1]->Kept(); }
    // Closes both ports and joins what they had taken.
    void Close();
    // The line settings each side was last opened with.
    const TSerialConfig &Config(int side) const { return FConfigs[side == SideA ? 0 : 1]; }
    // One supervision tick of both sessions (once a second): each notices
    // its own loss and reconnects on its own when autoReconnect.
    void MonitorTick(bool autoReconnect);
    // Without a poster: processes a receive end that waits on either side.
    void HandleReceiveEnds();

    // ---- joining ----
    // Stores what waits in both sessions and joins what the hold lets go
    // (all when all); the bytes joined.
    int64_t Join(bool all = false);
    // Chunks joined late (see TStampMerger).
    int64_t LateChunks() const { return FMerger.LateChunks(); }
    // Bytes joined per side.
    int64_t JoinedBytes(int side) const { return FJoinedBytes[side == SideA ? 0 : 1]; }
    // The joined store's error after a failed write (storing stopped), else empty.
    const std::string &StoreError() const { return FStoreError; }
    const std::string &StoreFileName() const { return FStoreFileName; }

    // ---- the joined session log ----
    // The joined stream's log files (with its frame log) in folder, named
    // after both ports. False when a file cannot be created.
    bool StartLog(const std::filesystem::path &folder);
    void StopLog();
    TLogManager &LogManager() { return *FLog; }

    // ---- TRecordSource: the joined store ----
    TFileStore &Store() override { return *FStore; }
    // Joins what is due; the bytes joined.
    int64_t DrainReceived() override { return Join(false); }
    bool NoteViewIdle(int32_t storeCount) override;
    void ClearRecord() override;
    // What B saw (B→A) counts as received, what A saw (A→B) as sent.
    int64_t RxBytes() const override { return FSessions[1]->RxBytes(); }
    int64_t TxBytes() const override { return FSessions[0]->RxBytes(); }
    void AddTxBytes(int64_t) override {}
    TLineErrorCounts LineErrors() const override;
    TTerminalSession::TDropCounts Dropped() const override;
    bool FileSending() const override { return false; }
    void SetEncoding(const std::string &encoding) override;
    // The render options always carry LinkLabels.
    void SetFrameFormat(const TFramingRule &rule, const TFrameRenderOptions &render) override;
    const TFramingRule &FrameRule() const override { return FRule; }
    const TFrameRenderOptions &FrameRender() const override { return FRender; }
    double FrameCharTimeUs() const override;

private:
    void Wire(int side);
    void OpenAnswered(int side, bool ok, const std::string &error);

    TEvents FEvents;
    std::array<std::unique_ptr<TTerminalSession>, 2> FSessions;
    std::array<TSerialConfig, 2> FConfigs;
    std::unique_ptr<TFileStore> FStore;
    std::string FStoreFileName;
    std::string FStoreError;
    std::unique_ptr<TLogManager> FLog;
    TStampMerger FMerger;
    // Records of each session's store taken into the merger.
    std::array<int32_t, 2> FNext{{0, 0}};
    std::array<int64_t, 2> FJoinedBytes{{0, 0}};
    TFramingRule FRule;
    TFrameRenderOptions FRender;
    // BeginOpen under way: each side's answer (0 none yet, 1 opened, -1 failed).
    bool FOpening = false;
    std::array<int, 2> FOpenAnswer{{0, 0}};
    std::array<std::string, 2> FOpenError;
};
