#pragma once
// Reading the program's own JSON settings files safely, and keeping a file
// that could not be read instead of replacing it: only regular files are
// opened (a FIFO or device never hangs the reader), their size is bounded,
// and nesting is checked before any parser recursion can run out of stack.
#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace ConfigFile {

constexpr std::size_t MaxConfigBytes = 16u << 20;
constexpr int MaxJsonDepth = 256;

enum class TReadResult {
    rrMissing, // nothing at that name
    rrOk,
    rrFailed, // exists but is not a regular file, too large or unreadable
};

// Reads a whole file of at most limit bytes into text (following links).
TReadResult Read(const std::filesystem::path &file, std::string &text, std::size_t limit = MaxConfigBytes);

// True when no array or object in text nests deeper than limit. Strings are
// skipped, so brackets inside them do not count.
bool DepthWithin(std::string_view text, int limit = MaxJsonDepth);

// One member of a JSON object, both parts exactly as they stand in the text.
struct TRawMember {
    std::string_view Key;   // with its quotes
    std::string_view Value; // any JSON value, untouched
};
// The members of a JSON object text in order, each kept as written (a
// number too large for a double comes back byte for byte). False when text
// is not a valid JSON object or nests too deep. Linear in the text's size.
bool SplitObject(std::string_view text, std::vector<TRawMember> &out);
// True when the quoted key rawKey names name.
bool KeyIs(std::string_view rawKey, std::string_view name);
// An object text of members with every member called name replaced by one
// at the end holding rawValue (JSON text).
std::string JoinObject(const std::vector<TRawMember> &members, std::string_view name, std::string_view rawValue);

// Renames file (a link's destination) to "<name>.bad-<yyyymmdd_hhnnss>"
// beside it and returns the new path; empty when the rename failed.
std::filesystem::path SetAside(const std::filesystem::path &file);

// Told once for each file set aside, with the file and where it went; the
// window installs it to show a message. Called on the saving thread.
using TSetAsideNotice = std::function<void(const std::filesystem::path &file, const std::filesystem::path &aside)>;
void SetNotice(TSetAsideNotice notice);

// Before a save replaces file: when file exists but cannot be used (read
// failed or content invalid per isValid), it is set aside and the notice
// told. False when it could not be set aside; the save must then not go on.
bool KeepUnusable(const std::filesystem::path &file, const std::function<bool(const std::string &)> &isValid);

} // namespace ConfigFile
