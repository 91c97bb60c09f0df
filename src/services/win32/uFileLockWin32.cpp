#include "uFileLock.h"

#include <cwctype>
#include <functional>
#include <string>
#include <windows.h>

bool TFileLock::Acquire(const std::filesystem::path &folder, int timeoutMs)
{
    // A folder cannot take a byte-range lock: a named mutex of the session,
    // named after the folder (case folded, as the file system compares),
    // stands for it. It is let go when its holder ends, however it ends.
    std::wstring key = folder.wstring();
    for (wchar_t &c : key)
        c = static_cast<wchar_t>(std::towlower(c));
    const std::wstring name = L"Local\\TarviSettings-" + std::to_wstring(std::hash<std::wstring>{}(key));
    HANDLE h = ::CreateMutexW(nullptr, FALSE, name.c_str());
    if (!h)
        return false;
    const DWORD r = ::WaitForSingleObject(h, static_cast<DWORD>(timeoutMs));
    if (r != WAIT_OBJECT_0 && r != WAIT_ABANDONED) {
        ::CloseHandle(h);
        return false;
    }
    FHandle = reinterpret_cast<std::intptr_t>(h);
    return true;
}

void TFileLock::Release()
{
    if (FHandle == -1)
        return;
    HANDLE h = reinterpret_cast<HANDLE>(FHandle);
    ::ReleaseMutex(h);
    ::CloseHandle(h);
    FHandle = -1;
}
