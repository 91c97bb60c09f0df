#include "uStoreRecovery.h"

#include <algorithm>
#include <chrono>
#include <set>
#include <system_error>

#include "uFileStore.h"

namespace fs = std::filesystem;

namespace {

std::string Utf8(const fs::path &p)
{
    const std::u8string u = p.u8string();
    return std::string(u.begin(), u.end());
}

// The name must be longer than prefix and extension together, so the two cannot overlap and the
// subtraction below cannot wrap.
bool IsStoreName(const fs::path &file, const std::string &prefix)
{
    const std::string name = Utf8(file.filename());
    static const std::string ext = ".logstore";
    return name.size() > prefix.size() + ext.size() && name.compare(0, prefix.size(), prefix) == 0 &&
           name.compare(name.size() - ext.size(), ext.size(), ext) == 0;
}

// Records of the earlier layout carry ticks only. Within the same start of
// the machine the clocks' offset now dates them; a store from before a
// restart is dated by its last write, which followed its last record.
void DateLegacyRecords(TFileStore &store, fs::file_time_type lastWrite)
{
    TStoreRecord last;
    if (!store.Legacy() || !store.GetRecord(store.Count() - 1, last))
        return;
    const int64_t writtenUs = std::chrono::duration_cast<std::chrono::microseconds>(
                                  std::chrono::file_clock::to_sys(lastWrite).time_since_epoch())
                                  .count();
    const int64_t shift = writtenUs - last.WallUs;
    if (shift <= -TStoreRecovery::ForeignTicksUs || shift >= TStoreRecovery::ForeignTicksUs)
        store.SetLegacyWallOffsetUs(writtenUs - int64_t(last.TickUs));
}

// Calls take(file, handle) for every store file of prefix in folders that
// is a regular file of the current user whose lock was free; the lock is
// held then and take owns the handle; take returns false to end the walk.
// Folders named twice are walked once.
template <class F>
void EachUnheld(const std::vector<fs::path> &folders, const std::string &prefix, const std::atomic<bool> *cancel,
                F &&take)
{
    const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    std::set<fs::path> seen;
    for (const fs::path &folder : folders) {
        if (cancelled())
            return;
        std::error_code ec;
        if (folder.empty())
            continue;
        const fs::path key = fs::weakly_canonical(folder, ec);
        if (!seen.insert(ec ? folder : key).second)
            continue;
        for (fs::directory_iterator it(folder, ec), end; !ec && it != end && !cancelled(); it.increment(ec)) {
            const fs::path file = it->path();
            if (!IsStoreName(file, prefix) || it->is_symlink(ec) || !it->is_regular_file(ec))
                continue;
            StoreFile::THandle h = StoreFile::InvalidHandle;
            try {
                h = StoreFile::OpenOwned(Utf8(file));
                if (h == StoreFile::InvalidHandle)
                    continue;
                if (!StoreFile::TryLock(h)) {
                    // A running instance's store.
                    StoreFile::Close(h);
                    continue;
                }
            } catch (const std::exception &) {
                StoreFile::Close(h);
                continue;
            }
            if (!take(file, h))
                return;
        }
    }
}

} // namespace

int TStoreRecovery::RemoveUnheld(const std::vector<fs::path> &folders, const std::string &prefix)
{
    int removed = 0;
    EachUnheld(folders, prefix, nullptr, [&](const fs::path &file, StoreFile::THandle h) {
        try {
            StoreFile::RemoveOpen(h, Utf8(file));
            ++removed;
        } catch (const std::exception &) {
            // Left as it is; the next start tries again.
        }
        StoreFile::Close(h);
        return true;
    });
    return removed;
}

TStoreRecovery::TStoreRecovery() = default;

TStoreRecovery::~TStoreRecovery()
{
    for (size_t i = 0; i < FHandles.size(); ++i)
        Release(i);
}

bool TStoreRecovery::Scan(const std::vector<fs::path> &folders, const std::string &prefix,
                          const std::atomic<bool> *cancel)
{
    struct TFoundHandle {
        TDeadStore Store;
        StoreFile::THandle Handle;
        std::unique_ptr<TFileStore> Index;
    };
    std::vector<TFoundHandle> found;
    const auto cancelled = [cancel] { return cancel && cancel->load(std::memory_order_relaxed); };
    EachUnheld(folders, prefix, cancel, [&](const fs::path &file, StoreFile::THandle h) {
        const std::string name = Utf8(file);
        try {
            TDeadStore dead;
            dead.File = file;
            std::unique_ptr<TFileStore> store = TFileStore::OpenExisting(name, cancel);
            if (!store) {
                // Cancelled: not claimed, found again next time.
                StoreFile::Close(h);
                return false;
            }
            dead.Records = store->Count();
            dead.ReceivedBytes = store->TotalBytes(ddRX);
            dead.SentBytes = store->TotalBytes(ddTX);
            std::error_code ec;
            dead.LastWrite = fs::last_write_time(file, ec);
            DateLegacyRecords(*store, dead.LastWrite);
            if (dead.Records == 0) {
                // Nothing to offer: a session that died before its first
                // record, or whose first write was cut short.
                StoreFile::RemoveOpen(h, name);
                StoreFile::Close(h);
                return true;
            }
            found.push_back({dead, h, std::move(store)});
        } catch (const std::exception &) {
            // Unreadable: leave it as it is.
            StoreFile::Close(h);
        }
        return true;
    });
    std::stable_sort(found.begin(), found.end(),
                     [](const TFoundHandle &a, const TFoundHandle &b) { return a.Store.LastWrite < b.Store.LastWrite; });
    if (cancelled()) {
        // A cancelled scan claims nothing: every store stays for the next start.
        for (TFoundHandle &f : found)
            StoreFile::Close(f.Handle);
        return false;
    }
    for (TFoundHandle &f : found) {
        FFound.push_back(f.Store);
        FHandles.push_back(f.Handle);
        FStores.push_back(std::move(f.Index));
    }
    return true;
}

std::unique_ptr<TFileStore> TStoreRecovery::Open(size_t i)
{
    if (!Held(i))
        throw std::system_error(std::make_error_code(std::errc::bad_file_descriptor), "store not held");
    if (FStores[i])
        return std::move(FStores[i]);
    std::unique_ptr<TFileStore> store = TFileStore::OpenExisting(Utf8(FFound[i].File));
    DateLegacyRecords(*store, FFound[i].LastWrite);
    return store;
}

// When the removal throws, the handle and its lock are kept, so the call can be repeated. For a
// store not held, error is left unchanged.
bool TStoreRecovery::Remove(size_t i, std::string &error)
{
    if (!Held(i))
        return false;
    try {
        StoreFile::RemoveOpen(FHandles[i], Utf8(FFound[i].File));
    } catch (const std::exception &e) {
        error = e.what();
        return false;
    }
    Release(i);
    return true;
}

void TStoreRecovery::Release(size_t i)
{
    if (!Held(i))
        return;
    StoreFile::Close(FHandles[i]);
    FHandles[i] = StoreFile::InvalidHandle;
    FStores[i].reset();
}
