#include "uAppPaths.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <string>
#include <system_error>

#include <fstream>

#ifdef _WIN32
#include <windows.h>
#include <shlobj.h>
#else
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {

std::mutex g_lock;
fs::path g_programDir;
fs::path g_tempDir;
fs::path g_runtimeDir;
fs::path g_documentsDir;

fs::path EnvPath(const char *name)
{
#ifdef _WIN32
    std::wstring wname(name, name + std::char_traits<char>::length(name));
    wchar_t buf[32768];
    DWORD n = GetEnvironmentVariableW(wname.c_str(), buf, 32768);
    // On success n is the length without the terminator; for a value too long it is the size
    // needed, so that case counts as unset.
    if (n == 0 || n >= 32768)
        return {};
    return fs::path(std::wstring(buf, n));
#else
    const char *v = std::getenv(name);
    // A variable set to nothing counts as unset, which lets TempDir go on to the next name.
    if (!v || !*v)
        return {};
    return fs::path(v);
#endif
}

fs::path ExecutableDir()
{
#ifdef _WIN32
    wchar_t buf[32768];
    DWORD n = GetModuleFileNameW(nullptr, buf, 32768);
    // A result that fills the buffer may be cut short, so it is dropped in favour of the current
    // folder.
    if (n > 0 && n < 32768)
        return fs::path(std::wstring(buf, n)).parent_path();
#else
    std::error_code ec;
    fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec)
        return exe.parent_path();
#endif
    return fs::current_path();
}

// True when dir (or, if it does not exist yet, its nearest existing parent)
// can take new files.
bool Writable(fs::path dir)
{
    std::error_code ec;
    while (!dir.empty() && !fs::exists(dir, ec)) {
        fs::path parent = dir.parent_path();
        if (parent == dir)
            break;
        dir = parent;
    }
#ifdef _WIN32
    // Folder rights on Windows are access lists, not the read-only
    // attribute (which on a folder means nothing of the kind): only trying
    // tells. The probe goes away when its handle closes.
    static std::atomic<unsigned> probes{0};
    const std::wstring probe = (dir / (L".tarvi-probe-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                                       std::to_wstring(probes.fetch_add(1))))
                                   .wstring();
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_ATTRIBUTE_HIDDEN | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return GetLastError() == ERROR_FILE_EXISTS;
    CloseHandle(h);
    return true;
#else
    return access(dir.c_str(), W_OK | X_OK) == 0;
#endif
}

fs::path AppDataDir()
{
#ifdef _WIN32
    // The variable first, as the system sets it from the profile and a
    // user or a test may point it elsewhere; the known folder otherwise.
    fs::path p = EnvPath("APPDATA");
    if (!p.empty())
        return p;
    PWSTR known = nullptr;
    if (SUCCEEDED(SHGetKnownFolderPath(FOLDERID_RoamingAppData, 0, nullptr, &known)) && known)
        p = fs::path(std::wstring(known));
    CoTaskMemFree(known);
    return p;
#else
    return {};
#endif
}

bool IsFolder(const fs::path &p)
{
    std::error_code ec;
    return !p.empty() && fs::is_directory(p, ec);
}

#ifndef _WIN32
// XDG_DOCUMENTS_DIR of user-dirs.dirs: a line XDG_DOCUMENTS_DIR="$HOME/Docs"
// or ="/abs/path"; empty when there is none.
fs::path XdgDocumentsDir(const fs::path &home)
{
    fs::path config = EnvPath("XDG_CONFIG_HOME");
    if (config.empty() && !home.empty())
        config = home / ".config";
    if (config.empty())
        return {};
    std::ifstream in(config / "user-dirs.dirs");
    std::string line;
    const std::string key = "XDG_DOCUMENTS_DIR=";
    while (std::getline(in, line)) {
        if (line.compare(0, key.size(), key) != 0)
            continue;
        std::string v = line.substr(key.size());
        if (v.size() < 2 || v.front() != '"' || v.back() != '"')
            return {};
        v = v.substr(1, v.size() - 2);
        if (v.compare(0, 6, "$HOME/") == 0)
            return home.empty() ? fs::path() : home / v.substr(6);
        if (v == "$HOME")
            return home;
        return v.size() > 1 && v.front() == '/' ? fs::path(v) : fs::path();
    }
    return {};
}
#endif

} // namespace

fs::path TAppPaths::ProgramDir()
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_programDir.empty())
            return g_programDir;
    }
    fs::path env = EnvPath("TARVI_HOME");
    return env.empty() ? ExecutableDir() : env;
}

TAppPaths::TFolderInputs TAppPaths::SystemInputs()
{
    TFolderInputs in;
#ifdef _WIN32
    in.WindowsRule = true;
#endif
    in.ProgramDir = ProgramDir();
    std::error_code ec;
    in.Installed = fs::is_regular_file(in.ProgramDir / InstalledMark, ec);
#ifndef _WIN32
    // An installed tree (cmake --install, into ~/.local say) has the
    // program in <prefix>/bin and its metainfo in <prefix>/share; that
    // folder is the user's to write, but not the place for settings.
    in.Installed = in.Installed ||
                   fs::is_regular_file(in.ProgramDir.parent_path() / "share" / "metainfo" / MetainfoName, ec);
#endif
    in.Writable = Writable;
    in.AppData = AppDataDir();
    in.XdgConfigHome = EnvPath("XDG_CONFIG_HOME");
    in.XdgDataHome = EnvPath("XDG_DATA_HOME");
    in.Home = EnvPath("HOME");
    return in;
}

TAppPaths::TFolders TAppPaths::Folders(const TFolderInputs &in)
{
    const fs::path &p = in.ProgramDir;
    // Without a per-user folder the settings and logs stay in the program
    // folder (a save there may fail and says so), never in a shared
    // temporary folder where anyone could read or plant them.
    fs::path userConfig, userLogs;
    if (in.WindowsRule) {
        if (!in.AppData.empty()) {
            userConfig = in.AppData / "Tarvi" / "config";
            userLogs = in.AppData / "Tarvi" / "logs";
        }
    } else {
        const fs::path config = !in.XdgConfigHome.empty() ? in.XdgConfigHome
                                : !in.Home.empty()        ? in.Home / ".config"
                                                          : fs::path();
        const fs::path data = !in.XdgDataHome.empty() ? in.XdgDataHome
                              : !in.Home.empty()      ? in.Home / ".local" / "share"
                                                      : fs::path();
        if (!config.empty())
            userConfig = config / "tarvi";
        if (!data.empty())
            userLogs = data / "tarvi" / "logs";
    }
    // What lies under /usr belongs to the system (a package's /usr/bin):
    // even root, who could write there, gets the user's folders.
    bool systemCopy = false;
    if (!in.WindowsRule) {
        const fs::path n = p.lexically_normal();
        auto it = n.begin();
        systemCopy = it != n.end() && *it == "/" && ++it != n.end() && *it == "usr";
    }
    const auto pick = [&](const fs::path &own, const fs::path &user) {
        if (user.empty())
            return own;
        if (in.Installed || systemCopy)
            return user;
        return in.Writable && in.Writable(own) ? own : user;
    };
    return {pick(p / "config", userConfig), pick(p / "logs", userLogs)};
}

fs::path TAppPaths::ConfigDir()
{
    return Folders(SystemInputs()).Config;
}

fs::path TAppPaths::LogsDir()
{
    return Folders(SystemInputs()).Logs;
}

fs::path TAppPaths::TempDir()
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_tempDir.empty())
            return g_tempDir;
    }
    for (const char *name : {"TARVI_TEMP", "TEMP", "TMP", "TMPDIR"}) {
        fs::path p = EnvPath(name);
        if (!p.empty())
            return p;
    }
#ifdef _WIN32
    std::error_code ec;
    fs::path t = fs::temp_directory_path(ec);
    return ec ? fs::path("C:\\Windows\\Temp") : t;
#else
    return "/tmp";
#endif
}

fs::path TAppPaths::RuntimeDir()
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_runtimeDir.empty() || !g_tempDir.empty())
            return g_runtimeDir;
    }
#ifdef _WIN32
    return {};
#else
    return EnvPath("XDG_RUNTIME_DIR");
#endif
}

std::vector<fs::path> TAppPaths::StoreDirs()
{
    std::vector<fs::path> dirs;
    // Paths are compared as text: the same folder from TempDir and RuntimeDir is listed once, but
    // two spellings of it both stay. The first occurrence keeps its place, which preserves the
    // order of preference.
    for (const fs::path &p : {TempDir(), RuntimeDir(), ConfigDir()})
        if (!p.empty() && std::find(dirs.begin(), dirs.end(), p) == dirs.end())
            dirs.push_back(p);
    return dirs;
}

fs::path TAppPaths::DocumentsDir()
{
    {
        std::lock_guard<std::mutex> g(g_lock);
        if (!g_documentsDir.empty())
            return g_documentsDir;
    }
    if (fs::path env = EnvPath("TARVI_DOCUMENTS"); !env.empty())
        return env;
#ifdef _WIN32
    wchar_t buf[MAX_PATH];
    if (SUCCEEDED(SHGetFolderPathW(nullptr, CSIDL_PERSONAL, nullptr, SHGFP_TYPE_CURRENT, buf)) && IsFolder(buf))
        return fs::path(buf);
    const fs::path home = EnvPath("USERPROFILE");
#else
    const fs::path home = EnvPath("HOME");
    if (fs::path xdg = XdgDocumentsDir(home); IsFolder(xdg))
        return xdg;
#endif
    if (IsFolder(home / "Documents"))
        return home / "Documents";
    return IsFolder(home) ? home : fs::path();
}

void TAppPaths::SetDocumentsDir(const fs::path &dir)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_documentsDir = dir;
}

void TAppPaths::SetRuntimeDir(const fs::path &dir)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_runtimeDir = dir;
}

void TAppPaths::SetProgramDir(const fs::path &dir)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_programDir = dir;
}

void TAppPaths::SetTempDir(const fs::path &dir)
{
    std::lock_guard<std::mutex> g(g_lock);
    g_tempDir = dir;
}

void TAppPaths::Reset()
{
    std::lock_guard<std::mutex> g(g_lock);
    g_programDir.clear();
    g_tempDir.clear();
    g_runtimeDir.clear();
    g_documentsDir.clear();
}
