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
#include <utility>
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
// The value of member name (the last one, as a JSON reader would take it)
// of the object in file, as JSON text. False when the file cannot be read,
// is no JSON object or has no such member.
bool ReadMember(const std::filesystem::path &file, std::string_view name, std::string &rawValue);
// An object text of members with every member called name replaced by one
// at the end holding rawValue (JSON text).
std::string JoinObject(const std::vector<TRawMember> &members, std::string_view name, std::string_view rawValue);
// A member to write: its name and its value as JSON text.
using TNewMember = std::pair<std::string, std::string>;
// The same for several members, added at the end in the order given.
std::string JoinObject(const std::vector<TRawMember> &members, const std::vector<TNewMember> &replace);

// Renames file itself (a link stays a link, what it points to is left
// alone) to "<name>.bad-<yyyymmdd_hhnnss>" beside it and returns the new
// path; empty when the rename failed.
std::filesystem::path SetAside(const std::filesystem::path &file);

// Told once for each file set aside, with the file and where it went; the
// window installs it to show a message. Called on the saving thread.
using TSetAsideNotice = std::function<void(const std::filesystem::path &file, const std::filesystem::path &aside)>;
void SetNotice(TSetAsideNotice notice);

// Before a save replaces file: when file exists but cannot be used (read
// failed or content invalid per isValid), it is set aside and the notice
// told. False when it could not be set aside or is a link the save may not
// follow (see AtomicFile::SaveTarget, the link is then left as it is); the
// save must then not go on.
bool KeepUnusable(const std::filesystem::path &file, const std::function<bool(const std::string &)> &isValid);

// A file this program keeps whole (the command library, the response
// rules) that another instance may have saved since: true when it reads
// and differs from synced, the text last read or written here.
bool DiffersFrom(const std::filesystem::path &file, const std::string &synced);

// Replaces such a file with text: one that exists but is unusable is set
// aside first (KeepUnusable), and the write holds the folder's lock, so
// another instance saving at the same moment waits. False when nothing
// was written.
bool SaveWhole(const std::filesystem::path &file, const std::function<bool(const std::string &)> &isValid,
               const std::string &text);

// What a save does with an old file that exists but is no JSON object (or
// cannot be read): set it aside and write a new one, or leave it and fail.
enum class TUnusableFile { ufSetAside, ufKeep };

// Saves members into the settings object in file: each replaces the
// member of its name (all of them, if the file had it twice) and goes to
// the end, every other member is kept byte for byte. False when nothing was
// saved; the failure notice is then told, once: again only after a save of
// that file has succeeded in between.
bool SaveMembers(const std::filesystem::path &file, const std::vector<TNewMember> &members,
                 TUnusableFile unusable);

// Why a save failed: the file is a link the save may not follow (left as it
// is), the old file is unusable and was kept, or a system error (error).
enum class TSaveFailure { sfRefusedLink, sfUnusable, sfSystem };
// Told when a save of a settings file failed. The window installs it to
// show a message; called on the saving thread.
using TSaveFailureNotice = std::function<void(const std::filesystem::path &file, TSaveFailure why, int error)>;
void SetFailureNotice(TSaveFailureNotice notice);

} // namespace ConfigFile
