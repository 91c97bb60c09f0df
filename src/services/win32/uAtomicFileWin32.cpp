#include "uAtomicFile.h"
#include "uHandleWrite.h"

#include <windows.h>

#include <atomic>
#include <filesystem>

namespace fs = std::filesystem;

namespace AtomicFile {

bool Write(const std::string &path, const std::string &data)
{
    static std::atomic<unsigned> serial{0};
    std::error_code ec;
    const fs::path target = fs::u8path(path);
    if (target.filename().empty())
        return false;
    fs::path dir = target.parent_path();
    if (dir.empty())
        dir = ".";
    fs::create_directories(dir, ec);
    if (ec || fs::is_directory(target, ec))
        return false;

    HANDLE h = INVALID_HANDLE_VALUE;
    std::wstring tmp;
    for (int attempt = 0; attempt < 100 && h == INVALID_HANDLE_VALUE; ++attempt) {
        tmp = (dir / (target.filename().wstring() + L".tmp" + std::to_wstring(GetCurrentProcessId()) + L"_" +
                      std::to_wstring(serial.fetch_add(1))))
                  .wstring();
        h = CreateFileW(tmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h == INVALID_HANDLE_VALUE && GetLastError() != ERROR_FILE_EXISTS)
            return false;
    }
    if (h == INVALID_HANDLE_VALUE)
        return false;
    bool ok = HandleWrite::WriteAllAndFlush(h, data);
    ok = CloseHandle(h) && ok;
    if (ok)
        ok = MoveFileExW(tmp.c_str(), target.wstring().c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH);
    if (!ok) {
        DeleteFileW(tmp.c_str());
        return false;
    }
    return true;
}

} // namespace AtomicFile
