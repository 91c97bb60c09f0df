#include "uLogManager.h"
#include "uCaptureClock.h"
#include "uStampClock.h"
#include "uThreadName.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <system_error>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#include <share.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

constexpr int32_t kDirectionSent = 1;
constexpr uint32_t kWaitMs = 100;
constexpr const char *kBinEnding = ".bin.log";
constexpr const char *kTxtEnding = ".txt.log";
constexpr const char *kFramesEnding = ".frames.log";
constexpr const char *kRawEnding = ".raw";
constexpr int kMaxNameTries = 1000;

std::tm LocalTime(std::time_t t) {
    std::tm tm{};
#if defined(_WIN32)
    localtime_s(&tm, &t);
#else
    localtime_r(&t, &tm);
#endif
    return tm;
}

bool EndsWith(const std::string &s, const std::string &tail) {
    return s.size() >= tail.size() && s.compare(s.size() - tail.size(), tail.size(), tail) == 0;
}

std::string Stem(const std::string &path, const char *ending) {
    const std::string e(ending);
    return EndsWith(path, e) ? path.substr(0, path.size() - e.size()) : path;
}

// Anything at the name counts, a dangling link included: the files are
// created exclusively, so such a name could never be opened.
bool Exists(const std::string &path) {
    std::error_code ec;
    return std::filesystem::exists(std::filesystem::symlink_status(std::filesystem::u8path(path), ec));
}

void RemoveFile(const std::string &path) {
    std::error_code ec;
    std::filesystem::remove(std::filesystem::u8path(path), ec);
}

} // namespace

std::string LogFileStamp() {
    return TStampClock::FileStamp(std::time(nullptr));
}

// ---------------------------------------------------------------------------
// One log file. Created only when its name is free, so a session never
// overwrites the log of an earlier one; other programs may read it while it
// is written.

struct TLogThread::TLogFile {
    int Fd = -1;

    static std::unique_ptr<TLogFile> CreateNew(const std::string &path) {
        auto f = std::make_unique<TLogFile>();
#if defined(_WIN32)
        const std::wstring wpath = std::filesystem::u8path(path).wstring();
        if (_wsopen_s(&f->Fd, wpath.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY,
                      _SH_DENYWR, _S_IREAD | _S_IWRITE) != 0)
            return nullptr;
#else
        // Traffic can hold what was typed into a device's console
        // (passwords): readable by the user alone.
        f->Fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        if (f->Fd < 0)
            return nullptr;
#endif
        return f;
    }

    // Everything or as much as the system took; one call in the usual case.
    int64_t Write(const char *data, size_t n) {
        size_t done = 0;
        while (done < n) {
#if defined(_WIN32)
            const int r = _write(Fd, data + done, static_cast<unsigned>(n - done));
#else
            const ssize_t r = ::write(Fd, data + done, n - done);
            if (r < 0 && errno == EINTR)
                continue;
#endif
            if (r <= 0)
                break;
            done += static_cast<size_t>(r);
        }
        return static_cast<int64_t>(done);
    }

    // Cuts the file back to size bytes: a line that could be written only
    // in part is taken out again, so the log never ends torn.
    void Truncate(int64_t size) {
#if defined(_WIN32)
        _chsize_s(Fd, size);
        _lseeki64(Fd, size, SEEK_SET);
#else
        if (::ftruncate(Fd, static_cast<off_t>(size)) == 0)
            ::lseek(Fd, static_cast<off_t>(size), SEEK_SET);
#endif
    }

    ~TLogFile() {
        if (Fd >= 0) {
#if defined(_WIN32)
            _close(Fd);
#else
            ::close(Fd);
#endif
        }
    }
};

// ---------------------------------------------------------------------------
// TLogThread

TLogThread::TLogThread(TMessageQueue &queue, std::string binPath, std::string txtPath,
                       int64_t maxFileSize)
    : TLogThread(queue, std::move(binPath), std::move(txtPath), {}, {}, TLogExtras{}, maxFileSize) {}

TLogThread::TLogThread(TMessageQueue &queue, std::string binPath, std::string txtPath, std::string framesPath,
                       std::string rawPath, const TLogExtras &extras, int64_t maxFileSize)
    : FQueue(queue), FBinPath(std::move(binPath)), FTxtPath(std::move(txtPath)),
      FBinStem(Stem(FBinPath, kBinEnding)), FTxtStem(Stem(FTxtPath, kTxtEnding)),
      FMaxFileSize(maxFileSize), FFramesPath(std::move(framesPath)), FRawPath(std::move(rawPath)),
      FFramesStem(Stem(FFramesPath, kFramesEnding)) {
    FPrefix.reserve(32);
    FLine.reserve(3 * QUEUE_MESSAGE_DATA_SIZE + 64);
    if (!FFramesPath.empty()) {
        // The file is UTF-8 whatever the view's encoding: entries come so.
        FFrames.Configure(extras.Rule, extras.CharTimeUs, extras.Render);
        FFrameSink = [this](const TFrame &, const std::string &entry) {
            FFrameText += entry;
            FFrameText += "\r\n";
        };
    }
}

TLogThread::~TLogThread() {
    Terminate();
    WaitFor();
}

void TLogThread::Start() {
    if (FThread.joinable())
        return;
    FRunning.store(true, std::memory_order_release);
    FThread = std::thread([this] {
        TThreadName::SetCurrent("tarvi-log");
        Execute();
    });
}

void TLogThread::WaitFor() {
    if (FThread.joinable())
        FThread.join();
}

bool TLogThread::WaitReady(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(FReadyLock);
    return FReadyCv.wait_for(lock, limit, [this] { return Ready(); });
}

void TLogThread::WaitReady() {
    std::unique_lock<std::mutex> lock(FReadyLock);
    FReadyCv.wait(lock, [this] { return Ready(); });
}

void TLogThread::Execute() {
    OpenFiles();
    if (!OpenFailed()) {
        auto record = std::make_unique<TQueueMessage>();
        bool writing = true;
        while (!Terminated()) {
            const TQueueResult r = FQueue.WaitPop(*record, kWaitMs);
            if (r == qrOk) {
                if (!WriteRecord(*record)) {
                    writing = false;
                    break;
                }
            } else if (r == qrClosed) {
                writing = false;
                break;
            }
            // A frame that went quiet is written without waiting for the next.
            if (FFramesFile && !IdleFrames(TCaptureClock::Now().TickUs)) {
                writing = false;
                break;
            }
        }
        // Asked to end: what was queued before that still belongs to the
        // session. Bounded, as the receive thread may go on pushing.
        if (writing && !OpenFailed()) {
            bool whole = true;
            for (int32_t i = 0; i < FQueue.Capacity(); ++i) {
                if (FQueue.TryPop(*record) != qrOk)
                    break;
                if (!WriteRecord(*record)) {
                    whole = false;
                    break;
                }
            }
            if (whole)
                FlushFrames();
        }
    }
    FRunning.store(false, std::memory_order_release);
}

void TLogThread::OpenFiles() {
    if (FBeforeOpen)
        FBeforeOpen(FBinPath, FTxtPath);
    const std::filesystem::path folder = std::filesystem::u8path(FBinPath).parent_path();
    if (!folder.empty()) {
        std::error_code ec;
        std::filesystem::create_directories(folder, ec);
    }
    FOpenFailed.store(false, std::memory_order_release);
    // Another instance may take the same names in the same second: the set
    // then moves on to "_2", "_3" ... like a session restarted at once.
    const std::string binFirst = FBinPath, txtFirst = FTxtPath, framesFirst = FFramesPath, rawFirst = FRawPath;
    const std::string rawStem = Stem(FRawPath, kRawEnding);
    for (int k = 1; k <= kMaxNameTries; ++k) {
        const std::string suffix = k == 1 ? std::string() : "_" + std::to_string(k);
        const std::string bin = k == 1 ? binFirst : FBinStem + suffix + kBinEnding;
        const std::string txt = k == 1 ? txtFirst : FTxtStem + suffix + kTxtEnding;
        const std::string frames =
            framesFirst.empty() ? std::string() : k == 1 ? framesFirst : FFramesStem + suffix + kFramesEnding;
        const std::string raw = rawFirst.empty() ? std::string() : k == 1 ? rawFirst : rawStem + suffix + kRawEnding;
        // All files of the set are created, or none stays.
        struct TWant {
            const std::string *Path;
            std::unique_ptr<TLogFile> *File;
        };
        const TWant wants[] = {{&bin, &FBinFile}, {&txt, &FTxtFile}, {&frames, &FFramesFile}, {&raw, &FRawFile}};
        int err = 0;
        for (const TWant &w : wants) {
            if (w.Path->empty())
                continue;
            *w.File = TLogFile::CreateNew(*w.Path);
            if (!*w.File) {
                err = errno != 0 ? errno : EIO;
                break;
            }
        }
        if (err != 0) {
            for (const TWant &w : wants) {
                if (*w.File) {
                    w.File->reset();
                    ::RemoveFile(*w.Path); // empty and ours: the set is taken together
                }
            }
            if (err == EEXIST)
                continue;
            break;
        }
        FBinPath = bin;
        FTxtPath = txt;
        FFramesPath = frames;
        FRawPath = raw;
        break;
    }
    FBinWritten = 0;
    FTxtWritten = 0;
    FFramesWritten = 0;
    FRawWritten = 0;
    const bool framesMissing = !FFramesPath.empty() && !FFramesFile;
    const bool rawMissing = !FRawPath.empty() && !FRawFile;
    if (!FBinFile || !FTxtFile || framesMissing || rawMissing) {
        FBinFile.reset();
        FTxtFile.reset();
        FFramesFile.reset();
        FRawFile.reset();
        FOpenFailed.store(true, std::memory_order_release);
    }
    FFilesOpen.store(FBinFile && FTxtFile, std::memory_order_release);
    FOpenedBinPath = FBinPath;
    FOpenedTxtPath = FTxtPath;
    {
        std::lock_guard<std::mutex> lock(FReadyLock);
        FReady.store(true, std::memory_order_release);
    }
    FReadyCv.notify_all();
}

// "[hh:nn:ss.zzz] RX: " for the moment the chunk was taken, in local time.
void TLogThread::FormatPrefix(const TQueueMessage &record) {
    // The same rule as every other time stamp of the program.
    const int64_t at = TStampClock::WallMs(record.Stamp.WallUs);
    int64_t second = at / 1000;
    int64_t ms = at % 1000;
    if (ms < 0) {
        ms += 1000;
        --second;
    }
    if (second != FPrefixSecond) {
        const std::tm tm = LocalTime(static_cast<std::time_t>(second));
        std::snprintf(FClock, sizeof FClock, "%02d:%02d:%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
        FPrefixSecond = second;
    }
    // "[" hh:nn:ss "." zzz "] RX: " is always 19 bytes.
    char text[19];
    text[0] = '[';
    std::memcpy(text + 1, FClock, 8);
    text[9] = '.';
    text[10] = char('0' + ms / 100);
    text[11] = char('0' + ms / 10 % 10);
    text[12] = char('0' + ms % 10);
    std::memcpy(text + 13, record.Direction == kDirectionSent ? "] TX: " : "] RX: ", 6);
    FPrefix.assign(text, 19);
}

bool TLogThread::WriteLine(TLogFile &file, const std::string &path, int64_t &written) {
    errno = 0;
    const int64_t done = file.Write(FLine.data(), FLine.size());
    if (done == static_cast<int64_t>(FLine.size())) {
        written += done;
        return true;
    }
    // A full disk or another write error: the session's writing ends here,
    // with every line before this one whole.
    const int err = errno != 0 ? errno : ENOSPC;
    if (done > 0)
        file.Truncate(written);
    Fail(path, err);
    return false;
}

void TLogThread::Fail(const std::string &path, int error) {
    {
        std::lock_guard<std::mutex> lock(FFailureLock);
        FFailurePath = path;
        FFailureError = std::generic_category().message(error);
    }
    FWriteFailed.store(true, std::memory_order_release);
}

bool TLogThread::WriteRecord(const TQueueMessage &record) {
    static const char kHex[] = "0123456789ABCDEF";
    const int32_t n = record.Length < 0                        ? 0
                      : record.Length > QUEUE_MESSAGE_DATA_SIZE ? QUEUE_MESSAGE_DATA_SIZE
                                                                : record.Length;
    FormatPrefix(record);

    if (FBinFile) {
        if (FBinWritten >= FMaxFileSize && !RotateBinFile())
            return false;
        FLine.assign(FPrefix);
        const size_t base = FLine.size();
        FLine.resize(base + (n > 0 ? 3 * static_cast<size_t>(n) - 1 : 0));
        char *out = FLine.data() + base;
        for (int32_t i = 0; i < n; ++i) {
            if (i > 0)
                *out++ = ' ';
            *out++ = kHex[record.Data[i] >> 4];
            *out++ = kHex[record.Data[i] & 0x0F];
        }
        FLine.append("\r\n");
        if (!WriteLine(*FBinFile, FBinPath, FBinWritten))
            return false;
    }
    if (FTxtFile) {
        if (FTxtWritten >= FMaxFileSize && !RotateTxtFile())
            return false;
        FLine.assign(FPrefix);
        const size_t base = FLine.size();
        FLine.resize(base + static_cast<size_t>(n));
        char *out = FLine.data() + base;
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t b = record.Data[i];
            const bool plain = b == 9 || b == 10 || b == 13 || (b >= 32 && b <= 126);
            *out++ = plain ? static_cast<char>(b) : '.';
        }
        FLine.append("\r\n");
        if (!WriteLine(*FTxtFile, FTxtPath, FTxtWritten))
            return false;
    }
    if (FRawFile && record.Direction != kDirectionSent && n > 0) {
        // No limit and no rotation: the capture is the device's bytes whole.
        FLine.assign(reinterpret_cast<const char *>(record.Data), static_cast<size_t>(n));
        if (!WriteLine(*FRawFile, FRawPath, FRawWritten))
            return false;
    }
    if (FFramesFile)
        return WriteFrames(record.Direction == kDirectionSent ? ddTX : ddRX, record.Stamp, record.Data, n);
    return true;
}

bool TLogThread::WriteFrames(TDataDirection direction, const TCaptureStamp &stamp, const uint8_t *data, int32_t n) {
    FFrames.Feed(direction, stamp, data, static_cast<size_t>(n), -1, FFrameSink);
    return WriteFrameText();
}

bool TLogThread::IdleFrames(uint64_t nowUs) {
    if (!FFramesFile)
        return true;
    FFrames.Idle(nowUs, FFrameSink);
    return WriteFrameText();
}

bool TLogThread::FlushFrames() {
    if (!FFramesFile)
        return true;
    FFrames.Flush(FFrameSink);
    return WriteFrameText();
}

bool TLogThread::WriteFrameText() {
    if (FFrameText.empty() || !FFramesFile)
        return true;
    if (FFramesWritten >= FMaxFileSize &&
        !Rotate(FFramesFile, FFramesPath, FFramesStem, kFramesEnding, FFramesWritten))
        return false;
    FLine.swap(FFrameText);
    FFrameText.clear();
    return WriteLine(*FFramesFile, FFramesPath, FFramesWritten);
}

bool TLogThread::RotateBinFile() {
    return Rotate(FBinFile, FBinPath, FBinStem, kBinEnding, FBinWritten);
}

bool TLogThread::RotateTxtFile() {
    return Rotate(FTxtFile, FTxtPath, FTxtStem, kTxtEnding, FTxtWritten);
}

// Continues in <first file's name>_<YYYYMMDD_HHmmss><ending>; a second
// rotation within the same second takes a "_2", "_3" ... suffix instead of
// overwriting the file just completed.
bool TLogThread::Rotate(std::unique_ptr<TLogFile> &file, std::string &path,
                        const std::string &stem, const char *ending, int64_t &written) {
    file.reset();
    const std::string base = stem + "_" + LogFileStamp();
    std::string candidate = base + ending;
    int err = EEXIST;
    for (int k = 1; k <= kMaxNameTries; ++k) {
        candidate = (k == 1 ? base : base + "_" + std::to_string(k)) + ending;
        if (Exists(candidate))
            continue;
        file = TLogFile::CreateNew(candidate);
        if (file) {
            path = candidate;
            written = 0;
            return true;
        }
        err = errno != 0 ? errno : EIO;
        if (err != EEXIST)
            break;
    }
    // The session's writing ends here as on a failed write, and is told
    // the same way.
    Fail(candidate, err);
    return false;
}

// ---------------------------------------------------------------------------
// TLogManager

TLogManager::TLogManager() : FQueue(std::make_unique<TMessageQueue>(QueueCapacity))
{
    // Nobody takes from the queue until a log session starts: what the
    // fan-out offers meanwhile is refused as closed, not counted as lost.
    FQueue->Shutdown();
}

TLogManager::~TLogManager() {
    Stop();
}

bool TLogManager::Start(const std::filesystem::path &folder, const std::string &portName) {
    if (FActive)
        return false;
    // A session started within the same second as an earlier one (Start, Stop,
    // Start) gets a "_2" suffix rather than overwriting that session's files.
    const std::string stem = (folder / std::filesystem::u8path(portName + "_" + LogFileStamp())).string();
    std::string bin, txt, frames, raw;
    for (int k = 1; k <= kMaxNameTries; ++k) {
        const std::string s = k == 1 ? stem : stem + "_" + std::to_string(k);
        bin = s + kBinEnding;
        txt = s + kTxtEnding;
        frames = FExtras.FrameLog ? s + kFramesEnding : std::string();
        raw = FExtras.RawLog ? s + kRawEnding : std::string();
        if (!Exists(bin) && !Exists(txt) && (frames.empty() || !Exists(frames)) && (raw.empty() || !Exists(raw)))
            break;
    }
    FBinFileName = bin;
    FTxtFileName = txt;
    FFramesFileName = frames;
    FRawFileName = raw;

    // Reopens the queue, shut while no session ran.
    FQueue->Clear();
    FThread = std::make_unique<TLogThread>(*FQueue, FBinFileName, FTxtFileName, FFramesFileName, FRawFileName,
                                           FExtras, FMaxFileSize);
    FThread->SetBeforeOpen(FBeforeOpen);
    FThread->Start();
    // The thread always answers once it has tried both files; until then
    // its names and its result are its own, so the wait has no limit.
    FThread->WaitReady();
    if (FThread->OpenFailed() || !FThread->FilesOpen()) {
        FThread->Terminate();
        FQueue->Shutdown(); // wakes the thread if one of the files did open
        FThread->WaitFor();
        FThread.reset();
        return false;
    }
    // The names the thread could take (another instance may have had these).
    FBinFileName = FThread->OpenedBinPath();
    FTxtFileName = FThread->OpenedTxtPath();
    FFramesFileName = FThread->FramesPath();
    FRawFileName = FThread->RawPath();
    FActive = true;
    return true;
}

std::string TLogManager::FilePortName(const std::string &port) {
    std::string name = port.empty() ? std::string("COM") : port;
    for (char &c : name)
        if (c == '\\' || c == '/' || c == ':')
            c = '_';
    return name;
}

bool TLogManager::WriteFailed() const {
    return FActive && FThread && FThread->WriteFailed();
}

void TLogManager::Stop() {
    if (!FActive)
        return;
    // The thread writes what is already queued, then ends; only then is the
    // queue shut, so those records are not lost.
    FThread->Terminate();
    FThread->WaitFor();
    FQueue->Shutdown();
    FThread.reset();
    FActive = false;
}

void TLogManager::LogTX(const void *data, int32_t count) {
    if (!FActive || count <= 0)
        return;
    LogTX(data, count, TCaptureClock::Now());
}

void TLogManager::LogTX(const void *data, int32_t count, const TCaptureStamp &stamp) {
    if (!FActive || count <= 0)
        return;
    // Logged whole, in slices of what a queue record holds, as received
    // data is.
    const auto *p = static_cast<const uint8_t *>(data);
    for (int32_t at = 0; at < count; at += QUEUE_MESSAGE_DATA_SIZE)
        FQueue->Push(p + at, std::min<int32_t>(QUEUE_MESSAGE_DATA_SIZE, count - at), kDirectionSent, stamp);
}
