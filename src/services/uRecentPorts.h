#pragma once
// Network port addresses (tcp://..., rfc2217://...) opened recently, kept in
// the settings file as the member "recentNetworkPorts" (an array of
// strings, most recent first). Files without the member load as an empty
// list; the file's other members are kept on rewrite.
#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

class TRecentPorts {
public:
    static constexpr size_t MaxCount = 8;
    static constexpr const char *Member = "recentNetworkPorts";

    // The remembered addresses, most recent first; empty on any error.
    static std::vector<std::string> Read(const std::filesystem::path &settingsFile);
    // Puts address first (once), keeps at most MaxCount. False when the
    // file could not be written (it then stays as it was).
    static bool Remember(const std::filesystem::path &settingsFile, const std::string &address);
};
