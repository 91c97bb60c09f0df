#pragma once
// Platform file primitives behind the record store: exclusive creation with
// owner-only rights, gathered appends and positioned reads. Every function
// reports a failure by throwing std::system_error.
#include <cstddef>
#include <cstdint>
#include <string>

namespace StoreFile {

#ifdef _WIN32
using THandle = void *;
inline const THandle InvalidHandle = reinterpret_cast<void *>(static_cast<intptr_t>(-1));
#else
using THandle = int;
inline constexpr THandle InvalidHandle = -1;
#endif

// Creates a new file for reading and writing. Fails (errc::file_exists) when
// anything already has that name, a link included; the link is never followed.
THandle CreateExclusive(const std::string &path);
void Close(THandle h) noexcept;
// Current size of the file, i.e. where the next record goes.
int64_t EndOfFile(THandle h);
// Writes head then body at offset in one go. Throws unless every byte is written.
void WriteAt(THandle h, int64_t offset, const void *head, size_t headLen, const void *body, size_t bodyLen);
// Reads exactly len bytes at offset; a short read throws.
void ReadExact(THandle h, int64_t offset, void *buf, size_t len);
// Cuts the file to zero length in place (same name, same rights).
void Truncate(THandle h);
// Removes the file; a missing file is not an error, any other failure throws.
void Remove(const std::string &path);

// The advisory lock that marks a store as in use by a live session. It goes
// with the handle: closing it, or the end of the process however it ends,
// frees it. Another handle on the same file, in this process or another,
// cannot take it meanwhile. True when taken, false when someone holds it;
// other failures throw.
bool TryLock(THandle h);
// True while path still names the file open as h (nobody removed or
// replaced it since it was opened).
bool SameFile(THandle h, const std::string &path);

// Opens an existing store file for reading, without following a link and
// without disturbing a writer that has it open. InvalidHandle when path is
// not a regular file owned by the current user (such files are never
// touched); other failures throw.
THandle OpenOwned(const std::string &path);
// Removes the file open as h, provided path still names it.
void RemoveOpen(THandle h, const std::string &path);

} // namespace StoreFile
