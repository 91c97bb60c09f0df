#pragma once
// Replacing a file so that a crash or a full disk never leaves it half
// written: the new content goes to a temporary file in the same folder, is
// flushed to the disk and then renamed over the old file.
#include <string>

namespace AtomicFile {

// Creates the missing folders of path, then replaces the file with data.
// False on any failure; the old file is then untouched and no temporary
// file is left behind.
bool Write(const std::string &path, const std::string &data);

} // namespace AtomicFile
