#pragma once
// Writing the settings file through its fixed ".tmp" companion without
// trusting whatever already sits at that name: a stale file or link there is
// removed first, the new one is created exclusively (no link followed),
// flushed to the disk and only then renamed over the settings file.
#include <filesystem>
#include <string>

namespace SettingsFile {

// Replaces file with data by way of tmp (same folder). False on any failure;
// the old file is then untouched and tmp is not left behind.
bool ReplaceVia(const std::filesystem::path &file, const std::filesystem::path &tmp, const std::string &data);

} // namespace SettingsFile
