#pragma once
// The send path of one terminal session: every byte the session sends goes
// out here, on its one sender thread, and the one rule of which sender may
// run (MaySend) decides whether it may.
//
// It owns the sender thread (TSendWorker), the encoding and line ending that
// turn commands into bytes, the end of a command's write that its caller
// waits for, a file being sent and the state of a batch run. It writes to
// the opener's engine of the moment, logs what went out and hands it to the
// capture (StoreSent), which stores it after the received chunks that came
// before it, under the capture's lock: the only place the two directions
// meet. OnSent and a send's end reach the UI thread through the session's
// poster.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uSendWorker.h"
#include "uSessionEvents.h"

class TCommandManager;
class TLogManager;
class TPortOpener;
class TSessionCapture;
struct TSerialCommand;

// Outcome of one SendCommand. Ok with Written == 0: nothing to send.
// Pending: handed to the sender thread; the outcome comes later (see
// SendCommand). A failed write gives the bytes that went out before it in
// Written; they are recorded.
struct TSendResult {
    bool Ok = true;
    bool Pending = false;
    int32_t Written = 0;
    std::string Error;   // the user's text of a failure, from the string table
};

// Who asks to send, for the rule of which sender may run (MaySend).
enum class TSender {
    Manual,   // the send button, Ctrl+Enter, a single command
    AutoSend, // switching auto send on, and its ticks
    Batch,    // starting a batch run, and its steps
    File,     // sending a file
    Responses, // an automatic reply to a received frame: goes beside auto
               // send and a batch run as a manual send does, never beside a file
};

// Outcome of one step of sending a file.
enum class TFileSendStep {
    Sent,     // chunks went out since the last step and were recorded; more follow
    Busy,     // nothing new went out yet; the send goes on
    Finished, // the last chunk went out
    Failed,   // reading or sending failed (see the step's error): the send ended
    Idle,     // no file is being sent
};

// Outcome of one batch step.
enum class TBatchStepResult {
    Sent,       // a command went out; the run goes on
    Finished,   // a command went out and the run ended (last of a round, no loop)
    NoCommands, // nothing marked for the batch: the run ended
    Failed,     // the send failed (see the step's error text): the run ended
    Busy,       // the previous command is still going out: nothing sent, the run goes on
};

class TSendPath {
public:
    using TPoster = std::function<void(std::function<void()>)>;
    // Called on the UI thread with the outcome of a send that returned Pending.
    using TSendDone = std::function<void(const TSendResult &result)>;

    // opener: whose engine the sender thread writes to; capture: where what
    // went out is stored; log: where it is logged. events and poster are the
    // session's and are read when used.
    TSendPath(TPortOpener &opener, TSessionCapture &capture, TLogManager &log, TSessionEvents &events,
              const TPoster &poster);
    TSendPath(const TSendPath &) = delete;
    TSendPath &operator=(const TSendPath &) = delete;

    // ---- turning commands into bytes ----
    void SetEncoding(const std::string &encoding) { FEncoding = encoding; }
    const std::string &Encoding() const { return FEncoding; }
    void SetNewLine(const std::string &ending) { FNewLine = ending; }
    const std::string &NewLine() const { return FNewLine; }
    bool BuildCommandBytes(const TSerialCommand &cmd, std::vector<uint8_t> &bytes, std::string &error) const;

    // ---- the rule and the road ----
    // The one rule of which sender may run (see TTerminalSession::MaySend).
    bool MaySend(TSender who, std::string &error) const;
    void SetAutoSending(bool on) { FAutoSending = on; }
    bool SendPending() const { return FSender.Busy(); }
    // The one road of sent bytes (see TTerminalSession::SendCommand).
    TSendResult SendCommand(const TSerialCommand &cmd, TSender who, TSendDone done);
    TSendResult SendBytes(const std::vector<uint8_t> &bytes, TSender who, TSendDone done);
    // UI thread: OnSent for what went out since the last notice, should a
    // notice be slow to come, a command's end, and the last slice of a
    // cancelled file send that outlasted the cancel.
    void TakeProgress();
    // Calls off the job under way and the write it is in, and waits for it
    // (a close: within milliseconds); tell: events for what went out.
    void StopSending(bool tell);

    // ---- a file ----
    bool FileSendBegin(const std::filesystem::path &path, int32_t chunkBytes, std::string &error, int32_t delayMs);
    TFileSendStep FileSendStep(std::string &error);
    void FileSendCancel();
    bool FileSending() const { return FSender.Kind() == TSendWorker::TKind::File && FSender.Active(); }
    int64_t FileSendSize() const { return FFileSendSize; }
    int64_t FileSentBytes() const { return FFileSentBytes; }

    // ---- a batch run ----
    void BatchBegin();
    TBatchStepResult BatchStep(const TCommandManager *library, bool loop, std::string &error, TSendDone done);
    void BatchStop();
    void SetBatchRoundLimit(int32_t rounds) { FBatchRoundLimit = rounds < 0 ? 0 : rounds; }
    void SetBatchHoldLast(bool hold) { FBatchHoldLast = hold; }
    bool BatchAwaitingLast() const { return FBatchRunning && FBatchFinal; }
    void BatchCountTimeout() { ++FBatchTimeouts; }
    int32_t BatchTimeouts() const { return FBatchTimeouts; }
    int32_t BatchLastIndex() const { return FBatchLastIndex; }
    bool BatchRunning() const { return FBatchRunning; }
    int32_t BatchPos() const { return FBatchPos; }
    int32_t BatchRounds() const { return FBatchRounds; }
    const std::vector<int32_t> &BatchIndexes() const { return FBatchIndexes; }

private:
    // Sender thread: counts, logs and stores bytes that went out.
    void RecordSent(const uint8_t *data, int32_t length);
    // Sender thread: has TakeSendProgress run on the UI thread (once for
    // however many wakes come before it runs).
    void PostSendProgress();
    // UI thread: OnSent for what was recorded since the last notice, and a
    // command's end to its done callback.
    void TakeSendProgress();
    // UI thread: OnSent for what was recorded since the last notice.
    void TellSent();
    // UI thread: the end of a command's job, once; false while it runs.
    bool TakeCommandEnd(TSendResult &result);
    // Takes the end of a cancelled file send; waits for it first when join.
    void CollectFileSend(bool join);
    int32_t SliceBytes() const;

    TPortOpener &FOpener;
    TSessionCapture &FCapture;
    TLogManager &FLog;
    TSessionEvents &FEvents;
    const TPoster &FPoster;

    std::string FEncoding = "ASCII";
    std::string FNewLine = "\r\n";

    // Lives while the send path does; a posted notice for one gone is dropped.
    std::shared_ptr<int> FAlive = std::make_shared<int>(0);
    std::atomic<bool> FSendPosted{false};
    // Every byte recorded as sent, never cleared; FTxTold of them told (UI).
    std::atomic<int64_t> FTxRecorded{0};
    int64_t FTxTold = 0;
    bool FAutoSending = false;
    // The outcome's receiver of the command going out (UI thread).
    TSendDone FSendDone;
    // Declared after everything its thread reaches, so it ends first.
    TSendWorker FSender;
    int64_t FFileSendSize = 0;
    int64_t FFileSentBytes = 0;
    int64_t FFileStepSent = 0;
    // Cancelled, with its end still to collect.
    bool FFileSendCancelled = false;

    bool FBatchRunning = false;
    std::vector<int32_t> FBatchIndexes;
    int32_t FBatchPos = -1;
    int32_t FBatchRounds = 0;
    int32_t FBatchRoundLimit = 0;
    bool FBatchHoldLast = false;
    bool FBatchFinal = false;
    int32_t FBatchTimeouts = 0;
    int32_t FBatchLastIndex = -1;
};
