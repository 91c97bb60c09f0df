#pragma once
// Finds the record stores that sessions which died (killed, crashed, power
// lost) left behind, so that what they received can still be saved.
//
// A live session holds its store's advisory lock (TFileStore). A store in
// one of the scanned folders whose lock is free, which is a regular file of
// the current user, belongs to a session that is gone. The scan takes the
// lock of each such store and keeps it until the store is removed or let
// go, so two instances starting together never offer the same store. Files
// of other users, links and locked stores are never touched. Stores without
// any record are removed at once: there is nothing to offer.
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "uStoreFile.h"

class TFileStore;

class TStoreRecovery {
public:
    struct TDeadStore {
        std::filesystem::path File;
        int32_t Records = 0;
        int64_t ReceivedBytes = 0;
        int64_t SentBytes = 0;
        // When the dead session last wrote the store (its last record).
        std::filesystem::file_time_type LastWrite{};
    };

    // A dead store whose last record and last write disagree by more than
    // this (records of the earlier layout, without wall times) was written
    // before the machine last started: its ticks count from that start.
    static constexpr int64_t ForeignTicksUs = 10'000'000;

    TStoreRecovery();
    // Lets go of every store still held; their files stay.
    ~TStoreRecovery();
    TStoreRecovery(const TStoreRecovery &) = delete;
    TStoreRecovery &operator=(const TStoreRecovery &) = delete;

    // Scans each folder (missing ones are skipped, a folder named twice is
    // scanned once) for "<prefix>*.logstore" and claims the dead stores.
    // Oldest first. A file that cannot be read is left alone. Each store is
    // indexed once, here, and the index kept for Open: the scan may take a
    // while on a long session and runs well on a worker thread. When cancel
    // is set the scan stops at the next block of headers, claims nothing
    // more and returns false.
    bool Scan(const std::vector<std::filesystem::path> &folders, const std::string &prefix = "tarvi_session_",
              const std::atomic<bool> *cancel = nullptr);

    // Removes every "<prefix>*.logstore" in the folders that is a regular
    // file of the current user and that no running instance holds (its
    // lock is free): the chart stores and import copies a dead instance
    // left, which hold nothing to offer. Returns how many were removed.
    static int RemoveUnheld(const std::vector<std::filesystem::path> &folders, const std::string &prefix);

    const std::vector<TDeadStore> &Found() const { return FFound; }
    // The records of dead store i (while it is still held): the first call
    // hands over the store the scan indexed, a later one reads the file again.
    std::unique_ptr<TFileStore> Open(size_t i);
    // Deletes the file of store i and lets go of it. False with the
    // system's text when the file could not be removed.
    bool Remove(size_t i, std::string &error);
    // Lets go of store i and keeps its file (it is found again next time).
    void Release(size_t i);
    bool Held(size_t i) const { return i < FHandles.size() && FHandles[i] != StoreFile::InvalidHandle; }

private:
    std::vector<TDeadStore> FFound;
    std::vector<StoreFile::THandle> FHandles;
    std::vector<std::unique_ptr<TFileStore>> FStores;
};
