#pragma once
// One terminal session: what one serial port needs while the window works
// with it, and the operations the window performs on it.
//
// The session is the face of four parts, each owning its state and its
// threads; it builds them, wires them to one another and runs the steps that
// span them (opening, closing, a loss, a suspension, shutting down) so the
// window hears of them in one order:
//
//   TPortOpener            the serial engine and the opening of its port, at
//                          once or on a worker (Open, BeginOpen, CancelOpen)
//   TConnectionSupervisor  the kept connection: loss, reconnection attempts,
//                          Suspend and Resume; its tick decides (MonitorTick)
//                          and the session acts
//   TSessionCapture        the record store, the dispatcher with the window's
//                          receive queue and the other consumers, the receive
//                          thread, the capture thread that stores chunks
//                          (DrainReceived), the view's idle spell
//                          (NoteViewIdle, OnRecordGrew), store failures, the
//                          counters and the drop counts
//   TSendPath              the sender thread and the one road of sent bytes
//                          (SendCommand; files go the same road), the rule of
//                          which sender may run (MaySend), file sends and the
//                          state of a batch run
//
// The capture and the send path meet at one point: the sender thread
// records what went out through TSessionCapture::StoreSent, under the
// capture's lock, so the store keeps the true order of RX and TX. The
// session itself keeps the log writer both of them feed, the frame format,
// and the control lines and break. The command library stays with the
// window; batch steps are handed the library they read.
//
// Plain C++ with no display: the window drives it from its UI thread and
// hears of what happens through the callbacks in TSessionEvents. The end of
// a receive thread is noticed on that thread; the session hands it to the
// UI thread through the poster the window installs (SetPoster), so every
// callback runs on the UI thread. The end of a send comes the same way.
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "uConnectionSupervisor.h"
#include "uFrameRenderer.h"
#include "uFramer.h"
#include "uPortOpener.h"
#include "uSendPath.h"
#include "uSerialEngine.h"
#include "uSessionCapture.h"
#include "uSessionEvents.h"

class TFileStore;
class TLogManager;
class TMessageDispatcher;
class TMessageQueue;

class TTerminalSession {
public:
    static constexpr int32_t RecvQueueSlots = TSessionCapture::RecvQueueSlots;
    // The longest the capture thread sleeps while fewer chunks wait than
    // wake it (the window's tick normally takes them long before).
    static constexpr int32_t CaptureWaitMs = TSessionCapture::CaptureWaitMs;
    // A lost port is tried once a tick QuickReconnectAttempts times, then
    // every SlowReconnectTicks ticks until the device returns or the user
    // closes: a board being re-flashed is away for tens of seconds.
    static constexpr int32_t QuickReconnectAttempts = TConnectionSupervisor::QuickReconnectAttempts;
    static constexpr int32_t SlowReconnectTicks = TConnectionSupervisor::SlowReconnectTicks;

    using TCommThreadFactory = TSessionCapture::TCommThreadFactory;
    using TEngineFactory = TPortOpener::TEngineFactory;
    using TPoster = std::function<void(std::function<void()>)>;

    // Creates the session record store in tempDir (a fresh time-stamped
    // name), the engine, the dispatcher with the receive queue subscribed,
    // and the log writer. Throws when the store cannot be created. engine:
    // the engine to use (tests hand in one on a scripted binding); null: an
    // engine on the system's serial ports.
    explicit TTerminalSession(const std::filesystem::path &tempDir, std::unique_ptr<TSerialEngine> engine = {});
    // The same with folders to try in order (TAppPaths::StoreDirs): the
    // store goes to the first that can take it, created when missing and
    // checked with a trial write. Throws EStoreUnavailable when none can.
    explicit TTerminalSession(const std::vector<std::filesystem::path> &storeDirs,
                              std::unique_ptr<TSerialEngine> engine = {});
    // Shuts down (if not done yet), stops the log writer, closes the store
    // and deletes its file.
    ~TTerminalSession();

    TTerminalSession(const TTerminalSession &) = delete;
    TTerminalSession &operator=(const TTerminalSession &) = delete;

    // ---- wiring ----
    TSessionEvents &Events() { return FEvents; }
    // How the end of a receive thread reaches the UI thread. Without a
    // poster the call runs at once on the receive thread (tests that have no
    // event loop poll for it instead, see PendingReceiveEnd).
    void SetPoster(TPoster poster) { FPoster = std::move(poster); }
    // How receive threads are made; empty: a TCommThread.
    void SetCommThreadFactory(TCommThreadFactory factory) { FCapture.SetCommThreadFactory(std::move(factory)); }
    // How an engine is made when an opening that is called off still holds
    // the current one (a local open blocked in the driver): the old engine
    // stays with its worker, which closes what it opens late. Empty: an
    // engine on the system's serial ports.
    void SetEngineFactory(TEngineFactory factory) { FOpener.SetEngineFactory(std::move(factory)); }
    // Queues that receive data while a receive thread runs, besides the
    // window's own (the frame parser's input, say). Emptied at every start.
    void AddConsumer(TMessageQueue *queue) { FCapture.AddConsumer(queue); }
    // Takes a queue out again, at once (its owner is going away).
    void RemoveConsumer(TMessageQueue *queue) { FCapture.RemoveConsumer(queue); }

    // ---- owned parts ----
    TSerialEngine &Engine() { return FOpener.Engine(); }
    TMessageDispatcher &Dispatcher() { return FCapture.Dispatcher(); }
    TMessageQueue &RecvQueue() { return FCapture.RecvQueue(); }
    TFileStore &Store() { return FCapture.Store(); }
    TLogManager &LogManager() { return *FLogManager; }
    const std::string &StoreFileName() const { return FCapture.StoreFileName(); }

    // ---- connection ----
    // Not while an opening is under way, even once the engine has the port:
    // it counts as open when its receive thread runs. UI thread.
    bool IsOpen() const { return FOpener.PortOpen(); }
    bool HasCommThread() const { return FCapture.HasCommThread(); }
    // Opens the port and starts the receive thread; the connection is kept
    // (supervised) from now on. False with the port layer's text. Waits for
    // the port: a network port may take seconds.
    bool Open(const TSerialConfig &config, std::string &error);
    // Opens as Open does, but on a worker thread, and returns at once; the
    // outcome comes through the poster as OnOpened or OnOpenFailed. Without
    // a poster there is no thread to report to: it opens at once, events
    // included. False (nothing begun) while an opening is under way or
    // after Shutdown.
    bool BeginOpen(const TSerialConfig &config);
    // An opening (BeginOpen or a reconnection attempt) is under way.
    bool Opening() const { return FOpener.Opening(); }
    // The opening under way is a reconnection attempt of the monitor.
    bool Reconnecting() const { return Opening() && FOpener.Attempt() > 0; }
    // Calls off the opening under way and returns at once: the port stays
    // closed and no event tells of it. A worker that has not finished keeps
    // the engine it is opening with (a network port gives up within tens of
    // milliseconds, a blocked local open whenever the driver lets it) and
    // closes whatever it opened late; the session goes on with a new
    // engine. Close, Suspend and Shutdown do this first.
    void CancelOpen();
    // Applies config's baud rate, data, stop and parity bits and flow
    // control to the open port at once. False with the user's text when the
    // port is closed or the device refused or substituted a setting (the
    // port then keeps what it had).
    bool ApplyLineSettings(const TSerialConfig &config, std::string &error);
    // The text for a failed Open or Reconfigure: each setting the device
    // substituted, with what was asked and what the device took, or the
    // port layer's own text when nothing was substituted.
    static std::string SettingsFailureText(const std::string &portError, const TSettingSubstitution &substitution)
    {
        return TPortOpener::SettingsFailureText(portError, substitution);
    }
    // Stops reception, closes the port and forgets the kept connection.
    void Close();
    // Stops reception, calls off an opening under way (the user's or a
    // reconnection attempt) and closes the port, but keeps the connection:
    // the stop before a curve-file import. Supervision and reconnection
    // wait until Resume, so nothing is received meanwhile.
    void Suspend();
    // Ends a Suspend: the monitor's next tick takes a kept connection up
    // again (as a loss, reconnecting when asked to).
    void Resume();
    // A connection is kept: opened by the user and not closed since.
    bool Kept() const { return FSupervisor.Kept(); }
    int32_t ReconnectAttempts() const { return FSupervisor.ReconnectAttempts(); }
    // One tick of the connection monitor (once a second while kept):
    // notices a lost port and, with autoReconnect, reopens it with config
    // (as BeginOpen does: on a worker when a poster is set). A tick while an
    // attempt is under way, or while suspended, does nothing.
    void MonitorTick(bool autoReconnect, const TSerialConfig &config);

    // Receive thread control (Open and Close do this themselves).
    void StartReceiving();
    void StopReceiving();

    // Shuts the queues, stops the receive thread and closes the port; the
    // log writer and the store stay usable. Called at the start of shutdown.
    void Shutdown();

    // ---- control lines and break ----
    // DTR and RTS as the user set them: held from the first moment of every
    // open (and reconnection) and applied at once while open. Both on by
    // default.
    void SetDtr(bool on);
    void SetRts(bool on);
    bool Dtr() const { return FDtr; }
    bool Rts() const { return FRts; }
    // Whether the open port's device has modem lines; false while closed
    // and for a device without them (a pseudo-terminal, raw TCP).
    bool ControlLinesSupported();
    // CTS, DSR, DCD, RI as TModemStatusBits; false as ControlLinesSupported.
    bool PollModemStatus(uint32_t &bits);
    // How long a break holds the line; the caller times it and calls
    // EndBreak. Kept within MinBreakMs..MaxBreakMs.
    static constexpr int32_t DefaultBreakMs = 250;
    static constexpr int32_t MinBreakMs = 10;
    static constexpr int32_t MaxBreakMs = 10000;
    void SetBreakMs(int32_t ms);
    int32_t BreakMs() const { return FBreakMs; }
    // Starts a break; false when one is on, the port is closed or the
    // device cannot break.
    bool StartBreak();
    void EndBreak();
    bool BreakActive() const { return FBreakActive; }

    // ---- received data ----
    // Received chunks reach the store on the session's own capture thread,
    // which never waits for the window: a modal box or a slow tick cannot
    // make the receive queue overflow. Every take from the queue and its
    // append happen under one lock, shared with the send path, so the store
    // keeps the true order of RX and TX.
    //
    // Stores whatever still waits in the receive queue and returns the
    // received bytes stored since the last call (by either thread). A store
    // that cannot take more is told once through OnStoreFailed. UI thread.
    int64_t DrainReceived();
    // The view's tick found nothing new and the store holds storeCount
    // records, all shown: true when nothing came meanwhile, and the tick may
    // stop until OnRecordGrew. Until then the capture thread sleeps with no
    // time-out and wakes for the first chunk. UI thread.
    bool NoteViewIdle(int32_t storeCount) { return FCapture.NoteViewIdle(storeCount); }
    bool ViewIdle() const { return FCapture.ViewIdle(); }
    // Reads the receive thread has begun, 0 without one: on a silent line
    // that can wait with no time-out it stays put. Any thread.
    int64_t ReceiveReads() const { return FCapture.ReceiveReads(); }
    // Times the capture thread has woken (for chunks, its backstop time-out
    // or a stop). Any thread.
    int64_t CaptureWakes() const { return FCapture.CaptureWakes(); }
    // The capture thread sleeps with no time-out (the view is idle). Any thread.
    bool CaptureSleeps() const { return FCapture.CaptureSleeps(); }
    // Empties the store and zeroes both counters; a store that had stopped
    // on a failed write takes chunks again (OnStoreResumed).
    void ClearRecord() { FCapture.ClearRecord(); }
    int64_t RxBytes() const { return FCapture.RxBytes(); }
    // Chunks refused by a full queue since the session began: the window's
    // (the record itself), the log writer's and the other consumers'.
    using TDropCounts = TSessionCapture::TDropCounts;
    TDropCounts Dropped() const { return FCapture.Dropped(); }
    // Storing has stopped on a failed write; the error text, empty while
    // storing works. UI thread.
    std::string StoreError() const { return FCapture.StoreError(); }
    // Receive line errors per kind since the port was last opened.
    TLineErrorCounts LineErrors() const { return FOpener.Engine().LineErrors(); }
    int64_t TxBytes() const { return FCapture.TxBytes(); }
    // Counts bytes that went out other than through SendCommand.
    void AddTxBytes(int64_t n) { FCapture.AddTxBytes(n); }

    // ---- frames ----
    // How received and sent records are cut into frames and shown (the
    // receive view's choices). Gap rules in character times use the line
    // settings the port was last opened with (FrameCharTimeUs). The frame
    // log of the next logging session follows them too.
    void SetFrameFormat(const TFramingRule &rule, const TFrameRenderOptions &render);
    const TFramingRule &FrameRule() const { return FFrameRule; }
    const TFrameRenderOptions &FrameRender() const { return FFrameRender; }
    // Microseconds one character takes on the line (TFramer::CharTimeUs).
    double FrameCharTimeUs() const;

    // ---- sending ----
    // Encoding of sent text and received text ("ASCII", "UTF-8", "GBK").
    void SetEncoding(const std::string &encoding) { FSenders.SetEncoding(encoding); }
    const std::string &Encoding() const { return FSenders.Encoding(); }
    // What a command's new-line flag appends: "\r\n" (the default), "\n"
    // or "\r"; for every sender, the library's commands included.
    void SetNewLine(const std::string &ending) { FSenders.SetNewLine(ending); }
    const std::string &NewLine() const { return FSenders.NewLine(); }
    // The bytes SendCommand would write for cmd. False with the error text
    // on a bad hexadecimal token.
    bool BuildCommandBytes(const TSerialCommand &cmd, std::vector<uint8_t> &bytes, std::string &error) const
    {
        return FSenders.BuildCommandBytes(cmd, bytes, error);
    }
    // The one rule of which sender may run, for starting one and for each
    // send: nothing while the port is closed; nothing beside a file being
    // sent; auto send and a batch run exclude each other; a file waits for
    // both to end. A single manual send may go beside auto send or a batch.
    // False with the user's text. UI thread.
    bool MaySend(TSender who, std::string &error) const { return FSenders.MaySend(who, error); }
    // Auto send is on (the window says so); it counts for MaySend.
    void SetAutoSending(bool on) { FSenders.SetAutoSending(on); }
    // Bytes are still going out (a command's, or the last slice of a
    // cancelled file); another send is refused until they are done.
    bool SendPending() const { return FSenders.SendPending(); }

    // Called on the UI thread with the outcome of a send that returned Pending.
    using TSendDone = TSendPath::TSendDone;
    // Turns cmd into bytes and hands them to the sender thread, which writes
    // them and, as they go out, counts, logs and stores them (OnSent tells
    // the UI thread). Refused at once, nothing written, when MaySend says
    // no, when a command is still going out (MSG_SEND_PENDING) and on a bad
    // token. With a poster it returns Pending at once and done hears the
    // outcome; without one it waits for the write and returns its outcome
    // (done is not called).
    TSendResult SendCommand(const TSerialCommand &cmd, TSender who = TSender::Manual, TSendDone done = {})
    {
        return FSenders.SendCommand(cmd, who, std::move(done));
    }

    // Sends bytes as they are, like SendCommand.
    TSendResult SendBytes(const std::vector<uint8_t> &bytes, TSender who = TSender::Manual, TSendDone done = {})
    {
        return FSenders.SendBytes(bytes, who, std::move(done));
    }

    // ---- sending a file ----
    // Starts sending a file in chunks of chunkBytes with delayMs between
    // chunks, on the sender thread, so the caller never waits for the line.
    // Refused (with the user's text) as MaySend says, while a command is
    // still going out, and for an unreadable or empty file. Only one chunk
    // is read into memory at a time.
    bool FileSendBegin(const std::filesystem::path &path, int32_t chunkBytes, std::string &error,
                       int32_t delayMs = 0)
    {
        return FSenders.FileSendBegin(path, chunkBytes, error, delayMs);
    }
    // Tells how the send stands: chunks are recorded (store, TX counter,
    // log: the path of every send), one record per chunk, by the sender
    // thread as they go out; OnSent tells of them here too.
    TFileSendStep FileSendStep(std::string &error) { return FSenders.FileSendStep(error); }
    // Stops after the slice being written; what went out is recorded.
    // Waits briefly for the writer (a device holding flow control can keep
    // it longer: its last piece is counted at a later drain).
    void FileSendCancel() { FSenders.FileSendCancel(); }
    bool FileSending() const { return FSenders.FileSending(); }
    // The file's size, and the bytes sent of it (kept after the end).
    int64_t FileSendSize() const { return FSenders.FileSendSize(); }
    int64_t FileSentBytes() const { return FSenders.FileSentBytes(); }

    // ---- batch run ----
    // Starts a run; its set of commands is fixed at its first step.
    void BatchBegin() { FSenders.BatchBegin(); }
    // Sends the next command of a running run. error: the text of a failed
    // step (also when the port is not open). A step whose write is still
    // under way returns Sent; done hears its outcome as SendCommand's, a
    // failed write having ended the run first.
    TBatchStepResult BatchStep(const TCommandManager *library, bool loop, std::string &error,
                               TSendDone done = {})
    {
        return FSenders.BatchStep(library, loop, error, std::move(done));
    }
    void BatchStop() { FSenders.BatchStop(); }
    // With loop, the run ends after this many rounds; 0: it loops until
    // stopped. Kept across runs.
    void SetBatchRoundLimit(int32_t rounds) { FSenders.SetBatchRoundLimit(rounds); }
    // For a run that waits for replies: the step that sends the run's last
    // command returns Finished but leaves the run going (BatchAwaitingLast)
    // until the next step, which sends nothing and ends it, so the last
    // reply is waited for like every other. Kept across runs.
    void SetBatchHoldLast(bool hold) { FSenders.SetBatchHoldLast(hold); }
    bool BatchAwaitingLast() const { return FSenders.BatchAwaitingLast(); }
    // Steps whose reply did not come in time, in the current or last run.
    void BatchCountTimeout() { FSenders.BatchCountTimeout(); }
    int32_t BatchTimeouts() const { return FSenders.BatchTimeouts(); }
    // The library position of the command the last step sent, -1 before any.
    int32_t BatchLastIndex() const { return FSenders.BatchLastIndex(); }
    bool BatchRunning() const { return FSenders.BatchRunning(); }
    int32_t BatchPos() const { return FSenders.BatchPos(); }
    int32_t BatchRounds() const { return FSenders.BatchRounds(); }
    const std::vector<int32_t> &BatchIndexes() const { return FSenders.BatchIndexes(); }

    // For tests without an event loop: the receive thread has ended and its
    // notice waits; HandleReceiveEnd processes it on the calling thread.
    bool PendingReceiveEnd() const { return FCapture.PendingReceiveEnd(); }
    void HandleReceiveEnd();

    // Bytes of the trial write that proves a folder can take the store.
    static constexpr int32_t StoreProbeBytes = TSessionCapture::StoreProbeBytes;

private:
    // attempt: 0 for the user's opening, else the reconnection attempt.
    bool StartOpen(const TSerialConfig &config, int32_t attempt);
    void FinishOpen(const TSerialConfig &config, int32_t attempt, bool ok, const std::string &error, int32_t code);
    // clearConsumers: empty the other consumers' queues first (a new
    // opening), or keep what waits in them (the same opening goes on).
    void StartReceiving(bool clearConsumers);
    // config with DTR and RTS as the user set them, for an open to apply
    // from its first moment.
    TSerialConfig WithControlLines(const TSerialConfig &config) const;
    void Fire(const std::function<void()> &event);

    TSessionEvents FEvents;
    TPoster FPoster;
    // The engine every part reaches the port through, and its opening.
    TPortOpener FOpener;
    std::unique_ptr<TLogManager> FLogManager;
    // Stores what is received and, through StoreSent, what the sender
    // thread sent, under its one lock.
    TSessionCapture FCapture;
    bool FShutDown = false;

    // The kept connection: lost or not, and when to try it again.
    TConnectionSupervisor FSupervisor;
    // The sender thread and the rule of which sender may run; after the
    // parts it reaches, so it ends first.
    TSendPath FSenders;

    TFramingRule FFrameRule;
    TFrameRenderOptions FFrameRender;

    bool FDtr = true;
    bool FRts = true;
    int32_t FBreakMs = DefaultBreakMs;
    bool FBreakActive = false;
};
