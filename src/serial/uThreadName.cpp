/*
 * Cuts the name to 15 bytes and hands it to the platform's own call, looked up at run time on
 * Windows and linked directly elsewhere.
 */
#include "uThreadName.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

void TThreadName::SetCurrent(const std::string &name)
{
    // Linux rejects a longer name outright instead of cutting it.
    const std::string shortName = name.substr(0, 15);
#ifdef _WIN32
    // Resolved at run time: older Windows (and some Wine) lack it.
    using TSetDescription = HRESULT(WINAPI *)(HANDLE, PCWSTR);
    static const auto setDescription = reinterpret_cast<TSetDescription>(
        reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetThreadDescription")));
    if (setDescription) {
        const std::wstring wide(shortName.begin(), shortName.end());
        setDescription(GetCurrentThread(), wide.c_str());
    }
#elif defined(__APPLE__)
    pthread_setname_np(shortName.c_str());
#else
    pthread_setname_np(pthread_self(), shortName.c_str());
#endif
}
