#include "uFileLock.h"

#include <map>

namespace {

// Files whose lock this thread holds, with the nesting depth.
std::map<std::string, int> &HeldHere()
{
    thread_local std::map<std::string, int> held;
    return held;
}

} // namespace

TFileLock::TFileLock(const std::filesystem::path &file, int timeoutMs)
{
    std::error_code ec;
    const std::filesystem::path abs = std::filesystem::absolute(file, ec);
    const std::filesystem::path folder = (ec ? file : abs).lexically_normal().parent_path();
    FKey = folder.string();
    auto &held = HeldHere();
    if (auto it = held.find(FKey); it != held.end()) {
        ++it->second;
        FHeld = true;
        return;
    }
    try {
        FHeld = !folder.empty() && Acquire(folder, timeoutMs);
    } catch (...) {
        FHeld = false;
    }
    if (FHeld) {
        FOuter = true;
        held[FKey] = 1;
    }
}

TFileLock::~TFileLock()
{
    if (!FHeld)
        return;
    auto &held = HeldHere();
    auto it = held.find(FKey);
    if (it != held.end() && --it->second > 0)
        return;
    if (it != held.end())
        held.erase(it);
    if (FOuter)
        Release();
}
