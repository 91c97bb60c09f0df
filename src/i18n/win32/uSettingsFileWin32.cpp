#include "uSettingsFile.h"
#include "win32/uHandleWrite.h"

#include <windows.h>

namespace SettingsFile {

bool ReplaceVia(const std::filesystem::path &file, const std::filesystem::path &tmp, const std::string &data)
{
    // A stale file or link at the ".tmp" name goes first; deleting a link
    // removes the link, not its target.
    if (!DeleteFileW(tmp.c_str())) {
        const DWORD err = GetLastError();
        if (err != ERROR_FILE_NOT_FOUND && err != ERROR_PATH_NOT_FOUND)
            return false;
    }
    // CREATE_NEW refuses any existing name, a link included.
    HANDLE h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = HandleWrite::WriteAllAndFlush(h, data);
    ok = CloseHandle(h) && ok;
    if (ok)
        ok = MoveFileExW(tmp.c_str(), file.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        DeleteFileW(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace SettingsFile
