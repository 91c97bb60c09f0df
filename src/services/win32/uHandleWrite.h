#pragma once
// Writing a whole buffer to a file handle and flushing it to the disk.
#include <windows.h>

#include <string>

namespace HandleWrite {

inline bool WriteAllAndFlush(HANDLE h, const std::string &data)
{
    bool ok = true;
    const char *p = data.data();
    size_t left = data.size();
    while (ok && left > 0) {
        const DWORD chunk = left > 0x40000000u ? 0x40000000u : static_cast<DWORD>(left);
        DWORD written = 0;
        ok = WriteFile(h, p, chunk, &written, nullptr) && written > 0;
        p += written;
        left -= written;
    }
    return ok && FlushFileBuffers(h);
}

} // namespace HandleWrite
